// The real program on real files, with each file call of a run made to fail, come up short or
// write nothing in turn by the fault interposer (tools/fault_interposer.cc, loaded with
// LD_PRELOAD). A run that succeeds is traced first, so that every call it makes is tried.

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "cli/safety_testing.h"
#include "index/index_file.h"
#include "patch/sample_files_testing.h"

namespace {

/// Runs orbinel with `args` in `folder` with the interposer, tracing to `trace`; `fault` as
/// ORBINEL_FAULT.
TRunResult RunWithFault(const std::filesystem::path& folder, const std::vector<std::string>& args,
                        const std::string& fault, const std::filesystem::path& trace) {
  std::filesystem::remove(trace);
  std::vector<std::string> settings = {"ORBINEL_FAULT_TRACE=" + trace.string()};
  if (!fault.empty()) settings.push_back("ORBINEL_FAULT=" + fault);
  return RunWithInterposer(folder, args, settings);
}

/// The system's code that each kind of call fails with.
const std::map<std::string, int> Errors = {
    {"open", EACCES},  {"fstat", EOVERFLOW},  {"stat", EOVERFLOW},      {"flock", EWOULDBLOCK},
    {"read", EIO},     {"pread", EIO},        {"lseek", ESPIPE},        {"mmap", ENOMEM},
    {"write", ENOSPC}, {"fsync", EIO},        {"close", EIO},           {"mkostemp", EEXIST},
    {"fchmod", EPERM}, {"fchown", EPERM},     {"readlink", ENOENT},     {"listxattr", EIO},
    {"getxattr", EIO}, {"setxattr", ENOTSUP}, {"removexattr", ENOTSUP}, {"link", EPERM},
    {"rename", EBUSY}};

/// How a call is made to go wrong.
enum class TFaultKind {
  Error,    ///< it fails with the code of Errors
  Short,    ///< it moves one byte less than asked (reads and writes)
  Nothing,  ///< it writes nothing and gives no error (writes)
};

/// How ORBINEL_FAULT says `kind` for a call of `op`.
std::string FaultText(TFaultKind kind, const std::string& op) {
  switch (kind) {
    case TFaultKind::Short:
      return "short";
    case TFaultKind::Nothing:
      return "nothing";
    case TFaultKind::Error:
      break;
  }
  return std::to_string(Errors.at(op));
}

/// How a run with one failing call must end.
struct TOutcome {
  int Status;
  std::string Err;  ///< the exact text on standard error; none for a fatal report
  bool Replaced;    ///< verdata.mul is the new file (the failure came after the replace)
  /// The backup stays under its new name (verdata.mul.bak. and six characters, which Err
  /// writes as XXXXXX), not as verdata.mul.bak.
  bool Aside = false;
};

/// The steps of a run, in order, as its calls show them.
enum class TStep {
  OpenTarget,  ///< verdata.mul looked up, opened and locked, and its name looked at once more
  ReadTarget,  ///< its stamp taken and its records read
  OneFile,     ///< whether patchdata.mul names the file open as verdata.mul
  OpenPatch,
  ReadPatch,
  Begin,   ///< the target's place found and checked, the new file made
  Write,   ///< the new file written, given its identity, flushed and closed
  Check,   ///< the inputs' stamps checked
  Backup,  ///< the backup made under a new name, and the folder flushed
  Commit,  ///< the target's name checked, and the new file renamed into place
  After,   ///< the folder flushed, the backup named, the files closed
};

/// The step of each of `calls`, a run that succeeds.
std::vector<TStep> StepsOf(const std::vector<TCall>& calls) {
  std::vector<TStep> steps;
  TStep step = TStep::OpenTarget;
  const auto is = [](const TCall& call, const char* op, const char* label) {
    return call.Op == op && call.Label == label;
  };
  std::string locked;  // the input locked last, until its name is looked at once more
  for (const TCall& call : calls) {
    const bool input = call.Label == "verdata.mul" || call.Label == "patchdata.mul";
    if (step == TStep::ReadTarget && call.Label != "verdata.mul") step = TStep::OneFile;
    if (step == TStep::ReadPatch && call.Label != "patchdata.mul") step = TStep::Begin;
    if (step == TStep::Check && !(call.Op == "fstat" && input)) {
      step = call.Label.starts_with("verdata.mul.bak") ? TStep::Backup : TStep::Commit;
    }
    steps.push_back(step);
    if (call.Op == "flock" && input) {
      locked = call.Label;
    } else if (!locked.empty() && is(call, "stat", locked.c_str())) {
      step = locked == "verdata.mul" ? TStep::ReadTarget : TStep::ReadPatch;
      locked.clear();
    }
    if (step == TStep::OneFile && is(call, "close", "folder")) step = TStep::OpenPatch;
    if (step == TStep::Begin && is(call, "open", "verdata.mul.XXXXXX")) step = TStep::Write;
    if (is(call, "close", "verdata.mul.XXXXXX")) step = TStep::Check;
    if (step == TStep::Backup && is(call, "close", "folder")) step = TStep::Check;
    if (is(call, "rename", "verdata.mul")) step = TStep::After;
  }
  return steps;
}

/// A failing call, where it stands in the run.
struct TFailing {
  TCall Call;
  TStep Step;
  size_t NthInStep;  ///< among the calls of its kind on its file in its step, from 0
  TFaultKind Kind;
  bool Backup;  ///< the run keeps a backup
  bool Named;   ///< it comes once the backup has its name, if one is kept
};

/// The outcome that the rules give when `f` fails, in a run in the folder `folder`.
TOutcome Expected(const TFailing& f, const std::string& folder) {
  const std::string& op = f.Call.Op;
  const std::string& label = f.Call.Label;
  const std::string reason = std::strerror(Errors.at(op));
  const bool input = label == "verdata.mul" || label == "patchdata.mul";
  const std::string writeError = "orbinel: Error writing Verdata.mul: ";
  const std::string target = folder + "/verdata.mul";
  const bool error = f.Kind == TFaultKind::Error;
  const TOutcome fatal = {error                           ? Errors.at(op)
                          : f.Kind == TFaultKind::Nothing ? 101
                                                          : 100,
                          "", false};
  const TOutcome done = {0, "", true};
  const auto fails = [](const std::string& err) { return TOutcome{1, err + "\n", false}; };
  const auto noted = [](const std::string& note) {
    return TOutcome{0, "orbinel: verdata.mul: " + note + "\n", true};
  };
  // Memory that can't be mapped is taken another way. A folder is closed once nothing more is
  // done with it; a name is put into words only for a message.
  if (op == "mmap" || (op == "close" && label == "folder") || op == "readlink") return done;
  // A write that comes up short is followed by one for the rest. One that writes nothing and
  // gives no error is a short write (101) to the new file; a copy and the C library's output
  // ask again.
  if (op == "write" && !error &&
      (f.Kind == TFaultKind::Short || label != "verdata.mul.XXXXXX" || f.Step != TStep::Write)) {
    return done;
  }
  switch (f.Step) {
    case TStep::OpenTarget:
    case TStep::OpenPatch: {
      // Looking the name up, opening it, the check that it is a file, and the lock.
      const std::string title = f.Step == TStep::OpenTarget ? "Verdata.mul" : "Patchdata.mul";
      return fails("orbinel: Error opening " + title + ": " +
                   (op == "flock" ? "held by another process" : reason));
    }
    case TStep::ReadTarget:
    case TStep::ReadPatch:
      return fatal;
    case TStep::OneFile:
      // Whether patchdata.mul is verdata.mul under another name: a look that finds nothing says
      // it is not, and the run goes on.
      return done;
    case TStep::Begin:
      if (op == "fstat" && input) return fails(writeError + "verdata.mul: " + reason);
      if (op == "open" && label == "folder" && f.NthInStep == 0) {
        return fails(writeError + "can't find where verdata.mul is: " + reason);
      }
      if (op == "stat" && input && f.NthInStep == 0) {
        return fails(writeError + "can't look at " + target + ": " + reason);
      }
      if (op == "fstat") return fails(writeError + "can't look at " + folder + ": " + reason);
      if (op == "open" && label == "verdata.mul.XXXXXX") {
        return fails(writeError + "can't create a file in " + folder + ": " + reason);
      }
      // Whether the target is a mount point, or its folder append-only: where that can't be
      // told, the rename tells.
      return done;
    case TStep::Write:
      if (op == "pread" && f.Kind == TFaultKind::Short) {
        // A block that comes up short: its file is shorter than when it was read.
        const std::string title = label == "verdata.mul" ? "Verdata.mul" : "Patchdata.mul";
        return fails("orbinel: Error reading " + title + ": it changed during the run");
      }
      if (op == "fchmod") return noted("not kept: the permission bits (" + reason + ")");
      if (op == "listxattr" && input) {
        return noted("not kept: the extended attributes (" + reason + ")");
      }
      if (op == "listxattr") return done;  // a new file's attributes count as none
      return fatal;
    case TStep::Check:
      return fatal;
    case TStep::Backup: {
      // Keeping the backup: the old file itself under a second name, or a copy of it.
      const std::string cantKeep = writeError + "can't keep " + folder + "/verdata.mul.bak: ";
      const std::string backupNote = "backup verdata.mul.bak: not kept: ";
      if (op == "link") return done;  // no links here: a copy instead
      if (f.Kind == TFaultKind::Short)
        return done;  // a copy takes what is left in the next request
      if (op == "stat" && label == "verdata.mul.bak") return done;  // no older backup to mind
      if (op == "open" && label == "folder") return done;  // the file system is flushed instead
      if (op == "fchmod") return noted(backupNote + "the permission bits (" + reason + ")");
      if (op == "listxattr" && label == "verdata.mul") {
        return noted(backupNote + "the extended attributes (" + reason + ")");
      }
      if (op == "listxattr") return done;
      return fails(cantKeep + reason);
    }
    case TStep::Commit:
      if (op == "fstat") return fatal;  // the stamps, once more
      if (op == "stat") return fails(writeError + "can't look at " + target + ": " + reason);
      return fails(writeError + "can't put the new file in place of " + target + ": " + reason);
    case TStep::After: {
      // The new file is in place: the run has succeeded, and what follows can only be noted.
      const std::string note = "its folder could not be flushed to the disk (" + reason +
                               "): the old file may come back after a power loss";
      const std::string aside = "orbinel: verdata.mul: the old file is kept as " + folder +
                                "/verdata.mul.bak.XXXXXX, not as " + folder + "/verdata.mul.bak (" +
                                reason + ")\n";
      if (op == "open" && label == "folder") return done;  // the file system is flushed instead
      if (op == "fsync") {
        // An older backup gives way only once the rename is on the disk.
        if (f.Backup && !f.Named) return {0, noted(note).Err + aside, true, true};
        return noted(note);
      }
      if (op == "rename") return {0, aside, true, true};
      if (op == "stat") return done;  // whether the backup's name was the old file's already
      return done;                    // the inputs' close: they were only read
    }
  }
  return fatal;
}

/// A pair of files that a run patches.
struct TFixture {
  const char* What;
  std::string Target, Patch;
};

/// A way of running: its arguments, and a fault that every run of it meets.
struct TScenario {
  const char* What;
  std::vector<std::string> Args;
  std::string BaseFault;  ///< "" for none
};

TEST(FaultInjectionTest, LosesNothingWhicheverFileCallFails) {
  TTempFolder generated;
  // Several write requests, and reads of blocks into several buffers' worth.
  GeneratePair(generated.Path, 5, 3000, 3 * OutputBufferSize);
  const TFixture fixtures[] = {
      {"the sample pair", SampleTarget, SamplePatch},
      {"a generated pair of 3 MB", *ReadWholeFile(generated / "verdata.mul"),
       *ReadWholeFile(generated / "patchdata.mul")},
  };
  const TScenario scenarios[] = {
      {"a run", {}, ""},
      {"a run that keeps a backup", {"--backup"}, ""},
      {"a run that keeps a backup where there are no hard links", {"--backup"}, "link:0:1"},
  };
  TTempFolder traces;
  const std::filesystem::path trace = traces / "trace";
  size_t tried = 0;
  for (const TScenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.What);
    const bool backup = !scenario.Args.empty();
    for (const TFixture& fixture : fixtures) {
      SCOPED_TRACE(fixture.What);
      TTempFolder folder;
      const std::string real = std::filesystem::canonical(folder.Path).string();
      // Each case starts from the two files alone, whatever the one before left.
      const auto reset = [&] {
        for (const std::string& name : folder.Names()) std::filesystem::remove(folder / name);
        WriteWholeFile(folder / "verdata.mul", fixture.Target);
        WriteWholeFile(folder / "patchdata.mul", fixture.Patch);
      };

      // A run that succeeds, and every call it makes.
      reset();
      const TRunResult good = RunWithFault(folder.Path, scenario.Args, scenario.BaseFault, trace);
      ASSERT_EQ(good.Status, 0) << good.Err;
      ASSERT_EQ(good.Err, "");
      const std::string result = *ReadWholeFile(folder / "verdata.mul");
      ASSERT_NE(result, fixture.Target);
      if (backup) {
        ASSERT_TRUE(ReadWholeFile(folder / "verdata.mul.bak") == fixture.Target);
      }
      const std::vector<TCall> calls = ReadTrace(trace);
      std::set<std::string> seen;
      for (const TCall& call : calls) {
        seen.insert(call.Op + (call.Label == "folder" ? " folder" : ""));
      }
      for (const char* op :
           {"open", "read", "pread", "write", "fsync", "close", "rename", "stat", "fstat",
            "listxattr", "open folder", "fsync folder", "readlink folder"}) {
        EXPECT_TRUE(seen.count(op)) << "a run makes no '" << op
                                    << "' call any more: the interposer must learn the new call";
      }

      // Of many calls of one kind on one file in one step (the reads of the blocks, say), the
      // first two and the last stand for the others.
      const std::vector<TStep> steps = StepsOf(calls);
      std::map<std::string, size_t> nthOfOp, nthOfKind, lastOfKind;
      std::vector<std::string> kinds;
      std::vector<bool> named;
      bool inPlace = false, backupNamed = false;
      for (size_t i = 0; i < calls.size(); ++i) {
        const TCall& call = calls[i];
        named.push_back(backupNamed);
        if (call.Op == "rename" && call.Label == "verdata.mul") inPlace = true;
        if (call.Op == "rename" && call.Label == "verdata.mul.bak" && inPlace) backupNamed = true;
        kinds.push_back(call.Op + " " + call.Label + " " +
                        std::to_string(static_cast<int>(steps[i])));
        lastOfKind[kinds.back()] = kinds.size() - 1;
      }
      for (size_t i = 0; i < calls.size(); ++i) {
        const TCall& call = calls[i];
        const size_t nth = nthOfOp[call.Op]++;
        const size_t ofKind = nthOfKind[kinds[i]]++;
        if (call.Injected) continue;  // the scenario's own fault
        if (ofKind >= 2 && lastOfKind[kinds[i]] != i) continue;
        for (const TFaultKind kind : {TFaultKind::Error, TFaultKind::Short, TFaultKind::Nothing}) {
          const bool moves = call.Op == "read" || call.Op == "pread" || call.Op == "write";
          if (kind == TFaultKind::Short && !moves) continue;
          if (kind == TFaultKind::Nothing && call.Op != "write") continue;
          const std::string fault =
              call.Op + ":" + std::to_string(nth) + ":" + FaultText(kind, call.Op);
          SCOPED_TRACE(testing::Message() << "call " << i << ": " << call.Op << " " << call.Label
                                          << " (" << fault << ")");
          reset();
          const std::string faults =
              scenario.BaseFault.empty() ? fault : scenario.BaseFault + "," + fault;
          const TRunResult run = RunWithFault(folder.Path, scenario.Args, faults, trace);
          const TOutcome expected =
              Expected({call, steps[i], ofKind, kind, backup, named[i]}, real);
          ++tried;

          // The run went the same way up to the failing call, and that call was the one.
          std::vector<TCall> faulty = ReadTrace(trace);
          ASSERT_GT(faulty.size(), i);
          faulty.resize(i + 1);
          std::vector<TCall> before(calls.begin(), calls.begin() + static_cast<ptrdiff_t>(i + 1));
          before.back().Injected = true;
          EXPECT_EQ(faulty, before);

          EXPECT_EQ(run.Status, expected.Status) << run.Err;
          if (expected.Aside) {
            const size_t at = expected.Err.find("XXXXXX");
            EXPECT_TRUE(run.Err.size() == expected.Err.size() &&
                        run.Err.substr(0, at) == expected.Err.substr(0, at) &&
                        run.Err.substr(at + 6) == expected.Err.substr(at + 6))
                << run.Err;
          } else if (expected.Status == 0) {
            EXPECT_EQ(run.Err, expected.Err);
            EXPECT_TRUE(run.Out.ends_with("Done.\n")) << run.Out;
          } else if (expected.Err.empty()) {
            EXPECT_TRUE(IsFatalReport(run.Err, expected.Status)) << run.Err;
            EXPECT_EQ(run.Out, "");
          } else {
            EXPECT_EQ(run.Err, expected.Err);
            EXPECT_EQ(run.Out, "");
          }
          EXPECT_TRUE(ReadWholeFile(folder / "verdata.mul") ==
                      (expected.Replaced ? result : fixture.Target))
              << "verdata.mul is not the file it must be";
          EXPECT_TRUE(ReadWholeFile(folder / "patchdata.mul") == fixture.Patch);
          // A backup, where one was made, is the old file whole; a run that succeeded made one.
          std::vector<std::string> names = folder.Names();
          const bool hasBackup = std::erase(names, "verdata.mul.bak") == 1;
          if (expected.Aside) {
            const auto aside = std::find_if(names.begin(), names.end(), [](const std::string& n) {
              return n.starts_with("verdata.mul.bak.");
            });
            ASSERT_NE(aside, names.end());
            EXPECT_TRUE(ReadWholeFile(folder / *aside) == fixture.Target);
            names.erase(aside);
          }
          EXPECT_EQ(names, OnlyTheTwoFiles);
          EXPECT_TRUE(!hasBackup || ReadWholeFile(folder / "verdata.mul.bak") == fixture.Target);
          EXPECT_TRUE(hasBackup == backup ||
                      (!hasBackup && (expected.Status != 0 || expected.Aside)));
        }
      }
    }
  }
  EXPECT_GT(tried, 200u);
}

