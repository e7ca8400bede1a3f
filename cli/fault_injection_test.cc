// The real program on real files, with each file call of a run made to fail, come up short or
// write nothing in turn by the fault interposer (tools/fault_interposer.cc, loaded with
// LD_PRELOAD). A run that succeeds is traced first, so that every call it makes is tried. Each
// run is held to what the user relies on: its exit status, the files it leaves, the window's box
// of its error, the file or folder it names and the system's reason for the failing call. The
// words between are the platforms' shared sentences, which platform/words_test.cc holds.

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
    {"open", EACCES},  {"fstat", EOVERFLOW},     {"stat", EOVERFLOW},      {"flock", EWOULDBLOCK},
    {"read", EIO},     {"pread", EIO},           {"lseek", ESPIPE},        {"mmap", ENOMEM},
    {"write", ENOSPC}, {"fsync", EIO},           {"close", EIO},           {"mkostemp", EEXIST},
    {"fchmod", EPERM}, {"fchown", EPERM},        {"readlink", ENOENT},     {"listxattr", EIO},
    {"getxattr", EIO}, {"setxattr", ENOTSUP},    {"removexattr", ENOTSUP}, {"link", EPERM},
    {"rename", EBUSY}, {"copy_file_range", EIO}, {"unlink", EIO}};

/// How a call is made to go wrong.
enum class TFaultKind {
  Error,    ///< it fails with the code of Errors
  Short,    ///< it moves one byte less than asked (reads, writes and copies)
  Nothing,  ///< it moves nothing and gives no error (writes and copies)
  Lost,     ///< it takes effect, then fails with EIO, as a reply lost on the way (renames, links)
};

/// How ORBINEL_FAULT says `kind` for a call of `op`.
std::string FaultText(TFaultKind kind, const std::string& op) {
  switch (kind) {
    case TFaultKind::Short:
      return "short";
    case TFaultKind::Nothing:
      return "nothing";
    case TFaultKind::Lost:
      return "lost";
    case TFaultKind::Error:
      break;
  }
  return std::to_string(Errors.at(op));
}

/// What standard error says after a run with one failing call.
enum class TSaid {
  Nothing,  ///< nothing: the run went on as if the call had not failed
  Fatal,    ///< the fatal report of the call's error
  Error,    ///< one line, "orbinel: BOX: ...: REASON": the window's box, then why
  Notes,    ///< notes on the replaced file, "orbinel: verdata.mul: ...", each with the reason
};

/// How a run with one failing call must end: what the user relies on, not the words between.
struct TOutcome {
  int Status;
  TSaid Said;
  bool Replaced;         ///< verdata.mul is the new file (the failure came after the replace)
  std::string Box = {};  ///< of an error: the text of the window's box ("Error writing ...")
  /// What the error or the notes name: the file or folder the failing step was on, what of the
  /// old file's identity was lost.
  std::vector<std::string> Names = {};
  /// Why, where it is not the system's words for the failing call's error.
  std::string Reason = {};
  size_t Notes = 1;  ///< how many notes
  /// The backup stays under its new name (verdata.mul.bak. and six characters), not as
  /// verdata.mul.bak, and a note names it.
  bool Aside = false;
  /// The old file stays under the new file's name (verdata.mul. and six characters), where an
  /// exchange of names put it, and a note names it.
  bool Left = false;
};

/// The outcome of a call whose failure changes nothing.
const TOutcome Done = {0, TSaid::Nothing, true};

/// The outcome of a call whose failure is the fatal report of `status`, after the line that
/// names `file`.
TOutcome Fatal(int status, const std::string& file) {
  return {status, TSaid::Fatal, false, {}, {file}};
}

/// The outcome of a call whose failure fails the run with the box `box`, naming `names`.
TOutcome Fails(const std::string& box, std::vector<std::string> names = {},
               const std::string& reason = {}) {
  return {1, TSaid::Error, false, box, std::move(names), reason};
}

/// The outcome of a call whose failure, once the new file is in place or about to be, is
/// `notes` notes naming `names`.
TOutcome Noted(std::vector<std::string> names, size_t notes = 1, bool aside = false) {
  return {0, TSaid::Notes, true, {}, std::move(names), {}, notes, aside};
}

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

