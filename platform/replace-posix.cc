// The lifecycle of a replacement on POSIX systems (platform/replacement.h): the new file made
// beside its target, given the target's identity, put in its place and made durable, or taken
// back. Whether the target can be replaced there is replaceable-posix.cc's; the backup is
// backup-posix.cc's.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/identity-posix.h"
#include "platform/lookup-posix.h"
#include "platform/new_files-posix.h"
#include "platform/put_in_place-posix.h"
#include "platform/replaceable-posix.h"
#include "platform/signals-posix.h"

namespace {

/// Finds the target that the caller opened as `original` by `name`: where it was found, into
/// `place`, and its state, into Under.Replaced. False, saying why, if its name no longer leads
/// to it.
bool FindOpenedTarget(const char* name, TFile original, TPlace& place) {
  if (fstat(static_cast<int>(original), &Under.Replaced) != 0) return Failed(TStep::Named, name);
  if (!PlaceOf(original, name, true, place)) return false;
  struct stat named {};
  if (fstatat(place.Folder, place.Name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return Failed(TStep::LookAt, InWords(place.Folder, place.Name));
  }
  if (!SameFile(named, Under.Replaced)) return Fail({.Name = name, .Why = TWhy::NoLongerRead});
  return true;
}

/// Finds where `name` leads, for a target that the caller has not opened: into `place`, and the
/// file there, if it `exists`, into `target`. A file made new takes the name itself, and fails
/// where it is taken; a file replaced is found where its name leads.
bool FindNamedTarget(const char* name, TReplaceMode mode, TPlace& place, struct stat& target,
                     bool& exists) {
  if (!FindPlace(name, mode == TReplaceMode::Replace, place)) return false;
  exists = fstatat(place.Folder, place.Name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0;
  // A name that ends in a slash names a folder, which no file made new can be.
  const std::string_view named = name;
  if (!exists && named.ends_with('/')) {
    errno = EISDIR;
    return Failed();
  }
  if (!exists || mode != TReplaceMode::CreateNew) return true;
  // The name is taken; by a link that the rule does not follow, if it was planted there.
  struct stat folder {};
  const bool planted =
      S_ISLNK(target.st_mode) && fstat(place.Folder, &folder) == 0 && !MayFollow(target, folder);
  if (planted) return NotFollowed("", target);
  return Fail({.Name = InWords(place.Folder, place.Name), .Why = TWhy::Exists});
}

/// Creates the new file beside the file of `place`, open as `fd`, under the name `made`:
/// exclusively, never an existing file, never through a link. An interrupt waits until the file
/// is known, so that it can remove it.
bool CreateNewFile(const TPlace& place, std::string& made, int& fd) {
  const bool created = MakeUnder(place.Name, made, [&](const std::string& candidate) {
    TInterruptsHeld held;
    fd = openat(place.Folder, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                0600);
    if (fd < 0) return false;
    SetPending(TPending::NewFile, place.Folder, candidate);
    return true;
  });
  return created || Failed(TStep::CreateIn, PathOf(place.Folder));
}

/// Gives the new file of `replacement` the identity of the file `old` (open as `oldFd`, or if it
/// is -1, named `oldPath`); what it could not keep goes into its Notes.
TFileError GiveIdentity(TReplacement& replacement, const struct stat& old, int oldFd,
                        const std::string& oldPath) {
  std::vector<TLost> lost;
  const TFileError error =
      CopyIdentity(static_cast<int>(replacement.File), old, oldFd, oldPath, lost);
  if (error == 0 && !lost.empty()) replacement.Notes.push_back(NotKeptNote(lost));
  return error;
}

/// `error`, of giving the new file of `replacement` its identity, recorded for the fatal report
/// that follows.
TFileError IdentityRecorded(const TReplacement& replacement, TFileError error) {
  if (error != 0) {
    RecordFatalCause(error, Words({.Step = TStep::GiveIdentity,
                                   .Name = replacement.Path,
                                   .Error = error,
                                   .Other = replacement.Target}));
  }
  return error;
}

/// Records the replacement just begun: the target's `place`, the new file's name `made`, and a
/// file open on the folder's file system (the target as the caller opened it as `original`, or
/// the new file).
void Record(TPlace place, const std::string& made, TFile original) {
  Under.Place = std::move(place);
  Under.NewName = made;
  if (original != NoFile) {
    Under.SameDisk = static_cast<int>(original);
  } else {
    Under.SameDisk = openat(Under.Place.Folder, made.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    Under.OwnSameDisk = Under.SameDisk >= 0;
  }
}

}  // namespace

bool BeginReplacement(const char* name, TFile original, TReplaceMode mode,
                      TReplacement& replacement, const TBackupWanted* backup, uint64_t size) {
  Under.Reset();
  TPlace place;
  struct stat target {};
  bool exists = original != NoFile;
  if (original != NoFile) {
    // The file that was opened is the one replaced, in the folder it was found in.
    if (!FindOpenedTarget(name, original, place)) return false;
    target = Under.Replaced;
  } else if (!FindNamedTarget(name, mode, place, target, exists)) {
    return false;
  }
  // Nothing is made where the new file could not be put in place, or not taken back, or is
  // known not to fit.
  const struct stat* existing = exists ? &target : nullptr;
  if (!Replaceable(place.Folder, place.Name, existing) ||
      (backup != nullptr &&
       !BackupNameIsFree(place.Folder, place.Name, original, backup->Inputs)) ||
      !RoomFor(place.Folder, place.Name, existing, size,
               backup != nullptr ? BackupNameOf(place.Name) : "")) {
    return false;
  }
  int fd = -1;
  std::string made;
  if (!CreateNewFile(place, made, fd)) return false;
  if (original != NoFile) KeepFlagsOfEmptyFile(fd, static_cast<int>(original));
  replacement = TReplacement{InWords(place.Folder, place.Name),
                             InWords(place.Folder, made),
                             fd,
                             original,
                             mode,
                             {},
                             {},
                             {},
                             {}};
  Record(std::move(place), made, original);
  RememberName(fd, replacement.Path);
  if (original != NoFile && Under.Replaced.st_nlink > 1) {
    replacement.Notes.push_back(OtherLinksNote(Under.Replaced.st_nlink - 1));
  }
  return true;
}

TFileError KeepIdentity(TReplacement& replacement) {
  const int fd = static_cast<int>(replacement.File);
  // Which file the new one is, so that the commit can tell where it went.
  if (fstat(fd, &Under.Made) != 0) return IdentityRecorded(replacement, LastError());
  if (replacement.Original != NoFile) {
    return IdentityRecorded(replacement, GiveIdentity(replacement, Under.Replaced,
                                                      static_cast<int>(replacement.Original), {}));
  }
  // A target that was not opened is read where its name was looked up, through a handle of its
  // own, so that a link planted at that name since is not followed: it is no file to take an
  // identity from. Its attributes and flags are read through the handle's name, which leads to
  // the file itself. A file made new gets the permissions any new file gets.
  const int held =
      openat(Under.Place.Folder, Under.Place.Name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  struct stat old {};
  const TFileError error =
      held >= 0 && fstat(held, &old) == 0 && S_ISREG(old.st_mode)
          ? GiveIdentity(replacement, old, -1, "/proc/self/fd/" + std::to_string(held))
          : GiveNewFileMode(fd);
  if (held >= 0) close(held);
  return IdentityRecorded(replacement, error);
}

namespace {

/// Removes what the replacement under way has made and lets a held interrupt through: the
/// target and an older backup stay as they were. The new file goes only if its name still leads
/// to it (or it was never looked at). With `oldFileUnseen`, where a commit failed and the
/// target's name could not be looked at, it can't be told whether the old file still has that
/// name: the backup's new name stays, and the failure says so. Returns false, for a commit that
/// fails.
bool TakeBack(bool oldFileUnseen = false) {
  const int folder = Under.Place.Folder;
  if (!Under.NewName.empty() && (Under.Made.st_ino == 0 || Holds(Under.NewName, Under.Made))) {
    unlinkat(folder, Under.NewName.c_str(), 0);
  }
  if (!Under.BackupNew.empty() && oldFileUnseen) {
    FailedKeepingOldFile(InWords(folder, Under.BackupNew));
  } else if (!Under.BackupNew.empty()) {
    unlinkat(folder, Under.BackupNew.c_str(), 0);
  }
  Under.Reset();
  LetInterruptsThrough();
  return false;
}

/// Whether the target's name of the replacement under way can't be looked at now (where it is
/// not there, that is known).
bool TargetUnseen() {
  struct stat named {};
  const int error = errno;
  const bool unseen =
      fstatat(Under.Place.Folder, Under.Place.Name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 &&
      errno != ENOENT;
  errno = error;
  return unseen;
}

/// Once the new file of `replacement` is in place: flushes the folder, then gives the backup
/// its name and flushes again. An older backup gives way only once the rename is on the disk;
/// if that can't be known, the old file stays under its own new name, and the older backup as
/// it is. What fails is noted.
void MakeDurable(TReplacement& replacement) {
  const int folder = Under.Place.Folder;
  TFileError flushError = FlushFolderAt(folder, Under.SameDisk), asideError = 0;
  if (!Under.BackupNew.empty()) {
    const char* made = Under.BackupNew.c_str();
    struct stat left {};
    struct stat older {};
    if (flushError != 0) {
      asideError = flushError;
    } else if (fstatat(folder, Under.BackupName.c_str(), &older, AT_SYMLINK_NOFOLLOW) == 0 &&
               IsProtected(older)) {
      asideError = EACCES;  // protected since the backup was made
    } else if (renameat(folder, made, folder, Under.BackupName.c_str()) != 0 &&
               !Holds(Under.BackupName, Under.KeptBackup)) {
      // (A rename that failed and took effect all the same has given the backup its name.)
      asideError = LastError();
    } else {
      if (fstatat(folder, made, &left, AT_SYMLINK_NOFOLLOW) == 0 &&
          SameFile(left, Under.KeptBackup)) {
        // The backup's name was already a link to the old file, which a rename leaves as it is.
        unlinkat(folder, made, 0);
      }
      flushError = FlushFolderAt(folder, Under.SameDisk);
    }
  }
  if (flushError != 0) replacement.Notes.push_back(NotFlushedNote(flushError));
  if (asideError != 0) {
    replacement.Notes.push_back(
        KeptAsideNote(replacement.BackupPath, replacement.Backup, asideError));
    replacement.BackupElsewhere = replacement.BackupPath;
  } else if (!Under.BackupNew.empty() && Under.Place.Links > 0) {
    // The name given led elsewhere: the backup is beside the file it led to.
    replacement.BackupElsewhere = replacement.Backup;
  }
}

}  // namespace

bool CommitReplacement(TReplacement& replacement) {
  if (!StillTheFileOpened(replacement)) return TakeBack();
  HoldInterrupts();
  if (!PutInPlace(replacement)) return TakeBack(TargetUnseen());
  // The new file is in place: the replacement has succeeded, and the backup's new name is the
  // old content's only name now. What follows can only be noted.
  ClearPending(TPending::NewFile);
  ClearPending(TPending::BackupFile);
  MakeDurable(replacement);
  Under.Reset();
  return true;
}

void AbandonReplacement(TReplacement& replacement) {
  if (replacement.File != NoFile) {
    ForgetPlace(static_cast<int>(replacement.File));
    close(static_cast<int>(replacement.File));
  }
  replacement.File = NoFile;
  TakeBack();
}
