// The new files of a replacement on Windows: names of their own beside the target, made so that
// a fatal report or an interrupt can remove them, and the flush of their folder. Internal to
// platform/ (see base-win32.h for the rooms).
#pragma once

#include <windows.h>

#include <cstddef>
#include <functional>
#include <string>

#include "platform/lookup-win32.h"
#include "platform/platform.h"

/// The file that the replacement under way replaces, as it was opened (if it was).
extern TFileId Replaced;

/// Makes something under a name beside `path` that nothing has: `path` + "." + six hex digits.
/// `make` tries to make it under a name; it is tried with another name while the name is taken.
/// What it made is recorded as the pending file `which` (signals-win32.h) and named in `made`;
/// an interrupt waits until then, so that it can remove it. False, with the system's error, if
/// nothing could be made.
bool MakePending(size_t which, const std::string& path, std::string& made,
                 const std::function<bool(const std::string& name)>& make);

/// Creates a new file, open as `handle`, under a name beside `path` (MakePending): exclusively
/// (never an existing file or a link), for writing, shared for deletion so that a fatal report
/// may remove it while it is open.
bool CreatePending(size_t which, const std::string& path, std::string& made, HANDLE& handle);

/// How many characters a name made beside a file (MakePending) adds to the file's name: "." and
/// six hex digits.
constexpr size_t MadeNameLength = 7;

/// What a volume says of its hard links.
enum class THardLinks {
  Yes,      ///< it has them (FILE_SUPPORTS_HARD_LINKS)
  No,       ///< it has none: FAT, FAT32, exFAT
  Unknown,  ///< it does not say: Windows Vista, which has no such flag, some network shares,
            ///< and Wine, whose volumes never say they have them
};

/// Whether the volume of the open file or folder `handle` has hard links, by what it says of
/// itself (GetVolumeInformationByHandleW), not by what a link that fails says.
THardLinks HardLinksOf(HANDLE handle);

/// Finds out, before anything is made, whether a new file of `size` bytes fits beside the file
/// `path`, and with `backup` (its name, if one is kept) a backup of that file: the names made
/// for them (MakePending's) within the longest that the volume takes, and their sizes (a
/// backup's counts where it may be a copy, on a volume that does not say it has hard links)
/// within the room the disk
/// has free for this user. False, with Fail saying why, where it is known not to; true where
/// the volume does not say.
bool RoomBeside(const std::string& path, uint64_t size, const std::string& backup);

/// Flushes the folder that holds `path`: its entries, a rename among them, to the disk. Returns
/// the system's error, or 0.
TFileError FlushFolderOf(const std::string& path);
