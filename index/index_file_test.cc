#include "index/index_file.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "index/index_file_testing.h"
#include "platform/fake_platform.h"

namespace {

using Events = std::vector<std::string>;

/// The bytes of the block of entry `i` of `table`, read from its source file.
std::string BlockOf(const TEntryTable& table, size_t i) {
  // The block is found by matching Ids, not by the order of Sources, and the bytes come from the
  // file itself. The table must therefore still hold its open files when this is called.
  const TBlockRef block = table.Blocks[i];
  for (const TSourceFile& source : table.Sources) {
    if (source.Id != block.Source) continue;
    std::string bytes(static_cast<size_t>(table.Entries[i].Length), '\0');
    size_t done = 0;
    EXPECT_EQ(FileReadAt(source.File, block.Position, bytes.data(), bytes.size(), done), 0u);
    // Cutting the string to what was read makes a short read show up as a shorter block in the
    // caller's comparison, instead of as padding with zero bytes.
    bytes.resize(done);
    return bytes;
  }
  ADD_FAILURE() << "entry " << i << " names no source of its table";
  return {};
}

// Holds the failure that calls write into. It lives for the whole test, so a test that expects
// None after a successful call has to clear it between cases.
class IndexFileTest : public testing::Test {
 protected:
  void SetUp() override { FakeReset(); }

  /// What the last read or write that failed found; nothing is ever shown for it.
  TFailure failure;

  /// Reads `bytes` as verdata.mul; the table's blocks come out as strings.
  TStoredIndex Read(const std::string& bytes, TReadCounts* counts = nullptr) {
    FakeSetFile(VerdataName, bytes);
    TEntryTable table;
    EXPECT_TRUE(ReadIndexFile(VerdataName, TFileAccess::ReadWrite, table, failure, counts));
    TStoredIndex read{table.Entries, {}};
    EXPECT_EQ(table.Blocks.size(), table.Entries.size());
    for (size_t i = 0; i < table.Entries.size(); ++i) {
      const bool empty = table.Entries[i].Offset == -1;
      // Checks the pairing both ways: an empty entry must have NoBlock, and an entry with data
      // must not. BlockOf is called only for the latter, since it reports a failure when no source
      // matches.
      EXPECT_EQ(table.Blocks[i] == NoBlock, empty) << "entry " << i;
      read.Blocks.push_back(empty ? std::string() : BlockOf(table, i));
    }
    // Released only after the loop has copied the blocks into strings, because they are read from
    // the open source file.
    ReleaseTable(table);
    return read;
  }