/// Where in `calls`, a run that succeeds, the new file is put in place: the last rename onto
/// verdata.mul (an exchange of the two names, or where the file system can't exchange them, a
/// rename after the try).
size_t PutInPlaceOf(const std::vector<TCall>& calls) {
  size_t found = calls.size();
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].Op == "rename" && calls[i].Label == "verdata.mul") found = i;
  }
  return found;
}

/// The step of each of `calls`, a run that succeeds.
std::vector<TStep> StepsOf(const std::vector<TCall>& calls) {
  std::vector<TStep> steps;
  TStep step = TStep::OpenTarget;
  const auto is = [](const TCall& call, const char* op, const char* label) {
    return call.Op == op && call.Label == label;
  };
  const size_t inPlace = PutInPlaceOf(calls);
  std::string locked;  // the input locked last, until its name is looked at once more
  for (size_t i = 0; i < calls.size(); ++i) {
    const TCall& call = calls[i];
    // After an exchange, the look at what came out under the new file's name is the commit's.
    if (i == inPlace + 1 && is(call, "stat", "verdata.mul.XXXXXX")) {
      steps.push_back(TStep::Commit);
      continue;
    }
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
    if (i == inPlace) step = TStep::After;
  }
  return steps;
}

/// A failing call, where it stands in the run.
struct TFailing {
  TCall Call;
  TStep Step;
  size_t NthInStep;  ///< among the calls of its kind on its file in its step, from 0
  TFaultKind Kind;
  bool Backup;        ///< the run keeps a backup
  bool Named;         ///< it comes once the backup has its name, if one is kept
  bool AfterFailure;  ///< it comes just after the scenario's own failing call
  bool PutInPlace;    ///< it is the rename (or exchange) that puts the new file in place
};

/// How the line before the fatal report names the file that the failing call `f` worked on, in
/// the folder `folder`: the new file by its name beside verdata.mul; a call that reads or sets
/// the identity of a file names both the new file and verdata.mul, whose identity it is to have;
/// a copy, the file it copies from and the new file.
std::string FileOf(const TFailing& f, const std::string& folder) {
  static const std::set<std::string> identity = {"fchown",   "fchmod",    "getxattr",
                                                 "setxattr", "listxattr", "removexattr"};
  if (identity.count(f.Call.Op) != 0) return folder + "/verdata.mul:";
  if (f.Call.Label == "verdata.mul.XXXXXX") return folder + "/verdata.mul.";
  // A copy by the system names the file it copies from, then the new file.
  if (f.Call.Op == "copy_file_range") return folder + "/" + f.Call.Label + " into ";
  return folder + "/" + f.Call.Label + ":";
}

/// What the box of a failure to write verdata.mul says.
constexpr const char* WriteBox = "Error writing Verdata.mul";

/// The outcome when `f` fails while the new file is made: its place found and checked, the new
/// file created. `folder` is the run's folder, `target` verdata.mul in it.
TOutcome ExpectedOfBegin(const TFailing& f, const std::string& folder, const std::string& target) {
  const std::string& op = f.Call.Op;
  const std::string& label = f.Call.Label;
  const bool input = label == "verdata.mul" || label == "patchdata.mul";
  if (op == "fstat" && input) return Fails(WriteBox, {"verdata.mul"});
  if (op == "open" && label == "folder" && f.NthInStep == 0)
    return Fails(WriteBox, {"verdata.mul"});
  if (op == "stat" && input && f.NthInStep == 0) return Fails(WriteBox, {target});
  if (op == "fstat") return Fails(WriteBox, {folder});
  if (op == "open" && label == "verdata.mul.XXXXXX") return Fails(WriteBox, {folder});
  // Whether the target is a mount point, or its folder append-only: where that can't be told,
  // the rename tells.
  return Done;
}

