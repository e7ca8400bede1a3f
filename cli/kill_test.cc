// The command line killed (SIGKILL) at random moments of a rewrite of more than 100 MB: after
// every kill the folder keeps the crash promise (tools/crash_promise.h: verdata.mul exactly the
// old file or exactly the new one, patchdata.mul as it was, a backup that is the old file whole,
// the old file named while a backup is under way, nothing but unfinished files beside them), and
// the new file that a killed run leaves behind never disturbs the next run. Interrupted instead
// (Ctrl-C, a request to end, a hang-up), a run leaves nothing behind at all and ends as the
// signal does, with the old file; or, if the signal came once the new file was being put in
// place, with 0.
//
// Each kill costs little beside the run it stops: the files are compared with the old and the
// new content mapped into memory once, and the old verdata.mul is put back by a rename, of the
// backup that is the old file itself or of a copy made ready beforehand.

#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string_view>
#include <thread>

#include "cli/safety_testing.h"
#include "tools/crash_promise.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

/// How many runs are killed.
constexpr int Kills = 150;

/// After every this many kills, a run goes to its end beside what the killed ones left.
constexpr int KillsBetweenWholeRuns = 10;

/// How many runs are interrupted, with each of the signals in turn.
constexpr int Interrupts = 60;

/// The signals fall between a run's start and this many times the time a whole run takes.
constexpr double Spread = 1.2;

/// A file mapped into memory, read-only, while the object lasts; Exists is false if it can't be
/// opened.
class TMappedFile {
 public:
  explicit TMappedFile(const std::filesystem::path& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    exists_ = true;
    struct stat status {};
    if (fstat(fd, &status) == 0 && status.st_size > 0) {
      size_ = static_cast<size_t>(status.st_size);
      void* at = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (at == MAP_FAILED) {
        size_ = 0;
        failed_ = true;
      } else {
        at_ = static_cast<const char*>(at);
      }
    }
    close(fd);
  }
  ~TMappedFile() {
    if (at_ != nullptr) munmap(const_cast<char*>(at_), size_);
  }
  TMappedFile(const TMappedFile&) = delete;
  TMappedFile& operator=(const TMappedFile&) = delete;

  bool Exists() const { return exists_; }
  /// Whether the file holds exactly `bytes`.
  bool Holds(std::string_view bytes) const {
    return exists_ && !failed_ && size_ == bytes.size() &&
           (size_ == 0 || std::memcmp(at_, bytes.data(), size_) == 0);
  }
  std::string_view Bytes() const { return {at_ != nullptr ? at_ : "", size_}; }

 private:
  const char* at_ = nullptr;
  size_t size_ = 0;
  bool exists_ = false, failed_ = false;
};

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

/// The names in `folder` other than the three files of a run.
std::vector<std::string> LeftBehind(const TTempFolder& folder) {
  std::vector<std::string> names = folder.Names();
  std::erase_if(names, [](const std::string& name) {
    return name == "verdata.mul" || name == "patchdata.mul" || name == "verdata.mul.bak";
  });
  return names;
}

