// Fuzzing the making of a patch on the in-memory platform: an arbitrary pair of files as OLD and
// NEW. Where either is damaged, making the patch ends with the fatal report of the first one
// that is (OLD is read first) and writes nothing. Otherwise the patch is held to what it is for,
// with a model written from the rules alone (reading, then the literal passes of
// passes_reference.h, then the compact layout):
//   - a run over OLD with the patch writes what a run over NEW writes, with an empty entry
//     (OLD's Extra) for each key that only OLD holds;
//   - no entry of the patch is one that OLD already holds alike (the same Extra, both empty or
//     the same bytes), so none could go: the patch has the fewest entries that give the result;
//   - the patch reads back whole, each record as reading keeps it, one entry a key, in key
//     order, and is no larger than those entries laid out compact;
//   - the summary counts what the model counts; the inputs are as they were, and nothing but
//     the patch is left.
//
// An input is: 4 bytes of the length of OLD (little-endian), OLD's bytes, and NEW's: the rest.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "patch/make_patch.h"
#include "patch/passes_reference.h"
#include "platform/fake_platform.h"

namespace {

/// Stops the fuzzer, naming the broken rule, unless `holds`.
void Check(bool holds, const char* rule) {
  if (holds) return;
  std::fprintf(stderr, "make_patch_fuzz: %s\n", rule);
  std::abort();
}

constexpr const char* OldName = "old.mul";
constexpr const char* NewName = "new.mul";
constexpr const char* PatchFileName = "mine.mul";  // the names in order: mine, new, old

/// Tables of the model: a block names its bytes by number in Bytes (as Position, Source 1).
struct TModel {
  std::vector<std::string> Bytes;

  /// What the reading rules make of `file`: its accepted entries with their blocks, or the
  /// fatal report's number (the first block in table order that can't be read decides it).
  uint32_t Read(const std::string& file, TEntryTable& table) {
    uint32_t count = 0;
    if (file.size() < 4) return ShortReadError;
    std::memcpy(&count, file.data(), 4);
    if (4 + 20 * uint64_t{count} > file.size()) return ShortReadError;
    for (uint32_t i = 0; i < count; ++i) {
      TIndexEntry r;
      std::memcpy(&r, file.data() + 4 + 20 * uint64_t{i}, 20);
      if (r.GroupId > MaxGroupId) continue;
      if (r.Offset == -1 || r.Offset == 0 || r.Length <= 0) {
        r.Offset = -1;
        r.Length = 0;
      }
      table.Entries.push_back(r);
    }
    for (const TIndexEntry& r : table.Entries) {
      if (r.Offset == -1) {
        table.Blocks.push_back(NoBlock);
        continue;
      }
      if (r.Offset < 0) return EINVAL;
      const auto offset = static_cast<uint64_t>(r.Offset), length = static_cast<uint64_t>(r.Length);
      if (offset >= file.size() || length > file.size() - offset) return ShortReadError;
      table.Blocks.push_back(TBlockRef{1, static_cast<uint32_t>(Bytes.size())});
      Bytes.push_back(file.substr(offset, length));
    }
    return 0;
  }

  /// The data of entry `i` of `table`; empty for an empty entry.
  const std::string& DataOf(const TEntryTable& table, size_t i) const {
    static const std::string None;
    return table.Blocks[i] == NoBlock ? None : Bytes[table.Blocks[i].Position];
  }

