// Open files: opening one by its name, its stamp, reading and writing it. Part of the platform's
// contract (platform.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/fatal_report.h"

/// An open file. The value is the platform's handle; NoFile is none.
using TFile = intptr_t;
constexpr TFile NoFile = -1;

/// The system's code of a failed call (errno, GetLastError); 0 is success.
using TFileError = uint32_t;

/// Ends the process with the fatal report if `error` is set. Inlined, so that the report names
/// the place of the call that failed.
[[gnu::always_inline]] inline void CheckOk(TFileError error) {
  if (error != 0) FatalError(error);
}

/// Why the last OpenFile, CanReplace, BeginReplacement, KeepBackup or CommitReplacement that
/// failed did so, in the system's words ("No such file or directory", "held by another process");
/// empty if unknown.
const std::string& FailureReason();

/// How an existing file is opened. Either way other processes may read it but not write it
/// while it is open, and a file that another process holds against that is not opened.
enum class TFileAccess { Read, ReadWrite };

/// Opens the existing file `name`. Its name is looked up once: the folder it is found in and its
/// name there are kept with the open file, and a replacement of it works there (symbolic links on
/// the way are followed only as the platform's rule of links allows; see lookup-posix.h).
/// Returns false if it can't be opened (missing, no permission, held by another process, a link
/// not followed); FailureReason says why.
bool OpenFile(const char* name, TFileAccess access, TFile& file);

/// True if `name` leads to the file open as `file`. The file is only looked at, not opened
/// for its content, so this tells even a file that the sharing rules keep from being opened
/// again (as the one file under two names of a run).
bool NamesOpenFile(const char* name, TFile file);

/// Which file an open file is, and the state of its content: two stamps of one file differ if
/// anything wrote to it, changed its size or put another file in its place in between.
struct TFileStamp {
  uint64_t Device = 0, Inode = 0;  ///< the file itself
  uint64_t Size = 0;
  int64_t Modified = 0;  ///< the last change of the content, in the system's finest unit
  int64_t Changed = 0;   ///< the last change of the content or the file's properties

  bool operator==(const TFileStamp&) const = default;
};

/// The stamp of an open file, or the system's error.
TFileError FileStamp(TFile file, TFileStamp& stamp);

/// Moves the position of `file` to `position` bytes from its start. A negative position fails.
TFileError FileSeek(TFile file, int64_t position);

/// Reads up to `count` bytes in one request; `done` is how many came (fewer only at the end).
TFileError FileRead(TFile file, void* buffer, size_t count, size_t& done);

/// Reads up to `count` bytes from `position` on in one request; `done` is how many came (fewer
/// only at the end). Where FileRead reads from afterwards is unspecified (Windows moves it).
TFileError FileReadAt(TFile file, uint64_t position, void* buffer, size_t count, size_t& done);

/// The most bytes asked of the system in one read or write request.
constexpr size_t MaxFileRequest = size_t{1} << 30;

/// Writes up to `count` bytes in one request; `done` is how many went.
TFileError FileWrite(TFile file, const void* buffer, size_t count, size_t& done);

/// Copies up to `count` bytes of `from`, from `position` on, to `to` at its position, which
/// moves on by as many, in one request that the system serves without bringing the bytes into
/// the program (it may even share them between the files); `done` is how many went (none only
/// at the end of `from`). Where the system can't copy between these two files so (it has no
/// such request, or their file systems don't allow it), sets `copied` false and copies nothing:
/// the caller then reads and writes the bytes itself.
TFileError FileCopyRange(TFile from, uint64_t position, TFile to, size_t count, size_t& done,
                         bool& copied);

/// Flushes what was written to `file` to the disk, its properties included.
TFileError FileFlush(TFile file);

/// Closes `file`.
TFileError FileClose(TFile file);