/// The median of `values`.
std::chrono::microseconds Median(std::vector<std::chrono::microseconds> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

/// A pair of more than 100 MB in a folder of its own, and what a whole run makes of it.
class KillTest : public testing::Test {
 protected:
  /// Files of some 110 MB, a run's new one too.
  TFileSizeLimit limit_{uint64_t{192} << 20};

  void SetUp() override {
    GeneratePair(store_.Path, 11, 20000, 110'000'000);
    ASSERT_GE(std::filesystem::file_size(store_ / "verdata.mul"), uintmax_t{100} << 20);
    std::filesystem::copy_file(store_ / "patchdata.mul", folder_ / "patchdata.mul");
    std::filesystem::copy_file(store_ / "verdata.mul", folder_ / "verdata.mul");
    MakeReady();

    // Whole runs: the new file, and how long a run takes, which the signals are spread over.
    for (int i = 0; i < 3; ++i) {
      WholeRun();
      if (i == 0) std::filesystem::copy_file(folder_ / "verdata.mul", store_ / "new.mul");
      Restore();
    }
    old_ = std::make_unique<TMappedFile>(store_ / "verdata.mul");
    new_ = std::make_unique<TMappedFile>(store_ / "new.mul");
    patch_ = std::make_unique<TMappedFile>(store_ / "patchdata.mul");
    ASSERT_FALSE(new_->Holds(old_->Bytes()));
  }

  /// A run to its end: it succeeds, and its time counts among those the signals are spread over.
  void WholeRun() {
    const Clock::time_point start = Clock::now();
    const TRunResult whole = RunProgram(ORBINEL_PATH, {"-q"}, folder_.Path);
    runTimes_.push_back(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start));
    EXPECT_EQ(whole.Status, 0) << whole.Err;
  }

  /// When the next signal comes after a run's start: at random up to a little past the end of
  /// a run, as long as the latest whole runs took.
  std::chrono::microseconds NextMoment() {
    const std::vector<std::chrono::microseconds> recent(
        runTimes_.end() - std::min<ptrdiff_t>(5, std::ssize(runTimes_)), runTimes_.end());
    const auto last = static_cast<int64_t>(static_cast<double>(Median(recent).count()) * Spread);
    return std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, last)(random_));
  }

  /// A copy of the old verdata.mul, made ready beside the store's to be renamed into place.
  void MakeReady() {
    std::filesystem::copy_file(store_ / "verdata.mul", store_ / "ready.mul",
                               std::filesystem::copy_options::overwrite_existing);
  }

  /// Puts the old verdata.mul back in place of the new one: the backup, where it is the old
  /// file whole (the caller has judged it so), else the ready copy, and a new one made ready.
  void Restore(bool backupIsOld = false) {
    if (backupIsOld) {
      std::filesystem::rename(folder_ / "verdata.mul.bak", folder_ / "verdata.mul");
      return;
    }
    std::filesystem::rename(store_ / "ready.mul", folder_ / "verdata.mul");
    MakeReady();
  }

  /// What the file `name` of the folder holds.
  TCrashContent ContentOf(const std::string& name) const {
    const TMappedFile file(folder_ / name);
    return {file.Exists(), file.Holds(old_->Bytes()), file.Holds(new_->Bytes()), false};
  }

  /// What a run left in the folder; `before` are the names beside the three files that were
  /// there before it.
  TCrashLeft Left(const std::vector<std::string>& before) const {
    TCrashLeft left;
    left.Verdata = ContentOf("verdata.mul");
    left.Backup = ContentOf("verdata.mul.bak");
    left.PatchAsItWas = TMappedFile(folder_ / "patchdata.mul").Holds(patch_->Bytes());
    left.OldUnderAnotherName = [this] {
      const std::vector<std::string> names = LeftBehind(folder_);
      return std::any_of(names.begin(), names.end(),
                         [&](const std::string& name) { return ContentOf(name).Old; });
    };
    for (const std::string& name : LeftBehind(folder_)) {
      if (std::find(before.begin(), before.end(), name) == before.end()) {
        left.NewNames.push_back(name);
      }
    }
    return left;
  }

  TTempFolder folder_, store_;
  std::unique_ptr<TMappedFile> old_, new_, patch_;
  std::vector<std::chrono::microseconds> runTimes_;
  std::mt19937 random_{static_cast<unsigned>(testing::UnitTest::GetInstance()->random_seed())};
};

/// The findings of the judge, one a line; "" if it found none.
std::string Findings(const TCrashRun& run, const TCrashLeft& left) {
  std::string text;
  for (const TCrashFinding& finding : JudgeCrash(run, left)) text += finding.Words + "\n";
  return text;
}

