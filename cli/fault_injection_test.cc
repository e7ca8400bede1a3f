// The real program on real files, with each file call of a run made to fail or come up short
// in turn by the fault interposer (platform/fault_interposer.cc, loaded with LD_PRELOAD). A run
// that succeeds is traced first, so that every call it makes is tried.

#include <cerrno>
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

/// Runs orbinel in `folder` with the interposer, tracing to `trace`; `fault` as ORBINEL_FAULT.
TRunResult RunWithInterposer(const std::filesystem::path& folder, const std::string& fault,
                             const std::filesystem::path& trace) {
  std::filesystem::remove(trace);
  std::vector<std::string> args = {"LD_PRELOAD=" ORBINEL_FAULT_INTERPOSER_PATH,
                                   "ORBINEL_FAULT_TRACE=" + trace.string()};
  if (!fault.empty()) args.push_back("ORBINEL_FAULT=" + fault);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's runtime wants to come first among the libraries; here the interposer must.
  const char* options = std::getenv("ASAN_OPTIONS");
  args.push_back(std::string("ASAN_OPTIONS=") + (options ? options : "") +
                 ":verify_asan_link_order=0");
#endif
  args.push_back(ORBINEL_PATH);
  return RunProgram("/usr/bin/env", args, folder);
}

/// The system's code that each kind of call fails with.
const std::map<std::string, int> Errors = {
    {"open", EACCES},  {"fstat", EOVERFLOW}, {"flock", EWOULDBLOCK}, {"read", EIO},
    {"lseek", ESPIPE}, {"mmap", ENOMEM},     {"write", ENOSPC},      {"fsync", EIO},
    {"close", EIO},    {"mkostemp", EEXIST}, {"fchmod", EPERM},      {"rename", EBUSY}};

/// How a run with one failing call must end.
struct TOutcome {
  int Status;
  std::string Err;  ///< the exact text on standard error; none for a fatal report
  bool Replaced;    ///< verdata.mul is the new file (the failure came after the replace)
};

/// The outcome that the rules give when `call`, the `nthOnFile`th call of its kind on its file,
/// fails (or, with `shortCall`, moves one byte less than asked).
TOutcome Expected(const TCall& call, size_t nthOnFile, bool shortCall) {
  const bool input = call.Label == "verdata.mul" || call.Label == "patchdata.mul";
  // Opening an input file is open, the check that it is a file, and the lock.
  if (input &&
      (call.Op == "open" || call.Op == "flock" || (call.Op == "fstat" && nthOnFile == 0))) {
    return {1,
            call.Label == "verdata.mul" ? "orbinel: Error opening Verdata.mul\n"
                                        : "orbinel: Error opening Patchdata.mul\n",
            false};
  }
  // Creating the new file and putting it in place.
  if (call.Op == "mkostemp" || call.Op == "fchmod" || call.Op == "rename") {
    return {1, "orbinel: Error writing Verdata.mul\n", false};
  }
  // The folder is opened only to flush the replace; its close has nothing to lose. A file's
  // pages that can't be mapped are read instead. Either way the run succeeds.
  if ((call.Label == "folder" && call.Op == "close") || call.Op == "mmap") return {0, "", true};
  const int number = !shortCall ? Errors.at(call.Op) : call.Op == "read" ? 100 : 101;
  return {number, "", call.Label == "folder"};
}

/// A pair of files that a run patches.
struct TFixture {
  const char* What;
  std::string Target, Patch;
};

TEST(FaultInjectionTest, LosesNothingWhicheverFileCallFails) {
  TTempFolder generated;
  GeneratePair(generated.Path, 5, 3000, 3'000'000);  // several requests of each kind
  const TFixture fixtures[] = {
      {"the sample pair", SampleTarget, SamplePatch},
      {"a generated pair of 3 MB", *ReadWholeFile(generated / "verdata.mul"),
       *ReadWholeFile(generated / "patchdata.mul")},
  };
  TTempFolder traces;
  const std::filesystem::path trace = traces / "trace";
  for (const TFixture& fixture : fixtures) {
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
    const TRunResult good = RunWithInterposer(folder.Path, "", trace);
    ASSERT_EQ(good.Status, 0) << good.Err;
    const std::string result = *ReadWholeFile(folder / "verdata.mul");
    ASSERT_NE(result, fixture.Target);
    const std::vector<TCall> calls = ReadTrace(trace);
    std::set<std::string> seen;
    for (const TCall& call : calls)
      seen.insert(call.Op + (call.Label == "folder" ? " folder" : ""));
    for (const char* op : {"open", "read", "lseek", "write", "fsync", "close", "mkostemp", "rename",
                           "open folder", "fsync folder"}) {
      EXPECT_TRUE(seen.count(op)) << "a run makes no '" << op
                                  << "' call any more: the interposer must learn the new call";
    }

    std::map<std::string, size_t> nthOfOp, nthOnFile;
    for (size_t i = 0; i < calls.size(); ++i) {
      const TCall& call = calls[i];
      const size_t nth = nthOfOp[call.Op]++;
      const size_t onFile = nthOnFile[call.Op + " " + call.Label]++;
      for (const bool shortCall : {false, true}) {
        if (shortCall && call.Op != "read" && call.Op != "write") continue;
        const std::string fault =
            call.Op + ":" + std::to_string(nth) + ":" +
            (shortCall ? std::string("short") : std::to_string(Errors.at(call.Op)));
        SCOPED_TRACE(testing::Message() << "call " << i << ": " << call.Op << " " << call.Label
                                        << " (" << fault << ")");
        reset();
        const TRunResult run = RunWithInterposer(folder.Path, fault, trace);
        const TOutcome expected = Expected(call, onFile, shortCall);

        // The run went the same way up to the failing call, and that call was the one.
        std::vector<TCall> faulty = ReadTrace(trace);
        ASSERT_GT(faulty.size(), i);
        faulty.resize(i + 1);
        std::vector<TCall> before(calls.begin(), calls.begin() + static_cast<ptrdiff_t>(i + 1));
        before.back().Injected = true;
        EXPECT_EQ(faulty, before);

        EXPECT_EQ(run.Status, expected.Status) << run.Err;
        if (expected.Status == 0) {
          EXPECT_EQ(run.Err, "");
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
        EXPECT_EQ(folder.Names(), OnlyTheTwoFiles);
      }
    }
  }
}

}  // namespace
