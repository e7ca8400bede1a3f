// The backup of a replacement on Windows: KeepBackup of platform.h makes it, and the commit
// gives it its name. Internal to platform/ (see base-win32.h for the rooms).
#pragma once

#include <windows.h>

#include "platform/platform.h"

/// Gives the backup of a committed replacement its name, in place of an older backup, waiting
/// for a program that holds that one for a moment. Returns the system's error, or 0.
DWORD NameBackup(const TReplacement& replacement);
