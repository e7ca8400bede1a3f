// Fuzzing the reader and the writer on the in-memory platform: arbitrary bytes as verdata.mul.
// A read either ends with the fatal report of a short read (100) or of a refused seek (EINVAL),
// after a note that says what is wrong, and a listing of the file shows every record it holds
// and says the same, the file left as it was; or it gives the entries and blocks that the
// reading rules make of the file. That table, laid out and written, reads back as itself,
// compact, and nothing else is left among the files.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "index/index_file.h"
#include "platform/fake_platform.h"

namespace {

/// Stops the fuzzer, naming the broken rule, unless `holds`.
void Check(bool holds, const char* rule) {
  if (holds) return;
  std::fprintf(stderr, "index_file_fuzz: %s\n", rule);
  std::abort();
}

/// The bytes of the block of entry `i` of `table`, as its source file holds them.
std::string BlockOf(const TEntryTable& table, size_t i) {
  for (const TSourceFile& source : table.Sources) {
    if (source.Id != table.Blocks[i].Source) continue;
    std::string bytes(static_cast<size_t>(table.Entries[i].Length), '\0');
    size_t done = 0;
    Check(
        FileReadAt(source.File, table.Blocks[i].Position, bytes.data(), bytes.size(), done) == 0 &&
            done == bytes.size(),
        "a block can't be read from its file");
    return bytes;
  }
  Check(false, "a block names no source of its table");
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  FakeReset();
  FakeSetFile(VerdataName, bytes);

  TEntryTable table;
  TReadCounts counts;
  TFailure failure;
  uint32_t fatal = 0;
  try {
    Check(ReadIndexFile(VerdataName, TFileAccess::ReadWrite, table, failure, &counts),
          "an existing file was not opened");
  } catch (const TFatalExit& exit) {
    fatal = exit.Number;
  }
  const std::vector<std::string> events = FakeEvents();
  TStoredRecords stored;
  Check(ReadIndexRecords(VerdataName, stored, failure), "an existing file was not listed");
  Check(FakeFile(VerdataName) == bytes, "reading changed the file");
  uint32_t count = 0;
  if (size >= 4) std::memcpy(&count, data, sizeof count);
  const uint64_t held = size < 4 ? 0 : std::min<uint64_t>(count, (size - 4) / 20);
  Check(stored.Records.size() == held, "a listing left out records that the file holds");
  for (size_t i = 0; i < stored.Records.size(); ++i) {
    Check(std::memcmp(&stored.Records[i], data + 4 + 20 * i, 20) == 0,
          "a record is listed otherwise");
  }
  if (fatal != 0) {
    Check(fatal == ShortReadError || fatal == EINVAL, "a read failed with a wrong number");
    Check(events == std::vector<std::string>{"note: verdata.mul: " + stored.Damage,
                                             "fatal " + std::to_string(fatal)},
          "a failed read said otherwise than a listing");
    return 0;
  }
  Check(stored.Damage.empty(), "a listing finds damage that a read does not");

  // The accepted records are the table's entries, in order, with the blocks their Offset and
  // Length name, or empty.
  const std::vector<TIndexEntry>& records = stored.Records;
  Check(counts.Records == count && records.size() == count, "records went missing");
  Check(table.Entries.size() == count - counts.Discarded, "the discarded count is wrong");
  Check(table.Blocks.size() == table.Entries.size(), "entries and blocks are not paired");
  size_t k = 0, madeEmpty = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const TIndexEntry& record = records[i];
    if (record.GroupId > MaxGroupId) continue;
    Check(k < table.Entries.size(), "a record with GroupId up to 33 was dropped");
    const TIndexEntry& entry = table.Entries[k];
    const TBlockRef block = table.Blocks[k];
    Check(entry.GroupId == record.GroupId && entry.ItemId == record.ItemId &&
              entry.Extra == record.Extra,
          "a key or Extra changed");
    if (record.Offset == -1 || record.Offset == 0 || record.Length <= 0) {
      Check(entry.Offset == -1 && entry.Length == 0 && block == NoBlock, "an entry is not empty");
      madeEmpty += record.Offset != -1 || record.Length != 0;
    } else {
      Check(entry.Offset == record.Offset && entry.Length == record.Length &&
                BlockOf(table, k) == bytes.substr(static_cast<size_t>(record.Offset),
                                                  static_cast<size_t>(record.Length)),
            "a block is not the file's bytes");
    }
    ++k;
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
  TIndexTarget target;
  target.Original = table.Sources.front().File;
  Check(WriteIndexFile(table, target, failure), "the write was refused");
  Check(FakeFile(VerdataName)->size() == position, "the written file has a wrong size");
  TEntryTable again;
  Check(ReadIndexFile(VerdataName, TFileAccess::ReadWrite, again, failure),
        "the written file can't be read");
  Check(again.Entries == table.Entries, "the written entries read back otherwise");
  for (size_t i = 0; i < table.Entries.size(); ++i) {
    Check(table.Blocks[i] == NoBlock ? again.Blocks[i] == NoBlock
                                     : BlockOf(again, i) == BlockOf(table, i),
          "a written block reads back otherwise");
  }
  Check(FakeFileNames() == std::vector<std::string>{VerdataName}, "the write left a file");
  ReleaseTable(table);
  ReleaseTable(again);
  return 0;
}