/// The outcome when `f` fails while the new file is written, given its identity, flushed and
/// closed.
TOutcome ExpectedOfWrite(const TFailing& f, int error, const std::string& folder) {
  const std::string& op = f.Call.Op;
  const std::string& label = f.Call.Label;
  if ((op == "pread" && f.Kind == TFaultKind::Short) ||
      (op == "copy_file_range" && f.Kind == TFaultKind::Nothing)) {
    // A block that comes up short: its file is shorter than when it was read.
    const std::string title = label == "verdata.mul" ? "Verdata.mul" : "Patchdata.mul";
    return Fails("Error reading " + title, {}, "it changed during the run");
  }
  if (op == "fchmod") return Noted({"permission bits"});
  if (op == "listxattr" && (label == "verdata.mul" || label == "patchdata.mul")) {
    return Noted({"extended attributes"});
  }
  if (op == "listxattr") return Done;  // a new file's attributes count as none
  // A copy that comes up short is followed by one for the rest.
  if (op == "copy_file_range" && f.Kind == TFaultKind::Short) return Done;
  return Fatal(error, FileOf(f, folder));
}

/// The outcome when `f` fails while the backup is kept: the old file itself under a second
/// name, or a copy of it, and the folder flushed.
TOutcome ExpectedOfBackup(const TFailing& f, const std::string& folder) {
  const std::string& op = f.Call.Op;
  const std::string& label = f.Call.Label;
  if (op == "link") return Done;                                // no links here: a copy instead
  if (f.Kind == TFaultKind::Short) return Done;                 // a copy takes the rest next
  if (op == "stat" && label == "verdata.mul.bak") return Done;  // no older backup to mind
  if (op == "open" && label == "folder") return Done;  // the file system is flushed instead
  if (op == "fchmod") return Noted({"verdata.mul.bak", "permission bits"});
  if (op == "listxattr" && label == "verdata.mul") {
    return Noted({"verdata.mul.bak", "extended attributes"});
  }
  if (op == "listxattr") return Done;
  return Fails(WriteBox, {folder + "/verdata.mul.bak"});
}

/// The outcome when `f` fails once the new file is in place: the run has succeeded, and what
/// follows (the folder's flush, the backup's name) can only be noted.
TOutcome ExpectedAfterCommit(const TFailing& f, const std::string& folder) {
  const std::string& op = f.Call.Op;
  const std::string backup = folder + "/verdata.mul.bak";
  if (op == "open" && f.Call.Label == "folder") return Done;  // the file system is flushed
  if (op == "fsync") {
    // An older backup gives way only once the rename is on the disk.
    if (f.Backup && !f.Named) return Noted({backup}, 2, true);
    return Noted({});
  }
  if (op == "rename") return Noted({backup}, 1, true);
  if (op == "unlink") {
    // The old file, put under the new file's name by an exchange, can't be let go.
    TOutcome left = Noted({"the old file is left as " + folder + "/verdata.mul."});
    left.Left = true;
    return left;
  }
  // Whether the backup's name was the old file's already, and the inputs' close: they were
  // only read.
  return Done;
}

