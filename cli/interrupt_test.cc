// The real program interrupted, or held while its files change, at chosen calls: the fault
// interposer (tools/fault_interposer.cc) has it send itself a signal just after a call of its
// choice has returned. The moments that matter (between a file made and its being recorded,
// between the rename and the folder's flush) last microseconds, and chance would rarely hit them.

#include <sys/wait.h>

#include <cstring>

#include "cli/safety_testing.h"
#include "patch/sample_files_testing.h"

namespace {

/// A way of running, and what stands beside verdata.mul before it.
struct TScenario {
  const char* What;
  std::vector<std::string> Args;
  std::string Fault;  ///< as ORBINEL_FAULT; "" for none
};

const TScenario Scenarios[] = {
    {"a run", {}, ""},
    {"a run that keeps a backup in place of an older one", {"--backup"}, ""},
    {"a run that keeps a backup where there are no hard links", {"--backup"}, "link:0:1"},
};

/// A folder holding the sample pair and an older backup, as each run of a test starts.
struct TRunFolder {
  TTempFolder Folder;

  TRunFolder() { Reset(); }
  void Reset() {
    for (const std::string& name : Folder.Names()) std::filesystem::remove_all(Folder / name);
    WriteWholeFile(Folder / "verdata.mul", SampleTarget);
    WriteWholeFile(Folder / "patchdata.mul", SamplePatch);
    WriteWholeFile(Folder / "verdata.mul.bak", "an older backup");
  }
};

/// The settings of a run with `fault` (as ORBINEL_FAULT, "" for none) and `more`, traced to
/// `trace` (made anew) if it is not empty.
std::vector<std::string> Settings(const std::filesystem::path& trace, const std::string& fault,
                                  const std::string& more = "") {
  std::vector<std::string> settings;
  if (!trace.empty()) {
    std::filesystem::remove(trace);
    settings.push_back("ORBINEL_FAULT_TRACE=" + trace.string());
  }
  if (!fault.empty()) settings.push_back("ORBINEL_FAULT=" + fault);
  if (!more.empty()) settings.push_back(more);
  return settings;
}

/// The place of the last call before `before` that is `op` on `label`; calls.size() if none.
size_t LastBefore(const std::vector<TCall>& calls, size_t before, const std::string& op,
                  const std::string& label) {
  for (size_t i = std::min(before, calls.size()); i-- > 0;) {
    if (calls[i].Op == op && calls[i].Label == label) return i;
  }
  return calls.size();
}

/// The place of the rename that puts the new verdata.mul in place.
size_t CommitOf(const std::vector<TCall>& calls) {
  return LastBefore(calls, calls.size(), "rename", "verdata.mul");
}

// An interrupt, a request to end or a hang-up just after any call of a run ends it as its files
// say: with 128 + the signal's number, verdata.mul, the older backup and the folder as they
// were; or, once the new file is in place (an interrupt that comes from just before the rename
// on waits), with 0, the new verdata.mul and the old one as verdata.mul.bak. A run is still
// interrupted up to its last step before the commit, and never after the rename.
TEST(InterruptTest, AnInterruptAtAnyCallEndsTheRunAsItsFilesSay) {
  // Each call before the commit gets one of these in turn; the calls from the last step before
  // the commit on, where every kind must wait, get each of them, a real-time signal among them.
  const int Signals[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGRTMIN + 1};
  TTempFolder traces;
  const std::filesystem::path trace = traces / "trace";
  size_t tried = 0;
  for (const TScenario& scenario : Scenarios) {
    SCOPED_TRACE(scenario.What);
    const bool backup = !scenario.Args.empty();
    TRunFolder run;
    const std::vector<std::string> before = run.Folder.Names();
    const TRunResult good =
        RunWithInterposer(run.Folder.Path, scenario.Args, Settings(trace, scenario.Fault));
    ASSERT_EQ(good.Status, 0) << good.Err;
    const std::string result = *ReadWholeFile(run.Folder / "verdata.mul");
    const std::vector<TCall> calls = ReadTrace(trace);
    const size_t commit = CommitOf(calls);
    ASSERT_LT(commit, calls.size());
    // The last step before the commit: the new file's close (which follows its flush, the
    // first of a run), or the backup's flush.
    size_t closed = calls.size();
    for (size_t i = 0, flushes = 0; i < calls.size() && closed == calls.size(); ++i) {
      flushes += calls[i].Op == "fsync";
      if (flushes > 0 && calls[i].Op == "close") closed = i;
    }
    const size_t flushed = LastBefore(calls, commit, "fsync", "folder");
    ASSERT_LT(closed, calls.size());
    const size_t interruptible = flushed < calls.size() ? std::max(closed, flushed) : closed;

    // The calls to interrupt, each with its signal.
    std::vector<std::pair<size_t, int>> moments;
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].Injected) continue;  // the scenario's own fault
      if (i <= interruptible) {
        moments.emplace_back(i, Signals[i % std::size(Signals)]);
      } else {
        for (const int signal : Signals) moments.emplace_back(i, signal);
      }
    }
    for (const auto& [i, signal] : moments) {
      const std::string at = CallOf(calls, i) + ":" + std::to_string(signal);
      SCOPED_TRACE(testing::Message() << "call " << i << ": " << calls[i].Op << " "
                                      << calls[i].Label << " (" << strsignal(signal) << ")");
      run.Reset();
      const TRunResult interrupted = RunWithInterposer(
          run.Folder.Path, scenario.Args, Settings({}, scenario.Fault, "ORBINEL_SIGNAL=" + at));
      ++tried;
      const std::optional<std::string> verdata = ReadWholeFile(run.Folder / "verdata.mul");
      const std::optional<std::string> kept = ReadWholeFile(run.Folder / "verdata.mul.bak");
      EXPECT_EQ(ReadWholeFile(run.Folder / "patchdata.mul"), SamplePatch);
      EXPECT_EQ(run.Folder.Names(), before) << "the names are not the ones there were";
      if (interrupted.Status == 128 + signal) {
        EXPECT_TRUE(verdata == SampleTarget) << "interrupted, but verdata.mul is not the old file";
        EXPECT_EQ(kept, "an older backup");
      } else {
        EXPECT_EQ(interrupted.Status, 0) << interrupted.Err;
        EXPECT_TRUE(verdata == result) << "not interrupted, but verdata.mul is not the new file";
        EXPECT_TRUE(kept == (backup ? SampleTarget : "an older backup"));
      }
      if (i <= interruptible) {
        EXPECT_EQ(interrupted.Status, 128 + signal) << "a signal before the commit was not taken";
      }
      if (i >= commit) {
        EXPECT_EQ(interrupted.Status, 0) << "a run that put its file in place was interrupted";
      }
    }
  }
  EXPECT_GT(tried, 100u);
}

