// The platform's stand-in for tests: files live in memory, messages, notes, pauses, close
// requests and fatal reports are recorded, and any file operation can be made to fail, come up
// short, or have something happen to the files just before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

/// Thrown by the stand-in's FatalError where the real one ends the process.
struct TFatalExit {
  uint32_t Number;
};

/// The file operations of the stand-in, each of which can be made to fail.
enum class TFakeOp {
  Open,
  Stamp,
  Seek,
  Read,
  ReadAt,
  Write,
  Flush,
  Close,
  Begin,
  Identity,
  Backup,
  Commit,
  FlushFolder,
  CopyRange
};

/// The last of the operations, for going through every one of them.
constexpr TFakeOp LastFakeOp = TFakeOp::CopyRange;

/// A fault: the `Nth` call (from 0) of `Op` fails with `Error`, or, if `Short`, reads or writes
/// one byte less than asked (a read at the end of the file, a write to a full disk).
struct TFakeFault {
  TFakeOp Op;
  size_t Nth = 0;
  TFileError Error = 5;  // EIO
  bool Short = false;
};

/// Forgets all files, events and faults.
void FakeReset();

/// Stores a file; a read-only one can't be opened for writing. A file that exists is written
/// in place, as another program that ignores the sharing rules would: whoever has it open reads
/// the new content, and its stamp changes.
void FakeSetFile(const std::string& name, std::string content, bool readOnly = false);

/// Gives the file `existing` the second name `name`, as a hard link does.
void FakeLinkFile(const std::string& name, const std::string& existing);

/// Puts a new file of `content` in place of `name`, as another program that renames a file
/// over it would: whoever has the old one open keeps it.
void FakeReplaceFile(const std::string& name, std::string content);

/// The content of a file, if it exists.
std::optional<std::string> FakeFile(const std::string& name);

/// The names of all files, in order.
std::vector<std::string> FakeFileNames();

/// Marks `name` as held open for writing by another process, so that it can't be opened. A file
/// that the run itself holds open for writing can't be opened for writing again either.
void FakeHoldFile(const std::string& name);

/// What the run asked of the platform, in order: "error: <text>" (with ": <reason>" if one was
/// given), "info: <text>", "note: <text>", "pause <ms>", "close", "fatal <number>".
const std::vector<std::string>& FakeEvents();

/// Makes one call fail.
void FakeInjectFault(const TFakeFault& fault);

/// Whether FileCopyRange copies (as it does after a reset) or says that it can't, as where the
/// system has no such request.
void FakeCopyRanges(bool copies);

/// Runs `action` just before the `nth` call (from 0) of `op`.
void FakeBeforeCall(TFakeOp op, size_t nth, std::function<void()> action);

/// How many calls of `op` have been made since the last reset.
size_t FakeCalls(TFakeOp op);
