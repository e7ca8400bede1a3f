// The command line killed (SIGKILL) at random moments of a rewrite of more than 100 MB: after
// every kill verdata.mul is exactly the old file or exactly the new one, and the new file that a
// killed run leaves behind never disturbs the next run.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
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

/// Starts `orbinel -q -C folder` with nothing for its standard streams.
pid_t Start(const std::filesystem::path& folder) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = ORBINEL_PATH, quiet = "-q", in = "-C", where = folder.string();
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
    return name == "verdata.mul" || name == "patchdata.mul";
  });
  return names;
}

TEST(KillTest, AKilledRunLeavesTheOldOrTheNewFileWhole) {
  TTempFolder folder, store;
  GeneratePair(store.Path, 11, 20000, 110'000'000);
  const std::string before = ReadLargeFile(store / "verdata.mul");
  const std::string patch = ReadLargeFile(store / "patchdata.mul");
  ASSERT_GE(before.size(), size_t{100} << 20);
  const auto restore = [&] {
    std::filesystem::copy_file(store / "verdata.mul", folder / "verdata.mul",
                               std::filesystem::copy_options::overwrite_existing);
  };
  restore();
  std::filesystem::copy_file(store / "patchdata.mul", folder / "patchdata.mul");

  // A whole run: the new file, and how long a run takes, which the kills are spread over.
  const Clock::time_point start = Clock::now();
  const TRunResult whole = RunProgram(ORBINEL_PATH, {"-q"}, folder.Path);
  const auto runTime = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
  ASSERT_EQ(whole.Status, 0) << whole.Err;
  const std::string after = ReadLargeFile(folder / "verdata.mul");
  ASSERT_NE(after, before);
  restore();

  std::mt19937 random(static_cast<unsigned>(testing::UnitTest::GetInstance()->random_seed()));
  std::uniform_int_distribution<int64_t> moment(0, runTime.count() * 6 / 5);
  int leftOld = 0, leftNew = 0, finished = 0, staleFiles = 0;
  std::vector<std::string> stale;
  for (int kill = 1; kill <= Kills; ++kill) {
    const std::chrono::microseconds delay(moment(random));
    SCOPED_TRACE(testing::Message() << "kill " << kill << " after " << delay.count() << " us");
    const pid_t run = Start(folder.Path);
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

}  // namespace
