// Whether a target can be replaced where it is, and its backup take its name, found out before
// anything is made: by a run (BeginReplacement, KeepBackup) and by a dry run (CanReplace,
// platform/replacement.h) alike.
// Internal to platform/.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/replacement.h"

#include "platform/replacement.h"

/// How many characters a name made beside a file (MakeUnder) adds to the file's name: "." and
/// six random ones.
constexpr size_t MadeNameLength = 7;

/// Whether this process may remove or rename away the file `file` in the folder `folder`, as the
/// kernel decides it: in a sticky folder only its owner, the folder's owner, and who may act as
/// an owner (CAP_FOWNER, which counts only where the process's user namespace maps the file's
/// owner and group) may.
bool MayRemoveIn(const struct stat& folder, const struct stat& file);

/// Finds out, before anything is made, whether the file `name` in the folder `folder` (which
/// is `target`, or with null, is not there) could be replaced there by a rename: it is not a
/// mount point, nor another's in a sticky folder, nor in an append-only folder. False, saying
/// why, if not.
bool Replaceable(int folder, const std::string& name, const struct stat* target);

/// The name of the backup of the file `name`, beside it: "a.mul" is kept as "a.mul.bak".
std::string BackupNameOf(const std::string& name);

/// Whether `file` is one that its user protected: a regular file whose permission bits let no
/// one write it (mode & 0222 == 0), as Windows' Read-only attribute. A backup never replaces
/// such an older backup, which a rename would, whoever runs the program.
bool IsProtected(const struct stat& file);

/// Whether the backup of the file of `name` in the folder `folder` (the target, open as
/// `original` if it is) may take its name: that name leads to none of `inputs` but the target,
/// nor to an older backup that its user protected (IsProtected). False, saying why, if not.
bool BackupNameIsFree(int folder, const std::string& name, TFile original,
                      const std::vector<TInput>& inputs);

/// Finds out, before anything is made, whether a new file of `size` bytes fits beside the file
/// `name` in the folder `folder` (which is `target`, or with null, is not there), and with
/// `backup` (its name, if one is kept) a backup of the target: the names made for them within
/// the longest that the file system takes, and their sizes (a backup's counts where it is a
/// copy, on a file system without hard links) within the room free there and the file size
/// limit. False, saying why, where it is known not to; true where the file system does not say.
bool RoomFor(int folder, const std::string& name, const struct stat* target, uint64_t size,
             const std::string& backup);
