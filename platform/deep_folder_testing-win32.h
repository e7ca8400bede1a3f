// Folders whose names are longer than MAX_PATH, for the Windows tests: made, listed, written and
// removed through the \\?\ form of their names, which the plain file calls of the tests (and
// std::filesystem) don't use.
#pragma once

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

/// `path`, a whole name with its drive, in the form that lifts MAX_PATH for the wide file calls.
inline std::wstring LongForm(const std::wstring& path) {
  return L"\\\\?\\" + path;
}

/// A folder of `length` characters (or one more) under `base`, made with the folders that lead
/// to it.
inline std::wstring MakeDeepFolder(const std::wstring& base, size_t length) {
  std::wstring folder = base;
  while (folder.size() < length) {
    const size_t room = length - folder.size() - 1;
    folder += L"\\" + std::wstring(std::clamp<size_t>(room, 1, 40), L'd');
    CreateDirectoryW(LongForm(folder).c_str(), nullptr);
  }
  return folder;
}

/// Makes the file `path`, of any length, hold `bytes`.
inline bool WriteDeepFile(const std::wstring& path, const std::string& bytes) {
  const HANDLE file = CreateFileW(LongForm(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool whole =
      WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
      written == bytes.size();
  CloseHandle(file);
  return whole;
}

/// The bytes of the file `path`, of any length; none if it can't be read.
inline std::optional<std::string> ReadDeepFile(const std::wstring& path) {
  const HANDLE file =
      CreateFileW(LongForm(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  CloseHandle(file);
  return bytes;
}

/// The names in `folder`, of any length, sorted.
inline std::vector<std::string> NamesIn(const std::wstring& folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileW(LongForm(folder + L"\\*").c_str(), &found);
  for (bool more = search != INVALID_HANDLE_VALUE; more; more = FindNextFileW(search, &found)) {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(std::filesystem::path(name).string());
  }
  if (search != INVALID_HANDLE_VALUE) FindClose(search);
  std::sort(names.begin(), names.end());
  return names;
}

/// Removes, when it goes, the files of the folder `Deep` and the folders that lead to it from
/// `Base`, which the removal of `Base` can't reach. A current folder among them is left for
/// `Base` first.
struct TDeepFolderRemoval {
  std::wstring Base, Deep;

  ~TDeepFolderRemoval() {
    std::wstring current(32768, L'\0');
    current.resize(GetCurrentDirectoryW(static_cast<DWORD>(current.size()), current.data()));
    if (current.starts_with(Base + L"\\")) SetCurrentDirectoryW(Base.c_str());
    for (const std::string& name : NamesIn(Deep)) {
      DeleteFileW(LongForm(Deep + L"\\" + std::filesystem::path(name).wstring()).c_str());
    }
    for (std::wstring folder = Deep; folder.size() > Base.size();
         folder.resize(folder.find_last_of(L'\\'))) {
      RemoveDirectoryW(LongForm(folder).c_str());
    }
  }
};