/// The outcome that the rules give when `f` fails, in a run in the folder `folder`.
TOutcome Expected(const TFailing& f, const std::string& folder) {
  const std::string& op = f.Call.Op;
  const std::string& label = f.Call.Label;
  // A rename or a link that took effect has done its part, whatever it said: the names show it.
  // Where it put the new file in place, the run says what the file system said.
  if (f.Kind == TFaultKind::Lost) {
    return f.PutInPlace ? Noted({"said that the new file could not be put in place"}) : Done;
  }
  // The look, after the scenario's own failing rename or link, at whether it took effect all
  // the same: one that can't be looked at did not, and the run goes on as it would have.
  if (f.AfterFailure && op == "stat") return Done;
  const int error = f.Kind == TFaultKind::Error     ? Errors.at(op)
                    : f.Kind == TFaultKind::Nothing ? 101
                                                    : 100;
  const std::string target = folder + "/verdata.mul";
  // Memory that can't be mapped is taken another way. A folder is closed once nothing more is
  // done with it; a name is put into words only for a message.
  if (op == "mmap" || (op == "close" && label == "folder") || op == "readlink") return Done;
  // A write that comes up short is followed by one for the rest. One that writes nothing and
  // gives no error is a short write (101) to the new file; a copy and the C library's output
  // ask again.
  if (op == "write" && f.Kind != TFaultKind::Error &&
      (f.Kind == TFaultKind::Short || label != "verdata.mul.XXXXXX" || f.Step != TStep::Write)) {
    return Done;
  }
  switch (f.Step) {
    case TStep::OpenTarget:
    case TStep::OpenPatch:
      // Looking the name up, opening it, the check that it is a file, and the lock.
      return Fails(
          f.Step == TStep::OpenTarget ? "Error opening Verdata.mul" : "Error opening Patchdata.mul",
          {}, op == "flock" ? "held by another process" : "");
    case TStep::OneFile:
      // Whether patchdata.mul is verdata.mul under another name: a look that finds nothing says
      // it is not, and the run goes on.
      return Done;
    case TStep::Begin:
      return ExpectedOfBegin(f, folder, target);
    case TStep::Write:
      return ExpectedOfWrite(f, error, folder);
    case TStep::Backup:
      return ExpectedOfBackup(f, folder);
    case TStep::Commit:
      if (op == "fstat") return Fatal(error, FileOf(f, folder));  // the stamps, once more
      // Looking at the target's name, and the rename.
      return Fails(WriteBox, {target});
    case TStep::After:
      return ExpectedAfterCommit(f, folder);
    case TStep::ReadTarget:
    case TStep::ReadPatch:
    case TStep::Check:
      break;
  }
  return Fatal(error, FileOf(f, folder));
}

/// The lines of `text`.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

/// Checks what `run`, whose failing call failed with the system's words `reason`, said against
/// `expected`. `aside` is the backup's new name where it stayed under it.
void ExpectSaid(const TRunResult& run, const TOutcome& expected, const std::string& reason,
                const std::string& aside) {
  const std::string why = expected.Reason.empty() ? reason : expected.Reason;
  const std::vector<std::string> lines = LinesOf(run.Err);
  switch (expected.Said) {
    case TSaid::Nothing:
      EXPECT_EQ(run.Err, "");
      break;
    case TSaid::Fatal:
      // After one line that names the file (below) and, for a call that failed with an error,
      // gives the system's reason.
      EXPECT_TRUE(IsFatalReport(run.Err, expected.Status)) << run.Err;
      if (expected.Status != ShortReadError && expected.Status != ShortWriteError) {
        EXPECT_NE(lines.at(0).find(": " + why), std::string::npos)
            << run.Err << "(the reason: " << why << ")";
      }
      break;
    case TSaid::Error:
      EXPECT_EQ(lines.size(), 1u) << run.Err;
      EXPECT_TRUE(run.Err.starts_with("orbinel: " + expected.Box + ": ")) << run.Err;
      EXPECT_TRUE(run.Err.ends_with(": " + why + "\n")) << run.Err << "(the reason: " << why << ")";
      break;
    case TSaid::Notes:
      EXPECT_EQ(lines.size(), expected.Notes) << run.Err;
      for (const std::string& line : lines) {
        EXPECT_TRUE(line.starts_with("orbinel: verdata.mul: ")) << line;
        EXPECT_NE(line.find("(" + why), std::string::npos)
            << line << " (the reason: " << why << ")";
      }
      if (expected.Aside) {
        EXPECT_NE(run.Err.find(aside), std::string::npos)
            << run.Err << "(does not name " << aside << ")";
      }
      break;
  }
  for (const std::string& name : expected.Names) {
    EXPECT_NE(run.Err.find(name), std::string::npos) << run.Err << "(does not name " << name << ")";
  }
  if (expected.Status == 0) {
    EXPECT_TRUE(run.Out.ends_with("Done.\n")) << run.Out;
  } else {
    EXPECT_EQ(run.Out, "");
  }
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
  /// On the sample pair only: the scenario differs from another only where the new file is put
  /// in place, which the pairs' sizes don't change.
  bool SampleOnly = false;
};

/// One failing call to try: the `Index`th call of a run that succeeds, failing as `Fault` says
/// (ORBINEL_FAULT).
struct TTrial {
  size_t Index;
  std::string Fault;
  TFailing Failing;
};

