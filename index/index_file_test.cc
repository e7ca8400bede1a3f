#include "index/index_file.h"

#include <gtest/gtest.h>

#include <climits>

#include "index/index_file_testing.h"
#include "platform/fake_platform.h"

namespace {

constexpr const char* OpenError = "Error opening Verdata.mul";

class IndexFileTest : public testing::Test {
 protected:
  void SetUp() override { FakeReset(); }

  /// Reads `bytes` as verdata.mul; the table's blocks come out as strings.
  TStoredIndex Read(const std::string& bytes, TReadCounts* counts = nullptr) {
    FakeSetFile(VerdataName, bytes);
    TEntryTable table;
    EXPECT_TRUE(ReadIndexFile(VerdataName, TFileAccess::ReadWrite, OpenError, table, counts));
    TStoredIndex read{table.Entries, {}};
    EXPECT_EQ(table.Blocks.size(), table.Entries.size());
    for (size_t i = 0; i < table.Entries.size(); ++i) {
      const bool empty = table.Entries[i].Offset == -1;
      EXPECT_EQ(table.Blocks[i] == nullptr, empty) << "entry " << i;
      read.Blocks.push_back(empty ? std::string()
                                  : std::string(reinterpret_cast<const char*>(table.Blocks[i]),
                                                static_cast<size_t>(table.Entries[i].Length)));
    }
    return read;
  }

