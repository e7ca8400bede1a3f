// Replacing a file whole, and finding out whether a real run could. Part of the platform's
// contract (platform.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/files.h"

/// What a dry run finds out about replacing a file.
enum class TReplaceable {
  Yes,               ///< a real run could replace it
  NeedsWriteAccess,  ///< the file, or its folder, may not be written
  WouldFail,         ///< a real run would fail for another reason (a mount point, a sticky folder)
};

struct TBackupWanted;

/// Whether a real run could replace the existing file `name`, open as `original` (or, with
/// NoFile, not open), with a new file of `size` bytes (if that is not 0): the checks and the
/// lookup that BeginReplacement and CommitReplacement make, without making anything; with
/// `backup`, those of a replacement that keeps one. Anything but Yes says why in FailureReason,
/// in the words a real run would use.
TReplaceable CanReplace(const char* name, TFile original, uint64_t size = 0,
                        const TBackupWanted* backup = nullptr);

// ---- Replacing a file whole ----------------------------------------------------------------
//
// A file is rewritten by writing its new content to a new file beside it and putting that in
// its place in one step, so that the old file stays whole until the new one is complete:
//
//   BeginReplacement    finds the target's folder (where it was opened, if the caller opened
//                       it: the real folder, if its name was a link to a file elsewhere) and
//                       holds it, so that every later step works in that folder whatever
//                       happens to the names that led there; finds out first whether the target
//                       can be replaced there at all, and whether what is to be written fits
//                       (nothing is made if it can't); then
//                       creates the new file exclusively, under a name of its own in that
//                       folder (never an existing file or a link); it gets the target's inode
//                       flags that decide how its data is stored (no copy on write) while it is
//                       still empty;
//   FileWrite ...       writes the new content to `File`;
//   KeepIdentity        gives the new file what the target has besides its content: owner and
//                       group, permission bits, extended attributes and access lists, inode
//                       flags (Windows: its attributes), as far as it may; notes what it could
//                       not;
//   FileFlush           flushes it all to the disk;
//   FileClose           closes it (the caller then sets `File` to NoFile);
//   KeepBackup          (if BeginReplacement was told to keep one) gives the target, as it is,
//                       a second name of its own beside it (a hard link, or a flushed copy where
//                       there are none) and flushes the folder, so that the old content keeps a
//                       name whatever happens next. The backup's own name is not touched yet: an
//                       older backup stays as it is;
//   HoldInterrupts      from here on an interrupt or a request to end waits, so that a run that
//                       puts its new file in place ends as having done so;
//   (the caller's last check: that what it read is as it was read, after everything else)
//   CommitReplacement   checks that the target's name still leads to the file that was opened,
//                       then puts the new file in its place in one atomic step: the commit
//                       point. From there on the replacement has succeeded, whatever follows:
//                       the folder is flushed, the backup takes its name (an older one gives
//                       way only now) and the folder is flushed again. A flush that fails there
//                       is a note (the old file may come back after a power loss), not a
//                       failure, and an interrupt held since HoldInterrupts stays held.
//
// AbandonReplacement, at any step before the commit (and a commit that fails, by itself) closes
// and removes the new file and the backup's new name, leaving the target and an older backup as
// they were, and lets a held interrupt through. One replacement is under way at a time; from
// BeginReplacement until the commit or AbandonReplacement, FatalError and an interrupt remove
// the new file and the backup's new name before they end the process.

/// What a replacement does with a file that has the target's name.
enum class TReplaceMode {
  Replace,    ///< it is replaced
  CreateNew,  ///< there must be none: the commit fails if one has come
};

/// A new file being written to take the place of `Target`.
struct TReplacement {
  std::string Target;   ///< the file to replace, in words: the real file, if the name was a link
  std::string Path;     ///< the new file's name, beside the target, in words
  TFile File = NoFile;  ///< the new file, open for writing until closed
  TFile Original = NoFile;  ///< the target as the caller opened it, if it did
  TReplaceMode Mode = TReplaceMode::Replace;
  std::string Backup;      ///< the name the backup takes at the commit (KeepBackup); or none
  std::string BackupPath;  ///< the backup's own new name, beside the target, until the commit
  std::vector<std::string> Notes;  ///< what the user is told once the new file is in place
  /// Once the commit has put the new file in place: where the backup is, in words, if that is
  /// not the name given with ".bak" beside it (the name given led elsewhere, or the backup
  /// could not take its name); empty otherwise.
  std::string BackupElsewhere = {};
};

