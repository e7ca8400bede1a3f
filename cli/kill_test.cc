// The command line killed (SIGKILL) at random moments of a rewrite of more than 100 MB: after
// every kill verdata.mul is exactly the old file or exactly the new one, and the new file that a
// killed run leaves behind never disturbs the next run. Interrupted instead (Ctrl-C, a request
// to end, a hang-up), a run leaves nothing behind at all and ends as the signal does, with the
// old file; or, if the signal came once the new file was being put in place, with 0.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "cli/safety_testing.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

/// How many runs are killed.
constexpr int Kills = 150;

/// After every this many kills, a run goes to its end beside what the killed ones left.
constexpr int KillsBetweenWholeRuns = 10;

/// How many runs are interrupted, with each of the signals in turn.
constexpr int Interrupts = 60;

/// Starts `orbinel -q -C folder` (with `--backup`, if asked) with nothing for its standard
/// streams.
pid_t Start(const std::filesystem::path& folder, bool backup = false) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = ORBINEL_PATH, quiet = backup ? "-qb" : "-q", in = "-C",
              where = folder.string();
  char* argv[] = {program.data(), quiet.data(), in.data(), where.data(), nullptr};
  pid_t pid = -1;
  const int started = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  return started == 0 ? pid : -1;
}

/// The whole of a large file, read in one request.
std::string ReadLargeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(std::filesystem::file_size(path), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

/// The names in `folder` other than the two files of a run.
std::vector<std::string> LeftBehind(const TTempFolder& folder) {
  std::vector<std::string> names = folder.Names();
  std::erase_if(names, [](const std::string& name) {
    return name == "verdata.mul" || name == "patchdata.mul" || name == "verdata.mul.bak";
  });
  return names;
}

/// A pair of more than 100 MB in a folder of its own, and what a whole run makes of it.
class KillTest : public testing::Test {
 protected:
  void SetUp() override {
    GeneratePair(store_.Path, 11, 20000, 110'000'000);
    before_ = ReadLargeFile(store_ / "verdata.mul");
    patch_ = ReadLargeFile(store_ / "patchdata.mul");
    ASSERT_GE(before_.size(), size_t{100} << 20);
    Restore();
    std::filesystem::copy_file(store_ / "patchdata.mul", folder_ / "patchdata.mul");

    // A whole run: the new file, and how long a run takes, which the signals are spread over.
    const Clock::time_point start = Clock::now();
    const TRunResult whole = RunProgram(ORBINEL_PATH, {"-q"}, folder_.Path);
    runTime_ = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    ASSERT_EQ(whole.Status, 0) << whole.Err;
    after_ = ReadLargeFile(folder_ / "verdata.mul");
    ASSERT_NE(after_, before_);
    Restore();
  }

  /// Puts the old verdata.mul back.
  void Restore() {
    std::filesystem::copy_file(store_ / "verdata.mul", folder_ / "verdata.mul",
                               std::filesystem::copy_options::overwrite_existing);
  }

  TTempFolder folder_, store_;
  std::string before_, after_, patch_;
  std::chrono::microseconds runTime_{};
};

TEST_F(KillTest, AKilledRunLeavesTheOldOrTheNewFileWhole) {
  const TTempFolder& folder = folder_;
  const std::string &before = before_, &after = after_, &patch = patch_;
  const auto restore = [this] { Restore(); };
  const std::chrono::microseconds runTime = runTime_;
  std::mt19937 random(static_cast<unsigned>(testing::UnitTest::GetInstance()->random_seed()));
  std::uniform_int_distribution<int64_t> moment(0, runTime.count() * 6 / 5);
  int leftOld = 0, leftNew = 0, finished = 0, staleFiles = 0;
  std::vector<std::string> stale;
  for (int kill = 1; kill <= Kills; ++kill) {
    const std::chrono::microseconds delay(moment(random));
    SCOPED_TRACE(testing::Message() << "kill " << kill << " after " << delay.count() << " us");
    // Every other run keeps a backup, which is the old file whole wherever there is one.
    const bool backup = kill % 2 == 0;
    const pid_t run = Start(folder.Path, backup);
    ASSERT_GT(run, 0);
    std::this_thread::sleep_for(delay);
    ::kill(run, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(run, &status, 0), run);
    finished += WIFEXITED(status);
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }

    const std::string now = ReadLargeFile(folder / "verdata.mul");
    const bool isOld = now == before, isNew = now == after;
    ASSERT_TRUE(isOld || isNew) << "verdata.mul is " << now.size()
                                << " bytes, neither the old file nor the new one";
    leftOld += isOld;
    leftNew += isNew;
    ASSERT_TRUE(ReadLargeFile(folder / "patchdata.mul") == patch);
    if (std::filesystem::exists(folder / "verdata.mul.bak")) {
      ASSERT_TRUE(ReadLargeFile(folder / "verdata.mul.bak") == before) << "the backup is not whole";
      ASSERT_TRUE(backup) << "a run without --backup made one";
      std::filesystem::remove(folder / "verdata.mul.bak");
    }

    // A killed run may leave its new file, under the name that new files are given. One of
    // them stays for the runs that follow; the others go, to keep the folder's size down.
    const std::vector<std::string> kept = stale;
    stale = LeftBehind(folder);
    for (const std::string& name : stale) {
      EXPECT_TRUE(name.starts_with("verdata.mul.")) << name;
      staleFiles += std::find(kept.begin(), kept.end(), name) == kept.end();
    }
    while (stale.size() > 1) {
      std::filesystem::remove(folder / stale.back());
      stale.pop_back();
    }
    if (isNew) restore();

    if (kill % KillsBetweenWholeRuns == 0) {
      const std::vector<std::string> leftBefore = LeftBehind(folder);
      const TRunResult next = RunProgram(ORBINEL_PATH, {"-q"}, folder.Path);
      EXPECT_EQ(next.Status, 0) << next.Err;
      EXPECT_TRUE(ReadLargeFile(folder / "verdata.mul") == after);
      for (const std::string& name : LeftBehind(folder)) {
        EXPECT_TRUE(std::find(leftBefore.begin(), leftBefore.end(), name) != leftBefore.end())
            << "a whole run left " << name;
      }
      restore();
    }
  }
  std::printf(
      "%d kills over %lld us runs: %d left the old file, %d the new one (%d had "
      "finished); %d new files left behind\n",
      Kills, static_cast<long long>(runTime.count()), leftOld, leftNew, finished, staleFiles);
}

