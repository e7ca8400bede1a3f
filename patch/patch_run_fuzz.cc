// Fuzzing the whole patch run on the in-memory platform: an arbitrary pair of files, and at
// times one file operation that fails or comes up short. The run's outcome is held to a model
// written from the rules alone (reading, then the literal passes of passes_reference.h, then the
// layout): without a fault it is exactly the model's; with one, verdata.mul is still the old
// file or the model's new one, patchdata.mul is untouched and nothing else is left.
//
// An input is: one byte naming the operation that fails (a TFakeOp; one past LastFakeOp or more:
// none), one byte for which of its calls (the low 7 bits) and whether it comes up short (the top
// bit), 4 bytes of the length of verdata.mul (little-endian), verdata.mul's bytes, and
// patchdata.mul's: the rest. tools/fuzz_seeds.cc writes the kept corpus in this form.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "patch/passes_reference.h"
#include "patch/patch_run.h"
#include "platform/fake_platform.h"

namespace {

/// Stops the fuzzer, naming the broken rule, unless `holds`.
void Check(bool holds, const char* rule) {
  if (holds) return;
  std::fprintf(stderr, "patch_run_fuzz: %s\n", rule);
  std::abort();
}

/// What the reading rules make of a file: its accepted entries with references to their blocks
/// in the file's bytes, or the fatal report's number.
struct TModelRead {
  uint32_t Fatal = 0;
  TEntryTable Table;
};

/// Reads `bytes` by the rules, as ReadIndexFile must; its blocks are of source `source`.
TModelRead ReadModel(const std::string& bytes, uint32_t source) {
  TModelRead read;
  uint32_t count = 0;
  if (bytes.size() < 4) return {ShortReadError, {}};
  std::memcpy(&count, bytes.data(), 4);
  if (4 + 20 * uint64_t{count} > bytes.size()) return {ShortReadError, {}};
  for (uint32_t i = 0; i < count; ++i) {
    TIndexEntry r;
    std::memcpy(&r, bytes.data() + 4 + 20 * uint64_t{i}, 20);
    if (r.GroupId > MaxGroupId) continue;
    if (r.Offset == -1 || r.Offset == 0 || r.Length <= 0) {
      r.Offset = -1;
      r.Length = 0;
    }
    read.Table.Entries.push_back(r);
  }
  for (const TIndexEntry& r : read.Table.Entries) {
    if (r.Offset == -1) {
      read.Table.Blocks.push_back(NoBlock);
      continue;
    }
    if (r.Offset < 0) return {EINVAL, {}};
    const auto offset = static_cast<uint64_t>(r.Offset), length = static_cast<uint64_t>(r.Length);
    if (offset >= bytes.size() || length > bytes.size() - offset) return {ShortReadError, {}};
    read.Table.Blocks.push_back(TBlockRef{source, static_cast<uint32_t>(offset)});
  }
  return read;
}

/// The file that the model writes for `table`, whose blocks lie in `files` (by source, from 1),
/// or nothing when it would exceed 2 GB.
std::optional<std::string> WriteModel(const TEntryTable& table,
                                      const std::vector<const std::string*>& files) {
  uint64_t position = 4 + 20 * uint64_t{table.Entries.size()};
  std::string records, blocks;
  for (size_t i = 0; i < table.Entries.size(); ++i) {
    TIndexEntry r = table.Entries[i];
    if (r.Offset != -1) {
      r.Offset = static_cast<int32_t>(position);
      position += static_cast<uint64_t>(r.Length);
      const TBlockRef block = table.Blocks[i];
      blocks.append(files[block.Source - 1]->substr(block.Position, static_cast<size_t>(r.Length)));
    }
    records.append(reinterpret_cast<const char*>(&r), 20);
  }
  if (position > MaxIndexFileSize) return std::nullopt;
  const auto count = static_cast<uint32_t>(table.Entries.size());
  return std::string(reinterpret_cast<const char*>(&count), 4) + records + blocks;
}

/// The events of a run that succeeds.
const std::vector<std::string> Success = {"pause 2500", "info: Done.", "close"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const uint8_t op = data[0], nth = data[1] & 0x7F;
  const bool shortCall = (data[1] & 0x80) != 0;
  uint32_t length = 0;
  std::memcpy(&length, data + 2, 4);
  const std::string rest(reinterpret_cast<const char*>(data) + 6, size - 6);
  const std::string target = rest.substr(0, length), patch = rest.substr(target.size());

  // The model's outcome: the fatal report of the first file that fails to read, the refused
  // layout, or the new file.
  TModelRead targetRead = ReadModel(target, 1), patchRead = ReadModel(patch, 2);
  std::vector<std::string> expected = Success;
  std::optional<std::string> result;
  if (targetRead.Fatal != 0 || patchRead.Fatal != 0) {
    expected = {"fatal " +
                std::to_string(targetRead.Fatal != 0 ? targetRead.Fatal : patchRead.Fatal)};
  } else {
    reference::RemoveDuplicates(targetRead.Table);
    reference::MergePatches(targetRead.Table, patchRead.Table);
    reference::SortEntries(targetRead.Table);
    result = WriteModel(targetRead.Table, {&target, &patch});
    if (!result) expected = {"error: Verdata.mul would exceed 2 GB"};
  }

  ReleaseTable(VerdataTable);
  ReleaseTable(PatchTable);
  FakeReset();
  FakeSetFile(VerdataName, target);
  FakeSetFile(PatchName, patch);
  const bool faulty = op <= static_cast<uint8_t>(LastFakeOp);
  const TFileError error = EIO;
  if (faulty) FakeInjectFault({static_cast<TFakeOp>(op), nth, error, shortCall});
  try {
    RunPatch();
  } catch (const TFatalExit&) {
  }
  // A damaged file's fatal report comes after a note that says what is wrong; the model knows
  // the report, the reader's tests the notes.
  std::vector<std::string> events = FakeEvents();
  if (events.size() == 2 && events[0].starts_with("note: ") && events[1].starts_with("fatal ")) {
    events.erase(events.begin());
  }
  const std::optional<std::string> now = FakeFile(VerdataName);

  Check(FakeFile(PatchName) == patch, "patchdata.mul changed");
  Check(FakeFileNames() == std::vector<std::string>{PatchName, VerdataName}, "a file was left");
  Check(now == target || (result && now == *result), "verdata.mul is neither old nor new");
  if (!faulty || FakeCalls(static_cast<TFakeOp>(op)) <= nth) {
    Check(events == expected, "the run ended otherwise than the rules say");
    Check(now == (events == Success ? *result : target), "verdata.mul is not what it must be");
    return 0;
  }

  // Once the new file is in place the run has succeeded: a flush of its folder that fails is a
  // note before the run's usual end.
  if (static_cast<TFakeOp>(op) == TFakeOp::FlushFolder) {
    Check(expected == Success && events.size() == Success.size() + 1 &&
              events[0].starts_with("note: verdata.mul: its folder could not be flushed") &&
              std::equal(Success.begin(), Success.end(), events.begin() + 1),
          "a folder flush that failed after the commit was not a note");
    Check(now == *result, "verdata.mul is not the new file");
    return 0;
  }

  // A close that fails as a failed run lets its files go changes nothing, and neither does one
  // of the inputs once the new file is in place: the run has succeeded.
  if (static_cast<TFakeOp>(op) == TFakeOp::Close && events == expected) {
    Check(now == (events == Success ? *result : target), "a close changed the run's outcome");
    return 0;
  }

  // The fault hit, and the run ended at it: with the message of that operation or the fatal
  // report of its error (or of the short read); the replace, if it came before, stays.
  std::string said;
  switch (static_cast<TFakeOp>(op)) {
    case TFakeOp::Open:
      said = nth == 0 ? "error: Error opening Verdata.mul: injected"
                      : "error: Error opening Patchdata.mul: injected";
      break;
    case TFakeOp::Begin:
      said = "error: Error writing Verdata.mul: can't create a file in .: injected";
      break;
    case TFakeOp::Commit:
      said =
          "error: Error writing Verdata.mul: can't put the new file in place of verdata.mul: "
          "injected";
      break;
    case TFakeOp::Read:
      said = "fatal " + std::to_string(shortCall ? ShortReadError : error);
      break;
    case TFakeOp::ReadAt:
      // A block that comes up short: its file is shorter than when it was read.
      said = shortCall ? events.at(0) : "fatal " + std::to_string(error);
      Check(!shortCall || said == "error: Error reading Verdata.mul: it changed during the run" ||
                said == "error: Error reading Patchdata.mul: it changed during the run",
            "a block that came up short was not taken for a change of its file");
      break;
    case TFakeOp::Write:
      // A write that comes up short is followed by one for the rest: the run ends as the rules
      // say.
      if (shortCall) {
        Check(events == expected, "a short write was not followed by one for the rest");
        Check(now == (events == Success ? *result : target), "verdata.mul is not what it must be");
        return 0;
      }
      said = "fatal " + std::to_string(error);
      break;
    default:
      said = "fatal " + std::to_string(error);
  }
  Check(events == std::vector<std::string>{said}, "a failed run said the wrong thing");
  Check(now == target, "a failed run changed verdata.mul");
  return 0;
}
