// The fatal report and the signals of the POSIX layer: what they remove, and how the process
// ends.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <thread>

#include "platform/posix_platform_testing.h"

namespace {

TEST_F(PosixPlatformTest, TheFatalReportRemovesTheReplacementAndExitsWithItsNumber) {
  WriteWholeFile(folder_ / "verdata.mul", "old");
  EXPECT_EXIT(
      {
        TReplacement replacement;
        if (BeginReplacement("verdata.mul", NoFile, TReplaceMode::Replace, replacement)) {
          FatalError(101);
        }
      },
      testing::ExitedWithCode(101),
      "^orbinel: a write wrote nothing and the system gave no reason\n"
      "Runtime error 101 at [0-9A-F]{8}\n$");
  EXPECT_EQ(folder_.Names(), std::vector<std::string>{"verdata.mul"});
  EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), "old");
}

// A file call that fails and ends the run says first which file it worked on and what failed,
// in the system's words; so does one that comes up short.
TEST_F(PosixPlatformTest, TheFatalReportOfAFailedCallNamesTheFileAndWhatFailed) {
  WriteWholeFile(folder_ / "verdata.mul", "old");
  const std::string real = std::filesystem::canonical(folder_.Path).string();
  EXPECT_EXIT(
      {
        TFile file = NoFile;
        if (OpenFile("verdata.mul", TFileAccess::Read, file)) {
          size_t done = 0;
          CheckOk(FileWrite(file, "new", 3, done));
        }
      },
      testing::ExitedWithCode(EBADF),
      "^orbinel: can't write " + real +
          "/verdata\\.mul: Bad file descriptor\n"
          "Runtime error   9 at [0-9A-F]{8}\n$");
  EXPECT_EXIT(
      {
        TReplacement replacement;
        if (BeginReplacement("verdata.mul", NoFile, TReplaceMode::Replace, replacement)) {
          char byte = 0;
          size_t done = 0;
          CheckOk(FileRead(replacement.File, &byte, 1, done));
          if (done != 1) FatalError(ShortReadError);
        }
      },
      testing::ExitedWithCode(100),
      "^orbinel: can't read " + real +
          "/verdata\\.mul\\.[A-Za-z0-9]{6}: it holds fewer bytes than its size said\n"
          "Runtime error 100 at [0-9A-F]{8}\n$");
  EXPECT_EQ(folder_.Names(), std::vector<std::string>{"verdata.mul"});
}

// A fault, an exception that nothing catches and memory that can't be had each end with the
// report, after a line that says so; an exception's own text is not shown.
TEST(LastChanceHandlerTest, ReportsWhatNothingElseHandled) {
  EXPECT_EXIT(
      {
        InstallLastChanceHandler();
        raise(SIGSEGV);
      },
      testing::ExitedWithCode(217),
      "^orbinel: the program met a fault in its own code \\(Segmentation fault\\)\n"
      "Runtime error 217 at [0-9A-F]{8}\n$");
  EXPECT_EXIT(
      {
        InstallLastChanceHandler();
        std::thread([] { throw std::runtime_error("not shown"); }).join();
      },
      testing::ExitedWithCode(217),
      "^orbinel: the program met an error that nothing in it handles\n"
      "Runtime error 217 at [0-9A-F]{8}\n$");
  EXPECT_EXIT(
      {
        try {
          throw std::bad_alloc();
        } catch (...) {
          FatalErrorForCurrentException();
        }
      },
      testing::ExitedWithCode(203),
      "^orbinel: out of memory: the records need more memory than this program can address\n"
      "Runtime error 203 at [0-9A-F]{8}\n$");
}

// An interrupt or a request to end during a replacement removes the new file, and then ends
// the process as that signal does, so that a shell sees 128 + its number.
TEST_F(PosixPlatformTest, AnInterruptRemovesTheNewFileAndEndsAsTheSignalDoes) {
  WriteWholeFile(folder_ / "verdata.mul", "old");
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    EXPECT_EXIT(
        {
          InstallLastChanceHandler();
          TReplacement replacement;
          if (BeginReplacement("verdata.mul", NoFile, TReplaceMode::Replace, replacement)) {
            raise(signal);
          }
          _exit(0);
        },
        testing::KilledBySignal(signal), "");
    EXPECT_EQ(folder_.Names(), std::vector<std::string>{"verdata.mul"});
  }
  // A write past the file size limit fails with EFBIG instead of ending the process.
  EXPECT_EXIT(
      {
        InstallLastChanceHandler();
        struct rlimit limit {};
        limit.rlim_cur = limit.rlim_max = 3;
        setrlimit(RLIMIT_FSIZE, &limit);
        const int fd = open("big.mul", O_WRONLY | O_CREAT, 0644);
        _exit(write(fd, "four", 4) == 3 && write(fd, "x", 1) < 0 && errno == EFBIG ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

extern "C" const char __executable_start[];
extern "C" const char etext[];

// A crash names the instruction that crashed, as an offset into the program's code, not the
// address it was reading.
TEST(LastChanceHandlerTest, ACrashNamesTheInstructionThatCrashed) {
  const auto code = static_cast<uint32_t>(etext - __executable_start);
  EXPECT_EXIT(
      {
        InstallLastChanceHandler();
        volatile int* const nowhere = reinterpret_cast<int*>(uintptr_t{0xD9DF8C44});
        *nowhere = 1;
      },
      testing::ExitedWithCode(217),
      "^orbinel: the program met a fault in its own code \\(Segmentation fault\\)\n"
      "Runtime error 217 at [0-9A-F]{8}\n$");
  // The location lies inside the code: run the crash once more and read what it wrote.
  int pipes[2];
  ASSERT_EQ(pipe(pipes), 0);
  const pid_t child = fork();
  if (child == 0) {
    dup2(pipes[1], STDERR_FILENO);
    InstallLastChanceHandler();
    volatile int* const nowhere = reinterpret_cast<int*>(uintptr_t{0xD9DF8C44});
    *nowhere = 1;
    _exit(0);
  }
  close(pipes[1]);
  std::string text;
  char buffer[256];
  for (ssize_t got; (got = read(pipes[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  close(pipes[0]);
  waitpid(child, nullptr, 0);
  const size_t report = text.find("Runtime error");
  ASSERT_NE(report, std::string::npos) << text;
  const uint32_t location =
      static_cast<uint32_t>(std::stoul(text.substr(report + 21, 8), nullptr, 16));
  EXPECT_LT(location, code) << text;
}

}  // namespace
