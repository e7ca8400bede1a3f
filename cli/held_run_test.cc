// The real program held at a chosen file call by the test-only interposer
// (tools/fault_interposer.cc, ORBINEL_HOLD), so that something happens at exactly that moment
// of a run: a signal arrives while the new file is there, or another program changes an input
// after it has been read.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "cli/safety_testing.h"
#include "index/index_file_testing.h"
#include "patch/sample_files_testing.h"

namespace {

/// The moments of a plain run that a signal is sent at: the new file made but not yet written,
/// and written whole but not yet flushed and put in place.
constexpr const char* NewFileMoments[] = {"write:0", "fsync:0"};

class HeldRunTest : public testing::Test {
 protected:
  void SetUp() override {
    // Signals that leave a core would leave it in the run's folder.
    struct rlimit none {};
    getrlimit(RLIMIT_CORE, &none);
    none.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &none);
    Restore();
  }

  /// Puts the sample pair in place, and nothing else.
  void Restore() {
    for (const std::string& name : folder_.Names()) std::filesystem::remove(folder_ / name);
    WriteWholeFile(folder_ / "verdata.mul", SampleTarget);
    WriteWholeFile(folder_ / "patchdata.mul", SamplePatch);
  }

  TTempFolder folder_;
};

/// How a run ends when a signal arrives.
enum class TEnding {
  AsTheSignal,  ///< its new file removed, then ended by the signal (128 + its number)
  FatalReport,  ///< its new file removed, then the fatal report of a fault (217)
  Ignored,      ///< not at all: the run goes on to its end
};

// Every signal that would end the process removes the run's new file first, and then ends it
// as the signal does; the signals of a fault in the program end it through the fatal report;
// a file size limit and a closed pipe are answered by the calls that meet them.
TEST_F(HeldRunTest, EverySignalThatEndsARunRemovesItsNewFileFirst) {
  struct TCase {
    int Signal;
    TEnding Ending;
  };
  const TCase cases[] = {
      {SIGINT, TEnding::AsTheSignal},    {SIGTERM, TEnding::AsTheSignal},
      {SIGHUP, TEnding::AsTheSignal},    {SIGQUIT, TEnding::AsTheSignal},
      {SIGABRT, TEnding::AsTheSignal},   {SIGUSR1, TEnding::AsTheSignal},
      {SIGUSR2, TEnding::AsTheSignal},   {SIGALRM, TEnding::AsTheSignal},
      {SIGVTALRM, TEnding::AsTheSignal}, {SIGPROF, TEnding::AsTheSignal},
      {SIGXCPU, TEnding::AsTheSignal},   {SIGPWR, TEnding::AsTheSignal},
      {SIGIO, TEnding::AsTheSignal},     {SIGSTKFLT, TEnding::AsTheSignal},
      {SIGRTMIN, TEnding::AsTheSignal},  {SIGRTMIN + 1, TEnding::AsTheSignal},
      {SIGRTMAX, TEnding::AsTheSignal},  {SIGTRAP, TEnding::FatalReport},
      {SIGSYS, TEnding::FatalReport},    {SIGSEGV, TEnding::FatalReport},
      {SIGXFSZ, TEnding::Ignored},       {SIGPIPE, TEnding::Ignored},
  };
  for (const TCase& c : cases) {
    for (const char* moment : NewFileMoments) {
      SCOPED_TRACE(testing::Message()
                   << "signal " << c.Signal << " (" << strsignal(c.Signal) << ") at " << moment);
      Restore();
      bool held = false;
      const TRunResult run = RunHeld(
          folder_.Path, {"-q"}, moment, [&](pid_t pid) { kill(pid, c.Signal); }, held);
      ASSERT_TRUE(held) << run.Err;
      switch (c.Ending) {
        case TEnding::AsTheSignal:
          EXPECT_EQ(run.Status, 128 + c.Signal) << run.Err;
          EXPECT_EQ(run.Err, "");
          break;
        case TEnding::FatalReport:
          EXPECT_TRUE(IsFatalReport(run.Err, 217)) << run.Err;
          EXPECT_EQ(run.Status, 217);
          break;
        case TEnding::Ignored:
          EXPECT_EQ(run.Status, 0) << run.Err;
          break;
      }
      const bool replaced = c.Ending == TEnding::Ignored;
      EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), replaced ? SampleResult : SampleTarget);
      EXPECT_EQ(ReadWholeFile(folder_ / "patchdata.mul"), SamplePatch);
      EXPECT_EQ(folder_.Names(), OnlyTheTwoFiles);
    }
  }
}

