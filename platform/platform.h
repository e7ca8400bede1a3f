// The few operations the patch run needs from the system. Declared once here; each platform
// implements them in a file of its own (platform-posix.cc, platform-win32.cc), and the tests use
// an in-memory stand-in (platform-fake.cc) that records what the run asks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---- Messages, the pause and the close request ---------------------------------------------

/// The icon of a message: an error, or information ("Done.").
enum class TMessageIcon { Error, Information };

/// Shows `text` to the user: a modal box owned by the main window and captioned "Orbinel" on
/// Windows, a line on standard error ("orbinel: ...") or standard output elsewhere. `reason`,
/// if given, says why in the system's words; the command line adds it ("orbinel: TEXT: REASON"),
/// the window shows `text` alone.
void ShowMessage(const char* text, TMessageIcon icon, const std::string& reason = {});

/// Tells the user something that does not stop the run: a line on standard error on the
/// command line ("orbinel: TEXT"); the window shows nothing.
void ShowNote(const std::string& text);

/// Blocks the calling thread for `milliseconds`.
void Pause(uint32_t milliseconds);

/// Posts a close request to the main window; the window closes once its loop takes it up.
void RequestClose();

// ---- The fatal report ----------------------------------------------------------------------

/// Error numbers of the fatal report that do not come from the system.
constexpr uint32_t ShortReadError = 100;
constexpr uint32_t ShortWriteError = 101;
constexpr uint32_t OutOfMemoryError = 203;
constexpr uint32_t UnhandledError = 217;

/// Ends the process at once with the report "Runtime error NNN at XXXXXXXX", where XXXXXXXX is
/// the caller's code location, and exits with `number`. The new files of a replacement under
/// way (see BeginReplacement) are removed first, so the file they were to replace stays whole.
[[noreturn]] void FatalError(uint32_t number);

/// Reports an exception that reached the top of the program: 203 for std::bad_alloc, 217 for
/// anything else. Call it from inside a catch block.
[[noreturn]] void FatalErrorForCurrentException();

/// The std::terminate handler of InstallLastChanceHandler: the exception being handled, if
/// any, as FatalErrorForCurrentException reports it, otherwise 217.
[[noreturn]] void FatalErrorOnTerminate();

/// Installs the last-chance handlers (an exception nothing catches, a crash) that end the
/// process through the fatal report with 217, and the handling of an interrupt, a request to
/// end (Ctrl-C, a termination signal) or anything else that would end the process at once,
/// which removes the new files of a replacement under way and then ends the process as that
/// request does.
void InstallLastChanceHandler();

/// The length of the report's text, without the terminating zero.
constexpr size_t FatalReportLength = 29;

/// Writes the report's text into `text` (no memory is taken, so a crash handler may use it):
/// "Runtime error " + `number` right-aligned in three places (a longer number overwrites what
/// stands in front) + " at " + `location` in eight upper-case hex digits.
void FormatFatalReport(uint32_t number, uint32_t location, char (&text)[FatalReportLength + 1]);

// ---- Files ---------------------------------------------------------------------------------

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
/// the way are followed only as the platform's rule of links allows; see platform-posix.cc).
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

/// Flushes what was written to `file` to the disk, its properties included.
TFileError FileFlush(TFile file);

/// Closes `file`.
TFileError FileClose(TFile file);

/// What a dry run finds out about replacing a file.
enum class TReplaceable {
  Yes,               ///< a real run could replace it
  NeedsWriteAccess,  ///< the file, or its folder, may not be written
  WouldFail,         ///< a real run would fail for another reason (a mount point, a sticky folder)
};

/// Whether a real run could replace the existing file `name`, open as `original` (or, with
/// NoFile, not open): the checks and the lookup that BeginReplacement and CommitReplacement
/// make, without making anything. Anything but Yes says why in FailureReason, in the words a
/// real run would use.
TReplaceable CanReplace(const char* name, TFile original);

// ---- Replacing a file whole ----------------------------------------------------------------
//
// A file is rewritten by writing its new content to a new file beside it and putting that in
// its place in one step, so that the old file stays whole until the new one is complete:
//
//   BeginReplacement    finds the target's folder (where it was opened, if the caller opened
//                       it: the real folder, if its name was a link to a file elsewhere) and
//                       holds it, so that every later step works in that folder whatever
//                       happens to the names that led there; finds out first whether the target
//                       can be replaced there at all (nothing is made if it can't); then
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
//   KeepBackup          (if wanted) gives the target, as it is, a second name of its own beside
//                       it (a hard link, or a flushed copy where there are none) and flushes the
//                       folder, so that the old content keeps a name whatever happens next. The
//                       backup's own name is not touched yet: an older backup stays as it is;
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
};

/// Creates the new file for `name`, which the caller has open as `original` (the file that
/// is replaced is then exactly that one, in the folder it was opened in) or, with NoFile, has
/// not opened. Returns false if the target can't be replaced or the new file can't be created;
/// FailureReason says why, and nothing has been made.
bool BeginReplacement(const char* name, TFile original, TReplaceMode mode,
                      TReplacement& replacement);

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
/// identity), to take the name `backup` once the commit has put the new file in place. Returns
/// false if it can't, or if an older file of that name could not be replaced then; FailureReason
/// says why, and nothing has changed.
bool KeepBackup(TReplacement& replacement, const std::string& backup);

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
