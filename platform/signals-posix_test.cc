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
      testing::ExitedWithCode(101), "^Runtime error 101 at [0-9A-F]{8}\n$");
  EXPECT_EQ(folder_.Names(), std::vector<std::string>{"verdata.mul"});
  EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), "old");
}

TEST(LastChanceHandlerTest, ReportsWhatNothingElseHandled) {
  EXPECT_EXIT(
      {
        InstallLastChanceHandler();
        raise(SIGSEGV);
      },
      testing::ExitedWithCode(217), "^Runtime error 217 at [0-9A-F]{8}\n$");
  EXPECT_EXIT(
      {
        InstallLastChanceHandler();
        std::thread([] { throw std::runtime_error("not shown"); }).join();
      },
      testing::ExitedWithCode(217), "^Runtime error 217 at [0-9A-F]{8}\n$");
  EXPECT_EXIT(
      {
        try {
          throw std::bad_alloc();
        } catch (...) {
          FatalErrorForCurrentException();
        }
      },
      testing::ExitedWithCode(203), "^Runtime error 203 at [0-9A-F]{8}\n$");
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
      testing::ExitedWithCode(217), "^Runtime error 217 at [0-9A-F]{8}\n$");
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
  char text[64] = {};
  ASSERT_GT(read(pipes[0], text, sizeof text - 1), 0);
  close(pipes[0]);
  waitpid(child, nullptr, 0);
  const uint32_t location =
      static_cast<uint32_t>(std::stoul(std::string(text).substr(21, 8), nullptr, 16));
  EXPECT_LT(location, code) << text;
}

}  // namespace
