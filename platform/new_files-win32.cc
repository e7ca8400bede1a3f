// The new files of a replacement on Windows (new_files-win32.h).

#include "platform/new_files-win32.h"

#include <windows.h>

#include <cstdio>
#include <functional>
#include <string>

#include "platform/lookup-win32.h"
#include "platform/platform.h"
#include "platform/signals-win32.h"

TFileId Replaced;

namespace {

/// A name beside `path` that nothing has: `path` + "." + six hex digits. `make` tries to make
/// something under it; it is tried with another name while the name is taken.
bool MakeUnder(const std::string& path, std::string& made,
               const std::function<bool(const std::string& name)>& make) {
  const auto seed = static_cast<uint32_t>(GetCurrentProcessId() * 2654435761u ^ GetTickCount());
  for (uint32_t attempt = 0; attempt < 100; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%06X", (seed + attempt * 40503u) & 0xFFFFFF);
    const std::string name = path + suffix;
    if (make(name)) {
      made = name;
      return true;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return false;
  }
  return false;
}

/// Whether `error` says that the file system can't do what was asked (as opposed to refusing).
bool IsUnsupported(DWORD error) {
  return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ||
         error == ERROR_INVALID_PARAMETER;
}

}  // namespace

bool MakePending(size_t which, const std::string& path, std::string& made,
                 const std::function<bool(const std::string& name)>& make) {
  BeginPlacing();
  const bool done = MakeUnder(path, made, [&](const std::string& name) {
    if (!make(name)) return false;
    SetPending(which, WidePath(name));
    return true;
  });
  EndPlacing();
  return done;
}

bool CreatePending(size_t which, const std::string& path, std::string& made, HANDLE& handle) {
  return MakePending(which, path, made, [&](const std::string& name) {
    handle = CreateFileW(WidePath(name).c_str(), GENERIC_READ | GENERIC_WRITE | WRITE_DAC,
                         FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    return handle != INVALID_HANDLE_VALUE;
  });
}

TFileError FlushFolderOf(const std::string& path) {
  const HANDLE folder = CreateFileW(WidePath(FolderOf(path)).c_str(), FILE_ADD_FILE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return GetLastError();
  // A file system that has no such flush for a folder (some network shares) writes its folders
  // through as it goes; nothing more can be done there.
  const DWORD error = FlushFileBuffers(folder) ? 0 : GetLastError();
  CloseHandle(folder);
  return IsUnsupported(error) ? 0 : error;
}
