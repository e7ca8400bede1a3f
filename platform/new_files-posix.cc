#include "platform/new_files-posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "platform/replaceable-posix.h"
#include "platform/signals-posix.h"

TReplacing Under;

void TReplacing::Reset() {
  ClearPending(TPending::NewFile);
  ClearPending(TPending::BackupFile);
  Place.Close();
  NewName.clear();
  BackupName.clear();
  BackupNew.clear();
  if (OwnSameDisk) close(SameDisk);
  SameDisk = -1;
  OwnSameDisk = false;
  Made = {};
}

bool Holds(const std::string& name, const struct stat& file) {
  struct stat now {};
  const int error = errno;  // what failed before the look, for the caller to say
  const bool holds = file.st_ino != 0 &&
                     fstatat(Under.Place.Folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                     SameFile(now, file);
  errno = error;
  return holds;
}

bool TargetState(const TReplacement& replacement, struct stat& state) {
  if (replacement.Original != NoFile) {
    state = Under.Replaced;
    return true;
  }
  // Not opened: the file at the name that was looked up, a link there not followed.
  return fstatat(Under.Place.Folder, Under.Place.Name.c_str(), &state, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(state.st_mode);
}

TFileError FlushFolderAt(int folder, int sameDisk) {
  const int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if ((error == EACCES || error == EPERM) && sameDisk >= 0) {
      return syncfs(sameDisk) != 0 ? LastError() : 0;
    }
    return static_cast<TFileError>(error);
  }
  const TFileError error = fsync(fd) != 0 ? LastError() : 0;
  close(fd);
  return error;
}

bool MakeUnder(const std::string& name, std::string& made,
               const std::function<bool(const std::string&)>& make) {
  static constexpr char Letters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device seed;
  std::mt19937 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = name + ".";
    while (candidate.size() < name.size() + MadeNameLength) {
      candidate += Letters[random() % (sizeof Letters - 1)];
    }
    if (make(candidate)) {
      made = candidate;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}
