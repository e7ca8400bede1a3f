// The command line end to end, on real files in temporary folders.

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <regex>

#include "cli/run_testing.h"
#include "patch/sample_files_testing.h"
#include "platform/temp_folder_testing.h"

namespace {

using Names = std::vector<std::string>;

const Names BothFiles = {"patchdata.mul", "verdata.mul"};

constexpr const char* Summary =
    "verdata.mul: 5 records read, 1 discarded (GroupId above 33), 0 made empty\n"
    "patchdata.mul: 4 records read, 0 discarded (GroupId above 33), 0 made empty\n"
    "repeats removed: 1\n"
    "replaced by the patch: 2\n"
    "dropped from the patch (key repeated in it): 1\n"
    "added from the patch: 1\n";

class CommandLineTest : public testing::Test {
 protected:
  void SetUp() override {
    WriteWholeFile(folder_ / "verdata.mul", SampleTarget);
    WriteWholeFile(folder_ / "patchdata.mul", SamplePatch);
  }

  TRunResult Run(const std::vector<std::string>& args, bool unprivileged = false) {
    return RunProgram(ORBINEL_PATH, args, folder_.Path, unprivileged);
  }

  std::optional<std::string> Verdata() { return ReadWholeFile(folder_ / "verdata.mul"); }

  /// Lets the unprivileged user into the folder (only the folder: its files stay root's).
  void OpenFolderToEveryone() { chmod(folder_.Path.c_str(), 0777); }

  TTempFolder folder_;
};

void ExpectFailure(const TRunResult& run, int status, const std::string& err) {
  EXPECT_EQ(run.Status, status);
  EXPECT_EQ(run.Err, err);
  EXPECT_EQ(run.Out, "");
}

/// Matches the fatal report of `number` on standard error.
void ExpectFatal(const TRunResult& run, int number) {
  EXPECT_EQ(run.Status, number);
  EXPECT_TRUE(std::regex_match(
      run.Err, std::regex("Runtime error +" + std::to_string(number) + " at [0-9A-F]{8}\n")))
      << run.Err;
}

TEST_F(CommandLineTest, PatchesTheFolderAndSaysWhatItDid) {
  const TRunResult run = Run({});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out, std::string(Summary) + "written: 4 entries, 95 bytes\nDone.\n");
  EXPECT_EQ(run.Err, "");
  EXPECT_EQ(Verdata(), SampleResult);
  EXPECT_EQ(ReadWholeFile(folder_ / "patchdata.mul"), SamplePatch);
  EXPECT_EQ(folder_.Names(), BothFiles);
}

TEST_F(CommandLineTest, QuietPrintsNothingAndDirectoryNamesTheFolder) {
  TTempFolder elsewhere;
  const TRunResult run = RunProgram(ORBINEL_PATH, {"-q", "-C", folder_.Path}, elsewhere.Path);
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out + run.Err, "");
  EXPECT_EQ(Verdata(), SampleResult);
  EXPECT_TRUE(elsewhere.Names().empty());

  const TRunResult missing = Run({"--directory", "no-such-folder"});
  ExpectFailure(missing, 1, "orbinel: Error entering no-such-folder\n");
}