/// Writes a byte of `path` in place, at the same size, and sets its times back to what they
/// were (as `touch -r` would): only the change time tells.
void WriteInPlaceUnseen(const std::filesystem::path& path) {
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "#", 1, before.st_size - 1), 1);
  close(fd);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// An input that another program changes after it was read, while the run writes the new file,
// fails the run and leaves verdata.mul as it was, however little shows: the same size and the
// old modification time, or only its mode or owner changed.
TEST_F(HeldRunTest, AnInputChangedDuringTheRunIsNoticedByItsChangeTime) {
  struct TCase {
    const char* What;
    const char* File;
    std::function<void(const std::filesystem::path&)> Change;
    const char* Says;
  };
  const TCase cases[] = {
      {"patchdata.mul written, its modification time set back", "patchdata.mul", WriteInPlaceUnseen,
       "Error reading Patchdata.mul"},
      {"verdata.mul written, its modification time set back", "verdata.mul", WriteInPlaceUnseen,
       "Error reading Verdata.mul"},
      {"patchdata.mul's mode changed", "patchdata.mul",
       [](const std::filesystem::path& path) { ASSERT_EQ(chmod(path.c_str(), 0600), 0); },
       "Error reading Patchdata.mul"},
      {"patchdata.mul's owner changed", "patchdata.mul",
       [](const std::filesystem::path& path) {
         ASSERT_EQ(chown(path.c_str(), UnprivilegedUser, static_cast<gid_t>(-1)), 0);
       },
       "Error reading Patchdata.mul"},
  };
  bool skippedOwner = false;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    if (std::strstr(c.What, "owner") != nullptr && geteuid() != 0) {
      skippedOwner = true;
      continue;
    }
    Restore();
    const std::string input = *ReadWholeFile(folder_ / c.File);
    bool held = false;
    const TRunResult run = RunHeld(
        folder_.Path, {"-q"}, "fsync:0", [&](pid_t) { c.Change(folder_ / c.File); }, held);
    ASSERT_TRUE(held) << run.Err;
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Err, std::string("orbinel: ") + c.Says + ": it changed during the run\n");
    if (std::strcmp(c.File, "verdata.mul") != 0) {
      EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), SampleTarget);
    }
    EXPECT_EQ(folder_.Names(), OnlyTheTwoFiles);
  }
  if (skippedOwner) GTEST_SKIP() << "changing a file's owner needs root; that case was left out";
}

// A run that opens verdata.mul just before another run puts its new file in place, and locks it
// only after that run has let the old file go, holds a file that no longer has the name: it
// opens the name again and patches what the other run wrote, so that neither run's work is lost.
TEST_F(HeldRunTest, ARunThatLocksAFileJustReplacedWorksFromTheNewOne) {
  // A patch that changes its own output: a key that verdata.mul lacks comes twice in it, so a
  // run adds both entries, and a run over that output keeps one.
  const std::string target = IndexFileBytes({Record(1, 1, 24, 3)}, "abc");
  const std::string patch = IndexFileBytes({Record(5, 5, 44, 2), Record(5, 5, 46, 2)}, "xxyy");
  const std::string once = PatchedContent(target, patch);
  const std::string twice = PatchedContent(once, patch);
  ASSERT_NE(twice, once) << "the patch must change its own output, or the runs can't be told";
  WriteWholeFile(folder_ / "verdata.mul", target);
  WriteWholeFile(folder_ / "patchdata.mul", patch);
  bool held = false;
  TRunResult other;
  const TRunResult run = RunHeld(
      folder_.Path, {"-q"}, "flock:0",
      [&](pid_t) { other = RunProgram(ORBINEL_PATH, {"-q"}, folder_.Path); }, held);
  ASSERT_TRUE(held) << run.Err;
  EXPECT_EQ(other.Status, 0) << other.Err;
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Err, "");
  EXPECT_TRUE(ReadWholeFile(folder_ / "verdata.mul") == twice);
  EXPECT_EQ(folder_.Names(), OnlyTheTwoFiles);
}

}  // namespace