  /// Lays `table` out and writes it; returns the bytes of verdata.mul.
  std::string Write(TEntryTable table) {
    EXPECT_TRUE(AssignOffsets(table));
    EXPECT_TRUE(WriteIndexFile(table));
    return FakeFile(VerdataName).value_or("<missing>");
  }
};

/// A table of entries whose blocks are the given strings ("" for an empty entry).
TEntryTable Table(const std::vector<TIndexEntry>& entries, const std::vector<std::string>& blocks) {
  TEntryTable table;
  table.Entries = entries;
  for (const std::string& block : blocks) {
    TFileImage image = NewImage(block.size() + 1);
    std::memcpy(image.get(), block.data(), block.size());
    table.Blocks.push_back(block.empty() ? nullptr : image.get());
    table.Images.push_back(std::move(image));
  }
  return table;
}

TEST_F(IndexFileTest, ReadsTheExampleOfThreeRecords) {
  // A: GroupId 2 with 4 bytes at 80; B: GroupId 34, its block far outside the file, never read;
  // C: GroupId -5 with Offset 0, so empty.
  std::string bytes = IndexFileBytes(
      {Record(2, 7, 80, 4, 0xA), Record(34, 1, 900000, 50), Record(-5, 3, 0, 9, 0xC)});
  bytes = Place(bytes, 76, "....ABCD....");
  TReadCounts counts;
  const TStoredIndex read = Read(bytes, &counts);
  EXPECT_EQ(read.Records,
            (std::vector<TIndexEntry>{Record(2, 7, 80, 4, 0xA), Record(-5, 3, -1, 0, 0xC)}));
  EXPECT_EQ(read.Blocks, (std::vector<std::string>{"ABCD", ""}));
  EXPECT_EQ(counts.Records, 3u);
  EXPECT_EQ(counts.Discarded, 1u);
  EXPECT_EQ(counts.MadeEmpty, 1u);
}

TEST_F(IndexFileTest, AcceptsGroupIdsUpTo33AsSignedValues) {
  const TStoredIndex read = Read(
      IndexFileBytes({Record(33, 1, -1, 0), Record(34, 2, -1, 0), Record(-1, 3, -1, 0),
                      Record(INT_MIN, 4, -1, 0), Record(INT_MAX, 5, -1, 0), Record(0, 6, -1, 0)}));
  std::vector<int32_t> items;
  for (const TIndexEntry& r : read.Records) items.push_back(r.ItemId);
  EXPECT_EQ(items, (std::vector<int32_t>{1, 3, 4, 6}));
}

TEST_F(IndexFileTest, MakesEveryFormWithoutDataEmpty) {
  struct TCase {
    int32_t Offset, Length;
    bool Changed;  // stored as something other than -1 and 0
  };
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
  for (int32_t i = 0; i < 65537; ++i) records.push_back(Record(1, i, -1, 0));
  EXPECT_EQ(Read(IndexFileBytes(records)).Records.size(), 65537u);
}

TEST_F(IndexFileTest, EndsWithAFatalReportWhenTheFileIsShorterThanItClaims) {
  struct TCase {
    const char* What;
    std::string Bytes;
    uint32_t Number;
  };
  const std::string block = IndexFileBytes({Record(1, 1, 24, 4)});  // 24 bytes, block at 24
  const TCase cases[] = {
      {"no bytes", "", 100},
      {"three bytes", std::string("\1\0\0", 3), 100},
      {"a record cut short", IndexFileBytes({Record(1, 1, -1, 0)}).substr(0, 23), 100},
      {"a count of 4294967295 in eight bytes",
       std::string("\xFF\xFF\xFF\xFF"
                   "abcd",
                   8),
       100},
      {"a block past the end", block + "abc", 100},
      {"a block at the end", block, 100},
      {"a block beyond the end", IndexFileBytes({Record(1, 1, 90, 1)}), 100},
      {"a length of 2 GB", IndexFileBytes({Record(1, 1, 24, INT_MAX)}, "abcd"), 100},
      {"a negative offset", IndexFileBytes({Record(1, 1, -2, 4)}, "abcd"), 22},
      {"a negative offset after a bad block",
       IndexFileBytes({Record(1, 1, 99, 4), Record(1, 2, -2, 4)}), 100},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    FakeReset();
    FakeSetFile(VerdataName, c.Bytes);
    TEntryTable table;
    try {
      ReadIndexFile(VerdataName, TFileAccess::ReadWrite, OpenError, table);
      ADD_FAILURE() << "no fatal report";
    } catch (const TFatalExit& exit) {
      EXPECT_EQ(exit.Number, c.Number);
    }
    EXPECT_EQ(FakeFile(VerdataName), c.Bytes);
    EXPECT_EQ(FakeEvents(), std::vector<std::string>{"fatal " + std::to_string(c.Number)});

    // A listing meets the same checks.
    FakeReset();
    FakeSetFile(VerdataName, c.Bytes);
    std::vector<TIndexEntry> records;
    EXPECT_THROW(ReadIndexRecords(VerdataName, OpenError, records), TFatalExit);
  }
}

TEST_F(IndexFileTest, LeavesRoomToGrowWhereAsked) {
  std::vector<TIndexEntry> records;
  for (int32_t i = 0; i < 10; ++i) records.push_back(Record(i == 3 ? 40 : 1, i, -1, 0));
  FakeSetFile(VerdataName, IndexFileBytes(records));
  for (const TTableRoom room : {TTableRoom::Exact, TTableRoom::ToGrow}) {
    TEntryTable table;
    ASSERT_TRUE(ReadIndexFile(VerdataName, TFileAccess::ReadWrite, OpenError, table, nullptr, room));
    EXPECT_EQ(table.Entries.size(), 9u);
    EXPECT_EQ(table.Blocks.size(), 9u);
    if (room == TTableRoom::ToGrow) {
      // The room counts from the records in the file, the discarded one too.
      EXPECT_GE(table.Entries.capacity(), 10 + RoomToGrow(10));
      EXPECT_GE(table.Blocks.capacity(), 10 + RoomToGrow(10));
    }
  }
}

TEST_F(IndexFileTest, ShowsTheOpenErrorWhenTheFileCantBeOpened) {
  TEntryTable table;
  EXPECT_FALSE(ReadIndexFile(VerdataName, TFileAccess::ReadWrite, OpenError, table));
  FakeSetFile(VerdataName, IndexFileBytes({}), /*readOnly=*/true);
  EXPECT_FALSE(ReadIndexFile(VerdataName, TFileAccess::ReadWrite, OpenError, table));
  FakeSetFile(PatchName, IndexFileBytes({}));
  FakeHoldFile(PatchName);
  EXPECT_FALSE(ReadIndexFile(PatchName, TFileAccess::Read, "Error opening Patchdata.mul", table));
  EXPECT_EQ(FakeEvents(), (std::vector<std::string>{"error: Error opening Verdata.mul",
                                                    "error: Error opening Verdata.mul",
                                                    "error: Error opening Patchdata.mul"}));
  // Only read, a read-only file opens.
  EXPECT_TRUE(ReadIndexFile(VerdataName, TFileAccess::Read, OpenError, table));
}

TEST_F(IndexFileTest, WritesTheExampleOfThreeEntries) {
  const std::string bytes = Write(
      Table({Record(1, 1, 500, 10, 0x11), Record(1, 2, -1, 0, 0x22), Record(1, 3, 7, 5, 0x33)},
            {"0123456789", "", "abcde"}));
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
  std::string bytes = IndexFileBytes({Record(1, 1, 44, 3), Record(1, 2, 44, 3)}, "xyz");
  FakeSetFile(VerdataName, bytes);
  TEntryTable table;
  ASSERT_TRUE(ReadIndexFile(VerdataName, TFileAccess::ReadWrite, OpenError, table));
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
  ASSERT_TRUE(ReadIndexFile(VerdataName, TFileAccess::ReadWrite, OpenError, table));
  EXPECT_EQ(
      Write(std::move(table)),
      IndexFileBytes({Record(5, 1, 64, 2), Record(5, 3, -1, 0), Record(5, 4, 66, 3)}, "zzabc"));
}

TEST_F(IndexFileTest, RefusesALayoutPastTwoGigabytes) {
  // Blocks are not touched by the layout, so none are needed here.
  const auto table = [](int32_t lastLength) {
    TEntryTable t;
    t.Entries = {Record(1, 1, 1, INT_MAX - 100), Record(1, 2, 1, lastLength)};
    t.Blocks = {nullptr, nullptr};
    return t;
  };
  TEntryTable fits = table(100 - 44 + 1);  // ends at exactly 2,147,483,648
  EXPECT_TRUE(AssignOffsets(fits));
  EXPECT_EQ(LaidOutSize(fits), MaxIndexFileSize);
  EXPECT_EQ(fits.Entries[1].Offset, INT_MAX - 56);

  TEntryTable tooLarge = table(100 - 44 + 2);
  const std::vector<TIndexEntry> before = tooLarge.Entries;
  EXPECT_FALSE(AssignOffsets(tooLarge));
  EXPECT_EQ(tooLarge.Entries, before);
  EXPECT_EQ(FakeEvents(), std::vector<std::string>{"error: Verdata.mul would exceed 2 GB"});
}

TEST_F(IndexFileTest, LeavesTheOldFileWhenTheNewOneCantBeCreatedOrPutInPlace) {
  for (const TFakeOp op : {TFakeOp::Begin, TFakeOp::Commit}) {
    FakeReset();
    FakeSetFile(VerdataName, "old");
    FakeInjectFault({op});
    TEntryTable table = Table({Record(1, 1, 9, 2)}, {"ab"});
    ASSERT_TRUE(AssignOffsets(table));
    EXPECT_FALSE(WriteIndexFile(table));
    EXPECT_EQ(FakeEvents(), std::vector<std::string>{"error: Error writing Verdata.mul"});
    EXPECT_EQ(FakeFileNames(), std::vector<std::string>{VerdataName});
    EXPECT_EQ(FakeFile(VerdataName), "old");
  }
}

}  // namespace
