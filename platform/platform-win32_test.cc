// The Win32 platform layer on real files, in a console program (the presentation of
// messages-win32-console.cc): the sharing rules of open files, the replacement's lifecycle, the
// system's error codes, and the fatal report with its exit code. Runs under Wine here.
//
// GoogleTest's death tests start this program anew for the statement they check, and the new
// process runs the test from its start: its fixture works in the folder of the process that
// started it, which it finds in the environment (FolderVariable).

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "index/index_file.h"
#include "index/index_file_testing.h"
#include "platform/platform.h"

namespace {

/// The environment variable that hands a test's folder to the processes its death tests start.
constexpr const char* FolderVariable = "ORBINEL_WIN32_TEST_FOLDER";

/// Makes `path` a file that holds `bytes`.
void WriteWholeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

/// The bytes of the file `path`; none if it can't be read.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// Opens `name` as another program would, with the access and sharing it asks for.
HANDLE OpenAsAnotherProgram(const char* name, DWORD access, DWORD sharing) {
  return CreateFileA(name, access, sharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

/// The size of the program's code, in which every location of a fatal report lies.
uint32_t CodeSize() {
  const auto* base = reinterpret_cast<const char*>(GetModuleHandleA(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  return headers->OptionalHeader.SizeOfCode;
}

/// Matches what a console program's fatal report puts on standard error for `number` (of three
/// digits): one line, "Runtime error NNN at XXXXXXXX", whose location lies inside the program's
/// code.
class TFatalReportLine : public testing::MatcherInterface<const std::string&> {
 public:
  explicit TFatalReportLine(uint32_t number) : number_(number) {}

  bool MatchAndExplain(const std::string& text,
                       testing::MatchResultListener* listener) const override {
    std::smatch found;
    const std::regex line("Runtime error ([0-9]{3}) at ([0-9A-F]{8})\n");
    if (!std::regex_match(text, found, line)) return false;
    if (std::stoul(found[1].str()) != number_) return false;
    const auto location = static_cast<uint32_t>(std::stoul(found[2].str(), nullptr, 16));
    *listener << "the location lies " << (location < CodeSize() ? "inside" : "outside")
              << " the program's code";
    return location < CodeSize();
  }
  void DescribeTo(std::ostream* out) const override {
    *out << "is the line \"Runtime error " << number_
         << " at XXXXXXXX\" with a location inside the program's code";
  }

 private:
  uint32_t number_;
};

/// What the fatal report of `number` puts on standard error (see TFatalReportLine).
testing::Matcher<const std::string&> FatalReportLine(uint32_t number) {
  return testing::MakeMatcher(new TFatalReportLine(number));
}

/// A test in a folder of its own, the current folder while it runs.
class Win32PlatformTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* handed = std::getenv(FolderVariable)) {
      folder_ = handed;
    } else {
      folder_ = NewFolder();
      owned_ = true;
      SetEnvironmentVariableA(FolderVariable, folder_.string().c_str());
    }
    ASSERT_TRUE(SetCurrentDirectoryA(folder_.string().c_str()));
  }

  void TearDown() override {
    SetCurrentDirectoryA(previous_.string().c_str());
    if (!owned_) return;
    SetEnvironmentVariableA(FolderVariable, nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  /// A folder of its own under the system's temporary folder.
  static std::filesystem::path NewFolder() {
    const std::filesystem::path temp = std::filesystem::temp_directory_path();
    for (DWORD attempt = 0;; ++attempt) {
      const std::filesystem::path path =
          temp / ("orbinel-win32-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                  std::to_string(attempt));
      if (std::filesystem::create_directory(path)) return path;
    }
  }

  /// The names in the test's folder, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  /// Writes `bytes` as the content of a replacement of `target`, then commits it.
  static bool Replace(const char* target, const std::string& bytes) {
    TReplacement replacement;
    if (!BeginReplacement(target, replacement)) return false;
    size_t done = 0;
    EXPECT_EQ(FileWrite(replacement.File, bytes.data(), bytes.size(), done), 0u);
    EXPECT_EQ(done, bytes.size());
    EXPECT_EQ(FileFlush(replacement.File), 0u);
    EXPECT_EQ(FileClose(replacement.File), 0u);
    replacement.File = NoFile;
    const bool committed = CommitReplacement(replacement);
    if (committed) {
      EXPECT_EQ(FlushFolder(replacement), 0u);
    }
    return committed;
  }

  std::filesystem::path previous_ = std::filesystem::current_path();  ///< the folder before
  std::filesystem::path folder_;  ///< the test's folder
  bool owned_ = false;            ///< made by this process, which removes it at the end
};

TEST_F(Win32PlatformTest, AFileOpenForReadingLetsOthersReadButNotWrite) {
  WriteWholeFile(folder_ / "a.mul", "a");
  TFile reader = NoFile, other = NoFile;
  ASSERT_TRUE(OpenFile("a.mul", TFileAccess::Read, reader));

  EXPECT_TRUE(OpenFile("a.mul", TFileAccess::Read, other));
  EXPECT_EQ(FileClose(other), 0u);
  EXPECT_FALSE(OpenFile("a.mul", TFileAccess::ReadWrite, other));
  const HANDLE reading = OpenAsAnotherProgram("a.mul", GENERIC_READ, FILE_SHARE_READ);
  EXPECT_NE(reading, INVALID_HANDLE_VALUE);
  CloseHandle(reading);
  const HANDLE writing =
      OpenAsAnotherProgram("a.mul", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
  EXPECT_EQ(writing, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));

  EXPECT_EQ(FileClose(reader), 0u);
}

TEST_F(Win32PlatformTest, AFileOpenForWritingLetsOthersReadButNoOneElseWrite) {
  WriteWholeFile(folder_ / "a.mul", "a");
  TFile writer = NoFile, other = NoFile;
  ASSERT_TRUE(OpenFile("a.mul", TFileAccess::ReadWrite, writer));

  const HANDLE reading =
      OpenAsAnotherProgram("a.mul", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  EXPECT_NE(reading, INVALID_HANDLE_VALUE);
  CloseHandle(reading);
  const HANDLE writing =
      OpenAsAnotherProgram("a.mul", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
  EXPECT_EQ(writing, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // This program's own opens ask that no one else write, which the writer already does.
  EXPECT_FALSE(OpenFile("a.mul", TFileAccess::ReadWrite, other));
  EXPECT_FALSE(OpenFile("a.mul", TFileAccess::Read, other));

  EXPECT_EQ(FileClose(writer), 0u);
}

TEST_F(Win32PlatformTest, AFileThatAnotherProgramWritesCantBeOpened) {
  WriteWholeFile(folder_ / "a.mul", "a");
  const HANDLE writing =
      OpenAsAnotherProgram("a.mul", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_NE(writing, INVALID_HANDLE_VALUE);
  TFile file = NoFile;
  EXPECT_FALSE(OpenFile("a.mul", TFileAccess::Read, file));
  EXPECT_FALSE(OpenFile("a.mul", TFileAccess::ReadWrite, file));
  CloseHandle(writing);
  ASSERT_TRUE(OpenFile("a.mul", TFileAccess::ReadWrite, file));
  EXPECT_EQ(FileClose(file), 0u);
}

TEST_F(Win32PlatformTest, OpensOnlyExistingPlainFiles) {
  std::filesystem::create_directory(folder_ / "folder.mul");
  TFile file = NoFile;
  EXPECT_FALSE(OpenFile("missing.mul", TFileAccess::Read, file));
  EXPECT_FALSE(OpenFile("folder.mul", TFileAccess::Read, file));
  EXPECT_FALSE(OpenFile("NUL", TFileAccess::Read, file));
}

TEST_F(Win32PlatformTest, ReadsSeeksPastFourGigabytesAndRefusesANegativePosition) {
  WriteWholeFile(folder_ / "a.mul", "0123456789");
  TFile file = NoFile;
  ASSERT_TRUE(OpenFile("a.mul", TFileAccess::Read, file));
  uint64_t size = 0;
  EXPECT_EQ(FileSize(file, size), 0u);
  EXPECT_EQ(size, 10u);
  char buffer[8] = {};
  size_t done = 0;
  // Past the end, beyond what 32 bits address: nothing to read there, and no error.
  EXPECT_EQ(FileSeek(file, (int64_t{1} << 32) + 7), 0u);
  EXPECT_EQ(FileRead(file, buffer, sizeof buffer, done), 0u);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(FileSeek(file, 7), 0u);
  EXPECT_EQ(FileRead(file, buffer, sizeof buffer, done), 0u);
  EXPECT_EQ(std::string(buffer, done), "789");
  EXPECT_EQ(FileSeek(file, -2), static_cast<TFileError>(ERROR_NEGATIVE_SEEK));
  EXPECT_EQ(FileSeek(file, INT64_MIN), static_cast<TFileError>(ERROR_NEGATIVE_SEEK));
  EXPECT_EQ(FileClose(file), 0u);
}

TEST_F(Win32PlatformTest, AReplacementIsWrittenBesideTheTargetAndTakesItsPlace) {
  WriteWholeFile(folder_ / "verdata.mul", "old");
  TReplacement replacement;
  ASSERT_TRUE(BeginReplacement("verdata.mul", replacement));
  EXPECT_EQ(replacement.Target, "verdata.mul");
  EXPECT_TRUE(std::regex_match(replacement.Path, std::regex(R"(verdata\.mul\.[0-9A-F]{6})")))
      << replacement.Path;
  EXPECT_EQ(Names(), (std::vector<std::string>{"verdata.mul", replacement.Path}));

  const std::string bytes = "new content";
  size_t done = 0;
  EXPECT_EQ(FileWrite(replacement.File, bytes.data(), bytes.size(), done), 0u);
  EXPECT_EQ(done, bytes.size());
  EXPECT_EQ(FileFlush(replacement.File), 0u);
  EXPECT_EQ(FileClose(replacement.File), 0u);
  replacement.File = NoFile;
  // Until the commit the target is the old file.
  EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), "old");
  ASSERT_TRUE(CommitReplacement(replacement));
  EXPECT_EQ(FlushFolder(replacement), 0u);

  EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), "new content");
  EXPECT_EQ(Names(), std::vector<std::string>{"verdata.mul"});
}

TEST_F(Win32PlatformTest, AnAbandonedReplacementLeavesNothingBehind) {
  WriteWholeFile(folder_ / "verdata.mul", "old");
  for (const bool closedFirst : {false, true}) {
    SCOPED_TRACE(closedFirst ? "closed first" : "still open");
    TReplacement replacement;
    ASSERT_TRUE(BeginReplacement("verdata.mul", replacement));
    size_t done = 0;
    EXPECT_EQ(FileWrite(replacement.File, "new", 3, done), 0u);
    if (closedFirst) {
      EXPECT_EQ(FileClose(replacement.File), 0u);
      replacement.File = NoFile;
    }
    AbandonReplacement(replacement);
    EXPECT_EQ(Names(), std::vector<std::string>{"verdata.mul"});
    EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), "old");
  }
}

TEST_F(Win32PlatformTest, ACommitThatCantReplaceTheTargetRemovesTheNewFile) {
  // Another program reads verdata.mul without letting it be deleted or replaced.
  WriteWholeFile(folder_ / "verdata.mul", "old");
  const HANDLE held =
      OpenAsAnotherProgram("verdata.mul", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(Replace("verdata.mul", "new"));
  CloseHandle(held);
  EXPECT_EQ(Names(), std::vector<std::string>{"verdata.mul"});
  EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), "old");

  // A folder of the target's name can't be replaced by a file.
  std::filesystem::create_directory(folder_ / "patchdata.mul");
  EXPECT_FALSE(Replace("patchdata.mul", "new"));
  EXPECT_TRUE(std::filesystem::is_directory(folder_ / "patchdata.mul"));
  EXPECT_EQ(Names(), (std::vector<std::string>{"patchdata.mul", "verdata.mul"}));
}

TEST_F(Win32PlatformTest, TheFatalReportRemovesTheReplacementAndExitsWithItsNumber) {
  WriteWholeFile(folder_ / "verdata.mul", "old");
  EXPECT_EXIT(
      {
        TReplacement replacement;
        if (BeginReplacement("verdata.mul", replacement)) {
          size_t done = 0;
          FileWrite(replacement.File, "half", 4, done);
          FatalError(101);
        }
      },
      testing::ExitedWithCode(101), FatalReportLine(101));
  EXPECT_EQ(Names(), std::vector<std::string>{"verdata.mul"});
  EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), "old");
}

