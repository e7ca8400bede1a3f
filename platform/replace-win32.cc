// The lifecycle of a replacement on Windows (platform.h): CanReplace, BeginReplacement,
// KeepIdentity, CommitReplacement and AbandonReplacement; the backup is backup-win32.cc's.
//
// Replacing. Windows does not let a rename replace a file that is open, whatever the open
// shares (ERROR_ACCESS_DENIED); only a rename with FILE_RENAME_POSIX_SEMANTICS may, and Wine has
// none. So the commit checks that the name still leads to the file that was read, closes that
// file, and renames the new file over it with MoveFileExW. Anyone who opens verdata.mul in
// between holds that rename back (it waits a moment for such a hold, then fails), so no one
// reads or writes the old file while it is replaced.
// The rename is made durable by flushing the folder that holds it: FlushFileBuffers on a handle
// of the folder writes the folder's metadata, the rename with it, and syncs the disk's cache.

#include <windows.h>

#include <string>
#include <vector>

#include "platform/backup-win32.h"
#include "platform/base-win32.h"
#include "platform/files-win32.h"
#include "platform/held-win32.h"
#include "platform/identity-win32.h"
#include "platform/lookup-win32.h"
#include "platform/new_files-win32.h"
#include "platform/platform-win32.h"
#include "platform/platform.h"
#include "platform/signals-win32.h"
#include "platform/words.h"

namespace {

/// How many names the file that the replacement under way replaces has (Replaced), if the
/// caller opened it.
DWORD ReplacedLinks = 0;

/// The new file of the replacement under way, where it could be told (MadeKnown), so that a
/// rename that fails can be told from one that took effect all the same.
TFileId Made;
bool MadeKnown = false;

/// Whether the target of the replacement under way is the file of the name given itself, not
/// one that a link led to: its backup is then that name's, beside it.
bool TargetIsNameGiven = true;

/// Whether the file `real`, which `name` leads to, is in the folder of `name` under its name
/// (as Windows compares names): no link led elsewhere.
bool IsNameGiven(const char* name, const std::string& real) {
  const auto last = [](const std::string& path) {
    return Wide(path.substr(path.find_last_of("\\/") + 1));
  };
  const std::wstring given = last(name), found = last(real);
  TFileId here, there;
  return CompareStringOrdinal(given.c_str(), static_cast<int>(given.size()), found.c_str(),
                              static_cast<int>(found.size()), TRUE) == CSTR_EQUAL &&
         IdOfName(FolderOf(name), here) && IdOfName(FolderOf(real), there) && here == there;
}

/// Removes the new file and the backup's new name, which are not to be put in place, and lets a
/// held interrupt through.
void RemoveNewFiles(const TReplacement& replacement) {
  RemoveFile(replacement.Path);
  ClearPending(NewFile);
  if (!replacement.BackupPath.empty()) RemoveFile(replacement.BackupPath);
  ClearPending(BackupFile);
  LetInterruptsThrough();
}

// ---- The commit --------------------------------------------------------------------------------

/// Whether the name of the target still leads to the file that was read (if one was); if not,
/// Fail says why.
bool StillTheFileRead(const TReplacement& replacement) {
  if (replacement.Original == NoFile) return true;
  TFileId named;
  if (!IdOfName(replacement.Target, named)) return Failed(TStep::LookAt, replacement.Target);
  if (!(named == Replaced)) return Fail({.Name = replacement.Target, .Why = TWhy::NoLongerRead});
  return true;
}

/// Closes the target as the caller opened it (if it did), since a file that is open can't be
/// replaced, and keeps its stamp as it is then in `closed`: as it was read, which the caller has
/// just checked. From then on, whoever opens it holds the rename back.
bool CloseOriginal(const TReplacement& replacement, TFileStamp& closed) {
  if (replacement.Original == NoFile) return true;
  if (const TFileError error = FileStamp(replacement.Original, closed)) {
    return Fail({.Step = TStep::LookAt, .Name = replacement.Target, .Error = error});
  }
  ReleaseFile(replacement.Original);
  return true;
}

/// Whether the target is as it was when it was closed (`closed`), if the caller opened it.
bool UnchangedSinceClosed(const TReplacement& replacement, const TFileStamp& closed) {
  if (replacement.Original == NoFile) return true;
  const HANDLE handle = OpenToLookAt(replacement.Target);
  if (handle == INVALID_HANDLE_VALUE) return false;
  TFileStamp now;
  const TFileError error = FileStamp(FileOf(handle), now);
  CloseHandle(handle);
  return error == 0 && now == closed;
}

/// Whether the target of `replacement` is the new file now: a rename that failed took effect
/// all the same, as where a network file system's reply is lost.
bool NewFileInPlace(const TReplacement& replacement) {
  TFileId named;
  return MadeKnown && IdOfName(replacement.Target, named) && named == Made;
}

/// Renames the closed new file over the target: the commit point. It waits for a program that
/// holds either for a moment; meanwhile the target must still be the file that was read, as it
/// was closed (`closed`). False, with Fail saying why, if it can't. A rename that failed and
/// took effect all the same has put it in place: its error is then in `reported`.
bool PutInPlace(const TReplacement& replacement, const TFileStamp& closed, DWORD& reported) {
  const std::wstring from = WidePath(replacement.Path), to = WidePath(replacement.Target);
  const bool replace = replacement.Mode == TReplaceMode::Replace;
  const auto cant = [&](TWhy why, DWORD error = 0) {
    return Fail(
        {.Step = TStep::PutInPlace, .Name = replacement.Target, .Why = why, .Error = error});
  };
  // Windows renames no file over a read-only one (Wine run as root does): a target made
  // read-only during the run is refused here, at once, as everywhere.
  if (const DWORD attributes = GetFileAttributesW(to.c_str());
      replace && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    return cant(TWhy::ReadOnly);
  }
  // The caller has held interrupts already, before its last check; this holds them where it
  // has not. While the rename waits for a hold, an interrupt waits too.
  HoldInterrupts();
  THoldWait wait;
  while (!MoveFileExW(from.c_str(), to.c_str(),
                      MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0))) {
    const DWORD error = GetLastError();
    // What the target's name holds decides, whatever the rename said.
    if (NewFileInPlace(replacement)) {
      reported = error;
      return true;
    }
    if (!replace && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)) {
      return Fail({.Name = replacement.Target, .Why = TWhy::Exists});
    }
    // The hold may be the new file's or the target's; the target is the one to look at, since
    // a hold of the new file is a sharing violation.
    if (!PauseWhileHeld(wait, error, replacement.Target)) {
      return cant(TWhy::SystemError, HeldOr(wait, error));
    }
    // Someone may have put another file in the target's place meanwhile, or, now that it is
    // closed, written it: what was written is not to be lost.
    if (!StillTheFileRead(replacement)) return false;
    if (!UnchangedSinceClosed(replacement, closed)) {
      return cant(TWhy::Changed);
    }
  }
  return true;
}

