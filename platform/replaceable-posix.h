// Whether a target can be replaced where it is, and its backup take its name, found out before
// anything is made: by a run (BeginReplacement, KeepBackup) and by a dry run (CanReplace,
// platform/replacement.h) alike.
// Internal to platform/.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/replacement.h"

/// Whether this process may remove or rename away the file `file` in the folder `folder`: in a
/// sticky folder only its owner, the folder's owner, and who may act as an owner may.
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