/// Checks that runs that succeed, whose calls `seen` holds, make every kind of call the
/// interposer can fail.
void ExpectEveryKindOfCall(const std::set<std::string>& seen) {
  for (const char* op :
       {"open", "read", "pread", "write", "fsync", "close", "rename", "stat", "fstat", "listxattr",
        "open folder", "fsync folder", "readlink folder", "copy_file_range"}) {
    EXPECT_TRUE(seen.count(op)) << "a run makes no '" << op
                                << "' call any more: the interposer must learn the new call";
  }
}

/// The failing calls to try of `calls`, the calls of a run that succeeds (that keeps a backup
/// if `backup`): each call that the scenario does not fail already, in each way it can fail. Of
/// many calls of one kind on one file in one step (the reads of the blocks, say), the first two
/// and the last stand for the others.
std::vector<TTrial> TrialsOf(const std::vector<TCall>& calls, bool backup) {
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
    kinds.push_back(call.Op + " " + call.Label + " " + std::to_string(static_cast<int>(steps[i])));
    lastOfKind[kinds.back()] = kinds.size() - 1;
  }
  std::vector<TTrial> trials;
  for (size_t i = 0; i < calls.size(); ++i) {
    const TCall& call = calls[i];
    const size_t nth = nthOfOp[call.Op]++;
    const size_t ofKind = nthOfKind[kinds[i]]++;
    if (call.Injected) continue;  // the scenario's own fault
    if (ofKind >= 2 && lastOfKind[kinds[i]] != i) continue;
    for (const TFaultKind kind :
         {TFaultKind::Error, TFaultKind::Short, TFaultKind::Nothing, TFaultKind::Lost}) {
      const bool copies = call.Op == "copy_file_range";
      const bool moves = call.Op == "read" || call.Op == "pread" || call.Op == "write" || copies;
      const bool names = call.Op == "rename" || call.Op == "link";
      if (kind == TFaultKind::Short && !moves) continue;
      if (kind == TFaultKind::Nothing && call.Op != "write" && !copies) continue;
      if (kind == TFaultKind::Lost && !names) continue;
      trials.push_back({i,
                        call.Op + ":" + std::to_string(nth) + ":" + FaultText(kind, call.Op),
                        {call, steps[i], ofKind, kind, backup, named[i],
                         i > 0 && calls[i - 1].Injected, i == PutInPlaceOf(calls)}});
    }
  }
  return trials;
}

/// Checks the files that a run with the outcome `expected` left in `folder`: verdata.mul the new
/// file `result` or the old one whole, patchdata.mul as it was, a backup (where one was made)
/// the old file whole, and nothing else but the backup's new name where it stayed under it
/// (returned, in `aside`, as a path).
void ExpectFiles(const TTempFolder& folder, const TFixture& fixture, const std::string& result,
                 const TOutcome& expected, bool backup, std::string& aside) {
  EXPECT_TRUE(ReadWholeFile(folder / "verdata.mul") ==
              (expected.Replaced ? result : fixture.Target))
      << "verdata.mul is not the file it must be";
  EXPECT_TRUE(ReadWholeFile(folder / "patchdata.mul") == fixture.Patch);
  // A backup, where one was made, is the old file whole; a run that succeeded made one.
  std::vector<std::string> names = folder.Names();
  const bool hasBackup = std::erase(names, "verdata.mul.bak") == 1;
  if (expected.Aside || expected.Left) {
    const auto found = std::find_if(names.begin(), names.end(), [&](const std::string& n) {
      return n.starts_with(expected.Aside ? "verdata.mul.bak." : "verdata.mul.") &&
             n.size() == (expected.Aside ? 22u : 18u);
    });
    ASSERT_NE(found, names.end());
    EXPECT_TRUE(ReadWholeFile(folder / *found) == fixture.Target);
    aside = std::filesystem::canonical(folder.Path).string() + "/" + *found;
    names.erase(found);
  }
  EXPECT_EQ(names, OnlyTheTwoFiles);
  EXPECT_TRUE(!hasBackup || ReadWholeFile(folder / "verdata.mul.bak") == fixture.Target);
  EXPECT_TRUE(hasBackup == backup || (!hasBackup && (expected.Status != 0 || expected.Aside)));
}

