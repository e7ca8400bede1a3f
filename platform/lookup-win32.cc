// Names and the files they lead to (lookup-win32.h). A symbolic link on the way is followed as
// Windows follows it; the file that a name led to when it was opened is found again by its real
// name (GetFinalPathNameByHandleW of the open handle), and a later step makes sure by the file's
// volume and number that the name still leads to it.

#include "platform/lookup-win32.h"

#include <windows.h>

#include <string>
#include <vector>

#include "platform/base-win32.h"
#include "platform/platform-win32.h"
#include "platform/platform.h"
#include "platform/words.h"

namespace {

/// `path` as a whole name, resolved as the plain file calls resolve it: made absolute from the
/// current folder, "." and ".." taken away, "/" made "\". `path` itself where it can't be.
std::wstring Resolved(const std::wstring& path) {
  std::wstring full(path.size() + MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return path;
    if (length < full.size()) {
      full.resize(length);
      return full;
    }
    full.resize(length);
  }
}

}  // namespace

// The \\?\ form takes a name as it stands: no "." or ".." is resolved in it and no "/" made a
// "\", and it must be whole. So a long name is resolved first, as a plain call would resolve
// it. The form is taken from 16 characters short of MAX_PATH on, so that a new file's name (the
// target's and ".XXXXXX", the backup's and ".bak.XXXXXX") reaches the system as its target's.
std::wstring WidePath(const std::string& path) {
  const std::wstring wide = Wide(path);
  if (wide.size() + 16 < MAX_PATH || wide.starts_with(L"\\\\?\\")) return wide;
  const std::wstring full = Resolved(wide);
  if (full.size() + 16 < MAX_PATH) return full;
  if (full.size() > 2 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return full;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return ".";
  if (slash == 0 || (slash == 2 && path[1] == ':')) return path.substr(0, slash + 1);
  return path.substr(0, slash);
}

std::string InFolder(const std::string& folder, const std::string& name) {
  if (folder == ".") return name;
  return folder.ends_with('\\') || folder.ends_with('/') ? folder + name : folder + "\\" + name;
}

namespace {

extern "C" NTSYSAPI LONG NTAPI NtQueryObject(HANDLE, ULONG, PVOID, ULONG, PULONG);

/// What NtQueryObject gives for ObjectNameInformation: the kernel's name of an object.
struct TObjectName {
  USHORT Length = 0, MaximumLength = 0;  ///< in bytes
  PWSTR Buffer = nullptr;
};
constexpr ULONG ObjectNameInformation = 1;

/// The kernel's name of the open file `handle` as a name of the file calls (\\?\C:\folder\file,
/// \\?\UNC\server\share\file), where the kernel names it by its drive or share (\??\C:\...), as
/// Wine's does. Windows names it by its device, which only GetFinalPathNameByHandleW turns
/// into a drive.
bool KernelName(HANDLE handle, std::wstring& name) {
  std::vector<char> buffer(sizeof(TObjectName) + 65536);  // a name's longest, and its end
  ULONG needed = 0;
  if (NtQueryObject(handle, ObjectNameInformation, buffer.data(), static_cast<ULONG>(buffer.size()),
                    &needed) != 0) {
    return false;
  }
  const auto* found = reinterpret_cast<const TObjectName*>(buffer.data());
  const std::wstring kernel(found->Buffer, found->Length / sizeof(wchar_t));
  if (!kernel.starts_with(L"\\??\\")) return false;
  name = L"\\\\?\\" + kernel.substr(4);
  return true;
}

}  // namespace

// It may be of any length: GetFinalPathNameByHandleW is given the room it asks for, and where it
// gives no name beyond MAX_PATH characters whatever the room (Wine's, with ERROR_MORE_DATA), the
// kernel's name of the file is taken.
bool FinalPath(HANDLE handle, std::string& path) {
  std::wstring found(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFinalPathNameByHandleW(handle, found.data(), static_cast<DWORD>(found.size()), 0);
    if (length == 0) {
      const DWORD error = GetLastError();
      if (error == ERROR_MORE_DATA && KernelName(handle, found)) break;
      SetLastError(error);
      return false;
    }
    if (length < found.size()) {
      found.resize(length);
      break;
    }
    found.resize(length + 1);
  }
  if (found.starts_with(L"\\\\?\\UNC\\")) {
    found = L"\\\\" + found.substr(8);
  } else if (found.starts_with(L"\\\\?\\")) {
    found.erase(0, 4);
  }
  path = Utf8(found);
  return true;
}

bool IdOf(HANDLE handle, TFileId& id, DWORD* links) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return false;
  id = {info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
  if (links != nullptr) *links = info.nNumberOfLinks;
  return true;
}

HANDLE OpenToLookAt(const std::string& path, DWORD access) {
  return CreateFileW(WidePath(path).c_str(), access,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool IdOfName(const std::string& path, TFileId& id) {
  const HANDLE handle = OpenToLookAt(path);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const bool found = IdOf(handle, id);
  const DWORD error = GetLastError();
  CloseHandle(handle);
  SetLastError(error);
  return found;
}

bool FindRealFile(const char* name, HANDLE handle, const TFileId& id, std::string& real) {
  if (!FinalPath(handle, real)) return Failed(TStep::FindWhere, name);
  TFileId named;
  if (!IdOfName(real, named)) return Failed(TStep::LookAt, real);
  if (!(named == id)) return Fail({.Name = name, .Why = TWhy::NoLongerRead});
  return true;
}

bool NamesOpenFile(const char* name, TFile file) {
  TFileId named, open;
  return IdOfName(name, named) && IdOf(HandleOf(file), open) && named == open;
}