TEST_F(CommandLineTest, ADryRunLeavesTheTargetUntouched) {
  struct stat before {
  }, after{};
  stat((folder_ / "verdata.mul").c_str(), &before);
  const TRunResult run = Run({"--dry-run"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out, std::string(Summary) +
                         "would write: 4 entries, 95 bytes\n"
                         "Dry run: verdata.mul left as it was.\n");
  stat((folder_ / "verdata.mul").c_str(), &after);
  EXPECT_EQ(Verdata(), SampleTarget);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(folder_.Names(), BothFiles);
}

TEST_F(CommandLineTest, NamesAFileThatCantBeOpened) {
  std::filesystem::remove(folder_ / "patchdata.mul");
  ExpectFailure(Run({}), 1, "orbinel: Error opening Patchdata.mul\n");
  EXPECT_EQ(Verdata(), SampleTarget);
  std::filesystem::remove(folder_ / "verdata.mul");
  ExpectFailure(Run({}), 1, "orbinel: Error opening Verdata.mul\n");
  EXPECT_TRUE(folder_.Names().empty());
}

TEST_F(CommandLineTest, RefusesAReadOnlyTargetButReadsAReadOnlyPatch) {
  OpenFolderToEveryone();
  chmod((folder_ / "patchdata.mul").c_str(), 0444);
  chmod((folder_ / "verdata.mul").c_str(), 0444);
  ExpectFailure(Run({}, /*unprivileged=*/true), 1, "orbinel: Error opening Verdata.mul\n");
  EXPECT_EQ(Verdata(), SampleTarget);

  chmod((folder_ / "verdata.mul").c_str(), 0666);
  const TRunResult run = Run({"-q"}, /*unprivileged=*/true);
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(Verdata(), SampleResult);
  EXPECT_EQ(ReadWholeFile(folder_ / "patchdata.mul"), SamplePatch);
}

TEST_F(CommandLineTest, LeavesTheTargetWhenItsFolderCantTakeANewFile) {
  chmod((folder_ / "verdata.mul").c_str(), 0666);
  chmod(folder_.Path.c_str(), 0555);
  ExpectFailure(Run({}, /*unprivileged=*/true), 1, "orbinel: Error writing Verdata.mul\n");
  EXPECT_EQ(Verdata(), SampleTarget);
  EXPECT_EQ(folder_.Names(), BothFiles);
}

TEST_F(CommandLineTest, KeepsThePermissionsOfTheTarget) {
  chmod((folder_ / "verdata.mul").c_str(), 0604);
  ASSERT_EQ(Run({"-q"}).Status, 0);
  struct stat status {};
  stat((folder_ / "verdata.mul").c_str(), &status);
  EXPECT_EQ(status.st_mode & 07777, 0604u);
}

TEST_F(CommandLineTest, EndsWithTheFatalReportAndLosesNothing) {
  struct TCase {
    const char* What;
    std::string Target;
    int Number;
  };
  const TCase cases[] = {
      {"a short count field", "\1\0", 100},
      {"records past the end", SampleTarget.substr(0, 50), 100},
      {"a block past the end", SampleTarget.substr(0, 125), 100},
      {"a count of 4294967295 in eight bytes",
       "\xFF\xFF\xFF\xFF"
       "abcd",
       100},
      {"a length of 2 GB", IndexFileBytes({Record(1, 1, 24, INT_MAX)}, "abcd"), 100},
      {"a negative offset", IndexFileBytes({Record(1, 1, -24, 4)}, "abcd"), EINVAL},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    WriteWholeFile(folder_ / "verdata.mul", c.Target);
    const TRunResult run = Run({});
    ExpectFatal(run, c.Number);
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(Verdata(), c.Target);
    EXPECT_EQ(folder_.Names(), BothFiles);
  }
  WriteWholeFile(folder_ / "verdata.mul", SampleTarget);
  WriteWholeFile(folder_ / "patchdata.mul", SamplePatch.substr(0, 60));
  ExpectFatal(Run({}), 100);
  EXPECT_EQ(Verdata(), SampleTarget);
}

TEST_F(CommandLineTest, RefusesAResultPastTwoGigabytes) {
  // 60,000 entries sharing one block of 40,000 bytes lay out to 2.4 GB.
  std::vector<TIndexEntry> records;
  for (int32_t i = 0; i < 60000; ++i) records.push_back(Record(1, i, 4 + 20 * 60000, 40000));
  WriteWholeFile(folder_ / "verdata.mul", IndexFileBytes(records, std::string(40000, 'x')));
  const std::string target = *Verdata();
  ExpectFailure(Run({}), 1, "orbinel: Verdata.mul would exceed 2 GB\n");
  ExpectFailure(Run({"-n"}), 1, "orbinel: Verdata.mul would exceed 2 GB\n");
  EXPECT_EQ(Verdata(), target);
  EXPECT_EQ(folder_.Names(), BothFiles);
}

TEST_F(CommandLineTest, HonoursTheLocksOfOtherProcesses) {
  // Another process writing verdata.mul holds it exclusively; one reading patchdata.mul
  // shares it.
  const int target = open((folder_ / "verdata.mul").c_str(), O_RDWR);
  ASSERT_EQ(flock(target, LOCK_EX), 0);
  ExpectFailure(Run({}), 1, "orbinel: Error opening Verdata.mul\n");
  close(target);

  const int patch = open((folder_ / "patchdata.mul").c_str(), O_RDONLY);
  ASSERT_EQ(flock(patch, LOCK_SH), 0);
  EXPECT_EQ(Run({"-q"}).Status, 0);
  EXPECT_EQ(Verdata(), SampleResult);
  close(patch);
}

TEST_F(CommandLineTest, ListsEveryRecordAsStored) {
  std::string bytes = IndexFileBytes({Record(2, 7, 84, 4, 0xA), Record(34, 1, 900000, 50),
                                      Record(-5, 3, 0, 9, 0xDEADBEEF), Record(1, 1, -1, 0)});
  WriteWholeFile(folder_ / "some.mul", Place(bytes, 84, "ABCD"));
  const TRunResult run = Run({"--list", "some.mul"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out,
            "  position     GroupId      ItemId      Offset      Length      Extra\n"
            "         0           2           7          84           4 0x0000000A\n"
            "         1          34           1      900000          50 0x00000000  discarded\n"
            "         2          -5           3           0           9 0xDEADBEEF  made empty\n"
            "         3           1           1          -1           0 0x00000000\n"
            "4 records\n");

  ExpectFailure(Run({"-l", "missing.mul"}), 1, "orbinel: Error opening missing.mul\n");
  WriteWholeFile(folder_ / "short.mul", bytes.substr(0, 30));
  ExpectFatal(Run({"--list", "short.mul"}), 100);
}

TEST_F(CommandLineTest, AnswersHelpVersionAndUsageErrors) {
  const TRunResult version = Run({"--version"});
  EXPECT_EQ(version.Status, 0);
  EXPECT_EQ(version.Out, std::string("orbinel ") + ORBINEL_VERSION + "\n");

  const TRunResult help = Run({"--help"});
  EXPECT_EQ(help.Status, 0);
  EXPECT_NE(help.Out.find("usage: orbinel"), std::string::npos);

  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--bogus"}, {"extra"}, {"-C"}, {"--list", "a", "--dry-run"}}) {
    const TRunResult run = Run(args);
    EXPECT_EQ(run.Status, 2);
    EXPECT_NE(run.Err.find("usage: orbinel"), std::string::npos);
    EXPECT_EQ(run.Out, "");
  }
  EXPECT_EQ(Verdata(), SampleTarget);
}

}  // namespace
