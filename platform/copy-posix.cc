// Copying a range of one file into another inside the system, with copy_file_range: the kernel
// copies the bytes once, from one file's pages into the other's, where a read and a write copy
// them twice, and a file system that can share blocks between files (a reflink) shares them.

#include <unistd.h>

#include <cerrno>

#include "platform/base-posix.h"
#include "platform/files.h"
#include "platform/lookup-posix.h"

namespace {

/// Whether copy_file_range failed with `error` because it can't copy between the two files at
/// all: the kernel lacks it, the file systems differ or one of them does not take part.
bool CantCopyBetween(int error) {
  return error == ENOSYS || error == EXDEV || error == EINVAL || error == EOPNOTSUPP;
}

}  // namespace

TFileError FileCopyRange(TFile from, uint64_t position, TFile to, size_t count, size_t& done,
                         bool& copied) {
  auto at = static_cast<off_t>(position);
  ssize_t put;
  do {
    put = copy_file_range(static_cast<int>(from), &at, static_cast<int>(to), nullptr, count, 0);
  } while (put < 0 && errno == EINTR);
  done = 0;
  copied = put >= 0 || !CantCopyBetween(errno);
  if (put < 0 && !copied) return 0;
  if (put < 0) {
    // For the fatal report that follows.
    const TFileError error = LastError();
    RecordFatalCause(error, Words({.Step = TStep::Copy,
                                   .Name = WordsOfOpen(static_cast<int>(from)),
                                   .Error = error,
                                   .Other = WordsOfOpen(static_cast<int>(to))}));
    return error;
  }
  done = static_cast<size_t>(put);
  return 0;
}
