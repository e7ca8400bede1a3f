// The backup of a replacement on Windows: KeepBackup of platform.h makes it, and the commit
// gives it its name. Internal to platform/ (see base-win32.h for the rooms).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "platform/platform.h"

/// The name of the backup of the file `path`, beside it: "a.mul" is kept as "a.mul.bak".
std::string BackupNameOf(const std::string& path);

/// Whether the backup of the target `target` (open as `original`, if it is) may take its name:
/// that name leads to none of `inputs` but the target, nor to an older backup that the user
/// protected (with the Read-only attribute). False, with Fail saying why, if not.
bool BackupNameIsFree(const std::string& target, TFile original, const std::vector<TInput>& inputs);

/// Gives the backup of a committed replacement its name, in place of an older backup, waiting
/// for a program that holds that one for a moment. Returns the system's error, or 0.
DWORD NameBackup(const TReplacement& replacement);
