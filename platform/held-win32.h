// Files that another program holds for a moment. Internal to platform/ (see base-win32.h for
// the rooms).
//
// Virus scanners, indexers, backup and sync programs open a file that was just written or read,
// for a moment, most of them sharing reading, writing and deletion. While such a hold lasts,
// Windows lets no rename replace the file (ERROR_ACCESS_DENIED) and, where the hold does not
// share deletion, no rename or removal touch it (ERROR_SHARING_VIOLATION). So the steps that
// put a file in place or remove one try again while a hold lasts, after a pause that doubles
// from FirstHoldPauseMs to LongestHoldPauseMs, for HoldWaitMs in all; then they fail, saying
// that another process holds the file. Access denied where no one holds the file is a refusal
// (the file is read-only, or its access list denies it) and is not waited for.
#pragma once

#include <windows.h>

#include <string>

/// How long in all one step waits for a file that another program holds.
constexpr ULONGLONG HoldWaitMs = 5000;

/// The first pause between two tries of a step, and the longest.
constexpr DWORD FirstHoldPauseMs = 10, LongestHoldPauseMs = 500;

/// One step's wait for a file that another program holds.
struct THoldWait {
  ULONGLONG Deadline = GetTickCount64() + HoldWaitMs;
  DWORD Pause = FirstHoldPauseMs;
  bool Held = false;    ///< the last try failed because another process holds the file
  bool Denied = false;  ///< a try was denied access with no one holding the file
};

/// After a try of a step on the file `path` that failed with `error`: whether another process
/// holds the file, and if so, and time is left, pauses and returns true to have it tried again.
/// Access denied with no one holding the file is tried once more: the hold may have ended just
/// before it was looked for.
bool PauseWhileHeld(THoldWait& wait, DWORD error, const std::string& path);

/// The error to report for a step that `wait` gave up on after `error`: that another process
/// holds the file, if it does, or `error`.
inline DWORD HeldOr(const THoldWait& wait, DWORD error) {
  return wait.Held ? ERROR_SHARING_VIOLATION : error;
}

/// ReadFile of `count` bytes into `buffer` from the open file `handle`, tried again while
/// another program holds a range of it locked (LockFile) for a moment: Windows refuses such a
/// read with ERROR_LOCK_VIOLATION. Returns the system's error, or 0.
DWORD ReadWhileLocked(HANDLE handle, void* buffer, DWORD count, DWORD& got);

/// Removes the file `path`, also a read-only one (RemoveName), waiting for a program that holds
/// it for a moment.
void RemoveFile(const std::string& path);