// Another file that takes verdata.mul's name while the run waits (once the new file is written,
// and once the backup has its own name) is left as it is: the run fails, that file never becomes
// verdata.mul.bak, and the older backup stays.
TEST(InterruptTest, AFileThatTakesTheTargetsNameIsNeverTheBackup) {
  TTempFolder traces;
  const std::filesystem::path trace = traces / "trace";
  TRunFolder run;
  ASSERT_EQ(RunWithInterposer(run.Folder.Path, {"--backup"}, Settings(trace, "")).Status, 0);
  const std::vector<TCall> calls = ReadTrace(trace);
  const size_t commit = CommitOf(calls);
  // Held just after the new file's flush (the first fsync of a run), and after the backup's:
  // before the calls that follow them.
  std::vector<size_t> stops;
  for (size_t i = 0; i < calls.size() && stops.empty(); ++i) {
    if (calls[i].Op == "fsync") stops.push_back(i + 1);
  }
  stops.push_back(LastBefore(calls, commit, "fsync", "folder") + 1);
  for (const size_t stop : stops) {
    ASSERT_LT(stop, commit);
    SCOPED_TRACE(testing::Message() << "held before call " << stop << ": " << calls[stop].Op << " "
                                    << calls[stop].Label);
    run.Reset();
    bool held = false;
    const TRunResult ended = RunHeld(
        run.Folder.Path, {"-q", "--backup"}, CallOf(calls, stop),
        [&](pid_t) {
          WriteWholeFile(run.Folder / "theirs.mul", "another file");
          std::filesystem::rename(run.Folder / "theirs.mul", run.Folder / "verdata.mul");
        },
        held);
    ASSERT_TRUE(held) << ended.Err;
    // The old file lost its name, which changes its stamp, or its name leads elsewhere.
    EXPECT_EQ(ended.Status, 1);
    EXPECT_TRUE(ended.Err == "orbinel: Error reading Verdata.mul: it changed during the run\n" ||
                ended.Err.ends_with("verdata.mul is no longer the file that was read\n"))
        << ended.Err;
    EXPECT_EQ(ReadWholeFile(run.Folder / "verdata.mul"), "another file");
    EXPECT_EQ(ReadWholeFile(run.Folder / "verdata.mul.bak"), "an older backup");
    EXPECT_EQ(run.Folder.Names(),
              (std::vector<std::string>{"patchdata.mul", "verdata.mul", "verdata.mul.bak"}));
  }
}

// The folder renamed while the run waits, once its new file is being written: the run goes on in
// the folder it found its files in, and puts its file in place there, leaving nothing beside.
TEST(InterruptTest, AFolderRenamedDuringTheRunIsWhereTheRunEnds) {
  TTempFolder traces, top;
  const std::filesystem::path trace = traces / "trace";
  const std::filesystem::path game = top / "game", moved = top / "moved";
  const auto reset = [&] {
    std::filesystem::remove_all(game);
    std::filesystem::remove_all(moved);
    std::filesystem::create_directory(game);
    WriteWholeFile(game / "verdata.mul", SampleTarget);
    WriteWholeFile(game / "patchdata.mul", SamplePatch);
    WriteWholeFile(game / "verdata.mul.bak", "an older backup");
  };
  reset();
  ASSERT_EQ(RunWithInterposer(top.Path, {"-C", "game", "--backup"}, Settings(trace, "")).Status, 0);
  const std::string result = *ReadWholeFile(game / "verdata.mul");
  const std::vector<TCall> calls = ReadTrace(trace);
  size_t stop = calls.size();
  for (size_t i = 0; i < calls.size() && stop == calls.size(); ++i) {
    if (calls[i].Op == "pread") stop = i;  // the first block copied into the new file
  }
  ASSERT_LT(stop, calls.size());
  reset();
  bool held = false;
  const TRunResult ended = RunHeld(
      top.Path, {"-q", "-C", "game", "--backup"}, CallOf(calls, stop),
      [&](pid_t) { std::filesystem::rename(game, moved); }, held);
  ASSERT_TRUE(held) << ended.Err;
  EXPECT_EQ(ended.Status, 0) << ended.Err;
  EXPECT_EQ(ended.Out + ended.Err, "");
  EXPECT_EQ(ReadWholeFile(moved / "verdata.mul"), result);
  EXPECT_EQ(ReadWholeFile(moved / "verdata.mul.bak"), SampleTarget);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(moved), {}), 3);
  EXPECT_FALSE(std::filesystem::exists(game));
}

}  // namespace
