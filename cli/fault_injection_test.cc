// The real program on real files, with each file call of a run made to fail or come up short
// in turn by the fault interposer (tools/fault_interposer.cc, loaded with LD_PRELOAD). A run
// that succeeds is traced first, so that every call it makes is tried.

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "cli/safety_testing.h"
#include "patch/sample_files_testing.h"

namespace {

/// One file call as the interposer traced it.
struct TCall {
  std::string Op, Label;
  bool Injected = false;

  bool operator==(const TCall&) const = default;
};

/// Shows a call in a test's failure message.
void PrintTo(const TCall& call, std::ostream* out) {
  *out << call.Op << " " << call.Label << (call.Injected ? " !" : "");
}

/// The calls that the interposer wrote to `path`, in order.
std::vector<TCall> ReadTrace(const std::filesystem::path& path) {
  std::vector<TCall> calls;
  std::istringstream lines(ReadWholeFile(path).value_or(""));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    TCall call;
    std::string mark;
    words >> call.Op >> call.Label >> mark;
    call.Injected = mark == "!";
    calls.push_back(call);
  }
  return calls;
}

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

/// How a run with one failing call must end.
struct TOutcome {
  int Status;
  std::string Err;  ///< the exact text on standard error; none for a fatal report
  bool Replaced;    ///< verdata.mul is the new file (the failure came after the replace)
  /// The backup stays under its new name (verdata.mul.bak. and six characters, which Err
  /// writes as XXXXXX), not as verdata.mul.bak.
  bool Aside = false;
};

/// A failing call, where it stands in the run.
struct TFailing {
  TCall Call;
  size_t NthOnFile;  ///< among the calls of its kind on its file, from 0
  bool Short;        ///< it moves one byte less than asked instead
  bool ForBackup;    ///< it is made while the backup is kept
  bool Backup;       ///< the run keeps a backup
  bool Committed;    ///< it comes once the new file is in place
  bool Named;        ///< it comes once the backup has its name, if one is kept
};

