// Fuzzing the reader and the writer on the in-memory platform: arbitrary bytes as verdata.mul.
// A read either ends with the fatal report of a short read (100) or of a refused seek (EINVAL),
// and a listing the same way, the file left as it was; or it gives the entries and blocks that
// the reading rules make of the file. That table, laid out and written, reads back as itself,
// compact, and nothing else is left among the files.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "index/index_file.h"
#include "platform/fake_platform.h"

namespace {

constexpr const char* OpenError = "Error opening Verdata.mul";

/// Stops the fuzzer, naming the broken rule, unless `holds`.
void Check(bool holds, const char* rule) {
  if (holds) return;
  std::fprintf(stderr, "index_file_fuzz: %s\n", rule);
  std::abort();
}

/// True if the block of `entry` (null when empty) holds exactly `length` bytes equal to `bytes`.
bool SameBlock(const std::byte* block, const void* bytes, int32_t length) {
  return block != nullptr && std::memcmp(block, bytes, static_cast<size_t>(length)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  FakeReset();
  FakeSetFile(VerdataName, bytes);

  TEntryTable table;
  TReadCounts counts;
  uint32_t fatal = 0;
  try {
    Check(ReadIndexFile(VerdataName, TFileAccess::ReadWrite, OpenError, table, &counts),
          "an existing file was not opened");
  } catch (const TFatalExit& exit) {
    fatal = exit.Number;
  }
  std::vector<TIndexEntry> records;
  uint32_t listFatal = 0;
  try {
    Check(ReadIndexRecords(VerdataName, OpenError, records), "an existing file was not listed");
  } catch (const TFatalExit& exit) {
    listFatal = exit.Number;
  }
  Check(fatal == listFatal, "a listing ends otherwise than a read");
  Check(FakeFile(VerdataName) == bytes, "reading changed the file");
  if (fatal != 0) {
    Check(fatal == ShortReadError || fatal == EINVAL, "a read failed with a wrong number");
    return 0;
  }

  // Every record is listed as stored; the accepted ones are the table's entries, in order, with
  // the blocks their Offset and Length name, or empty.
  uint32_t count = 0;
  std::memcpy(&count, data, sizeof count);
  Check(counts.Records == count && records.size() == count, "records went missing");
  Check(table.Entries.size() == count - counts.Discarded, "the discarded count is wrong");
  Check(table.Blocks.size() == table.Entries.size(), "entries and blocks are not paired");
  size_t k = 0, madeEmpty = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const TIndexEntry& stored = records[i];
    Check(std::memcmp(&stored, data + 4 + 20 * i, 20) == 0, "a record is listed otherwise");
    if (stored.GroupId > MaxGroupId) continue;
    Check(k < table.Entries.size(), "a record with GroupId up to 33 was dropped");
    const TIndexEntry& entry = table.Entries[k];
    const std::byte* block = table.Blocks[k++];
    Check(entry.GroupId == stored.GroupId && entry.ItemId == stored.ItemId &&
              entry.Extra == stored.Extra,
          "a key or Extra changed");
    if (stored.Offset == -1 || stored.Offset == 0 || stored.Length <= 0) {
      Check(entry.Offset == -1 && entry.Length == 0 && block == nullptr, "an entry is not empty");
      madeEmpty += stored.Offset != -1 || stored.Length != 0;
    } else {
      Check(entry.Offset == stored.Offset && entry.Length == stored.Length &&
                SameBlock(block, data + stored.Offset, stored.Length),
            "a block is not the file's bytes");
    }
  }
  Check(k == table.Entries.size(), "the table holds more than the file");
  Check(counts.MadeEmpty == madeEmpty, "the made-empty count is wrong");

  // Laid out and written, the table reads back as itself, compact.
  if (!AssignOffsets(table)) {
    Check(LaidOutSize(table) > MaxIndexFileSize, "a layout that fits was refused");
    return 0;
  }
  uint64_t position = 4 + 20 * uint64_t{table.Entries.size()};
  for (const TIndexEntry& entry : table.Entries) {
    if (entry.Offset == -1) continue;
    Check(static_cast<uint64_t>(entry.Offset) == position, "the layout is not compact");
    position += static_cast<uint64_t>(entry.Length);
  }
  Check(WriteIndexFile(table), "the write was refused");
  Check(FakeFile(VerdataName)->size() == position, "the written file has a wrong size");
  TEntryTable again;
  Check(ReadIndexFile(VerdataName, TFileAccess::ReadWrite, OpenError, again),
        "the written file can't be read");
  Check(again.Entries == table.Entries, "the written entries read back otherwise");
  for (size_t i = 0; i < table.Entries.size(); ++i) {
    Check(table.Blocks[i] == nullptr
              ? again.Blocks[i] == nullptr
              : SameBlock(again.Blocks[i], table.Blocks[i], table.Entries[i].Length),
          "a written block reads back otherwise");
  }
  Check(FakeFileNames() == std::vector<std::string>{VerdataName}, "the write left a file");
  return 0;
}