/// Runs `scenario` in `folder`, which holds `fixture`, with the failing call of `trial`, traced
/// to `trace`, and checks that the run went as `calls` (a run that succeeds, whose verdata.mul
/// is `result`) did up to that call, and then as the rules say.
void TryTrial(const TTempFolder& folder, const TScenario& scenario, const TFixture& fixture,
              const std::vector<TCall>& calls, const TTrial& trial, const std::string& result,
              const std::filesystem::path& trace) {
  const TCall& call = calls[trial.Index];
  SCOPED_TRACE(testing::Message() << "call " << trial.Index << ": " << call.Op << " " << call.Label
                                  << " (" << trial.Fault << ")");
  const std::string faults =
      scenario.BaseFault.empty() ? trial.Fault : scenario.BaseFault + "," + trial.Fault;
  const TRunResult run = RunWithFault(folder.Path, scenario.Args, faults, trace);
  const TOutcome expected =
      Expected(trial.Failing, std::filesystem::canonical(folder.Path).string());

  // The run went the same way up to the failing call, and that call was the one.
  std::vector<TCall> faulty = ReadTrace(trace);
  ASSERT_GT(faulty.size(), trial.Index);
  faulty.resize(trial.Index + 1);
  std::vector<TCall> before(calls.begin(), calls.begin() + static_cast<ptrdiff_t>(trial.Index + 1));
  before.back().Injected = true;
  EXPECT_EQ(faulty, before);

  EXPECT_EQ(run.Status, expected.Status) << run.Err;
  std::string aside;
  ExpectFiles(folder, fixture, result, expected, !scenario.Args.empty(), aside);
  const int error = trial.Failing.Kind == TFaultKind::Lost ? EIO : Errors.at(call.Op);
  ExpectSaid(run, expected, std::strerror(error), aside);
}

/// A generated pair of `entries` records of about `dataBytes` of data in all.
TFixture GeneratedFixture(const char* what, int seed, size_t entries, uint64_t dataBytes) {
  TTempFolder generated;
  GeneratePair(generated.Path, seed, entries, dataBytes);
  return {what, *ReadWholeFile(generated / "verdata.mul"),
          *ReadWholeFile(generated / "patchdata.mul")};
}

/// The ways of running that the sweep fails every call of, each a test of its own (so that
/// CTest spreads them over the cores), and how many calls of each it fails at least: fewer
/// would mean that the trace lost calls.
struct TSweep {
  const char* Name;
  TScenario Scenario;
  size_t AtLeast;
};
const TSweep Sweeps[] = {
    {"ARun", {"a run", {}, ""}, 150},
    {"WithABackup", {"a run that keeps a backup", {"--backup"}, ""}, 150},
    {"WithACopiedBackup",
     {"a run that keeps a backup where there are no hard links", {"--backup"}, "link:0:1"},
     150},
    // (Where the file system can exchange two names, the new file takes the target's place so;
    // where it can't, by a rename.)
    {"WithoutExchange",
     {"a run where the file system can't exchange two names", {}, "rename:0:22", true},
     40},
};

/// Names a sweep in the list of tests, by its way of running.
void PrintTo(const TSweep& sweep, std::ostream* out) {
  *out << sweep.Name;
}

class FaultInjectionSweepTest : public testing::TestWithParam<TSweep> {};

