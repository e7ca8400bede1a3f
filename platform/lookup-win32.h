// Names and the files they lead to, for the Win32 layer: names longer than MAX_PATH, the folder
// of a name, where an open file really is (the file a link leads to), and which file a name
// leads to now. Internal to platform/ (see base-win32.h for the rooms).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

/// The wide form of the path `path` for the file calls: a path too long for the plain form is
/// resolved as the plain form would be (made whole, "." and ".." taken away) and gets the
/// prefix that lifts the limit ("\\?\", "\\?\UNC\").
std::wstring WidePath(const std::string& path);

/// The folder part of `path`, "." for a bare name; a drive's root keeps its backslash.
std::string FolderOf(const std::string& path);

/// `name` in the folder `folder`.
std::string InFolder(const std::string& folder, const std::string& name);

/// The name of the open file `handle` in the form users know (C:\folder\file,
/// \\server\share\file): where a link that it was opened through leads, at any length.
bool FinalPath(HANDLE handle, std::string& path);

/// A file itself: its volume and its number there.
struct TFileId {
  DWORD Volume = 0;
  uint64_t Index = 0;
  bool operator==(const TFileId&) const = default;
};

/// Which file `handle` is, and (if `links` is given) how many names it has.
bool IdOf(HANDLE handle, TFileId& id, DWORD* links = nullptr);

/// Opens `path` only to look at it, beside whoever has it open.
HANDLE OpenToLookAt(const std::string& path, DWORD access = FILE_READ_ATTRIBUTES);

/// The file that `path` leads to now.
bool IdOfName(const std::string& path, TFileId& id);

/// The real name of the file `id`, open as `handle` by `name`, in `real`: where a link that
/// `name` is leads, and a name that leads to that file now. False if it can't be found, with
/// the reason in FailureReason.
bool FindRealFile(const char* name, HANDLE handle, const TFileId& id, std::string& real);
