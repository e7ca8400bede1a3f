// The wait for a file that another program holds for a moment (held-win32.h).

#include "platform/held-win32.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>

#include "platform/base-win32.h"
#include "platform/lookup-win32.h"
#include "platform/signals-win32.h"

namespace {

/// Whether another process has the file `path` open: an open that shares nothing is then
/// refused. It is closed again at once.
bool OpenElsewhere(const std::string& path) {
  const HANDLE handle = CreateFileW(WidePath(path).c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    CloseHandle(handle);
    return false;
  }
  return IsHeld(GetLastError());
}

}  // namespace

bool PauseWhileHeld(THoldWait& wait, DWORD error, const std::string& path) {
  const bool denied = error == ERROR_ACCESS_DENIED;
  wait.Held = IsHeld(error) || (denied && OpenElsewhere(path));
  if (!wait.Held && (!denied || std::exchange(wait.Denied, true))) return false;
  const ULONGLONG now = GetTickCount64();
  if (now >= wait.Deadline) return false;
  Sleep(static_cast<DWORD>(std::min<ULONGLONG>(wait.Pause, wait.Deadline - now)));
  wait.Pause = std::min(wait.Pause * 2, LongestHoldPauseMs);
  return true;
}

DWORD ReadWhileLocked(HANDLE handle, void* buffer, DWORD count, DWORD& got) {
  THoldWait wait;
  for (;;) {
    got = 0;
    if (ReadFile(handle, buffer, count, &got, nullptr)) return 0;
    const DWORD error = GetLastError();
    // A read that fails leaves the file's position where it was.
    if (error != ERROR_LOCK_VIOLATION || !PauseWhileHeld(wait, error, {})) return error;
  }
}

void RemoveFile(const std::string& path) {
  const std::wstring wide = WidePath(path);
  THoldWait wait;
  while (!RemoveName(wide.c_str()) && PauseWhileHeld(wait, GetLastError(), path)) {
  }
}