/// Once the new file is in place: flushes its folder, then gives the backup its name and
/// flushes that folder again. An older backup gives way only once the rename is on the disk; if
/// that can't be known, the old file stays under its own new name, and the older backup as it
/// is. What fails is said in Notes.
void MakeDurable(TReplacement& replacement) {
  TFileError flushError = FlushFolderOf(replacement.Target);
  TFileError aside = 0;  // why the backup could not take its name
  if (!replacement.BackupPath.empty()) {
    if (flushError != 0) {
      aside = flushError;
    } else if (const DWORD error = NameBackup(replacement)) {
      aside = error;
    } else {
      flushError = FlushFolderOf(replacement.Backup);
    }
  }
  if (flushError != 0) replacement.Notes.push_back(NotFlushedNote(flushError));
  if (aside != 0) {
    replacement.Notes.push_back(KeptAsideNote(replacement.BackupPath, replacement.Backup, aside));
    replacement.BackupElsewhere = replacement.BackupPath;
  } else if (!replacement.BackupPath.empty() && !TargetIsNameGiven) {
    // The name given led elsewhere: the backup is beside the file it led to.
    replacement.BackupElsewhere = replacement.Backup;
  }
}

}  // namespace

TReplaceable CanReplace(const char* name, TFile original, uint64_t size,
                        const TBackupWanted* backup) {
  // The real file is found as a replacement finds it, so that where a real run could not find
  // it, a dry run says so.
  HANDLE handle = HandleOf(original);
  if (original == NoFile && (handle = OpenToLookAt(name)) == INVALID_HANDLE_VALUE) {
    Failed(TStep::LookAt, name);
    return TReplaceable::WouldFail;
  }
  TFileId id;
  std::string real;
  const bool found =
      IdOf(handle, id) ? FindRealFile(name, handle, id, real) : Failed(TStep::LookAt, name);
  if (original == NoFile) CloseHandle(handle);
  if (!found) return TReplaceable::WouldFail;
  const DWORD attributes = GetFileAttributesW(WidePath(real).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    Failed(TStep::LookAt, name);
    return TReplaceable::WouldFail;
  }
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    Fail({.Step = TStep::WriteAccess, .Name = name, .Why = TWhy::ReadOnly});
    return TReplaceable::NeedsWriteAccess;
  }
  if (!MayAccess(real, FILE_GENERIC_WRITE)) {
    Failed(TStep::WriteAccess, name);
    return TReplaceable::NeedsWriteAccess;
  }
  if (backup != nullptr && !BackupNameIsFree(real, original, backup->Inputs)) {
    return TReplaceable::WouldFail;
  }
  const std::string folder = FolderOf(real);
  if (!MayAccess(folder, FILE_ADD_FILE)) {
    Failed(TStep::CreateIn, folder);
    return TReplaceable::NeedsWriteAccess;
  }
  if (!RoomBeside(real, size, backup != nullptr ? BackupNameOf(real) : "")) {
    return TReplaceable::WouldFail;
  }
  return TReplaceable::Yes;
}

