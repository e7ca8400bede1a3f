// The file calls of the POSIX layer. The sharing rule of an open file is held with advisory
// locks: a file open for writing holds an exclusive lock, one open for reading a shared lock,
// and a file locked against that can't be opened. A program that ignores the locks and writes
// an input in place all the same changes its stamp, which the writer checks before the new file
// takes the old one's place.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/base-posix.h"
#include "platform/fatal_report.h"
#include "platform/files.h"
#include "platform/lookup-posix.h"

namespace {

/// Whether the name of `place` still leads to the file `opened`, without following a link, in
/// `still`; false (with the reason) if the name can't be looked up for another cause than
/// being gone.
bool StillNamed(const TPlace& place, const struct stat& opened, bool& still) {
  struct stat named {};
  if (fstatat(place.Folder, place.Name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    still = false;
    return errno == ENOENT || Failed();
  }
  still = SameFile(named, opened);
  return true;
}

/// Checks the file just opened as `fd` by the name of `place`: that it is a regular file, and
/// locks it, for writing if `write`; then, if `lookAgain`, looks whether the name still leads
/// to it, in `still`. False, saying why, if it can't be kept open.
bool LockOpened(int fd, const TPlace& place, bool write, bool lookAgain, bool& still) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return Failed();
  if (!S_ISREG(status.st_mode)) return Fail({.Why = TWhy::NotAFile});
  if (flock(fd, (write ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? Fail({.Why = TWhy::Held}) : Failed();
  }
  return !lookAgain || StillNamed(place, status, still);
}

/// Records, for the fatal report that follows when the logic can't go on, that the call `step`
/// on the open file `fd` failed with the system's error (errno); returns that error.
TFileError FailedOn(TStep step, int fd) {
  const TFileError error = LastError();
  RecordFatalCause(error, Words({.Step = step, .Name = WordsOfOpen(fd), .Error = error}));
  return error;
}

/// Records, for the fatal report that may follow, that the call `step` on the open file `fd`
/// came up short for the reason `why` without an error, as the fatal report `number`.
void CameUpShort(uint32_t number, TStep step, int fd, TWhy why) {
  RecordFatalCause(number, Words({.Step = step, .Name = WordsOfOpen(fd), .Why = why}));
}

/// What a read of `count` bytes that gave `got` (or failed, below 0) of the open file `fd`
/// returns, its failure or shortness recorded for the fatal report.
TFileError ReadDone(int fd, ssize_t got, size_t count, size_t& done) {
  if (got < 0) return FailedOn(TStep::Read, fd);
  done = static_cast<size_t>(got);
  if (done < count) CameUpShort(ShortReadError, TStep::Read, fd, TWhy::FewerBytes);
  return 0;
}

}  // namespace

bool OpenFile(const char* name, TFileAccess access, TFile& file) {
  const bool write = access == TFileAccess::ReadWrite;
  for (int attempt = 0;; ++attempt) {
    TPlace place;
    if (!FindPlace(name, true, place)) return false;
    const int fd =
        openat(place.Folder, place.Name.c_str(),
               (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    // A name that has become a link since it was looked up is looked up again.
    if (fd < 0 && errno == ELOOP && attempt < 3) continue;
    // A folder is not a regular file, for reading or for writing alike.
    if (fd < 0 && errno == EISDIR) return Fail({.Why = TWhy::NotAFile});
    if (fd < 0) return Failed();
    bool still = true;
    if (!LockOpened(fd, place, write, attempt < 3, still)) {
      close(fd);
      return false;
    }
    if (!still) {
      // Another run put its new file in place between the open and the lock (and then let the
      // old one go): the file this one holds is no longer the file of that name. The name is
      // opened again, so that this run works from what the other wrote.
      close(fd);
      continue;
    }
    RememberPlace(fd, std::move(place));
    file = fd;
    return true;
  }
}

TFileError FileStamp(TFile file, TFileStamp& stamp) {
  struct stat status {};
  if (fstat(static_cast<int>(file), &status) != 0) {
    return FailedOn(TStep::LookAt, static_cast<int>(file));
  }
  stamp.Device = status.st_dev;
  stamp.Inode = status.st_ino;
  stamp.Size = static_cast<uint64_t>(status.st_size);
  stamp.Modified = int64_t{status.st_mtim.tv_sec} * 1'000'000'000 + status.st_mtim.tv_nsec;
  stamp.Changed = int64_t{status.st_ctim.tv_sec} * 1'000'000'000 + status.st_ctim.tv_nsec;
  return 0;
}

TFileError FileSeek(TFile file, int64_t position) {
  const int fd = static_cast<int>(file);
  return lseek(fd, position, SEEK_SET) < 0 ? FailedOn(TStep::Seek, fd) : 0;
}

TFileError FileRead(TFile file, void* buffer, size_t count, size_t& done) {
  const int fd = static_cast<int>(file);
  ssize_t got;
  do {
    got = read(fd, buffer, count);
  } while (got < 0 && errno == EINTR);
  return ReadDone(fd, got, count, done);
}

TFileError FileReadAt(TFile file, uint64_t position, void* buffer, size_t count, size_t& done) {
  const int fd = static_cast<int>(file);
  ssize_t got;
  do {
    got = pread(fd, buffer, count, static_cast<off_t>(position));
  } while (got < 0 && errno == EINTR);
  return ReadDone(fd, got, count, done);
}

TFileError FileWrite(TFile file, const void* buffer, size_t count, size_t& done) {
  const int fd = static_cast<int>(file);
  ssize_t put;
  do {
    put = write(fd, buffer, count);
  } while (put < 0 && errno == EINTR);
  if (put < 0) return FailedOn(TStep::Write, fd);
  done = static_cast<size_t>(put);
  if (done == 0 && count > 0) CameUpShort(ShortWriteError, TStep::Write, fd, TWhy::WroteNothing);
  return 0;
}

TFileError FileFlush(TFile file) {
  const int fd = static_cast<int>(file);
  return fsync(fd) != 0 ? FailedOn(TStep::Flush, fd) : 0;
}

TFileError FileClose(TFile file) {
  // Where the file was found is forgotten only once it is closed, so that a close that fails
  // can say which file it was.
  const int fd = static_cast<int>(file);
  const TFileError error = close(fd) != 0 ? FailedOn(TStep::Close, fd) : 0;
  ForgetPlace(fd);
  return error;
}