// A damaged index file ends its reading with the fatal report: a count of records that the file
// is too short to hold (100), and a record whose block lies at a negative Offset, which the
// system refuses to seek to (ERROR_NEGATIVE_SEEK).
TEST_F(Win32PlatformTest, ADamagedIndexFileEndsItsReadingWithTheFatalReport) {
  struct TCase {
    const char* What;
    std::string Bytes;
    uint32_t Number;
  };
  std::string shortFile = IndexFileBytes({Record(1, 1, 64, 8), Record(1, 2, 72, 8)});
  shortFile.resize(30);
  const TCase cases[] = {
      {"shorter than its records", shortFile, 100},
      {"a negative Offset", IndexFileBytes({Record(1, 1, -5, 4)}, "data"), 131},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    WriteWholeFile(folder_ / "verdata.mul", c.Bytes);
    EXPECT_EXIT(
        {
          TEntryTable table;
          ReadIndexFile(VerdataName, TFileAccess::ReadWrite, "Error opening Verdata.mul", table);
        },
        testing::ExitedWithCode(static_cast<int>(c.Number)), FatalReportLine(c.Number));
    EXPECT_EQ(Names(), std::vector<std::string>{"verdata.mul"});
  }
}

TEST(Win32LastChanceHandlerTest, ReportsWhatNothingElseHandled) {
  EXPECT_EXIT(
      {
        InstallLastChanceHandler();
        *static_cast<volatile int*>(nullptr) = 1;
      },
      testing::ExitedWithCode(217), FatalReportLine(217));
  EXPECT_EXIT(
      {
        InstallLastChanceHandler();
        std::thread([] { throw std::runtime_error("not shown"); }).join();
      },
      testing::ExitedWithCode(217), FatalReportLine(217));
  EXPECT_EXIT(
      {
        try {
          throw std::bad_alloc();
        } catch (...) {
          FatalErrorForCurrentException();
        }
      },
      testing::ExitedWithCode(203), FatalReportLine(203));
}

TEST(Win32ConsoleMessagesTest, ErrorsGoToStandardErrorAndInformationDoesNot) {
  EXPECT_EXIT(
      {
        ShowMessage("Error opening Verdata.mul", TMessageIcon::Error);
        RequestClose();
        ExitProcess(0);
      },
      testing::ExitedWithCode(0), "^orbinel: Error opening Verdata.mul\n$");
  EXPECT_EXIT(
      {
        ShowMessage("Done.", TMessageIcon::Information);
        ExitProcess(0);
      },
      testing::ExitedWithCode(0), "^$");
}

}  // namespace
