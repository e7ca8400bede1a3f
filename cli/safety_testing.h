// Helpers of the tests that hold the real program to its promises about the user's files:
// a run fails, is killed or meets hostile input, and verdata.mul is the old or the new file.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/run_testing.h"
#include "platform/temp_folder_testing.h"

// ORBINEL_ADDRESS_SANITIZER: whether the tests are built with AddressSanitizer, as GCC and
// Clang each tell it.
#if defined(__SANITIZE_ADDRESS__)
#define ORBINEL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORBINEL_ADDRESS_SANITIZER 1
#endif
#endif

/// What a folder holds after a run that left nothing behind.
inline const std::vector<std::string> OnlyTheTwoFiles = {"patchdata.mul", "verdata.mul"};

/// True if `err` is exactly the fatal report of `number` ("Runtime error 100 at 0000ABCD"),
/// after the one line that says what failed ("orbinel: ..."): what is wrong with the file
/// `damaged`, if one is named ("orbinel: DAMAGED: ...").
inline bool IsFatalReport(const std::string& err, int number, const std::string& damaged = "") {
  const std::string note =
      damaged.empty() ? "orbinel: [^\n]+\n" : "orbinel: " + damaged + ": [^\n]+\n";
  return std::regex_match(
      err, std::regex(note + "Runtime error +" + std::to_string(number) + " at [0-9A-F]{8}\n"));
}

/// Writes a generated pair (verdata.mul and patchdata.mul) into `folder`.
inline void GeneratePair(const std::filesystem::path& folder, int seed, size_t entries,
                         uint64_t dataBytes) {
  const TRunResult run =
      RunProgram(ORBINEL_GEN_PATH,
                 {"--seed", std::to_string(seed), "--entries", std::to_string(entries),
                  "--data-bytes", std::to_string(dataBytes), folder.string()},
                 folder);
  ASSERT_EQ(run.Status, 0) << run.Err;
}

/// The content of verdata.mul that a successful run makes of `target` and `patch`, worked out
/// by a run of the real program in a folder of its own.
inline std::string PatchedContent(const std::string& target, const std::string& patch) {
  TTempFolder folder;
  WriteWholeFile(folder / "verdata.mul", target);
  WriteWholeFile(folder / "patchdata.mul", patch);
  const TRunResult run = RunProgram(ORBINEL_PATH, {"-q"}, folder.Path);
  EXPECT_EQ(run.Status, 0) << run.Err;
  return ReadWholeFile(folder / "verdata.mul").value_or("");
}

#if defined(ORBINEL_FAULT_INTERPOSER_PATH)
/// The command line of orbinel with `args` under the test-only interposer of file calls
/// (tools/fault_interposer.cc), given its settings in `settings` ("ORBINEL_FAULT=...",
/// "ORBINEL_FAULT_TRACE=...", "ORBINEL_DISK_TRACE=...", "ORBINEL_SIGNAL=..."), for /usr/bin/env.
inline std::vector<std::string> InterposedCommand(const std::vector<std::string>& args,
                                                  const std::vector<std::string>& settings) {
  std::vector<std::string> env = {"LD_PRELOAD=" ORBINEL_FAULT_INTERPOSER_PATH};
  env.insert(env.end(), settings.begin(), settings.end());
#if defined(ORBINEL_ADDRESS_SANITIZER)
  // The sanitizer's runtime wants to come first among the libraries; here the interposer must.
  const char* options = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (options ? options : "") +
                ":verify_asan_link_order=0");
#endif
  env.push_back(ORBINEL_PATH);
  env.insert(env.end(), args.begin(), args.end());
  return env;
}

/// Runs orbinel with `args` in `folder` under the interposer, given its settings in `settings`.
/// `started`, if given, is called with the process's id once it has been started; of the test's
/// own open files, the program gets only those in `keep`.
inline TRunResult RunWithInterposer(const std::filesystem::path& folder,
                                    const std::vector<std::string>& args,
                                    const std::vector<std::string>& settings,
                                    const std::function<void(pid_t)>& started = nullptr,
                                    const std::vector<int>& keep = {}) {
  return RunProgram("/usr/bin/env", InterposedCommand(args, settings), folder, false, started,
                    keep);
}

/// Runs orbinel with `args` in `folder` under the interposer, held just before the call `call`
/// ("OP:N", as ORBINEL_FAULT counts calls): `meanwhile` is called with the process's id while
/// the run waits there, and the run goes on when it returns. `held` says whether the run came
/// to that call at all. The interposer's other `settings` (a fault, say) come besides.
inline TRunResult RunHeld(const std::filesystem::path& folder, const std::vector<std::string>& args,
                          const std::string& call, const std::function<void(pid_t)>& meanwhile,
                          bool& held, std::vector<std::string> settings = {}) {
  held = false;
  int tell[2], go[2];
  if (pipe2(tell, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) return {};
  // The program's ends of the two pipes are passed on to it; the test's ends are not.
  fcntl(tell[1], F_SETFD, 0);
  fcntl(go[0], F_SETFD, 0);
  const std::string hold =
      "ORBINEL_HOLD=" + call + ":" + std::to_string(tell[1]) + ":" + std::to_string(go[0]);
  settings.push_back(hold);
  const TRunResult run = RunWithInterposer(folder, args, settings,
                                           [&](pid_t) {
                                             close(tell[1]);
                                             close(go[0]);
                                             pid_t pid = -1;
                                             // The program tells its id when it is held; the pipe
                                             // ends empty if it never is.
                                             if (read(tell[0], &pid, sizeof pid) == sizeof pid) {
                                               held = true;
                                               meanwhile(pid);
                                             }
                                             close(go[1]);
                                             close(tell[0]);
                                           },
                                           {tell[1], go[0]});
  return run;
}

/// One file call as the interposer traced it (ORBINEL_FAULT_TRACE).
struct TCall {
  std::string Op, Label;
  bool Injected = false;

  bool operator==(const TCall&) const = default;
};

/// Shows a call in a test's failure message.
inline void PrintTo(const TCall& call, std::ostream* out) {
  *out << call.Op << " " << call.Label << (call.Injected ? " !" : "");
}

/// The calls that the interposer wrote to `path`, in order.
inline std::vector<TCall> ReadTrace(const std::filesystem::path& path) {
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

/// The fault or signal setting for the `i`th of `calls`: "OP:N", N counting the calls of OP.
inline std::string CallOf(const std::vector<TCall>& calls, size_t i) {
  size_t nth = 0;
  for (size_t j = 0; j < i; ++j) nth += calls[j].Op == calls[i].Op;
  return calls[i].Op + ":" + std::to_string(nth);
}
#endif
