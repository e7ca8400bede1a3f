// Hostile input on the real program, run under a low limit of address space: a file that claims
// more than it holds ends at once with the short read's fatal report (100, never 203 for memory
// it tried to take), and the blocks a file holds cost no memory, however often they are
// referred to: they are copied from the file as the new one is written. Files of many records
// and no data hold a run to its bound of memory for each record.

#include <climits>
#include <cstring>
#include <optional>

#include "cli/safety_testing.h"
#include "index/index_file_testing.h"
#include "patch/sample_files_testing.h"

namespace {

/// The address space the program runs in: a few times what a run of these files needs.
constexpr uint64_t AddressLimit = uint64_t{64} << 20;

/// The most records a file of these tests holds.
constexpr int32_t ManyRecords = 65535;

class BoundedMemoryTest : public testing::Test {
 protected:
  void SetUp() override {
#if defined(ORBINEL_ADDRESS_SANITIZER)
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space, so no limit holds";
#endif
  }

  /// Runs orbinel with `args` in the folder, its address space limited to `limit`.
  TRunResult RunLimited(const std::vector<std::string>& args, uint64_t limit = AddressLimit) {
    std::vector<std::string> limited = {"--as=" + std::to_string(limit), "--", ORBINEL_PATH};
    limited.insert(limited.end(), args.begin(), args.end());
    return RunProgram("/usr/bin/prlimit", limited, folder_.Path);
  }

