// The few operations the patch run needs from the system. Declared once here; each platform
// implements them in a file of its own (platform-posix.cc, platform-win32.cc), and the tests use
// an in-memory stand-in (platform-fake.cc) that records what the run asks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// ---- Messages, the pause and the close request ---------------------------------------------

/// The icon of a message: an error, or information ("Done.").
enum class TMessageIcon { Error, Information };

/// Shows `text` to the user: a modal box owned by the main window and captioned "Orbinel" on
/// Windows, a line on standard error ("orbinel: ...") or standard output elsewhere.
void ShowMessage(const char* text, TMessageIcon icon);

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
/// the caller's code location, and exits with `number`. A replacement file that is being
/// written (see BeginReplacement) is removed first, so the file it was to replace stays whole.
[[noreturn]] void FatalError(uint32_t number);

/// Reports an exception that reached the top of the program: 203 for std::bad_alloc, 217 for
/// anything else. Call it from inside a catch block.
[[noreturn]] void FatalErrorForCurrentException();

/// The std::terminate handler of InstallLastChanceHandler: the exception being handled, if
/// any, as FatalErrorForCurrentException reports it, otherwise 217.
[[noreturn]] void FatalErrorOnTerminate();

/// Installs the last-chance handlers (an exception nothing catches, a crash) that end the
/// process through the fatal report with 217.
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

/// How an existing file is opened. Either way other processes may read it but not write it
/// while it is open, and a file that another process holds against that is not opened.
enum class TFileAccess { Read, ReadWrite };

/// Opens the existing file `name`. Returns false if it can't be opened (missing, no permission,
/// held by another process).
bool OpenFile(const char* name, TFileAccess access, TFile& file);

/// The size of an open file in bytes, or the system's error.
TFileError FileSize(TFile file, uint64_t& size);

/// Moves the position of `file` to `position` bytes from its start. A negative position fails.
TFileError FileSeek(TFile file, int64_t position);

/// Reads up to `count` bytes in one request; `done` is how many came (fewer only at the end).
TFileError FileRead(TFile file, void* buffer, size_t count, size_t& done);

/// Gives back the memory of a file image: mapped pages to the system, a copy to the heap.
struct TImageRelease {
  size_t MappedLength = 0;  ///< bytes mapped from the page of the first byte on; 0 for a copy
  void operator()(std::byte* bytes) const;
};

/// Bytes of a file held in memory, the holder's until it lets them go.
using TFileImage = std::unique_ptr<std::byte[], TImageRelease>;

/// An image of `size` bytes of new memory, to copy bytes into.
inline TFileImage NewImage(size_t size) {
  return TFileImage(new std::byte[size]);
}

/// Reads up to `count` bytes from `position` on into a new image, one request of at most
/// MaxFileRequest bytes after the other; `done` is how many came, fewer only if a request came
/// up short. Where the system can, the image maps the file's cached pages privately instead of
/// copying them: no fresh memory is filled. Such pages show the file as it is, so they are for
/// files that no one writes in place (this program replaces the files it rewrites).
TFileError FileReadImage(TFile file, uint64_t position, size_t count, TFileImage& image,
                         size_t& done);

/// The most bytes asked of the system in one read or write request.
constexpr size_t MaxFileRequest = size_t{1} << 30;

/// Writes up to `count` bytes in one request; `done` is how many went.
TFileError FileWrite(TFile file, const void* buffer, size_t count, size_t& done);

/// Flushes what was written to `file` to the disk.
TFileError FileFlush(TFile file);

/// Closes `file`.
TFileError FileClose(TFile file);

// ---- Replacing a file whole ----------------------------------------------------------------
//
// A file is rewritten by writing its new content to a new file beside it and putting that in
// its place in one step, so that the old file stays whole until the new one is complete:
//
//   BeginReplacement    creates the new file exclusively, under a name of its own in the same
//                       folder (never an existing file or a link), with the target's permissions;
//   FileWrite ...       writes the new content to `File`;
//   FileFlush           flushes it to the disk;
//   FileClose           closes it (the caller then sets `File` to NoFile);
//   CommitReplacement   puts it in place of the target in one atomic step; then
//   FlushFolder         makes that step itself durable.
//
// AbandonReplacement closes (if still open) and removes the new file, leaving the target as it
// was. One replacement is under way at a time; from BeginReplacement until CommitReplacement
// or AbandonReplacement, FatalError removes the new file before it ends the process.

/// A new file being written to take the place of `Target`.
struct TReplacement {
  std::string Target;   ///< the file to replace, a bare name in the current folder
  std::string Path;     ///< the new file's name, beside the target
  TFile File = NoFile;  ///< open for writing until closed
};

/// Creates the new file for `target`. Returns false if it can't be created.
bool BeginReplacement(const char* target, TReplacement& replacement);

/// Puts the closed new file in place of the target. Returns false if the target can't be
/// replaced; the new file has then been removed and the target is as it was.
bool CommitReplacement(TReplacement& replacement);

/// Closes (if still open) and removes the new file.
void AbandonReplacement(TReplacement& replacement);

/// Flushes the folder of a committed replacement, so that the step survives a power loss.
TFileError FlushFolder(const TReplacement& replacement);
