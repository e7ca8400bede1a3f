// File virtualization (platform-win32.h): whether Windows sends this process's writes to the
// user's VirtualStore, and where a file goes there.

#include <windows.h>

#include <string>

#include "platform/identity-win32.h"
#include "platform/lookup-win32.h"
#include "platform/platform-win32.h"

namespace {

extern "C" {
NTSYSAPI LONG NTAPI NtOpenProcessToken(HANDLE, ACCESS_MASK, PHANDLE);
NTSYSAPI LONG NTAPI NtQueryInformationToken(HANDLE, TOKEN_INFORMATION_CLASS, PVOID, ULONG, PULONG);
}

/// The value of the environment variable `name`; empty if it has none.
std::wstring EnvironmentValue(const wchar_t* name) {
  std::wstring value(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (length < value.size()) {
      value.resize(length);
      return value;
    }
    value.resize(length);
  }
}

}  // namespace

bool WritesVirtualized() {
  // Through ntdll, as the access lists: advapi32 would cost every start of the program.
  HANDLE token = nullptr;
  if (NtOpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) != 0) return false;
  DWORD enabled = 0;
  ULONG size = 0;
  const LONG status =
      NtQueryInformationToken(token, TokenVirtualizationEnabled, &enabled, sizeof enabled, &size);
  CloseHandle(token);
  return status == 0 && enabled != 0;
}

std::string VirtualStorePath(const std::string& path) {
  const std::wstring wide = Wide(path);
  const std::wstring store = EnvironmentValue(L"LOCALAPPDATA");
  // Only a path on a drive: a network share is not virtualized.
  if (store.empty() || wide.size() < 3 || wide[1] != L':' || wide[2] != L'\\') return {};
  for (const wchar_t* name :
       {L"ProgramFiles", L"ProgramFiles(x86)", L"ProgramW6432", L"SystemRoot", L"ProgramData"}) {
    std::wstring folder = EnvironmentValue(name);
    while (!folder.empty() && folder.back() == L'\\') folder.pop_back();
    if (folder.empty() || wide.size() <= folder.size() || wide[folder.size()] != L'\\') continue;
    const int length = static_cast<int>(folder.size());
    if (CompareStringOrdinal(wide.data(), length, folder.data(), length, TRUE) == CSTR_EQUAL) {
      return Utf8(store + L"\\VirtualStore" + wide.substr(2));
    }
  }
  return {};
}

std::string VirtualStoreOf(const char* name) {
  if (!WritesVirtualized()) return {};
  const std::wstring wide = WidePath(name);
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return {};
    if (length < full.size()) {
      full.resize(length);
      break;
    }
    full.resize(length);
  }
  if (full.starts_with(L"\\\\?\\")) full.erase(0, 4);
  const std::string path = Utf8(full);
  const std::string store = VirtualStorePath(path);
  // Windows virtualizes only what the access lists refuse.
  if (store.empty() || MayAccess(FolderOf(path), FILE_ADD_FILE)) return {};
  return store;
}