  TTempFolder folder_;
};

/// 65,535 records with ItemIds 0, 1, 2 ... made by `record`, then `rest`.
std::string ManyRecordsFile(TIndexEntry (*record)(int32_t), const std::string& rest = "") {
  std::vector<TIndexEntry> records;
  for (int32_t i = 0; i < ManyRecords; ++i) records.push_back(record(i));
  return IndexFileBytes(records, rest);
}

/// Where the data region of such a file starts.
constexpr int32_t DataStart = 4 + 20 * ManyRecords;

TEST_F(BoundedMemoryTest, AFileThatClaimsMoreThanItHoldsEndsWithAShortRead) {
  struct TCase {
    const char* What;
    std::string Bytes;
  };
  std::vector<TIndexEntry> thousand(1000, Record(1, 1, -1, 0));
  std::string hugeCount = IndexFileBytes(thousand);
  std::memset(hugeCount.data(), 0xFF, 4);
  const TCase cases[] = {
      {"no bytes", ""},
      {"three bytes", std::string("\1\0\0", 3)},
      {"a count of 4,294,967,295 in eight bytes",
       "\xFF\xFF\xFF\xFF"
       "abcd"},
      {"a count of 4,294,967,295 over a thousand records", hugeCount},
      {"a length of 2 GB in a small file", IndexFileBytes({Record(1, 1, 24, INT_MAX)}, "abcd")},
      {"a block one byte too long", IndexFileBytes({Record(1, 1, 24, 5)}, "abcd")},
      {"an offset at the end", IndexFileBytes({Record(1, 1, 28, 1)}, "abcd")},
      {"an offset past the end", IndexFileBytes({Record(1, 1, INT_MAX, 1000)}, "abcd")},
      {"65,535 records that each claim 2 GB",
       ManyRecordsFile([](int32_t i) { return Record(1, i, 4, INT_MAX - 4); })},
      {"one bad block behind 65,535 good ones",
       ManyRecordsFile(
           [](int32_t i) { return Record(1, i, DataStart, i < ManyRecords - 1 ? 4 : 5); }, "abcd")},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    for (const char* role : {"verdata.mul", "patchdata.mul"}) {
      SCOPED_TRACE(role);
      const bool target = std::string(role) == "verdata.mul";
      WriteWholeFile(folder_ / "verdata.mul", target ? c.Bytes : SampleTarget);
      WriteWholeFile(folder_ / "patchdata.mul", target ? SamplePatch : c.Bytes);
      const TRunResult run = RunLimited({});
      EXPECT_TRUE(IsFatalReport(run.Err, 100, role)) << run.Err;
      EXPECT_EQ(run.Status, 100);
      EXPECT_TRUE(ReadWholeFile(folder_ / "verdata.mul") == (target ? c.Bytes : SampleTarget));
      EXPECT_EQ(folder_.Names(), OnlyTheTwoFiles);

      // A listing shows what the file holds and says that it is damaged.
      const TRunResult list = RunLimited({"--list", role});
      EXPECT_EQ(list.Status, 100);
      EXPECT_TRUE(list.Err.starts_with("orbinel: " + std::string(role) + " is damaged: "))
          << list.Err;
      EXPECT_TRUE(list.Out.ends_with(" records\n") || list.Out.ends_with(" record\n"));
    }
  }
}

TEST_F(BoundedMemoryTest, EntriesWithoutDataTakeNoMemoryForTheirLength) {
  // Every form that reading makes empty, with lengths up to 2 GB and offsets far outside the
  // file: no block is taken or read for any of them.
  static constexpr std::pair<int32_t, int32_t> Forms[] = {
      {-1, INT_MAX}, {0, INT_MAX}, {-1, 0}, {0, 0},      {INT_MAX, 0},
      {INT_MAX, -1}, {-1, -1},     {8, -2}, {8, INT_MIN}};
  const std::string target = ManyRecordsFile([](int32_t i) {
    const auto& [offset, length] = Forms[static_cast<size_t>(i) % std::size(Forms)];
    return Record(1, i, offset, length);
  });
  size_t storedEmpty = 0;  // records stored as -1 and 0 already, which reading does not count
  for (int32_t i = 0; i < ManyRecords; ++i) {
    storedEmpty += Forms[static_cast<size_t>(i) % std::size(Forms)] == std::pair(-1, 0);
  }
  WriteWholeFile(folder_ / "verdata.mul", target);
  WriteWholeFile(folder_ / "patchdata.mul", SamplePatch);

  const TRunResult list = RunLimited({"--list", "verdata.mul"});
  EXPECT_EQ(list.Status, 0) << list.Err;
  EXPECT_TRUE(list.Out.ends_with("\n65535 records\n"));

  const TRunResult run = RunLimited({});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_NE(run.Out.find("verdata.mul: 65535 records read, 0 discarded (GroupId above 33), " +
                         std::to_string(ManyRecords - storedEmpty) + " made empty\n"),
            std::string::npos)
      << run.Out;
  const TStoredIndex written = ParseIndexFile(*ReadWholeFile(folder_ / "verdata.mul"));
  // The patch adds (-3, 7) and gives (1, 1) its data: the only two entries with data.
  ASSERT_EQ(written.Records.size(), 65535u + 1);
  EXPECT_EQ(written.Blocks[0], "pq");
  EXPECT_EQ(written.Blocks[2], "PATCH");
  size_t withData = 0;
  for (const TIndexEntry& r : written.Records) withData += r.Offset != -1;
  EXPECT_EQ(withData, 2u);
}

TEST_F(BoundedMemoryTest, ABlockSharedByEveryRecordCostsNoMemory) {
  // 65,535 records point at one block. A run copies it from the file 65,535 times: 263 MB
  // written in an address space of 64 MB.
  std::optional<TFileSizeLimit> limit;
  limit.emplace(uint64_t{320} << 20);
  std::string block(4000, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
  WriteWholeFile(folder_ / "verdata.mul",
                 ManyRecordsFile([](int32_t i) { return Record(2, i, DataStart, 4000); }, block));
  WriteWholeFile(folder_ / "patchdata.mul", IndexFileBytes({}));
  const TRunResult run = RunLimited({"-q"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  const std::string written = ReadWholeFile(folder_ / "verdata.mul").value_or("");
  ASSERT_EQ(written.size(), uint64_t{DataStart} + uint64_t{ManyRecords} * 4000);
  for (size_t i = 0; i < ManyRecords; ++i) {
    ASSERT_EQ(std::memcmp(written.data() + DataStart + 4000 * i, block.data(), 4000), 0)
        << "block " << i;
  }

  // Laid out, a block of 32,000 bytes shared the same way makes a file of 2 GB, just below the
  // limit of what the Offset can address. A dry run writes nothing, but says where a real run's
  // file would be over the file size limit.
  limit.reset();
  limit.emplace(uint64_t{2} << 30);
  WriteWholeFile(folder_ / "verdata.mul",
                 ManyRecordsFile([](int32_t i) { return Record(2, i, DataStart, 32000); },
                                 std::string(32000, 'x')));
  const TRunResult dry = RunLimited({"--dry-run"});
  EXPECT_EQ(dry.Status, 0) << dry.Err;
  EXPECT_NE(dry.Out.find("would write: 65535 entries, 2098430704 bytes\n"), std::string::npos)
      << dry.Out;
}

TEST_F(BoundedMemoryTest, FilesOfManyRecordsStayWithinTheBoundForEachRecord) {
  // Records without data, all of them kept: a run's memory is its tables and what the passes
  // need besides, a bounded amount for every record of both files. The limit is on address
  // space, which counts what the run only sets aside as well as what it uses.
  constexpr uint64_t Base = uint64_t{16} << 20, PerRecord = 64;
  struct TCase {
    const char* What;
    size_t Target, Patch;
    bool Wide;
  };
  const TCase cases[] = {
      {"one record and a million new keys close together", 1, 1000000, false},
      {"one record and a million new keys spread wide", 1, 1000000, true},
      {"a million records spread wide and one new key", 1000000, 1, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    std::vector<std::string> args = {"--dense", "--entries", std::to_string(c.Target),
                                     "--patch-entries", std::to_string(c.Patch)};
    if (c.Wide) args.push_back("--wide-keys");
    args.push_back(folder_.Path.string());
    const TRunResult gen = RunProgram(ORBINEL_GEN_PATH, args, folder_.Path);
    ASSERT_EQ(gen.Status, 0) << gen.Err;
    const TRunResult run = RunLimited({}, Base + PerRecord * (c.Target + c.Patch));
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_NE(run.Out.find("written: " + std::to_string(c.Target + c.Patch) + " entries"),
              std::string::npos)
        << run.Out;
  }
}

}  // namespace
