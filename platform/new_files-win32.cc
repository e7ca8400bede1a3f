// The new files of a replacement on Windows (new_files-win32.h).

#include "platform/new_files-win32.h"

#include <windows.h>

#include <cstdio>
#include <functional>
#include <string>

#include "platform/base-win32.h"
#include "platform/lookup-win32.h"
#include "platform/platform-win32.h"
#include "platform/platform.h"
#include "platform/signals-win32.h"
#include "platform/words.h"

TFileId Replaced;

namespace {

/// Where the names that this process makes beside a file begin: set once, from the process and
/// the time, so that another process's differ, and each of its replacements tries the names in
/// one order (which the tests count on: a name they have taken is passed over).
uint32_t NameSeed() {
  static const auto seed =
      static_cast<uint32_t>(GetCurrentProcessId() * 2654435761u ^ GetTickCount());
  return seed;
}

/// A name beside `path` that nothing has: `path` + "." + six hex digits. `make` tries to make
/// something under it; it is tried with another name while the name is taken, and never made
/// over anything that has it.
bool MakeUnder(const std::string& path, std::string& made,
               const std::function<bool(const std::string& name)>& make) {
  const uint32_t seed = NameSeed();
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

/// The size of the file `path` where it is there (0 if not), and in `links` whether its volume
/// has hard links.
uint64_t SizeAndLinks(const std::string& path, THardLinks& links) {
  links = THardLinks::Unknown;
  const HANDLE file = OpenToLookAt(path);
  if (file == INVALID_HANDLE_VALUE) return 0;
  LARGE_INTEGER size{};
  links = HardLinksOf(file);
  const bool sized = GetFileSizeEx(file, &size) != 0;
  CloseHandle(file);
  return sized ? static_cast<uint64_t>(size.QuadPart) : 0;
}

/// The last part of the name `path`, in UTF-16.
std::wstring LastPart(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return Wide(slash == std::string::npos ? path : path.substr(slash + 1));
}

/// The longest name that the volume of the folder `folder` takes, in UTF-16 units; 0 if it
/// does not say.
DWORD LongestName(const std::string& folder) {
  const HANDLE handle = CreateFileW(WidePath(folder).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return 0;
  DWORD longest = 0;
  if (!GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, &longest, nullptr, nullptr, 0)) {
    longest = 0;
  }
  CloseHandle(handle);
  return longest;
}

/// Whether `error` says that the file system can't do what was asked (as opposed to refusing).
bool IsUnsupported(DWORD error) {
  return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ||
         error == ERROR_INVALID_PARAMETER;
}

}  // namespace

THardLinks HardLinksOf(HANDLE handle) {
  DWORD flags = 0;
  wchar_t system[MAX_PATH + 1] = {};
  if (!GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, &flags, system,
                                     MAX_PATH + 1)) {
    return THardLinks::Unknown;
  }
  if ((flags & FILE_SUPPORTS_HARD_LINKS) != 0) return THardLinks::Yes;
  const std::wstring name = system;
  return name == L"FAT" || name == L"FAT32" || name == L"exFAT" ? THardLinks::No
                                                                : THardLinks::Unknown;
}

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

bool RoomBeside(const std::string& path, uint64_t size, const std::string& backup) {
  const std::string folder = FolderOf(path);
  const DWORD longest = LongestName(folder);
  if (longest > 0 && LastPart(path).size() + MadeNameLength > longest) {
    return Fail({.Step = TStep::CreateIn, .Name = folder, .Error = ERROR_FILENAME_EXCED_RANGE});
  }
  if (longest > 0 && !backup.empty() && LastPart(backup).size() + MadeNameLength > longest) {
    return Fail({.Step = TStep::Keep, .Name = backup, .Error = ERROR_FILENAME_EXCED_RANGE});
  }
  THardLinks links = THardLinks::Yes;
  const uint64_t old = backup.empty() ? 0 : SizeAndLinks(path, links);
  const uint64_t copy = links == THardLinks::Yes ? 0 : old;
  // A volume that does not know its size says it has none (as some network shares do).
  std::wstring root = WidePath(folder);
  if (!root.ends_with(L'\\')) root += L'\\';
  ULARGE_INTEGER free{}, total{};
  if (!GetDiskFreeSpaceExW(root.c_str(), &free, &total, nullptr) || total.QuadPart == 0) {
    return true;
  }
  if (size + copy > free.QuadPart) {
    return Fail({.Step = TStep::CreateIn,
                 .Name = folder,
                 .Why = TWhy::NoRoom,
                 .Error = ERROR_DISK_FULL,
                 .Bytes = size + copy,
                 .Room = free.QuadPart});
  }
  return true;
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
