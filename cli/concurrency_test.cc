// Two runs of the command line on one folder at the same moment: verdata.mul is afterwards one
// run's whole output, never a mix of the two, and a run that finds verdata.mul held by the
// other refuses with "Error opening Verdata.mul" and changes nothing. A run holds verdata.mul
// until its new file has taken the old one's place, so the second run never works from the old
// file when the first has replaced it: no run's work is lost.

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>

#include "cli/safety_testing.h"

extern char** environ;

namespace {

/// How many times two runs are started together (fewer where the sanitizers' start-up cost
/// dominates each run).
#if defined(ORBINEL_ADDRESS_SANITIZER)
constexpr int Rounds = 50;
#else
constexpr int Rounds = 200;
#endif

/// A run started in the background; its standard error goes to the file `Err`.
struct TStarted {
  pid_t Pid = -1;
  std::filesystem::path Err;
};

/// Starts `orbinel -q -C folder`, its standard error going to `err`.
TStarted Start(const std::filesystem::path& folder, const std::filesystem::path& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string program = ORBINEL_PATH, quiet = "-q", in = "-C", where = folder.string();
  char* argv[] = {program.data(), quiet.data(), in.data(), where.data(), nullptr};
  TStarted started{-1, err};
  if (posix_spawn(&started.Pid, program.c_str(), &actions, nullptr, argv, environ) != 0) {
    started.Pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return started;
}

/// Waits for the run; its exit code (or 128 + the signal) and what it wrote to standard error.
std::pair<int, std::string> Finish(const TStarted& started) {
  int status = 0;
  waitpid(started.Pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
          ReadWholeFile(started.Err).value_or("")};
}

TEST(ConcurrencyTest, TwoRunsAtOnceLeaveOneRunsWholeOutput) {
  TTempFolder store, folder, logs;
  GeneratePair(store.Path, 21, 5000, 4'000'000);
  const std::string before = *ReadWholeFile(store / "verdata.mul");
  const std::string patch = *ReadWholeFile(store / "patchdata.mul");
  // One run patches the old file, and the other is refused or patches what the first wrote.
  const std::string once = PatchedContent(before, patch);
  const std::string twice = PatchedContent(once, patch);
  ASSERT_NE(once, twice) << "the patch must change its own output, or the two can't be told apart";
  WriteWholeFile(folder / "patchdata.mul", patch);

  int oneAfterTheOther = 0, refused = 0;
  for (int round = 0; round < Rounds; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    WriteWholeFile(folder / "verdata.mul", before);
    const TStarted first = Start(folder.Path, logs / "first");
    const TStarted second = Start(folder.Path, logs / "second");
    ASSERT_GT(first.Pid, 0);
    ASSERT_GT(second.Pid, 0);
    const auto [firstStatus, firstErr] = Finish(first);
    const auto [secondStatus, secondErr] = Finish(second);

    const std::string now = ReadWholeFile(folder / "verdata.mul").value_or("");
    const bool isOnce = now == once, isTwice = now == twice;
    ASSERT_TRUE(isOnce || isTwice)
        << "verdata.mul is " << now.size() << " bytes, the output of neither run";
    EXPECT_TRUE(ReadWholeFile(folder / "patchdata.mul") == patch);
    EXPECT_EQ(folder.Names(), OnlyTheTwoFiles);

    const std::string refusal = "orbinel: Error opening Verdata.mul: held by another process\n";
    if (firstStatus == 0 && secondStatus == 0) {
      EXPECT_EQ(firstErr + secondErr, "");
      EXPECT_TRUE(isTwice) << "both runs worked from the old file: one run's work is lost";
      oneAfterTheOther += isTwice;
    } else {
      // Only one run can find the other holding the file, and then nothing of its own is left.
      const bool firstRefused = firstStatus != 0;
      EXPECT_EQ(firstRefused ? firstStatus : secondStatus, 1);
      EXPECT_EQ(firstRefused ? firstErr : secondErr, refusal);
      EXPECT_EQ(firstRefused ? secondStatus : firstStatus, 0);
      EXPECT_TRUE(isOnce);
      ++refused;
    }
  }
  std::printf("%d rounds: %d one after the other, %d with one run refused\n", Rounds,
              oneAfterTheOther, refused);
}

}  // namespace