TEST_P(FaultInjectionSweepTest, LosesNothingWhicheverFileCallFails) {
  const TFixture fixtures[] = {
      {"the sample pair", SampleTarget, SamplePatch},
      // Several write requests, and reads of blocks into several buffers' worth.
      GeneratedFixture("a generated pair of 3 MB", 5, 3000, 12 * OutputBufferSize),
      // Blocks that the system copies (CopyRangeThreshold) between those that are read.
      GeneratedFixture("a generated pair of large blocks", 6, 12, 24 * CopyRangeThreshold),
  };
  const TScenario& scenario = GetParam().Scenario;
  TTempFolder traces;
  const std::filesystem::path trace = traces / "trace";
  size_t tried = 0;
  SCOPED_TRACE(scenario.What);
  const bool backup = !scenario.Args.empty();
  std::set<std::string> seen;
  for (const TFixture& fixture : fixtures) {
    if (scenario.SampleOnly && &fixture != &fixtures[0]) continue;
    SCOPED_TRACE(fixture.What);
    TTempFolder folder;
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
    for (const TCall& call : calls) {
      seen.insert(call.Op + (call.Label == "folder" ? " folder" : ""));
    }

    for (const TTrial& trial : TrialsOf(calls, backup)) {
      reset();
      TryTrial(folder, scenario, fixture, calls, trial, result, trace);
      ++tried;
    }
  }
  if (!scenario.SampleOnly) ExpectEveryKindOfCall(seen);
  EXPECT_GE(tried, GetParam().AtLeast);
}

INSTANTIATE_TEST_SUITE_P(EachWayOfRunning, FaultInjectionSweepTest, testing::ValuesIn(Sweeps),
                         [](const testing::TestParamInfo<TSweep>& sweep) {
                           return std::string(sweep.param.Name);
                         });

// Where the system can't copy between the two files (the kernel has no such call, they lie on
// different file systems, or one of these does not take part), the blocks are read and written
// instead: the run writes the same file and says nothing, and asks no more copies of that
// file.
TEST(FaultInjectionTest, BlocksTheSystemCantCopyAreReadAndWritten) {
  const TFixture fixture = GeneratedFixture("", 6, 12, 24 * CopyRangeThreshold);
  TTempFolder folder, traces;
  const std::filesystem::path trace = traces / "trace";
  const auto reset = [&] {
    for (const std::string& name : folder.Names()) std::filesystem::remove(folder / name);
    WriteWholeFile(folder / "verdata.mul", fixture.Target);
    WriteWholeFile(folder / "patchdata.mul", fixture.Patch);
  };
  reset();
  ASSERT_EQ(RunWithFault(folder.Path, {"-q"}, "", trace).Status, 0);
  const std::string result = *ReadWholeFile(folder / "verdata.mul");
  for (const int error : {ENOSYS, EXDEV, EINVAL, EOPNOTSUPP}) {
    SCOPED_TRACE(std::strerror(error));
    reset();
    const TRunResult run =
        RunWithFault(folder.Path, {"-q"}, "copy_file_range:0:" + std::to_string(error), trace);
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Err, "");
    EXPECT_TRUE(ReadWholeFile(folder / "verdata.mul") == result);
    EXPECT_EQ(folder.Names(), OnlyTheTwoFiles);
    const std::vector<TCall> calls = ReadTrace(trace);
    const auto failed =
        std::find_if(calls.begin(), calls.end(), [](const TCall& call) { return call.Injected; });
    ASSERT_NE(failed, calls.end());
    size_t copies = 0, reads = 0;
    for (auto call = failed + 1; call != calls.end(); ++call) {
      if (call->Label != failed->Label) continue;
      copies += call->Op == "copy_file_range";
      reads += call->Op == "pread";
    }
    EXPECT_EQ(copies, 0u) << "copies of " << failed->Label << " were asked again";
    EXPECT_GT(reads, 0u);
  }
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
      // The line before the report says which write failed, and why.
      EXPECT_TRUE(IsFatalReport(run.Err, c.Status)) << run.Err;
      EXPECT_TRUE(run.Err.starts_with("orbinel: can't write " +
                                      std::filesystem::canonical(folder.Path).string() +
                                      "/verdata.mul."))
          << run.Err;
      EXPECT_NE(run.Err.find(std::strerror(c.Status)), std::string::npos) << run.Err;
    }
    EXPECT_TRUE(ReadWholeFile(folder / "verdata.mul") == (c.Status == 0 ? result : SampleTarget));
    EXPECT_EQ(folder.Names(), OnlyTheTwoFiles);
  }
}

}  // namespace

