// The fatal report ("Runtime error NNN at XXXXXXXX") and the handlers that end the process
// through it. Part of the platform's contract (platform.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

/// Error numbers of the fatal report that do not come from the system.
constexpr uint32_t ShortReadError = 100;
constexpr uint32_t ShortWriteError = 101;
constexpr uint32_t OutOfMemoryError = 203;
constexpr uint32_t UnhandledError = 217;

/// Ends the process at once with the report "Runtime error NNN at XXXXXXXX", where XXXXXXXX is
/// the caller's code location, and exits with `number`. The new files of a replacement under
/// way (see BeginReplacement) are removed first, so the file they were to replace stays whole.
/// On the command line the report comes after one line that says what failed, "orbinel:
/// CAUSE" (FatalCause); the window shows the report alone.
[[noreturn]] void FatalError(uint32_t number);

/// Ends the process as FatalError(number) does, with `cause` as what failed ("verdata.mul:
/// record 2's block ... runs past the end of the file at 125").
[[noreturn]] void FatalError(uint32_t number, const std::string& cause);

/// Records what failed, for a fatal report of `number` that may follow: each file call of the
/// platform does as it fails, or comes up short, so that the report's line names the file and
/// says what failed in the system's words ("can't write /srv/data/verdata.mul.Ab12Cd: No space
/// left on device"). A later cause takes the place of an earlier one.
void RecordFatalCause(uint32_t number, const std::string& cause);

/// What the line before the fatal report of `number` says: the cause last recorded, if it was
/// recorded for that number; `outOfMemory` for 203; else what the number means (FatalWords), or
/// for a number of the system's that nothing recorded, that a call failed, in its words. Takes
/// no memory for a number that is not the system's.
const char* FatalCause(uint32_t number, const char* outOfMemory);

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