// A write to the new file that comes up short is followed by one for the rest, and the run
// ends as that one does: a full disk or a file size limit ends with the system's error wherever
// the boundary of a request falls.
TEST(FaultInjectionTest, AShortWriteIsFollowedByOneForTheRest) {
  TTempFolder folder, traces;
  const std::filesystem::path trace = traces / "trace";
  const auto reset = [&] {
    for (const std::string& name : folder.Names()) std::filesystem::remove(folder / name);
    WriteWholeFile(folder / "verdata.mul", SampleTarget);
    WriteWholeFile(folder / "patchdata.mul", SamplePatch);
  };
  reset();
  ASSERT_EQ(RunWithFault(folder.Path, {"-q"}, "", trace).Status, 0);
  const std::string result = *ReadWholeFile(folder / "verdata.mul");
  size_t first = 0;
  for (const TCall& call : ReadTrace(trace)) {
    if (call.Op != "write") continue;
    if (call.Label == "verdata.mul.XXXXXX") break;
    ++first;
  }
  struct TCase {
    const char* What;
    std::string Then;  ///< how the write for the rest goes wrong; "" for not at all
    int Status;
  };
  const TCase cases[] = {
      {"and the rest is written", "", 0},
      {"and then the disk is full", std::to_string(ENOSPC), ENOSPC},
      {"and then a file size limit is reached", std::to_string(EFBIG), EFBIG},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    reset();
    std::string fault = "write:" + std::to_string(first) + ":short";
    if (!c.Then.empty()) fault += ",write:" + std::to_string(first + 1) + ":" + c.Then;
    const TRunResult run = RunWithFault(folder.Path, {"-q"}, fault, trace);
    EXPECT_EQ(run.Status, c.Status) << run.Err;
    if (c.Status == 0) {
      EXPECT_EQ(run.Err, "");
    } else {
      EXPECT_TRUE(IsFatalReport(run.Err, c.Status)) << run.Err;
    }
    EXPECT_TRUE(ReadWholeFile(folder / "verdata.mul") == (c.Status == 0 ? result : SampleTarget));
    EXPECT_EQ(folder.Names(), OnlyTheTwoFiles);
  }
}

}  // namespace