namespace {

// A made patch's new file put in place by a rename, or where the file system can't rename
// without replacing, by a link, that takes effect and reports a failure (a reply lost): the
// name shows that the patch is in place, and the command succeeds, saying what the file system
// said, with nothing left beside.
TEST(FaultInjectionTest, AMadePatchPutInPlaceByAStepThatSaysItFailedIsInPlace) {
  TTempFolder folder, traces;
  const std::filesystem::path trace = traces / "trace";
  const std::vector<std::string> args = {"-q", "--make-patch", "verdata.mul", "new.mul",
                                         "mine.mul"};
  const auto reset = [&] {
    for (const std::string& name : folder.Names()) std::filesystem::remove(folder / name);
    WriteWholeFile(folder / "verdata.mul", SampleTarget);
    WriteWholeFile(folder / "new.mul", PatchedContent(SampleTarget, SamplePatch));
  };
  reset();
  ASSERT_EQ(RunWithFault(folder.Path, args, "", trace).Status, 0);
  const std::string made = *ReadWholeFile(folder / "mine.mul");
  const std::string said =
      "orbinel: mine.mul: the file system said that the new file could not "
      "be put in place (Input/output error), but it was\n";
  struct TCase {
    const char* What;
    std::string Fault;
  };
  const TCase cases[] = {
      {"a rename that makes no file of the name", "rename:0:lost"},
      {"a link, where the file system can't rename without replacing", "rename:0:22,link:0:lost"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    reset();
    const TRunResult run = RunWithFault(folder.Path, args, c.Fault, trace);
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Err, said);
    EXPECT_TRUE(ReadWholeFile(folder / "mine.mul") == made);
    EXPECT_EQ(folder.Names(), (std::vector<std::string>{"mine.mul", "new.mul", "verdata.mul"}));
  }
}

}  // namespace

namespace {

// A commit whose rename fails, after which verdata.mul can't even be looked at, can't tell
// whether the old file still has its name: the backup's new name, perhaps its only name now,
// stays, and the failure says where it is. The new file goes.
TEST(FaultInjectionTest, AFailedCommitThatCantSeeTheTargetKeepsTheBackupsNewName) {
  TTempFolder folder, traces;
  const std::filesystem::path trace = traces / "trace";
  const auto reset = [&] {
    for (const std::string& name : folder.Names()) std::filesystem::remove(folder / name);
    WriteWholeFile(folder / "verdata.mul", SampleTarget);
    WriteWholeFile(folder / "patchdata.mul", SamplePatch);
  };
  reset();
  ASSERT_EQ(RunWithFault(folder.Path, {"-q", "--backup"}, "", trace).Status, 0);
  // The looks at the names that follow the rename that puts the new file in place.
  size_t stats = 0;
  for (const TCall& call : ReadTrace(trace)) {
    if (call.Op == "rename") break;
    stats += call.Op == "stat" ? 1 : 0;
  }
  reset();
  const std::string fault = "rename:0:" + std::to_string(EBUSY) + ",stat:" + std::to_string(stats) +
                            ":" + std::to_string(EIO) + ",stat:" + std::to_string(stats + 1) + ":" +
                            std::to_string(EIO);
  const TRunResult run = RunWithFault(folder.Path, {"-q", "--backup"}, fault, trace);
  EXPECT_EQ(run.Status, 1);
  std::vector<std::string> names = folder.Names();
  ASSERT_EQ(names.size(), 3u) << run.Err;
  const std::string kept = names[2];
  EXPECT_TRUE(kept.starts_with("verdata.mul.bak.")) << kept;
  EXPECT_TRUE(ReadWholeFile(folder / kept) == SampleTarget);
  EXPECT_TRUE(ReadWholeFile(folder / "verdata.mul") == SampleTarget);
  const std::string real = std::filesystem::canonical(folder.Path).string();
  EXPECT_EQ(run.Err, "orbinel: Error writing Verdata.mul: can't put the new file in place of " +
                         real + "/verdata.mul: " + std::strerror(EBUSY) +
                         "; the old file is kept as " + real + "/" + kept + "\n");
  names.pop_back();
  EXPECT_EQ(names, OnlyTheTwoFiles);
}

}  // namespace