  /// Lays `table` out and writes it; returns the bytes of verdata.mul.
  std::string Write(TEntryTable table) {
    // The table is taken by value, so the new Offsets go into this copy, and its sources are
    // released here. A caller hands over a temporary or moves its table in, and must not release
    // it again.
    EXPECT_TRUE(AssignOffsets(table));
    // The braces give a default target: verdata.mul, no original handle, plain replacement and no
    // backup.
    EXPECT_TRUE(WriteIndexFile(table, {}, failure));
    ReleaseTable(table);
    // A missing file yields a string that no expected content equals, so the comparison fails with
    // a readable value instead of an exception.
    return FakeFile(VerdataName).value_or("<missing>");
  }
};

/// A table of entries whose blocks are the given strings ("" for an empty entry), held in a
/// source file of their own.
TEntryTable Table(const std::vector<TIndexEntry>& entries, const std::vector<std::string>& blocks) {
  // The same number goes into each block reference and into the source below; that match is what
  // ties a block to its file.
  constexpr uint32_t Id = 1000;
  TEntryTable table;
  table.Entries = entries;
  std::string content = "-";  // no block starts at 0
  for (const std::string& block : blocks) {
    // The position is the content's size before the block is appended. For blocks "0123456789", ""
    // and "abcde" the content is "-0123456789abcde", with the blocks at 1 and 11, and the empty
    // one gets NoBlock.
    table.Blocks.push_back(block.empty() ? NoBlock
                                         : TBlockRef{Id, static_cast<uint32_t>(content.size())});
    content += block;
  }
  FakeSetFile("blocks.mul", content);
  TSourceFile source{Id, NoFile, "blocks.mul", {}};
  EXPECT_TRUE(OpenFile("blocks.mul", TFileAccess::Read, source.File));
  // The stamp is taken once the file has its final content. Setting the file again afterwards
  // would make the write find a changed source.
  EXPECT_EQ(FileStamp(source.File, source.Stamp), 0u);
  table.Sources.push_back(source);
  return table;
}

TEST_F(IndexFileTest, ReadsTheExampleOfThreeRecords) {
  // A: GroupId 2 with 4 bytes at 80; B: GroupId 34, its block far outside the file, never read;
  // C: GroupId -5 with Offset 0, so empty.
  std::string bytes = IndexFileBytes(
      {Record(2, 7, 80, 4, 0xA), Record(34, 1, 900000, 50), Record(-5, 3, 0, 9, 0xC)});
  // The records end at 4 + 3 × 20 = 64. The four leading dots fill 76 to 79, so the block is
  // exactly 80 to 83 with other bytes on both sides, and a read that is off by one would show.
  bytes = Place(bytes, 76, "....ABCD....");
  TReadCounts counts;
  const TStoredIndex read = Read(bytes, &counts);
  EXPECT_EQ(read.Records,
            (std::vector<TIndexEntry>{Record(2, 7, 80, 4, 0xA), Record(-5, 3, -1, 0, 0xC)}));
  EXPECT_EQ(read.Blocks, (std::vector<std::string>{"ABCD", ""}));
  EXPECT_EQ(counts.Records, 3u);
  EXPECT_EQ(counts.Discarded, 1u);
  // Only C counts here: its Offset 0 and Length 9 became -1 and 0. B was discarded, which is
  // counted separately.
  EXPECT_EQ(counts.MadeEmpty, 1u);
}

TEST_F(IndexFileTest, AcceptsGroupIdsUpTo33AsSignedValues) {
  const TStoredIndex read = Read(
      IndexFileBytes({Record(33, 1, -1, 0), Record(34, 2, -1, 0), Record(-1, 3, -1, 0),
                      Record(INT_MIN, 4, -1, 0), Record(INT_MAX, 5, -1, 0), Record(0, 6, -1, 0)}));
  // The ItemIds serve as labels for the records that survive. Comparing GroupId as unsigned would
  // also drop records 3 and 4, whose GroupIds are -1 and INT_MIN.
  std::vector<int32_t> items;
  for (const TIndexEntry& r : read.Records) items.push_back(r.ItemId);
  EXPECT_EQ(items, (std::vector<int32_t>{1, 3, 4, 6}));
}

TEST_F(IndexFileTest, MakesEveryFormWithoutDataEmpty) {
  struct TCase {
    int32_t Offset, Length;
    bool Changed;  // stored as something other than -1 and 0
  };
  // The file is 4 + 20 + 16 = 40 bytes long, so Offset 12 lies inside it and only the Length makes
  // those entries empty. The pair -1 and 0 is the one form that is not counted as made empty.
  const TCase cases[] = {{-1, 0, false}, {-1, 7, true},  {12, -1, true},
                         {0, 9, true},   {12, 0, true},  {0, 0, true},
                         {12, -7, true}, {-1, -1, true}, {12, INT_MIN, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "Offset " << c.Offset << ", Length " << c.Length);
    FakeReset();
    TReadCounts counts;
    const TStoredIndex read =
        Read(IndexFileBytes({Record(4, 5, c.Offset, c.Length, 0xEE)}, "0123456789abcdef"), &counts);
    EXPECT_EQ(read.Records, (std::vector<TIndexEntry>{Record(4, 5, -1, 0, 0xEE)}));
    EXPECT_EQ(counts.MadeEmpty, c.Changed ? 1u : 0u);
  }
}

TEST_F(IndexFileTest, ReadsBlocksWhereverTheyLie) {
  // Out of order, with gaps, overlapping, shared, and one inside the records themselves.
  std::string bytes =
      IndexFileBytes({Record(1, 1, 150, 3), Record(1, 2, 110, 5), Record(1, 3, 112, 6),
                      Record(1, 4, 110, 5), Record(1, 5, 4, 4)});
  // The records end at 4 + 5 × 20 = 104. The text covers 110 to 119, so Offset 112 with Length 6
  // gives "LLOWOR", overlapping "HELLO" at 110. The last record's block, bytes 4 to 7, is the
  // start of the first record: a little-endian 1.
  bytes = Place(bytes, 110, "HELLOWORLD");
  bytes = Place(bytes, 150, "END");
  const TStoredIndex read = Read(bytes);
  EXPECT_EQ(read.Blocks, (std::vector<std::string>{"END", "HELLO", "LLOWOR", "HELLO",
                                                   std::string("\1\0\0\0", 4)}));
}

TEST_F(IndexFileTest, ReadsACountOfZeroAsAnEmptyTable) {
  EXPECT_TRUE(Read(IndexFileBytes({}, "whatever follows is not read")).Records.empty());
}

TEST_F(IndexFileTest, KeepsEveryRecordPastSixteenBits) {
  std::vector<TIndexEntry> records;
  // 65,537 is 65,536 + 1, so a count or index kept in 16 bits would wrap and leave a single
  // record.
  for (int32_t i = 0; i < 65537; ++i) records.push_back(Record(1, i, -1, 0));
  EXPECT_EQ(Read(IndexFileBytes(records)).Records.size(), 65537u);
}

TEST_F(IndexFileTest, EndsWithAFatalReportWhenTheFileIsShorterThanItClaims) {
  struct TCase {
    const char* What;
    std::string Bytes;
    uint32_t Number;
    std::string Damage;  // what the note and the listing say
    size_t Listed;       // the records a listing shows
  };
  // The records end at 4 + 20 = 24, where the block should begin. As it stands the block starts at
  // the very end of the file; with three bytes added it starts inside but would need 28 bytes, not
  // 27.
  const std::string block = IndexFileBytes({Record(1, 1, 24, 4)});  // 24 bytes, block at 24
  // A Length of INT_MAX at 24 ends at 2,147,483,671, past what a signed 32-bit sum can hold. In
  // the last case record 0 is discarded, so its bad block is not reported, yet it still counts in
  // the numbering. Record 1 is the first fault found, and it decides both the note and the number,
  // although record 2 has a negative Offset.
  const TCase cases[] = {
      {"no bytes", "", 100, "the file is 0 bytes long, too short for its count field", 0},
      {"three bytes", std::string("\1\0\0", 3), 100,
       "the file is 3 bytes long, too short for its count field", 0},
      {"a record cut short", IndexFileBytes({Record(1, 1, -1, 0)}).substr(0, 23), 100,
       "its count field says 1 record, more than its 23 bytes hold", 0},
      {"a count of 4294967295 in eight bytes",
       std::string("\xFF\xFF\xFF\xFF"
                   "abcd",
                   8),
       100, "its count field says 4294967295 records, more than its 8 bytes hold", 0},
      {"a block past the end", block + "abc", 100,
       "record 0's block (Offset 24, Length 4) runs past the end of the file at 27", 1},
      {"a block at the end", block, 100,
       "record 0's block (Offset 24, Length 4) starts past the end of the file at 24", 1},
      {"a block beyond the end", IndexFileBytes({Record(1, 1, 90, 1)}), 100,
       "record 0's block (Offset 90, Length 1) starts past the end of the file at 24", 1},
      {"a length of 2 GB", IndexFileBytes({Record(1, 1, 24, INT_MAX)}, "abcd"), 100,
       "record 0's block (Offset 24, Length 2147483647) runs past the end of the file at 28", 1},
      {"a negative offset", IndexFileBytes({Record(1, 1, -2, 4)}, "abcd"), 22,
       "record 0's block (Offset -2, Length 4) has a negative Offset", 1},
      {"a negative offset after a bad block, counting discarded records",
       IndexFileBytes({Record(40, 0, 9, 9), Record(1, 1, 99, 4), Record(1, 2, -2, 4)}), 100,
       "record 1's block (Offset 99, Length 4) starts past the end of the file at 64", 3},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    FakeReset();
    FakeSetFile(VerdataName, c.Bytes);
    TEntryTable table;
    try {
      // On the fake platform a fatal report is thrown as TFatalExit, which lets the test go on to
      // look at the file and the events. Returning at all, with true or false, is a failure here.
      ReadIndexFile(VerdataName, TFileAccess::ReadWrite, table, failure);
      ADD_FAILURE() << "no fatal report";
    } catch (const TFatalExit& exit) {
      EXPECT_EQ(exit.Number, c.Number);
    }
    EXPECT_EQ(FakeFile(VerdataName), c.Bytes);
    // A note says where, then the report follows.
    EXPECT_EQ(FakeEvents(),
              (Events{"note: verdata.mul: " + c.Damage, "fatal " + std::to_string(c.Number)}));

    // A listing reads what it can and says the same.
    FakeReset();
    FakeSetFile(VerdataName, c.Bytes);
    TStoredRecords stored;
    // Damage does not make a listing fail: it returns true, hands over the records the file holds
    // and puts the fault in words in Damage, without a note or a fatal report.
    ASSERT_TRUE(ReadIndexRecords(VerdataName, stored, failure));
    EXPECT_EQ(stored.Damage, c.Damage);
    EXPECT_EQ(stored.Records.size(), c.Listed);
    EXPECT_TRUE(FakeEvents().empty());
  }
}

// The caller words what failed: reading and listing show nothing themselves.
TEST_F(IndexFileTest, SaysWhichFileCantBeOpenedAndWhy) {
  TEntryTable table;
  TStoredRecords stored;
  EXPECT_FALSE(ReadIndexFile(VerdataName, TFileAccess::ReadWrite, table, failure));
  EXPECT_EQ(failure, (TFailure{TFailureKind::CantOpen, VerdataName, "no such file"}));
  EXPECT_FALSE(ReadIndexRecords(VerdataName, stored, failure));
  EXPECT_EQ(failure, (TFailure{TFailureKind::CantOpen, VerdataName, "no such file"}));
  // The file now exists but may not be written, so opening it for reading and writing fails with a
  // different reason than a missing file does.
  FakeSetFile(VerdataName, IndexFileBytes({}), /*readOnly=*/true);
  EXPECT_FALSE(ReadIndexFile(VerdataName, TFileAccess::ReadWrite, table, failure));
  EXPECT_EQ(failure, (TFailure{TFailureKind::CantOpen, VerdataName, "read-only"}));
  FakeSetFile(PatchName, IndexFileBytes({}));
  FakeHoldFile(PatchName);
  EXPECT_FALSE(ReadIndexFile(PatchName, TFileAccess::Read, table, failure));
  EXPECT_EQ(failure, (TFailure{TFailureKind::CantOpen, PatchName, "held by another process"}));
  EXPECT_TRUE(FakeEvents().empty());
  // A failed open must leave no source behind in the table, which is why nothing is released
  // before the successful read below.
  EXPECT_TRUE(table.Sources.empty());
  // Only read, a read-only file opens.
  EXPECT_TRUE(ReadIndexFile(VerdataName, TFileAccess::Read, table, failure));
  ReleaseTable(table);
}

TEST_F(IndexFileTest, WritesTheExampleOfThreeEntries) {
  const std::string bytes = Write(
      Table({Record(1, 1, 500, 10, 0x11), Record(1, 2, -1, 0, 0x22), Record(1, 3, 7, 5, 0x33)},
            {"0123456789", "", "abcde"}));
  // The records take 4 + 3 × 20 = 64 bytes, the first block ends at 74 and the second at 79. The
  // Offsets 500 and 7 given above play no part: the layout replaces them, and the bytes are found
  // through the block references.
  EXPECT_EQ(bytes.size(), 79u);
  EXPECT_EQ(bytes, IndexFileBytes({Record(1, 1, 64, 10, 0x11), Record(1, 2, -1, 0, 0x22),
                                   Record(1, 3, 74, 5, 0x33)},
                                  "0123456789abcde"));
}

TEST_F(IndexFileTest, WritesAnEmptyTableAsAZeroCount) {
  FakeSetFile(VerdataName, "old content");
  EXPECT_EQ(Write(TEntryTable{}), std::string(4, '\0'));
}

TEST_F(IndexFileTest, WritesSharedBlocksOnceForEachEntry) {
  // Both entries point at 44, right after the two records (4 + 2 × 20). The written file repeats
  // the bytes, so the second entry moves to 47.
  std::string bytes = IndexFileBytes({Record(1, 1, 44, 3), Record(1, 2, 44, 3)}, "xyz");
  FakeSetFile(VerdataName, bytes);
  TEntryTable table;
  ASSERT_TRUE(ReadIndexFile(VerdataName, TFileAccess::ReadWrite, table, failure));
  EXPECT_EQ(Write(std::move(table)),
            IndexFileBytes({Record(1, 1, 44, 3), Record(1, 2, 47, 3)}, "xyzxyz"));
}

TEST_F(IndexFileTest, CompactsAFileOnRewrite) {
  std::string bytes = IndexFileBytes(
      {Record(5, 1, 200, 2), Record(40, 2, 100, 2), Record(5, 3, 0, 0), Record(5, 4, 100, 3)});
  bytes = Place(bytes, 100, "abc");
  bytes = Place(bytes, 200, "zz");
  FakeSetFile(VerdataName, bytes);
  TEntryTable table;
  ASSERT_TRUE(ReadIndexFile(VerdataName, TFileAccess::ReadWrite, table, failure));
  // The record with GroupId 40 is dropped, so three records end at 64. Blocks follow table order,
  // not their old order in the file: "zz" from 200 comes first at 64, then "abc" from 100 at 66.
  EXPECT_EQ(
      Write(std::move(table)),
      IndexFileBytes({Record(5, 1, 64, 2), Record(5, 3, -1, 0), Record(5, 4, 66, 3)}, "zzabc"));
}

TEST_F(IndexFileTest, RefusesALayoutPastTwoGigabytes) {
  // Blocks are not touched by the layout, so none are needed here.
  const auto table = [](int32_t lastLength) {
    TEntryTable t;
    // The Offset of 1 only marks an entry as having data, since the layout counts Lengths alone.
    t.Entries = {Record(1, 1, 1, INT_MAX - 100), Record(1, 2, 1, lastLength)};
    t.Blocks = {NoBlock, NoBlock};
    return t;
  };
  // The records end at 44 and the first block at 44 + 2,147,483,547 = 2,147,483,591, which is
  // INT_MAX - 56. A last Length of 57 then reaches the limit exactly, which is allowed; 58, used
  // below, is one byte too many.
  TEntryTable fits = table(100 - 44 + 1);  // ends at exactly 2,147,483,648
  EXPECT_TRUE(AssignOffsets(fits));
  EXPECT_EQ(LaidOutSize(fits), MaxIndexFileSize);
  EXPECT_EQ(fits.Entries[1].Offset, INT_MAX - 56);

  TEntryTable tooLarge = table(100 - 44 + 2);
  // Kept to show that a refusal changes no entry, not even the first one, whose Offset would still
  // have fitted.
  const std::vector<TIndexEntry> before = tooLarge.Entries;
  EXPECT_FALSE(AssignOffsets(tooLarge));
  EXPECT_EQ(tooLarge.Entries, before);
  EXPECT_TRUE(FakeEvents().empty());  // the caller says it, naming the file
}

TEST_F(IndexFileTest, LeavesTheOldFileWhenTheNewOneCantBeCreatedOrPutInPlace) {
  for (const TFakeOp op : {TFakeOp::Begin, TFakeOp::Commit}) {
    FakeReset();
    FakeSetFile(VerdataName, "old");
    FakeInjectFault({op});
    TEntryTable table = Table({Record(1, 1, 9, 2)}, {"ab"});
    ASSERT_TRUE(AssignOffsets(table));
    EXPECT_FALSE(WriteIndexFile(table, {}, failure));
    ReleaseTable(table);
    EXPECT_EQ(failure,
              (TFailure{TFailureKind::CantWrite, VerdataName,
                        op == TFakeOp::Begin ? "can't create a file in .: injected"
                                             : "can't put the new file in place of verdata.mul: "
                                               "injected"}));
    EXPECT_TRUE(FakeEvents().empty());
    EXPECT_EQ(FakeFileNames(), (Events{"blocks.mul", VerdataName}));
    EXPECT_EQ(FakeFile(VerdataName), "old");
  }
}

// What is written is what was read: a source that another program changes while the run needs
// it (writing it in place, cutting it short, even while the backup is kept, which is the last
// step before the commit) fails the write, and the target stays as it was. A source whose name
// now leads to another file is still read as it was opened.
TEST_F(IndexFileTest, WritesOnlyWhatWasRead) {
  const std::string bytes = IndexFileBytes({Record(1, 1, 44, 3), Record(1, 2, 47, 3)}, "xyzabc");
  const TFailure changed{TFailureKind::Changed, VerdataName, "it changed during the run"};
  struct TCase {
    const char* What;
    TFakeOp When;
    std::function<void()> Change;
    TFailure Failure;  ///< what the write finds; None if it succeeds
    bool Backup;       ///< whether the write keeps a backup (patchdata.mul.bak)
  };
  const TCase cases[] = {
      {"written in place before the copy", TFakeOp::ReadAt,
       [&] { FakeSetFile(VerdataName, Place(bytes, 45, "Q")); }, changed, false},
      {"written in place after the copy", TFakeOp::Flush, [&] { FakeSetFile(VerdataName, bytes); },
       changed, false},
      {"written in place while the backup is kept", TFakeOp::Backup,
       [&] { FakeSetFile(VerdataName, bytes); }, changed, true},
      {"cut short", TFakeOp::ReadAt, [&] { FakeSetFile(VerdataName, bytes.substr(0, 46)); },
       changed, false},
      {"another file put in its place",
       TFakeOp::ReadAt,
       [&] { FakeReplaceFile("patchdata.mul", "unrelated"); },
       {},
       false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    FakeReset();
    failure = {};
    FakeSetFile(VerdataName, bytes);
    FakeSetFile(PatchName, "-");
    TEntryTable table;
    ASSERT_TRUE(ReadIndexFile(VerdataName, TFileAccess::Read, table, failure));
    ASSERT_TRUE(AssignOffsets(table));
    FakeBeforeCall(c.When, 0, c.Change);
    const bool written = WriteIndexFile(
        table, TIndexTarget{PatchName, NoFile, TReplaceMode::Replace, c.Backup}, failure);
    ReleaseTable(table);
    EXPECT_EQ(written, c.Failure.Kind == TFailureKind::None);
    EXPECT_EQ(failure, c.Failure);
    EXPECT_TRUE(FakeEvents().empty());
    EXPECT_EQ(FakeFile(PatchName), written ? bytes : "-");
    EXPECT_EQ(FakeFileNames(), (Events{PatchName, VerdataName}));
  }
}

// Blocks that follow each other in one file for CopyRangeThreshold bytes or more are copied by
// the system into the new file, the others read and written: the file is the same either way,
// also where the system can't copy, or copies less than asked. A copy that fails ends the run,
// and one that finds its source cut short fails the write, as a read does.
TEST_F(IndexFileTest, CopiesLongStretchesOfBlocksAsItReadsTheOthers) {
  const std::string large(CopyRangeThreshold / 2 + 1, 'L'), more(CopyRangeThreshold / 2, 'M');
  const int32_t data = 4 + 20 * 3;
  // The small block stands last in the file but first in the table, so the two large ones
  // stand together after it.
  const std::string bytes = IndexFileBytes(
      {Record(1, 1, data + 2 * static_cast<int32_t>(more.size()) + 1, 5),
       Record(1, 2, data, static_cast<int32_t>(large.size())),
       Record(1, 3, data + static_cast<int32_t>(large.size()), static_cast<int32_t>(more.size()))},
      large + more + "small");
  const int32_t laidOut = 4 + 20 * 3;
  const std::string written = IndexFileBytes(
      {Record(1, 1, laidOut, 5), Record(1, 2, laidOut + 5, static_cast<int32_t>(large.size())),
       Record(1, 3, laidOut + 5 + static_cast<int32_t>(large.size()),
              static_cast<int32_t>(more.size()))},
      "small" + large + more);
  const TFailure changed{TFailureKind::Changed, VerdataName, "it changed during the run"};
  struct TCase {
    const char* What;
    std::function<void()> Before;
    size_t Copies;  ///< the calls of FileCopyRange that copy
    TFailure Failure;
    uint32_t Fatal = 0;  ///< the fatal report's number; 0 for none
  };
  const TCase cases[] = {
      {"copied", [] {}, 1, {}},
      {"where the system can't copy", [] { FakeCopyRanges(false); }, 0, {}},
      {"copied in two requests",
       [] {
         FakeInjectFault({TFakeOp::CopyRange, 0, 0, true});
       },
       2,
       {}},
      {"cut short before the copy",
       [&] {
         FakeBeforeCall(TFakeOp::CopyRange, 0,
                        [&] { FakeSetFile(VerdataName, bytes.substr(0, data)); });
       },
       1, changed},
      {"a copy that fails",
       [] {
         FakeInjectFault({TFakeOp::CopyRange, 0, 5});
       },
       1,
       {},
       5},
  };
  TIndexTarget target;
  target.Name = PatchName;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    FakeReset();
    failure = {};
    FakeSetFile(VerdataName, bytes);
    TEntryTable table;
    ASSERT_TRUE(ReadIndexFile(VerdataName, TFileAccess::Read, table, failure));
    ASSERT_TRUE(AssignOffsets(table));
    c.Before();
    if (c.Fatal != 0) {
      EXPECT_THROW(WriteIndexFile(table, target, failure), TFatalExit);
      EXPECT_EQ(FakeEvents(), Events{"fatal " + std::to_string(c.Fatal)});
    } else {
      EXPECT_EQ(WriteIndexFile(table, target, failure), c.Failure.Kind == TFailureKind::None);
      EXPECT_EQ(failure, c.Failure);
      EXPECT_TRUE(FakeEvents().empty());
      if (c.Failure.Kind == TFailureKind::None) {
        EXPECT_EQ(FakeFile(PatchName), written);
      }
    }
    ReleaseTable(table);
    EXPECT_EQ(FakeCalls(TFakeOp::CopyRange), c.Copies);
    const bool done = c.Failure.Kind == TFailureKind::None && c.Fatal == 0;
    const Events names = done ? Events{PatchName, VerdataName} : Events{VerdataName};
    EXPECT_EQ(FakeFileNames(), names);
  }
}

TEST_F(IndexFileTest, EndsWithAFatalReportWhenABlockCantBeRead) {
  FakeSetFile(VerdataName, IndexFileBytes({Record(1, 1, 24, 3)}, "xyz"));
  TEntryTable table;
  ASSERT_TRUE(ReadIndexFile(VerdataName, TFileAccess::ReadWrite, table, failure));
  ASSERT_TRUE(AssignOffsets(table));
  // Injected after the read and the layout, so the read that fails is one the write makes to copy
  // a block. Its error number, 5, becomes the number of the fatal report.
  FakeInjectFault({TFakeOp::ReadAt, 0, 5});
  EXPECT_THROW(WriteIndexFile(table, {}, failure), TFatalExit);
  // The exception leaves the write early, and the table still belongs to the test, which releases
  // it.
  ReleaseTable(table);
  EXPECT_EQ(FakeEvents(), Events{"fatal 5"});
  EXPECT_EQ(FakeFileNames(), Events{VerdataName});
}

// A replacement that is to keep a backup keeps it before it takes the target's place, and a
// backup that can't be kept, or whose name is an input, leaves the target as it was.
TEST_F(IndexFileTest, KeepsABackupOfTheReplacedFileWhereAsked) {
  struct TCase {
    const char* What;
    std::function<void()> Before;  ///< once the table's source is there
    std::string Reason;            ///< why the write fails; "" if it does not
    Events Left;                   ///< the names left where it fails
  };
  const TCase cases[] = {
      {"the backup is kept", [] {}, "", {}},
      {"the backup can't be kept", [] { FakeInjectFault({TFakeOp::Backup}); },
       "can't keep verdata.mul.bak: injected", Events{"blocks.mul", VerdataName}},
      {"the backup's name is an input", [] { FakeLinkFile("verdata.mul.bak", "blocks.mul"); },
       "can't keep verdata.mul.bak: it is the same file as blocks.mul",
       Events{"blocks.mul", VerdataName, "verdata.mul.bak"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    FakeReset();
    FakeSetFile(VerdataName, "old");
    TEntryTable table = Table({Record(1, 1, 9, 2)}, {"ab"});
    c.Before();
    ASSERT_TRUE(AssignOffsets(table));
    TIndexTarget target;
    target.Backup = true;
    const bool fails = !c.Reason.empty();
    EXPECT_EQ(WriteIndexFile(table, target, failure), !fails);
    ReleaseTable(table);
    if (fails) {
      EXPECT_EQ(failure, (TFailure{TFailureKind::CantWrite, VerdataName, c.Reason}));
      EXPECT_TRUE(FakeEvents().empty());
      EXPECT_EQ(FakeFileNames(), c.Left);
      EXPECT_EQ(FakeFile(VerdataName), "old");
    } else {
      EXPECT_EQ(FakeFile("verdata.mul.bak"), "old");
      EXPECT_EQ(FakeFile(VerdataName), IndexFileBytes({Record(1, 1, 24, 2)}, "ab"));
    }
  }
}

}  // namespace
