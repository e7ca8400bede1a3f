// The backup of a replacement (KeepBackup): the old file itself under a second name, or a copy
// of it where the file system has no such links, made before the commit under a name of its own
// and given the backup's name only once the new file is in place (replace-posix.cc). Whether its
// name may be taken at all is found out before anything is made (replaceable-posix.cc).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/identity-posix.h"
#include "platform/new_files-posix.h"
#include "platform/replaceable-posix.h"
#include "platform/signals-posix.h"

namespace {

/// Copies the whole of the open file `from` into the open file `to`.
bool CopyContent(int from, int to) {
  std::vector<char> buffer(size_t{1} << 20);
  for (off_t position = 0;;) {
    const ssize_t got = pread(from, buffer.data(), buffer.size(), position);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    for (ssize_t put = 0; put < got;) {
      const ssize_t done = write(to, buffer.data() + put, static_cast<size_t>(got - put));
      if (done < 0 && errno == EINTR) continue;
      if (done < 0) return false;
      put += done;
    }
    position += got;
  }
}

/// Whether an older backup (`older`, or none with null) could give way to the new one in the
/// folder `folder` at the commit; false, saying why for the backup `path`, if not.
bool OlderBackupMayGo(int folder, const struct stat* older, const std::string& path) {
  // Protected since the replacement began.
  if (older != nullptr && IsProtected(*older)) {
    return Fail({.Step = TStep::Keep, .Name = path, .Why = TWhy::ReadOnly});
  }
  struct stat folderState {};
  if (fstat(folder, &folderState) != 0) return Failed(TStep::Keep, path);
  if (older != nullptr && !MayRemoveIn(folderState, *older)) {
    return Fail(
        {.Step = TStep::Keep, .Name = path, .Why = TWhy::Sticky, .Owner = UserName(older->st_uid)});
  }
  return true;
}

/// Makes the backup a second link to the target of `replacement`, under a new name beside it
/// (`made`, from `backup`). A link that failed and was made all the same (a reply lost on the
/// way) is made: what the name holds decides. False, with errno, where it can't: the file
/// system may have no such links.
bool LinkBackup(const TReplacement& replacement, const std::string& backup, std::string& made) {
  const int folder = Under.Place.Folder;
  return MakeUnder(backup, made, [&](const std::string& candidate) {
    TInterruptsHeld held;
    if (linkat(folder, Under.Place.Name.c_str(), folder, candidate.c_str(), 0) != 0) {
      const int error = errno;
      struct stat target {};
      const bool madeAllTheSame =
          error != EEXIST && TargetState(replacement, target) && Holds(candidate, target);
      errno = error;
      if (!madeAllTheSame) return false;
    }
    SetPending(TPending::BackupFile, folder, candidate);
    return true;
  });
}

/// Whether the backup's link `made` is the file that was read: that the target's name led to
/// it when the link was made. False, saying why for the backup `path`, if not.
bool LinkedTheFileRead(const TReplacement& replacement, const std::string& made,
                       const std::string& path) {
  struct stat original {};
  if (fstatat(Under.Place.Folder, made.c_str(), &Under.KeptBackup, AT_SYMLINK_NOFOLLOW) != 0) {
    return Failed(TStep::Keep, path);
  }
  if (!TargetState(replacement, original) || !SameFile(Under.KeptBackup, original)) {
    return Fail({.Name = replacement.Target, .Why = TWhy::NoLongerRead});
  }
  return true;
}

/// Makes the backup a flushed copy of the target with its identity, under a new name beside it
/// (`made`, from `backup`); what of the identity it could not keep is noted. False, saying why
/// for the backup `path`, if it can't.
bool CopyBackup(TReplacement& replacement, const std::string& backup, const std::string& path,
                std::string& made) {
  const int folder = Under.Place.Folder;
  int fd = -1;
  const bool created = MakeUnder(backup, made, [&](const std::string& candidate) {
    TInterruptsHeld held;
    fd = openat(folder, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                0600);
    if (fd < 0) return false;
    SetPending(TPending::BackupFile, folder, candidate);
    return true;
  });
  if (!created) return Failed(TStep::Keep, path);
  struct stat old {};
  std::vector<TLost> lost;
  const int from = replacement.Original != NoFile ? static_cast<int>(replacement.Original)
                                                  : openat(folder, Under.Place.Name.c_str(),
                                                           O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  const bool copied = from >= 0 && CopyContent(from, fd) && fstat(from, &old) == 0 &&
                      CopyIdentity(fd, old, from, replacement.Target, lost) == 0 &&
                      fsync(fd) == 0 && fstat(fd, &Under.KeptBackup) == 0;
  const int error = errno;
  if (from >= 0 && replacement.Original == NoFile) close(from);
  if (close(fd) != 0 || !copied) {
    errno = copied ? errno : error;
    return Failed(TStep::Keep, path);
  }
  if (!lost.empty()) replacement.Notes.push_back(NotKeptNote(lost, backup));
  return true;
}

}  // namespace

bool KeepBackup(TReplacement& replacement) {
  const int folder = Under.Place.Folder;
  const std::string backup = BackupNameOf(Under.Place.Name);
  // An older backup must be able to give way at the commit: found out before anything is made.
  struct stat older {};
  const bool hasOlder = fstatat(folder, backup.c_str(), &older, AT_SYMLINK_NOFOLLOW) == 0;
  const std::string path = InWords(folder, backup);
  if (!OlderBackupMayGo(folder, hasOlder ? &older : nullptr, path)) return false;
  // A second link costs no copy: the old file itself becomes the backup. Where the file system
  // has no such links, a copy with the old file's identity.
  std::string made;
  bool kept = false;
  if (LinkBackup(replacement, backup, made)) {
    kept = LinkedTheFileRead(replacement, made, path);
  } else if (errno == EEXIST || errno == ENOENT || errno == EACCES) {
    return Failed(TStep::Keep, path);
  } else {
    kept = CopyBackup(replacement, backup, path, made);
  }
  // The old content has a name of its own on the disk before the target is replaced. The
  // backup takes its name, and an older one gives way, only once the commit has put the new
  // file in place.
  if (kept) {
    replacement.Backup = path;
    replacement.BackupPath = InWords(folder, made);
    if (const TFileError error = FlushFolderAt(folder, Under.SameDisk)) {
      kept = Fail({.Step = TStep::Keep, .Name = path, .Error = error});
    }
  }
  if (!kept) {
    if (!made.empty()) unlinkat(folder, made.c_str(), 0);
    ClearPending(TPending::BackupFile);
    return false;
  }
  Under.BackupName = backup;
  Under.BackupNew = made;
  return true;
}