/// The outcome that the rules give when `f` fails, in a run in the folder `folder`.
TOutcome Expected(const TFailing& f, const std::string& folder) {
  const std::string& op = f.Call.Op;
  const std::string& label = f.Call.Label;
  const std::string reason = std::strerror(Errors.at(op));
  const bool input = label == "verdata.mul" || label == "patchdata.mul";
  const std::string title = label == "verdata.mul" ? "Verdata.mul" : "Patchdata.mul";
  const std::string writeError = "orbinel: Error writing Verdata.mul: ";
  const std::string target = folder + "/verdata.mul";
  const TOutcome fatal = {!f.Short ? Errors.at(op) : op == "write" ? 101 : 100, "", false};
  const TOutcome done = {0, "", true};
  const TOutcome notKept = {0, "", true};  // Err filled in below
  // Opening an input file is open, the check that it is a file, and the lock.
  if (input && (op == "open" || op == "flock" || (op == "fstat" && f.NthOnFile == 0))) {
    return {1,
            "orbinel: Error opening " + title + ": " +
                (op == "flock" ? "held by another process" : reason) + "\n",
            false};
  }
  if (f.Committed) {
    // The new file is in place: the run has succeeded, and what follows can only be noted.
    const std::string note = "orbinel: verdata.mul: its folder could not be flushed to the disk (" +
                             reason + "): the old file may come back after a power loss\n";
    const std::string aside = "orbinel: verdata.mul: the old file is kept as " + folder +
                              "/verdata.mul.bak.XXXXXX, not as " + folder + "/verdata.mul.bak (" +
                              reason + ")\n";
    if (label == "folder" && (op == "open" || op == "fsync")) {
      // An older backup gives way only once the rename is on the disk.
      if (f.Backup && !f.Named) return {0, note + aside, true, true};
      return {0, note, true};
    }
    if (op == "rename") return {0, aside, true, true};
    if (op == "close" && label == "folder") return done;
  }
  if (f.ForBackup) {
    // Keeping the backup: the old file itself under a second name, or a copy of it.
    const std::string cantKeep = writeError + "can't keep " + folder + "/verdata.mul.bak: ";
    if (op == "link") return done;  // no links here: a copy instead
    if (f.Short) return done;       // a copy takes what is left in the next request
    if (op == "fchmod") {
      return {0,
              "orbinel: verdata.mul: backup verdata.mul.bak: not kept: the permission bits (" +
                  reason + ")\n",
              true};
    }
    if (op == "listxattr" && label == "verdata.mul") {
      return {0,
              "orbinel: verdata.mul: backup verdata.mul.bak: not kept: the extended "
              "attributes (" +
                  reason + ")\n",
              true};
    }
    if (op == "listxattr" || (op == "close" && label == "folder")) return done;
    if (op == "stat" && label != "verdata.mul") return {1, cantKeep + reason + "\n", false};
    return {1, cantKeep + reason + "\n", false};
  }
  if (input) {
    if (op == "fstat" && f.NthOnFile == 1) return fatal;  // the stamp taken as it is read
    if (op == "read") return fatal;
    if (op == "pread") {
      // A block that comes up short: its file is shorter than when it was read.
      if (f.Short)
        return {1, "orbinel: Error reading " + title + ": it changed during the run\n", false};
      return fatal;
    }
    if (op == "fstat" && label == "verdata.mul" && f.NthOnFile == 2) {
      return {1, writeError + "verdata.mul: " + reason + "\n", false};  // the file to replace
    }
    if (op == "fstat") return fatal;    // the stamps before the new file goes in place
    if (op == "readlink") return done;  // where the file is comes from its name then
    if (op == "stat")
      return {1, writeError + "can't look at " + target + ": " + reason + "\n", false};
    if (op == "listxattr") {
      return {0, "orbinel: verdata.mul: not kept: the extended attributes (" + reason + ")\n",
              true};
    }
    if (op == "rename") {
      return {1, writeError + "can't put the new file in place of " + target + ": " + reason + "\n",
              false};
    }
    if (op == "close") return {fatal.Status, "", true};  // once the new file is in place
  }
  if (op == "mkostemp")
    return {1, writeError + "can't create a file in " + folder + ": " + reason + "\n", false};
  if (label == "new" && op == "fchmod") {
    return {0, "orbinel: verdata.mul: not kept: the permission bits (" + reason + ")\n", true};
  }
  if (label == "new" && op == "listxattr") return done;  // a new file's attributes count as none
  // The folder is opened only to flush the replace; its close has nothing to lose. Memory that
  // can't be mapped is taken another way.
  if ((label == "folder" && op == "close") || op == "mmap") return done;
  if (label == "folder") return {fatal.Status, "", true};
  (void)notKept;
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
  GeneratePair(generated.Path, 5, 3000, 3'000'000);  // several requests of each kind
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
           {"open", "read", "pread", "write", "fsync", "close", "mkostemp", "rename", "stat",
            "fstat", "listxattr", "open folder", "fsync folder"}) {
        EXPECT_TRUE(seen.count(op)) << "a run makes no '" << op
                                    << "' call any more: the interposer must learn the new call";
      }

      // Of many calls of one kind on one file in one step (the reads of the blocks, say), the
      // first two and the last stand for the others.
      std::map<std::string, size_t> nthOfOp, nthOnFile, nthOfKind, lastOfKind;
      std::vector<std::string> kinds;
      std::vector<bool> committed, named;
      bool keepingBackup = false, inPlace = false, backupNamed = false;
      for (const TCall& call : calls) {
        committed.push_back(inPlace);
        named.push_back(backupNamed);
        if (call.Op == "rename" && call.Label == "verdata.mul") inPlace = true;
        if (call.Op == "rename" && call.Label == "verdata.mul.bak" && inPlace) backupNamed = true;
        // The backup is kept from its first new name until it is on the disk, once the folder
        // has been flushed for it.
        if (call.Label.starts_with("verdata.mul.bak") && !inPlace) keepingBackup = true;
        kinds.push_back(call.Op + " " + call.Label + (keepingBackup ? " (backup)" : ""));
        if (keepingBackup && call.Op == "close" && call.Label == "folder") keepingBackup = false;
        lastOfKind[kinds.back()] = kinds.size() - 1;
      }
      for (size_t i = 0; i < calls.size(); ++i) {
        const TCall& call = calls[i];
        const size_t nth = nthOfOp[call.Op]++;
        const size_t onFile = nthOnFile[call.Op + " " + call.Label]++;
        const size_t ofKind = nthOfKind[kinds[i]]++;
        const bool forBackup = kinds[i].ends_with(" (backup)");
        if (call.Injected) continue;  // the scenario's own fault
        if (ofKind >= 2 && lastOfKind[kinds[i]] != i) continue;
        for (const bool shortCall : {false, true}) {
          if (shortCall && call.Op != "read" && call.Op != "pread" && call.Op != "write") continue;
          const std::string fault =
              call.Op + ":" + std::to_string(nth) + ":" +
              (shortCall ? std::string("short") : std::to_string(Errors.at(call.Op)));
          SCOPED_TRACE(testing::Message() << "call " << i << ": " << call.Op << " " << call.Label
                                          << " (" << fault << ")");
          reset();
          const std::string faults =
              scenario.BaseFault.empty() ? fault : scenario.BaseFault + "," + fault;
          const TRunResult run = RunWithFault(folder.Path, scenario.Args, faults, trace);
          const TOutcome expected =
              Expected({call, onFile, shortCall, forBackup, backup, committed[i], named[i]}, real);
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

}  // namespace
