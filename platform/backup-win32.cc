// The backup of a replacement on Windows (KeepBackup of platform.h, backup-win32.h): a second
// link to the old file (CreateHardLinkW to a name of its own beside it), which is why
// verdata.mul is opened sharing delete; where there are no hard links (FAT), a flushed copy with
// its identity. The backup's own name is given only once the commit has put the new file in
// place. An older backup with the Read-only attribute is one the user protected (replacement.h):
// Windows would not rename over it anyway, but Wine run as root would, so the attribute is
// looked at, before anything is made, before the backup is made and before it takes its name.

#include "platform/backup-win32.h"

#include <windows.h>

#include <string>
#include <vector>

#include "platform/base-win32.h"
#include "platform/held-win32.h"
#include "platform/identity-win32.h"
#include "platform/lookup-win32.h"
#include "platform/new_files-win32.h"
#include "platform/platform.h"
#include "platform/signals-win32.h"
#include "platform/words.h"

namespace {

/// The backup of the replacement under way, under its new name, where it could be told
/// (KeptBackupKnown), so that its rename that fails can be told from one that took effect.
TFileId KeptBackup;
bool KeptBackupKnown = false;

/// Whether the file `path` is one that the user protected: it has the Read-only attribute.
bool IsProtected(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(WidePath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

/// Records that the backup `path` can't be kept since the older file of its name is protected.
/// Returns false.
bool FailProtected(const std::string& path) {
  return Fail({.Step = TStep::Keep, .Name = path, .Why = TWhy::ReadOnly});
}

/// Whether an older backup `path` can give way at the commit: there is none, or no other
/// program holds it (for longer than a moment). False, with the system's error, if not.
bool OlderBackupMayGiveWay(const std::string& path) {
  THoldWait wait;
  for (;;) {
    const HANDLE older = CreateFileW(WidePath(path).c_str(), DELETE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (older != INVALID_HANDLE_VALUE) {
      CloseHandle(older);
      return true;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
    if (!PauseWhileHeld(wait, error, path)) {
      SetLastError(HeldOr(wait, error));
      return false;
    }
  }
}

/// Whether the backup's new link `made` leads to the file that was read: the name of the
/// target led to it when the link was made. False, with the system's error, if not.
bool LinksTheFileRead(const TReplacement& replacement, const std::string& made) {
  TFileId linked, original = Replaced;
  const bool looked = IdOfName(made, linked);
  if (looked && (replacement.Original != NoFile || IdOfName(replacement.Target, original)) &&
      linked == original) {
    return true;
  }
  if (looked) SetLastError(ERROR_FILE_INVALID);
  return false;
}

/// Whether the second link `name` to the target of `replacement`, whose making failed, was made
/// all the same (a reply lost on the way): what the name holds decides. The link's error stays.
bool LinkedAllTheSame(const TReplacement& replacement, const std::string& name) {
  const DWORD error = GetLastError();
  TFileId linked, original = Replaced;
  const bool linkedAllTheSame =
      error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS && IdOfName(name, linked) &&
      (replacement.Original != NoFile || IdOfName(replacement.Target, original)) &&
      linked == original;
  SetLastError(error);
  return linkedAllTheSame;
}

/// Copies the whole of the open file `from` into the open file `to`.
bool CopyContent(HANDLE from, HANDLE to) {
  std::vector<char> buffer(size_t{1} << 20);
  if (!SetFilePointerEx(from, LARGE_INTEGER{}, nullptr, FILE_BEGIN)) return false;
  for (uint64_t position = 0;;) {
    DWORD got = 0, put = 0;
    if (const DWORD error =
            ReadWhileLocked(from, buffer.data(), static_cast<DWORD>(buffer.size()), got)) {
      SetLastError(error);
      return error == ERROR_HANDLE_EOF;
    }
    if (got == 0) return true;
    if (!WriteFile(to, buffer.data(), got, &put, nullptr)) return false;
    if (put != got) {
      SetLastError(ERROR_DISK_FULL);
      return false;
    }
    position += got;
  }
}

/// Makes the backup `backup` a flushed copy of the target with its identity, under a name
/// beside `path` in `made`. False, with the system's error, if it can't.
bool CopyBackup(TReplacement& replacement, const std::string& backup, const std::string& path,
                std::string& made) {
  HANDLE copy = INVALID_HANDLE_VALUE;
  if (!CreatePending(BackupFile, path, made, copy)) return false;
  HANDLE from = HandleOf(replacement.Original);
  if (replacement.Original == NoFile) {
    from = CreateFileW(WidePath(replacement.Target).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                       OPEN_EXISTING, 0, nullptr);
  }
  std::vector<TLost> lost;
  bool copied = from != INVALID_HANDLE_VALUE && CopyContent(from, copy);
  if (copied) CopyIdentity(copy, from, /*markWritten=*/false, lost);
  copied = copied && FlushFileBuffers(copy);
  const DWORD error = GetLastError();
  if (replacement.Original == NoFile && from != INVALID_HANDLE_VALUE) CloseHandle(from);
  CloseHandle(copy);
  SetLastError(error);
  if (copied && !lost.empty()) {
    replacement.Notes.push_back(NotKeptNote(lost, backup));
  }
  return copied;
}

/// Whether the volume of the target has hard links, as it says of itself.
THardLinks LinksOfTarget(const TReplacement& replacement) {
  if (replacement.Original != NoFile) return HardLinksOf(HandleOf(replacement.Original));
  const HANDLE target = OpenToLookAt(replacement.Target);
  if (target == INVALID_HANDLE_VALUE) return THardLinks::Unknown;
  const THardLinks links = HardLinksOf(target);
  CloseHandle(target);
  return links;
}

/// Makes the backup `backup` of the target under a name beside `path` in `made`: a second link
/// to the old file itself, which costs no copy, or a copy where the volume has no such links.
/// What the volume can do decides, not the error of a link that fails: a volume that says it
/// has links refuses the backup when it refuses the link, one that says it has none (FAT) gets
/// a copy, and one that does not say (Windows Vista; Wine, which says it of none) gets a copy
/// where the link fails. False, with the system's error, if it can't.
bool MakeBackup(TReplacement& replacement, const std::string& backup, const std::string& path,
                std::string& made) {
  const THardLinks links = LinksOfTarget(replacement);
  if (links != THardLinks::No) {
    const std::wstring target = WidePath(replacement.Target);
    if (MakePending(BackupFile, path, made, [&](const std::string& name) {
          return CreateHardLinkW(WidePath(name).c_str(), target.c_str(), nullptr) ||
                 LinkedAllTheSame(replacement, name);
        })) {
      return LinksTheFileRead(replacement, made);
    }
    if (links == THardLinks::Yes) return false;
  }
  return CopyBackup(replacement, backup, path, made);
}

/// Flushes the folder that holds `path`. False, with the system's error, if it can't.
bool FlushedFolderOf(const std::string& path) {
  const TFileError error = FlushFolderOf(path);
  SetLastError(error);
  return error == 0;
}

}  // namespace

std::string BackupNameOf(const std::string& path) {
  return path + ".bak";
}

bool BackupNameIsFree(const std::string& target, TFile original,
                      const std::vector<TInput>& inputs) {
  const std::string backup = BackupNameOf(target);
  TFileId named;
  if (!IdOfName(backup, named)) return true;
  for (const TInput& input : inputs) {
    TFileId id;
    if (input.File == original) continue;
    if (!IdOf(HandleOf(input.File), id)) return Failed(TStep::LookAt, input.Name);
    if (id == named) {
      return Fail(
          {.Step = TStep::Keep, .Name = backup, .Why = TWhy::SameFileAs, .Other = input.Name});
    }
  }
  return !IsProtected(backup) || FailProtected(backup);
}

bool KeepBackup(TReplacement& replacement) {
  const std::string path = BackupNameOf(replacement.Target);
  const std::string backup = path.substr(path.find_last_of("\\/") + 1);  // its name alone
  if (IsProtected(path)) return FailProtected(path);  // since the replacement began
  std::string made;
  // An older backup that another program holds (for longer than a moment) is found out now,
  // before anything is made. The old content keeps a name of its own on the disk before the
  // target is replaced; the backup takes its name, and an older one gives way, only once the
  // commit has put the new file in place.
  if (!OlderBackupMayGiveWay(path) || !MakeBackup(replacement, backup, path, made) ||
      !FlushedFolderOf(path)) {
    Failed(TStep::Keep, path);
    if (!made.empty()) RemoveFile(made);
    ClearPending(BackupFile);
    return false;
  }
  replacement.Backup = path;
  replacement.BackupPath = made;
  KeptBackupKnown = IdOfName(made, KeptBackup);
  return true;
}

DWORD NameBackup(const TReplacement& replacement) {
  const std::wstring made = WidePath(replacement.BackupPath);
  const std::wstring backup = WidePath(replacement.Backup);
  // Protected since the backup was made: what Windows says of a rename over it.
  if (IsProtected(replacement.Backup)) return ERROR_ACCESS_DENIED;
  THoldWait wait;
  TFileId named;
  while (!MoveFileExW(made.c_str(), backup.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = GetLastError();
    // A rename that failed and took effect all the same has given the backup its name.
    if (KeptBackupKnown && IdOfName(replacement.Backup, named) && named == KeptBackup) break;
    if (!PauseWhileHeld(wait, error, replacement.Backup)) return HeldOr(wait, error);
  }
  // Where the backup's name was already a link to the old file, a rename of one link over the
  // other may leave both as they were (Wine's does): the new name goes.
  TFileId left;
  if (IdOfName(replacement.BackupPath, left) && IdOfName(replacement.Backup, named) &&
      left == named) {
    RemoveFile(replacement.BackupPath);
  }
  return 0;
}
