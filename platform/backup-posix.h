// The backup of a replacement on POSIX systems: its name, checked when the replacement begins
// (replace-posix.cc), and KeepBackup (platform/replacement.h). Internal to platform/.
#pragma once

#include <string>

#include "platform/replacement.h"

/// The name of the backup of the file `name`, beside it: "a.mul" is kept as "a.mul.bak".
std::string BackupNameOf(const std::string& name);

/// Whether the backup of the file of `name` in the folder `folder` (the target, open as
/// `original` if it is) may take its name: that name leads to none of `inputs` but the target.
/// False, saying why, if it does.
bool BackupNameIsFree(int folder, const std::string& name, TFile original,
                      const std::vector<TInput>& inputs);