TEST_F(KillTest, AKilledRunLeavesTheOldOrTheNewFileWhole) {
  int leftOld = 0, leftNew = 0, finished = 0, staleFiles = 0;
  std::vector<std::string> stale;
  for (int kill = 1; kill <= Kills; ++kill) {
    const std::chrono::microseconds delay = NextMoment();
    SCOPED_TRACE(testing::Message() << "kill " << kill << " after " << delay.count() << " us");
    // Every other run keeps a backup, which is the old file whole wherever there is one.
    const bool backup = kill % 2 == 0;
    const Clock::time_point start = Clock::now();
    const pid_t run = Start(folder_.Path, backup);
    ASSERT_GT(run, 0);
    std::this_thread::sleep_until(start + delay);
    ::kill(run, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(run, &status, 0), run);
    finished += WIFEXITED(status);
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }

    const TCrashRun judged{.Backup = backup,
                           .OlderBackup = false,
                           .Said = WIFEXITED(status) && WEXITSTATUS(status) == 0
                                       ? TCrashSaid::Succeeded
                                       : TCrashSaid::Nothing};
    const TCrashLeft left = Left(stale);
    ASSERT_EQ(Findings(judged, left), "");
    leftOld += left.Verdata.Old;
    leftNew += left.Verdata.New;

    // A killed run may leave its new file, under the name that new files are given. One of
    // them stays for the runs that follow; the others go, to keep the folder's size down.
    const std::vector<std::string> kept = stale;
    stale = LeftBehind(folder_);
    for (const std::string& name : stale) {
      staleFiles += std::find(kept.begin(), kept.end(), name) == kept.end();
    }
    while (stale.size() > 1) {
      std::filesystem::remove(folder_ / stale.back());
      stale.pop_back();
    }
    if (left.Verdata.New) Restore(left.Backup.Old);

    if (kill % KillsBetweenWholeRuns == 0) {
      const std::vector<std::string> leftBefore = LeftBehind(folder_);
      WholeRun();
      EXPECT_TRUE(ContentOf("verdata.mul").New);
      for (const std::string& name : LeftBehind(folder_)) {
        EXPECT_TRUE(std::find(leftBefore.begin(), leftBefore.end(), name) != leftBefore.end())
            << "a whole run left " << name;
      }
      Restore();
    }
  }
  std::printf(
      "%d kills over %lld us runs: %d left the old file, %d the new one (%d had "
      "finished); %d new files left behind\n",
      Kills, static_cast<long long>(Median(runTimes_).count()), leftOld, leftNew, finished,
      staleFiles);
}

TEST_F(KillTest, AnInterruptedRunLeavesTheOldOrTheNewFileAndNothingElse) {
  constexpr int Signals[] = {SIGINT, SIGTERM, SIGHUP};
  int interrupted = 0, finished = 0;
  for (int n = 0; n < Interrupts; ++n) {
    const int signal = Signals[n % std::size(Signals)];
    const std::chrono::microseconds delay = NextMoment();
    SCOPED_TRACE(testing::Message() << strsignal(signal) << " after " << delay.count() << " us");
    const Clock::time_point start = Clock::now();
    const pid_t run = Start(folder_.Path);
    ASSERT_GT(run, 0);
    std::this_thread::sleep_until(start + delay);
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
    const TCrashRun judged{
        .Backup = false,
        .OlderBackup = false,
        .Said = WIFSIGNALED(status) ? TCrashSaid::EndedWithOld : TCrashSaid::Succeeded};
    const TCrashLeft left = Left({});
    ASSERT_EQ(Findings(judged, left), "");
    ASSERT_EQ(LeftBehind(folder_), std::vector<std::string>{}) << "an interrupted run left a file";
    if (left.Verdata.New) Restore();
  }
  std::printf("%d interrupts: %d ended the run, %d came once it was putting its file in place\n",
              Interrupts, interrupted, finished);
}

}  // namespace
