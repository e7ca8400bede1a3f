// What the file calls of the Win32 layer (platform.h's OpenFile ... FileClose) share with the
// replacement. Internal to platform/ (see base-win32.h for the rooms).
#pragma once

#include "platform/platform.h"

/// Closes the open file `file` now, for a commit that renames over it: Windows renames no file
/// over one that is open. A FileClose of it afterwards does nothing.
void ReleaseFile(TFile file);