  /// The bytes of `table` written compact: the blocks back to back after the records.
  std::string Write(TEntryTable table) const {
    std::string records, data;
    const uint64_t start = 4 + 20 * uint64_t{table.Entries.size()};
    for (size_t i = 0; i < table.Entries.size(); ++i) {
      TIndexEntry e = table.Entries[i];
      if (e.Offset != -1) {
        e.Offset = static_cast<int32_t>(start + data.size());
        data += DataOf(table, i);
      }
      records.append(reinterpret_cast<const char*>(&e), 20);
    }
    const auto count = static_cast<uint32_t>(table.Entries.size());
    return std::string(reinterpret_cast<const char*>(&count), 4) + records + data;
  }
};

/// The position in `table` of the entry with the key of `entry`, or SIZE_MAX.
size_t Find(const TEntryTable& table, const TIndexEntry& entry) {
  for (size_t i = 0; i < table.Entries.size(); ++i) {
    if (reference::SameKey(table.Entries[i], entry)) return i;
  }
  return SIZE_MAX;
}

/// Whether entry `i` of `a` and entry `j` of `b` are alike: the same Extra, and both empty or
/// the same bytes.
bool Alike(const TModel& model, const TEntryTable& a, size_t i, const TEntryTable& b, size_t j) {
  const TIndexEntry &x = a.Entries[i], &y = b.Entries[j];
  return x.Extra == y.Extra && (x.Offset == -1) == (y.Offset == -1) &&
         model.DataOf(a, i) == model.DataOf(b, j);
}

/// The size of `table`'s entries laid out compact.
uint64_t CompactSize(const TEntryTable& table) {
  uint64_t size = 4 + 20 * uint64_t{table.Entries.size()};
  for (const TIndexEntry& e : table.Entries) size += static_cast<uint64_t>(e.Length);
  return size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t length = 0;
  std::memcpy(&length, data, 4);
  const std::string rest(reinterpret_cast<const char*>(data) + 4, size - 4);
  const std::string oldFile = rest.substr(0, length), newFile = rest.substr(oldFile.size());

  FakeReset();
  FakeSetFile(OldName, oldFile);
  FakeSetFile(NewName, newFile);
  TPatchSummary summary;
  bool made = false;
  uint32_t fatal = 0;
  try {
    made = MakePatch(TPatchFiles{OldName, NewName, PatchFileName}, summary);
  } catch (const TFatalExit& exit) {
    fatal = exit.Number;
  }
  const std::vector<std::string> events = FakeEvents();
  Check(FakeFile(OldName) == oldFile && FakeFile(NewName) == newFile, "an input changed");

  TModel model;
  TEntryTable old, now;
  const uint32_t oldFatal = model.Read(oldFile, old);
  const uint32_t expectedFatal = oldFatal != 0 ? oldFatal : model.Read(newFile, now);
  if (expectedFatal != 0) {
    Check(fatal == expectedFatal, "a damaged input did not end with its fatal report");
    Check(!events.empty() && events.back() == "fatal " + std::to_string(fatal),
          "the fatal report is not the last thing said");
    Check(FakeFileNames() == std::vector<std::string>{NewName, OldName}, "a file was left");
    return 0;
  }
  Check(fatal == 0, "a fatal report where both inputs are sound");

  // The model's patch: each entry of NEW that OLD lacks or holds otherwise, and an empty entry
  // for each key that OLD holds with data and NEW lacks; and the result it is to give.
  const size_t oldRecords = old.Entries.size(), newRecords = now.Entries.size();
  reference::RemoveDuplicates(old);
  reference::RemoveDuplicates(now);
  TPatchSummary counts;
  counts.OldRepeats = oldRecords - old.Entries.size();
  counts.NewRepeats = newRecords - now.Entries.size();
  TEntryTable needed, result = now;
  for (size_t j = 0; j < now.Entries.size(); ++j) {
    const size_t i = Find(old, now.Entries[j]);
    const TIndexEntry& is = now.Entries[j];
    if (i != SIZE_MAX && Alike(model, old, i, now, j)) {
      ++counts.Unchanged;
      continue;
    }
    ++(i == SIZE_MAX                                    ? counts.Added
       : is.Offset == -1 && old.Entries[i].Offset != -1 ? counts.Emptied
                                                        : counts.Changed);
    needed.Entries.push_back(is);
    needed.Blocks.push_back(now.Blocks[j]);
  }
  for (size_t i = 0; i < old.Entries.size(); ++i) {
    const TIndexEntry& was = old.Entries[i];
    if (Find(now, was) != SIZE_MAX) continue;
    ++counts.OldOnly;
    const TIndexEntry empty{was.GroupId, was.ItemId, -1, 0, was.Extra};
    result.Entries.push_back(empty);
    result.Blocks.push_back(NoBlock);
    if (was.Offset == -1) continue;
    needed.Entries.push_back(empty);
    needed.Blocks.push_back(NoBlock);
  }
  reference::SortEntries(result);
  const std::string expected = model.Write(result);

  if (!made) {
    Check(events == std::vector<std::string>{"error: " + std::string(PatchFileName) +
                                             " would exceed 2 GB"},
          "making a patch of sound inputs failed");
    Check(CompactSize(needed) > MaxIndexFileSize, "a patch that fits was refused");
    Check(FakeFileNames() == std::vector<std::string>{NewName, OldName}, "a file was left");
    return 0;
  }
  for (const std::string& event : events) {
    Check(!event.starts_with("error: ") && !event.starts_with("fatal "),
          "a patch was made after an error");
  }
  Check(FakeFileNames() == std::vector<std::string>{PatchFileName, NewName, OldName},
        "the files left are not the inputs and the patch");

  // The patch reads back whole, as written: each record kept and in a form reading keeps,
  // one entry a key, in key order.
  const auto recordsOf = [](const std::string& file) {
    uint32_t count = 0;
    std::memcpy(&count, file.data(), 4);
    return size_t{count};
  };
  const std::string patchFile = FakeFile(PatchFileName).value_or("");
  TEntryTable patch;
  Check(model.Read(patchFile, patch) == 0, "the patch can't be read");
  const size_t patchRecords = recordsOf(patchFile);
  Check(patch.Entries.size() == patchRecords, "the patch holds records that reading discards");
  for (size_t k = 0; k < patch.Entries.size(); ++k) {
    TIndexEntry stored;
    std::memcpy(&stored, patchFile.data() + 4 + 20 * k, 20);
    Check(stored == patch.Entries[k], "a record of the patch is not in the form reading keeps");
    Check(k == 0 || reference::GreaterKey(patch.Entries[k], patch.Entries[k - 1]),
          "the patch is not in key order with one entry a key");
    const size_t i = Find(old, patch.Entries[k]);
    Check(i == SIZE_MAX || !Alike(model, old, i, patch, k),
          "the patch holds an entry that OLD already holds alike");
  }
  Check(patchFile.size() <= CompactSize(needed), "the patch is larger than its entries compact");

  // A run over OLD with the patch, by the literal rules.
  TEntryTable target;
  Check(model.Read(oldFile, target) == 0, "OLD can't be read a second time");
  reference::RemoveDuplicates(target);
  reference::MergePatches(target, patch);
  reference::SortEntries(target);
  Check(model.Write(target) == expected,
        "a run over OLD with the patch does not write what a run over NEW does");

  Check(summary.Old.Records == recordsOf(oldFile) &&
            summary.Old.Discarded == recordsOf(oldFile) - oldRecords &&
            summary.New.Records == recordsOf(newFile) &&
            summary.New.Discarded == recordsOf(newFile) - newRecords,
        "the records read are counted otherwise");
  Check(summary.OldRepeats == counts.OldRepeats && summary.NewRepeats == counts.NewRepeats,
        "the repeats are counted otherwise");
  Check(summary.Added == counts.Added && summary.Changed == counts.Changed &&
            summary.Emptied == counts.Emptied && summary.Unchanged == counts.Unchanged &&
            summary.OldOnly == counts.OldOnly,
        "the keys are counted otherwise");
  Check(summary.EntriesWritten == patchRecords && summary.BytesWritten == patchFile.size(),
        "the summary says otherwise than the patch");
  return 0;
}
