// The base of the Win32 layer: what every room of it shares, and nothing that would make one
// room need another. Internal to platform/: the logic sees only platform.h.
//
//   base            UTF-8 and UTF-16, the system's words for an error, a failure's facts
//   lookup          long names, where an open file is, which file a name leads to
//   signals         the fatal report, a console's interrupts, the new files both remove
//   held            the wait for a file that another program holds for a moment
//   identity        attributes and access lists, the access check of a dry run
//   files           opening, reading, writing and closing (platform.h's file calls)
//   copy            copying a range inside the system: there is no such call, so none
//   new_files       the new files of a replacement, beside the target, and their folder's flush
//   backup          the backup: a second link or a copy, and its name at the commit
//   replace         the lifecycle of a replacement, from CanReplace to the commit
//   virtualization  where Windows puts a virtualized write (platform-win32.h)
//   pause           the pause
//
// Each room (ROOM-win32.cc, with ROOM-win32.h where others use it) uses only those above it
// in this list. How the layer shows what it has to say is the program's (messages-win32.h).
#pragma once

#include <windows.h>

#include <string>

#include "platform/platform.h"
#include "platform/words.h"

/// Records that the last call failed, in the step `step` on the file or folder `name`, with the
/// system's error of that call (GetLastError); words.h words it. Returns false.
bool Failed(TStep step = TStep::Use, const std::string& name = {});

/// Whether `error` says that a file is held by another process.
bool IsHeld(DWORD error);

/// The handle of an open file.
inline HANDLE HandleOf(TFile file) {
  return reinterpret_cast<HANDLE>(file);
}

/// The open file of a handle.
inline TFile FileOf(HANDLE handle) {
  return reinterpret_cast<TFile>(handle);
}
