// The fatal report of the Win32 layer and its last-chance handlers, through GoogleTest's death
// tests: its line, its exit code and the new files it removes. Runs under Wine here.

#include <windows.h>

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "index/index_file.h"
#include "index/index_file_testing.h"
#include "platform/platform.h"
#include "platform/platform_testing-win32.h"
#include "platform/system_reason_testing-win32.h"

namespace {

TEST_F(Win32PlatformTest, TheFatalReportRemovesTheNewFilesAndExitsWithItsNumber) {
  WriteWholeFile(folder_ / "verdata.mul", "old");
  EXPECT_EXIT(
      {
        TFile original = NoFile;
        TReplacement replacement;
        if (OpenFile("verdata.mul", TFileAccess::ReadWrite, original) &&
            BeginReplacement("verdata.mul", original, TReplaceMode::Replace, replacement)) {
          size_t done = 0;
          FileWrite(replacement.File, "half", 4, done);
          FatalError(101);
        }
      },
      testing::ExitedWithCode(101),
      FatalReportLine(101, "orbinel: a write wrote nothing and the system gave no reason\n"));
  EXPECT_EXIT(
      {
        TFile original = NoFile;
        TReplacement replacement;
        if (OpenFile("verdata.mul", TFileAccess::ReadWrite, original) &&
            BeginReplacement("verdata.mul", original, TReplaceMode::Replace, replacement)) {
          size_t done = 0;
          FileWrite(replacement.File, "half", 4, done);
          FileClose(replacement.File);
          replacement.File = NoFile;
          if (KeepBackup(replacement)) FatalError(112);
        }
      },
      testing::ExitedWithCode(112), FatalReportLine(112));
  // The backup takes its name only at the commit: until then its new name goes too.
  EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), "old");
  EXPECT_EQ(Names(), (std::vector<std::string>{"verdata.mul"}));
}

// A damaged index file ends its reading with the fatal report: a count of records that the file
// is too short to hold (100), and a record whose block lies at a negative Offset, which the
// system refuses to seek to (ERROR_NEGATIVE_SEEK).
TEST_F(Win32PlatformTest, ADamagedIndexFileEndsItsReadingWithTheFatalReport) {
  struct TCase {
    const char* What;
    std::string Bytes;
    uint32_t Number;
    const char* Note;
  };
  std::string shortFile = IndexFileBytes({Record(1, 1, 64, 8), Record(1, 2, 72, 8)});
  shortFile.resize(30);
  const TCase cases[] = {
      {"shorter than its records", shortFile, 100,
       "orbinel: verdata.mul: its count field says 2 records, more than its 30 bytes hold\n"},
      {"a negative Offset", IndexFileBytes({Record(1, 1, -5, 4)}, "data"), 131,
       "orbinel: verdata.mul: record 0's block (Offset -5, Length 4) has a negative Offset\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    WriteWholeFile(folder_ / "verdata.mul", c.Bytes);
    EXPECT_EXIT(
        {
          TEntryTable table;
          TFailure failure;
          ReadIndexFile(VerdataName, TFileAccess::ReadWrite, table, failure);
        },
        testing::ExitedWithCode(static_cast<int>(c.Number)), FatalReportLine(c.Number, c.Note));
    EXPECT_EQ(Names(), std::vector<std::string>{"verdata.mul"});
  }
}

// A file call that fails and ends the run says first which file it worked on and what failed,
// in the system's words.
TEST_F(Win32PlatformTest, TheFatalReportOfAFailedCallNamesTheFileAndWhatFailed) {
  WriteWholeFile(folder_ / "verdata.mul", "old");
  EXPECT_EXIT(
      {
        TFile file = NoFile;
        if (OpenFile("verdata.mul", TFileAccess::Read, file)) CheckOk(FileSeek(file, -5));
      },
      testing::ExitedWithCode(ERROR_NEGATIVE_SEEK),
      FatalReportLine(ERROR_NEGATIVE_SEEK, "",
                      folder_.filename().string() +
                          "\\verdata.mul: " + SystemReason(ERROR_NEGATIVE_SEEK) + "\n"));
}

// A fault, an exception that nothing catches and memory that can't be had each end with the
// report, after a line that says so; an exception's own text is not shown. Memory, in a 32-bit
// program, runs out at the limit of 32-bit Windows, which the line says.
TEST(Win32LastChanceHandlerTest, ReportsWhatNothingElseHandled) {
  EXPECT_EXIT(
      {
        InstallLastChanceHandler();
        *static_cast<volatile int*>(nullptr) = 1;
      },
      testing::ExitedWithCode(217),
      FatalReportLine(217,
                      "orbinel: the program met a fault in its own code (exception "
                      "0xC0000005)\n"));
  EXPECT_EXIT(
      {
        InstallLastChanceHandler();
        std::thread([] { throw std::runtime_error("not shown"); }).join();
      },
      testing::ExitedWithCode(217),
      FatalReportLine(217, "orbinel: the program met an error that nothing in it handles\n"));
  EXPECT_EXIT(
      {
        try {
          throw std::bad_alloc();
        } catch (...) {
          FatalErrorForCurrentException();
        }
      },
      testing::ExitedWithCode(203),
      FatalReportLine(203, "",
                      "orbinel: out of memory: the records need more memory than this program "
                      "can address (the limit of 32-bit Windows programs: 4 GB on 64-bit "
                      "Windows, 2 GB on 32-bit Windows)\n"));
}

}  // namespace
