// Whether a target can be replaced where it is, found out before anything is made: by a run
// (BeginReplacement, KeepBackup) and by a dry run (CanReplace, platform/replacement.h) alike.
// Internal to platform/.
#pragma once

#include <sys/stat.h>

#include <string>

/// Whether this process may remove or rename away the file `file` in the folder `folder`: in a
/// sticky folder only its owner, the folder's owner, and who may act as an owner may.
bool MayRemoveIn(const struct stat& folder, const struct stat& file);

/// Finds out, before anything is made, whether the file `name` in the folder `folder` (which
/// is `target`, or with null, is not there) could be replaced there by a rename: it is not a
/// mount point, nor another's in a sticky folder, nor in an append-only folder. False, saying
/// why, if not.
bool Replaceable(int folder, const std::string& name, const struct stat* target);