bool BeginReplacement(const char* name, TFile original, TReplaceMode mode,
                      TReplacement& replacement, const TBackupWanted* backup, uint64_t size) {
  InstallInterruptHandler();
  std::string target = name;
  if (original != NoFile) {
    // The file that was opened is the one replaced, wherever the name led then.
    if (!IdOf(HandleOf(original), Replaced, &ReplacedLinks)) return Failed(TStep::Named, name);
    if (!FindRealFile(name, HandleOf(original), Replaced, target)) return false;
  } else if (const HANDLE existing = OpenToLookAt(name); existing != INVALID_HANDLE_VALUE) {
    FinalPath(existing, target);
    CloseHandle(existing);
  }
  // Windows renames nothing over a read-only file: one is refused before anything is made.
  if (const DWORD attributes = GetFileAttributesW(WidePath(target).c_str());
      mode == TReplaceMode::Replace && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    return Fail({.Step = TStep::PutInPlace, .Name = target, .Why = TWhy::ReadOnly});
  }
  // A backup's name that is an input is refused before anything is made.
  if (backup != nullptr) {
    if (!BackupNameIsFree(target, original, backup->Inputs)) return false;
    TargetIsNameGiven = IsNameGiven(name, target);
  }
  // Nothing is made where what is to be written is known not to fit.
  if (!RoomBeside(target, size, backup != nullptr ? BackupNameOf(target) : "")) return false;
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::string path;
  if (!CreatePending(NewFile, target, path, handle)) {
    return Failed(TStep::CreateIn, FolderOf(target));
  }
  MadeKnown = IdOf(handle, Made);
  replacement = TReplacement{target, path, FileOf(handle), original, mode, {}, {}, {}, {}};
  if (original != NoFile && ReplacedLinks > 1) {
    replacement.Notes.push_back(OtherLinksNote(ReplacedLinks - 1));
  }
  return true;
}

TFileError KeepIdentity(TReplacement& replacement) {
  HANDLE old = HandleOf(replacement.Original);
  if (replacement.Original == NoFile) {
    // A file made new gets what any new file in its folder gets.
    old = OpenToLookAt(replacement.Target, FILE_READ_ATTRIBUTES | READ_CONTROL);
    if (old == INVALID_HANDLE_VALUE) return 0;
  }
  std::vector<TLost> lost;
  CopyIdentity(HandleOf(replacement.File), old, /*markWritten=*/true, lost);
  if (replacement.Original == NoFile) CloseHandle(old);
  if (!lost.empty()) replacement.Notes.push_back(NotKeptNote(lost));
  return 0;
}

bool CommitReplacement(TReplacement& replacement) {
  TFileStamp closed;
  DWORD reported = 0;
  if (!StillTheFileRead(replacement) || !CloseOriginal(replacement, closed) ||
      !PutInPlace(replacement, closed, reported)) {
    RemoveNewFiles(replacement);
    return false;
  }
  // The new file is in place: the replacement has succeeded, and the backup's new name is the
  // old content's only name now. What follows can only be noted.
  ClearPending(NewFile);
  ClearPending(BackupFile);
  if (reported != 0) replacement.Notes.push_back(TookEffectNote(reported));
  MakeDurable(replacement);
  return true;
}

void AbandonReplacement(TReplacement& replacement) {
  if (replacement.File != NoFile) CloseHandle(HandleOf(replacement.File));
  replacement.File = NoFile;
  RemoveNewFiles(replacement);
}
