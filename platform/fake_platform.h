// The platform's stand-in for tests: files live in memory, messages, pauses, close requests
// and fatal reports are recorded, and any file operation can be made to fail or come up short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

/// Thrown by the stand-in's FatalError where the real one ends the process.
struct TFatalExit {
  uint32_t Number;
};

/// The file operations of the stand-in, each of which can be made to fail.
enum class TFakeOp { Open, Size, Seek, Read, Write, Flush, Close, Begin, Commit, FlushFolder };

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

/// Stores a file; a read-only one can't be opened for writing.
void FakeSetFile(const std::string& name, std::string content, bool readOnly = false);

/// The content of a file, if it exists.
std::optional<std::string> FakeFile(const std::string& name);

/// The names of all files, in order.
std::vector<std::string> FakeFileNames();

/// Marks `name` as held open for writing by another process, so that it can't be opened.
void FakeHoldFile(const std::string& name);

/// What the run asked of the platform, in order: "error: <text>", "info: <text>", "pause <ms>",
/// "close", "fatal <number>".
const std::vector<std::string>& FakeEvents();

/// Makes one call fail.
void FakeInjectFault(const TFakeFault& fault);

/// How many calls of `op` have been made since the last reset.
size_t FakeCalls(TFakeOp op);