/// A file that a replacement's new content is made from, and the name the user gave it.
struct TInput {
  TFile File = NoFile;
  std::string Name;
};

/// The backup that a replacement is to keep of the file it replaces. The backup is named after
/// that file, beside it: the target's real name and ".bak" (for a verdata.mul that is a link to
/// ../store/a.mul, ../store/a.mul.bak), so that it never takes the place of a backup of another
/// file that lives there.
struct TBackupWanted {
  /// The files the new content is made from: the backup's name must not be one of them (the
  /// target itself aside), since its rename would take that name from it.
  std::vector<TInput> Inputs;
};

/// Creates the new file for `name`, which the caller has open as `original` (the file that
/// is replaced is then exactly that one, in the folder it was opened in) or, with NoFile, has
/// not opened. With `backup`, the replacement is to keep a backup (KeepBackup), whose name is
/// found and checked now. The new file is to be `size` bytes, if that is not 0. Returns false if
/// the target can't be replaced, the backup's name is an input or an older backup there is one
/// the user protected, the new file can't be created, or it is known not to fit there (a name
/// too long for it, a disk without room for it, a file size limit that it would pass);
/// FailureReason says why, and nothing has been made.
///
/// A protected backup. An older backup that the user protected never gives way to a new one:
/// on Windows one with the Read-only attribute, on POSIX one whose permission bits let no one
/// write it (mode & 0222 == 0, whoever runs the program). Its run is refused here ("can't keep
/// NAME: it is read-only"); one protected later is refused by KeepBackup, or, once the new file
/// is in place, keeps its name while the old file keeps its own, with a note.
bool BeginReplacement(const char* name, TFile original, TReplaceMode mode,
                      TReplacement& replacement, const TBackupWanted* backup = nullptr,
                      uint64_t size = 0);

/// Gives the new file, still open, the identity of the target (a file replaced keeps its owner,
/// group, permission bits and attributes; a file created new gets what a new file would). What
/// differs and can't be set is left, and said in Notes; the new file gives no one access they
/// did not have (where the group can't be kept, the group it gets has no more than others, and
/// a setuid bit is set only where the owner was kept, a setgid bit only where owner and group
/// were).
/// Returns the system's error of a call that should not fail.
TFileError KeepIdentity(TReplacement& replacement);

/// Makes the backup of the target, as it is now, under a new name of its own beside it (a
/// second link to it where the file system allows one, otherwise a flushed copy with its
/// identity), to take the backup's name (TBackupWanted) once the commit has put the new file in
/// place. Returns false if it can't, or if an older file of that name could not be replaced
/// then; FailureReason says why, and nothing has changed.
bool KeepBackup(TReplacement& replacement);

/// Holds interrupts and requests to end from now on: they wait until the process ends if the
/// commit succeeds, and are let through again by a commit that fails or AbandonReplacement.
void HoldInterrupts();

/// Puts the closed new file in place of the target, then (see above) makes that durable and
/// gives the backup its name. Returns false if the target can't be replaced, its name no
/// longer leads to the file that was opened, or (CreateNew) a file of its name has come; the
/// new file and the backup's new name have then been removed, the target is as it was, and
/// FailureReason says why. True once the new file is in place, whatever follows; what could not
/// be made durable, or named, is said in Notes. Where a file that is open can't be replaced
/// (Windows), the commit closes `Original` just before the rename, once its name is known to
/// lead to it; closing it afterwards does nothing, and nothing else may be done with it.
bool CommitReplacement(TReplacement& replacement);

/// Closes (if still open) and removes the new file and the backup's new name, and lets a held
/// interrupt through.
void AbandonReplacement(TReplacement& replacement);
