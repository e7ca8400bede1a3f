#include "platform/put_in_place-posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/new_files-posix.h"
#include "platform/signals-posix.h"

namespace {

/// Whether a step that failed (a rename, an exchange or a link of the new file to the target's
/// name) took effect all the same, as where a network or FUSE file system loses the reply: the
/// target's name leads to the new file. What the step said goes into the Notes if so.
bool TookEffect(TReplacement& replacement) {
  if (!Holds(Under.Place.Name, Under.Made)) return false;
  replacement.Notes.push_back(TookEffectNote(LastError()));
  return true;
}

/// Whether an error of renameat2 says that the file system can't do what its flags ask.
bool CantDo(int error) {
  return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

/// What came of exchanging the new file with the target.
enum class TExchanged {
  InPlace,  ///< the new file is in place
  Failed,   ///< it is not; FailureReason says why
  CantDo,   ///< the file system can't exchange two names: nothing has changed
};

/// Once the new file has taken the target's place by an exchange, the file that came out under
/// the new file's name, `out`, is let go: it is the old file (a backup keeps its own name).
void LetOldFileGo(TReplacement& replacement, const char* out) {
  const int folder = Under.Place.Folder;
  if (unlinkat(folder, out, 0) != 0 && Holds(out, Under.Replaced)) {
    replacement.Notes.push_back(OldFileLeftNote(InWords(folder, out), LastError()));
  }
}

/// Gives a file that took the target's name after the last check, now under the new file's
/// name `out`, its name back, by exchanging again. False, saying why the commit fails, if it
/// got it back; true if it could not be given back, the new file staying in place and the other
/// under `out` (which the Notes say).
bool GiveNameBack(TReplacement& replacement, const char* out, bool looked, int lookError) {
  const int folder = Under.Place.Folder;
  const char* to = Under.Place.Name.c_str();
  if (renameat2(folder, out, folder, to, RENAME_EXCHANGE) != 0 && Holds(to, Under.Made)) {
    replacement.Notes.push_back(DisplacedNote(InWords(folder, out), LastError()));
    return true;
  }
  if (looked) return Fail({.Name = replacement.Target, .Why = TWhy::NoLongerRead});
  errno = lookError;
  return Failed(TStep::LookAt, InWords(folder, out));
}

/// Exchanges the new file of `replacement` with its target, and makes sure that what came out
/// is the file that was read; if not, it gets its name back and the commit fails.
TExchanged Exchange(TReplacement& replacement) {
  const int folder = Under.Place.Folder;
  const char* from = Under.NewName.c_str();
  const char* to = Under.Place.Name.c_str();
  if (renameat2(folder, from, folder, to, RENAME_EXCHANGE) != 0 && !TookEffect(replacement)) {
    if (CantDo(errno)) return TExchanged::CantDo;
    Failed(TStep::PutInPlace, replacement.Target);
    return TExchanged::Failed;
  }
  // Nothing of the new file's is under its own name any more: a signal's handler or a fatal
  // report must not remove what is.
  ClearPending(TPending::NewFile);
  struct stat out {};
  const bool looked = fstatat(folder, from, &out, AT_SYMLINK_NOFOLLOW) == 0;
  const int lookError = errno;
  if (looked && SameFile(out, Under.Replaced)) {
    LetOldFileGo(replacement, from);
    return TExchanged::InPlace;
  }
  if (GiveNameBack(replacement, from, looked, lookError)) return TExchanged::InPlace;
  SetPending(TPending::NewFile, folder, Under.NewName);
  return TExchanged::Failed;
}

/// Renames the new file of the replacement under way over its target; false, saying why, if it
/// can't.
bool RenameOver(TReplacement& replacement) {
  const int folder = Under.Place.Folder;
  const char* from = Under.NewName.c_str();
  const char* to = Under.Place.Name.c_str();
  if (renameat(folder, from, folder, to) == 0 || TookEffect(replacement)) return true;
  return Failed(TStep::PutInPlace, replacement.Target);
}

/// Puts the new file of the replacement under way in place as its target's name, which must
/// not be taken; false, saying why, if it can't.
bool PutInPlaceAsNew(TReplacement& replacement) {
  const int folder = Under.Place.Folder;
  const char* from = Under.NewName.c_str();
  const char* to = Under.Place.Name.c_str();
  const std::string& target = replacement.Target;
  if (renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0 || TookEffect(replacement)) {
    return true;
  }
  // A file system that can't rename without replacing: a link fails as well if the name is
  // taken; one without links either can only look first.
  struct stat taken {};
  if (errno == EEXIST) return Fail({.Name = target, .Why = TWhy::Exists});
  if (linkat(folder, from, folder, to, 0) == 0 || TookEffect(replacement)) {
    unlinkat(folder, from, 0);
    return true;
  }
  if (errno == EEXIST || fstatat(folder, to, &taken, AT_SYMLINK_NOFOLLOW) == 0) {
    return Fail({.Name = target, .Why = TWhy::Exists});
  }
  if (renameat(folder, from, folder, to) == 0 || TookEffect(replacement)) return true;
  return Failed(TStep::PutInPlaceAs, target);
}

}  // namespace

bool StillTheFileOpened(const TReplacement& replacement) {
  if (replacement.Original == NoFile) return true;
  struct stat named {};
  if (fstatat(Under.Place.Folder, Under.Place.Name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return Failed(TStep::LookAt, replacement.Target);
  }
  if (!SameFile(named, Under.Replaced)) {
    return Fail({.Name = replacement.Target, .Why = TWhy::NoLongerRead});
  }
  return true;
}

bool PutInPlace(TReplacement& replacement) {
  if (replacement.Mode == TReplaceMode::CreateNew) return PutInPlaceAsNew(replacement);
  // A target that was opened is exchanged where the file system can, so that no moment lies
  // between the check that it is the file that was read and its replacement.
  if (replacement.Original != NoFile) {
    switch (Exchange(replacement)) {
      case TExchanged::InPlace:
        return true;
      case TExchanged::Failed:
        return false;
      case TExchanged::CantDo:
        break;
    }
  }
  return RenameOver(replacement);
}
