// The base of the POSIX layer: the few pieces that every room of it shares, and nothing that
// would make one room need another. Internal to platform/: the logic sees only platform.h.
//
//   base         a failure with the system's error, a place (a folder held open and a name in
//                it), files, users and groups in words
//   lookup       names looked up a part at a time, the rule of links, where an open file is
//   signals      the fatal report, the signals that end a run, the new files both remove
//   identity     owner, group, mode, attributes and access lists, inode flags
//   messages     what the run says, on standard error and standard output; the pause
//   files        opening (the sharing rule), reading, writing and closing
//   copy         copying a range of one file into another inside the system
//   replaceable  whether a target can be replaced where it is, and a dry run's CanReplace
//   new_files    the replacement under way, the new names beside its target, their folder's flush
//   backup       the backup: a second link or a copy, made before the commit
//   put_in_place the commit point: the new file in place of the target, by an exchange or a rename
//   replace      the lifecycle of a replacement, from BeginReplacement to the commit
//
// Each room (ROOM-posix.cc, with ROOM-posix.h where others use it) uses only those above it in
// this list.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "platform/files.h"
#include "platform/words.h"

/// The system's code for the last call that failed (errno).
TFileError LastError();

/// Records that `step` on `name` failed, for the reason errno gives (platform/words.h). Returns
/// false, so that a call can end with `return Failed(...)`.
bool Failed(TStep step = TStep::Use, const std::string& name = {});

/// Whether `a` and `b` are the states of one file.
bool SameFile(const struct stat& a, const struct stat& b);

/// Where a name leads: the folder that holds the file, open for lookups only (O_PATH), and the
/// file's name in it. It closes the folder when it goes.
struct TPlace {
  int Folder = -1;
  std::string Name;
  int Links = 0;  ///< how many symbolic links the lookup that found it followed

  TPlace() = default;
  TPlace(TPlace&& other) noexcept;
  TPlace& operator=(TPlace&& other) noexcept;
  ~TPlace() { Close(); }

  /// Closes the folder.
  void Close();
  /// The same place, with a folder descriptor of its own (-1 if none could be had).
  TPlace Copy() const;
};

/// The path of the open folder `folder`, in words; empty where the system can't tell.
std::string PathOf(int folder);

/// The file `name` in the open folder `folder`, in words.
std::string InWords(int folder, const std::string& name);

/// The name of the user `uid`, or its number where it has none, as ls shows it.
std::string UserName(uid_t uid);

/// The name of the group `gid`, or its number where it has none.
std::string GroupName(gid_t gid);