TEST_F(KillTest, AnInterruptedRunLeavesTheOldOrTheNewFileAndNothingElse) {
  std::mt19937 random(static_cast<unsigned>(testing::UnitTest::GetInstance()->random_seed()));
  std::uniform_int_distribution<int64_t> moment(0, runTime_.count() * 6 / 5);
  constexpr int Signals[] = {SIGINT, SIGTERM, SIGHUP};
  int interrupted = 0, finished = 0;
  for (int n = 0; n < Interrupts; ++n) {
    const int signal = Signals[n % std::size(Signals)];
    const std::chrono::microseconds delay(moment(random));
    SCOPED_TRACE(testing::Message() << strsignal(signal) << " after " << delay.count() << " us");
    const pid_t run = Start(folder_.Path);
    ASSERT_GT(run, 0);
    std::this_thread::sleep_for(delay);
    ::kill(run, signal);
    int status = 0;
    ASSERT_EQ(waitpid(run, &status, 0), run);
    // The run ends as the signal does (a shell sees 128 + its number), or had finished.
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), signal);
      ++interrupted;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      ++finished;
    }
    const std::string now = ReadLargeFile(folder_ / "verdata.mul");
    const bool isOld = now == before_, isNew = now == after_;
    ASSERT_TRUE(isOld || isNew) << "verdata.mul is " << now.size()
                                << " bytes, neither the old file nor the new one";
    ASSERT_TRUE(WIFSIGNALED(status) || isNew) << "a run that finished left the old file";
    ASSERT_TRUE(!WIFSIGNALED(status) || isOld) << "a run that the signal ended replaced the file";
    ASSERT_TRUE(ReadLargeFile(folder_ / "patchdata.mul") == patch_);
    ASSERT_EQ(LeftBehind(folder_), std::vector<std::string>{}) << "an interrupted run left a file";
    if (isNew) Restore();
  }
  std::printf("%d interrupts: %d ended the run, %d came once it was putting its file in place\n",
              Interrupts, interrupted, finished);
}

}  // namespace
