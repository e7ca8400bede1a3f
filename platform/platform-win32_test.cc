// The Win32 platform layer on real files, in a console program (the presentation of
// messages-win32-console.cc): the sharing rules of open files, the reasons of failures, names
// of any characters, positioned reads and stamps, the replacement's lifecycle with what it
// keeps (attributes, hard links, a backup), its waits for files that another program holds for
// a moment, names longer than MAX_PATH, the system's error codes, and the fatal report with its
// exit code. Runs under Wine here.
//
// GoogleTest's death tests start this program anew for the statement they check, and the new
// process runs the test from its start: its fixture works in the folder of the process that
// started it, which it finds in the environment (FolderVariable).

#include <windows.h>

#include <aclapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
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
#include "platform/deep_folder_testing-win32.h"
#include "platform/platform-win32.h"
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
  return CreateFileA(name, access, sharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

/// The size of the program's code, in which every location of a fatal report lies.
uint32_t CodeSize() {
  const auto* base = reinterpret_cast<const char*>(GetModuleHandleA(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  return headers->OptionalHeader.SizeOfCode;
}

/// Matches what a console program's fatal report puts on standard error for `number` (of three
/// digits), after the line `note` if one is given: one line, "Runtime error NNN at XXXXXXXX",
/// whose location lies inside the program's code.
class TFatalReportLine : public testing::MatcherInterface<const std::string&> {
 public:
  TFatalReportLine(uint32_t number, std::string note) : number_(number), note_(std::move(note)) {}

  bool MatchAndExplain(const std::string& text,
                       testing::MatchResultListener* listener) const override {
    if (!text.starts_with(note_)) return false;
    const std::string report = text.substr(note_.size());
    std::smatch found;
    const std::regex line("Runtime error ([0-9]{3}) at ([0-9A-F]{8})\n");
    if (!std::regex_match(report, found, line)) return false;
    if (std::stoul(found[1].str()) != number_) return false;
    const auto location = static_cast<uint32_t>(std::stoul(found[2].str(), nullptr, 16));
    *listener << "the location lies " << (location < CodeSize() ? "inside" : "outside")
              << " the program's code";
    return location < CodeSize();
  }
  void DescribeTo(std::ostream* out) const override {
    *out << "is \"" << note_ << "\" and the line \"Runtime error " << number_
         << " at XXXXXXXX\" with a location inside the program's code";
  }

 private:
  uint32_t number_;
  std::string note_;
};

/// What the fatal report of `number` puts on standard error (see TFatalReportLine).
testing::Matcher<const std::string&> FatalReportLine(uint32_t number, std::string note = "") {
  return testing::MakeMatcher(new TFatalReportLine(number, std::move(note)));
}

/// The system's words for `error`, as the layer gives them (without the full stop).
std::string SystemWords(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string words(length * 3, '\0');
  words.resize(static_cast<size_t>(WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length),
                                                       words.data(), static_cast<int>(words.size()),
                                                       nullptr, nullptr)));
  LocalFree(text);
  while (!words.empty() && std::strchr(" .\r\n", words.back()) != nullptr) words.pop_back();
  return words;
}

/// The volume and number of the file `path` leads to.
std::pair<DWORD, uint64_t> IdOfFile(const std::filesystem::path& path) {
  const HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  BY_HANDLE_FILE_INFORMATION info{};
  GetFileInformationByHandle(handle, &info);
  CloseHandle(handle);
  return {info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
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
    ASSERT_TRUE(SetCurrentDirectoryW(folder_.c_str()));
  }

  void TearDown() override {
    SetCurrentDirectoryW(previous_.c_str());
    if (!owned_) return;
    SetEnvironmentVariableA(FolderVariable, nullptr);
    std::error_code ignored;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_, ignored)) {
      SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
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

  /// The names in the test's folder (or `under` it), sorted.
  std::vector<std::string> Names(const std::string& under = "") const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_ / under)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  /// The full name of `name` in the test's folder, as the layer gives it.
  std::string Full(const std::string& name) const {
    wchar_t found[MAX_PATH];
    const std::wstring wide = (folder_ / name).wstring();
    GetFullPathNameW(wide.c_str(), MAX_PATH, found, nullptr);
    return std::filesystem::path(found).string();
  }

  /// Writes `bytes` to the open new file of `replacement`, flushes and closes it.
  static void WriteAndClose(TReplacement& replacement, const std::string& bytes) {
    size_t done = 0;
    EXPECT_EQ(FileWrite(replacement.File, bytes.data(), bytes.size(), done), 0u);
    EXPECT_EQ(done, bytes.size());
    EXPECT_EQ(KeepIdentity(replacement), 0u);
    EXPECT_EQ(FileFlush(replacement.File), 0u);
    EXPECT_EQ(FileClose(replacement.File), 0u);
    replacement.File = NoFile;
  }

  /// Writes `bytes` as the content of a replacement of `target`, which the caller has open as
  /// `original` (or not), then commits it.
  static bool Replace(const char* target, const std::string& bytes, TFile original = NoFile,
                      TReplaceMode mode = TReplaceMode::Replace) {
    TReplacement replacement;
    if (!BeginReplacement(target, original, mode, replacement)) return false;
    WriteAndClose(replacement, bytes);
    return CommitReplacement(replacement);
  }

  std::filesystem::path previous_ = std::filesystem::current_path();  ///< the folder before
  std::filesystem::path folder_;                                      ///< the test's folder
  bool owned_ = false;  ///< made by this process, which removes it at the end
};

TEST_F(Win32PlatformTest, AFileOpenForReadingLetsOthersReadButNotWriteNorRename) {
  WriteWholeFile(folder_ / "a.mul", "a");
  TFile reader = NoFile, other = NoFile;
  ASSERT_TRUE(OpenFile("a.mul", TFileAccess::Read, reader));

  EXPECT_TRUE(OpenFile("a.mul", TFileAccess::Read, other));
  EXPECT_EQ(FileClose(other), 0u);
  EXPECT_FALSE(OpenFile("a.mul", TFileAccess::ReadWrite, other));
  EXPECT_EQ(FailureReason(), "held by another process");
  const HANDLE reading = OpenAsAnotherProgram("a.mul", GENERIC_READ, FILE_SHARE_READ);
  EXPECT_NE(reading, INVALID_HANDLE_VALUE);
  CloseHandle(reading);
  const HANDLE writing =
      OpenAsAnotherProgram("a.mul", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
  EXPECT_EQ(writing, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(MoveFileExW(L"a.mul", L"b.mul", 0));

  EXPECT_EQ(FileClose(reader), 0u);
}

// verdata.mul, open for writing, lets others read it and rename it away (which a backup's link
// needs), but no one else may write it.
TEST_F(Win32PlatformTest, AFileOpenForWritingLetsOthersReadOrRenameButNoOneElseWrite) {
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
  EXPECT_TRUE(MoveFileExW(L"a.mul", L"b.mul", 0));

  EXPECT_EQ(FileClose(writer), 0u);
}

TEST_F(Win32PlatformTest, AFileThatAnotherProgramWritesCantBeOpened) {
  WriteWholeFile(folder_ / "a.mul", "a");
  const HANDLE writing =
      OpenAsAnotherProgram("a.mul", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_NE(writing, INVALID_HANDLE_VALUE);
  TFile file = NoFile;
  EXPECT_FALSE(OpenFile("a.mul", TFileAccess::Read, file));
  EXPECT_EQ(FailureReason(), "held by another process");
  EXPECT_FALSE(OpenFile("a.mul", TFileAccess::ReadWrite, file));
  CloseHandle(writing);
  ASSERT_TRUE(OpenFile("a.mul", TFileAccess::ReadWrite, file));
  EXPECT_EQ(FileClose(file), 0u);
}

TEST_F(Win32PlatformTest, OpensOnlyExistingPlainFilesAndSaysWhy) {
  std::filesystem::create_directory(folder_ / "folder.mul");
  struct TCase {
    const char* Name;
    TFileAccess Access;
    std::string Reason;
  };
  const TCase cases[] = {
      {"missing.mul", TFileAccess::Read, SystemWords(ERROR_FILE_NOT_FOUND)},
      {"no-folder\\a.mul", TFileAccess::Read, SystemWords(ERROR_PATH_NOT_FOUND)},
      {"folder.mul", TFileAccess::Read, "not a regular file"},
      {"folder.mul", TFileAccess::ReadWrite, "not a regular file"},
      {"NUL", TFileAccess::Read, "not a regular file"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TFile file = NoFile;
    EXPECT_FALSE(OpenFile(c.Name, c.Access, file));
    EXPECT_EQ(FailureReason(), c.Reason);
  }
}

// Names are UTF-8 inside the program and reach the system as UTF-16, whatever the code page.
TEST_F(Win32PlatformTest, NamesMayHoldAnyCharacter) {
  const std::string name =
      "\xC3\x9Cn\xC3\xAF\x63\xC3\xB8\x64\xC3\xA9 \xE2\x9C\x93.mul";  // Ünïcødé ✓
  const std::filesystem::path path = folder_ / std::filesystem::u8path(name);
  WriteWholeFile(path, "old");
  TFile file = NoFile;
  ASSERT_TRUE(OpenFile(name.c_str(), TFileAccess::ReadWrite, file));
  ASSERT_TRUE(Replace(name.c_str(), "new", file));
  EXPECT_EQ(FileClose(file), 0u);
  EXPECT_EQ(ReadWholeFile(path), "new");
  EXPECT_EQ(Names().size(), 1u);
}

TEST_F(Win32PlatformTest, ReadsAtPositionsSeeksPastFourGigabytesAndRefusesANegativePosition) {
  WriteWholeFile(folder_ / "a.mul", "0123456789");
  TFile file = NoFile;
  ASSERT_TRUE(OpenFile("a.mul", TFileAccess::Read, file));
  TFileStamp stamp;
  EXPECT_EQ(FileStamp(file, stamp), 0u);
  EXPECT_EQ(stamp.Size, 10u);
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

  struct TCase {
    uint64_t Position;
    size_t Count;
    std::string Read;
  };
  const TCase cases[] = {
      {0, 4, "0123"}, {6, 8, "6789"}, {9, 1, "9"}, {10, 4, ""}, {(uint64_t{1} << 32) + 2, 4, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Position);
    done = 99;
    EXPECT_EQ(FileReadAt(file, c.Position, buffer, c.Count, done), 0u);
    EXPECT_EQ(std::string(buffer, done), c.Read);
  }
  EXPECT_EQ(FileClose(file), 0u);
}

// A stamp names the file and the state of its content: it changes with a write, and stays
// with the file when another takes its name.
TEST_F(Win32PlatformTest, AStampChangesWithTheContentAndStaysWithTheFile) {
  WriteWholeFile(folder_ / "a.mul", "0123456789");
  WriteWholeFile(folder_ / "b.mul", "0123456789");
  TFile a = NoFile, b = NoFile;
  ASSERT_TRUE(OpenFile("a.mul", TFileAccess::ReadWrite, a));
  ASSERT_TRUE(OpenFile("b.mul", TFileAccess::Read, b));
  TFileStamp first, again, other, written;
  EXPECT_EQ(FileStamp(a, first), 0u);
  EXPECT_EQ(FileStamp(a, again), 0u);
  EXPECT_EQ(FileStamp(b, other), 0u);
  EXPECT_EQ(first, again);
  EXPECT_EQ(first.Size, 10u);
  EXPECT_NE(first.Inode, other.Inode);

  // Another file takes a's name; a's stamp stays a's (a rename is a change of its properties,
  // so only the change time may move).
  ASSERT_TRUE(MoveFileExW(L"a.mul", L"moved.mul", 0));
  WriteWholeFile(folder_ / "a.mul", "another");
  EXPECT_EQ(FileStamp(a, again), 0u);
  again.Changed = first.Changed;
  EXPECT_EQ(again, first);

  size_t done = 0;
  EXPECT_EQ(FileSeek(a, 10), 0u);
  EXPECT_EQ(FileWrite(a, "x", 1, done), 0u);
  EXPECT_EQ(FileStamp(a, written), 0u);
  EXPECT_NE(written, first);
  EXPECT_EQ(written.Size, 11u);
  EXPECT_EQ(written.Inode, first.Inode);
  EXPECT_EQ(FileClose(a), 0u);
  EXPECT_EQ(FileClose(b), 0u);
}

TEST_F(Win32PlatformTest, AReplacementIsWrittenBesideTheTargetAndTakesItsPlace) {
  WriteWholeFile(folder_ / "verdata.mul", "old");
  TFile original = NoFile;
  ASSERT_TRUE(OpenFile("verdata.mul", TFileAccess::ReadWrite, original));
  TReplacement replacement;
  ASSERT_TRUE(BeginReplacement("verdata.mul", original, TReplaceMode::Replace, replacement));
  EXPECT_EQ(replacement.Target, Full("verdata.mul"));
  EXPECT_TRUE(std::regex_match(replacement.Path, std::regex(R"(.*\\verdata\.mul\.[0-9A-F]{6})")))
      << replacement.Path;
  EXPECT_EQ(replacement.Original, original);
  const std::string fresh = std::filesystem::path(replacement.Path).filename().string();
  EXPECT_EQ(Names(), (std::vector<std::string>{"verdata.mul", fresh}));

  WriteAndClose(replacement, "new content");
  // Until the commit the target is the old file.
  EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), "old");
  ASSERT_TRUE(CommitReplacement(replacement));
  EXPECT_TRUE(replacement.Notes.empty());
  // The commit closed the original before its rename; closing it now does nothing.
  EXPECT_EQ(FileClose(original), 0u);

  EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), "new content");
  EXPECT_EQ(Names(), std::vector<std::string>{"verdata.mul"});
}

TEST_F(Win32PlatformTest, AnAbandonedReplacementLeavesNothingBehind) {
  WriteWholeFile(folder_ / "verdata.mul", "old");
  for (const bool closedFirst : {false, true}) {
    SCOPED_TRACE(closedFirst ? "closed first" : "still open");
    TReplacement replacement;
    ASSERT_TRUE(BeginReplacement("verdata.mul", NoFile, TReplaceMode::Replace, replacement));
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

/// Another program's hold of a file, as a virus scanner, an indexer or a backup program takes
/// one: it opens the file with `access` and `sharing` at once, and lets go on a thread of its
/// own, `milliseconds` after LetGoIn.
class TMomentaryHold {
 public:
  TMomentaryHold(const std::filesystem::path& path, DWORD access, DWORD sharing)
      : handle_(CreateFileW(path.c_str(), access, sharing, nullptr, OPEN_EXISTING, 0, nullptr)) {}
  TMomentaryHold(const TMomentaryHold&) = delete;
  TMomentaryHold& operator=(const TMomentaryHold&) = delete;
  ~TMomentaryHold() {
    if (lettingGo_.joinable()) {
      lettingGo_.join();
    } else if (Holds()) {
      CloseHandle(handle_);
    }
  }

  bool Holds() const { return handle_ != INVALID_HANDLE_VALUE; }

  void LetGoIn(DWORD milliseconds) {
    lettingGo_ = std::thread([this, milliseconds] {
      Sleep(milliseconds);
      letGo_ = true;
      CloseHandle(handle_);
    });
  }

  /// Whether it has begun to let go: what the hold kept from happening can't have happened
  /// before.
  bool LetGo() const { return letGo_; }

 private:
  HANDLE handle_;
  std::atomic<bool> letGo_{false};
  std::thread lettingGo_;
};

// A replacement with a backup waits for a program that holds a file for a moment: the target or
// the new file at the commit, the older backup when it is to give way (before anything is made,
// and when the backup takes its name), the new file when it is to go. Each hold is let go half
// a second after the steps begin, so they can only have been done after that.
TEST_F(Win32PlatformTest, WaitsForAFileThatAnotherProgramHoldsForAMoment) {
  enum class THeld { Target, NewFile, OlderBackup };
  struct TCase {
    const char* What;
    THeld Held;
    DWORD Sharing;
    bool Commit;  ///< else the replacement is abandoned
  };
  const DWORD readWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;
  const TCase cases[] = {
      {"a scanner reads the target, sharing all", THeld::Target, readWrite | FILE_SHARE_DELETE,
       true},
      {"a program reads the target, not sharing deletion", THeld::Target, readWrite, true},
      {"a scanner reads the new file, not sharing deletion", THeld::NewFile, readWrite, true},
      {"a scanner reads the older backup, sharing all", THeld::OlderBackup,
       readWrite | FILE_SHARE_DELETE, true},
      {"a program reads the older backup, not sharing deletion", THeld::OlderBackup, readWrite,
       true},
      {"a scanner reads the new file that is to go", THeld::NewFile, readWrite, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    WriteWholeFile(folder_ / "verdata.mul", "old");
    WriteWholeFile(folder_ / "verdata.mul.bak", "older");
    TFile original = NoFile;
    ASSERT_TRUE(OpenFile("verdata.mul", TFileAccess::ReadWrite, original));
    TReplacement replacement;
    ASSERT_TRUE(BeginReplacement("verdata.mul", original, TReplaceMode::Replace, replacement));
    WriteAndClose(replacement, "new");
    const std::filesystem::path held[] = {folder_ / "verdata.mul",
                                          std::filesystem::u8path(replacement.Path),
                                          folder_ / "verdata.mul.bak"};
    TMomentaryHold hold(held[static_cast<size_t>(c.Held)], GENERIC_READ, c.Sharing);
    ASSERT_TRUE(hold.Holds());
    hold.LetGoIn(500);
    if (c.Commit) {
      EXPECT_TRUE(KeepBackup(replacement, "verdata.mul.bak")) << FailureReason();
      EXPECT_TRUE(CommitReplacement(replacement)) << FailureReason();
      EXPECT_EQ(replacement.Notes, std::vector<std::string>{});
    } else {
      AbandonReplacement(replacement);
    }
    EXPECT_TRUE(hold.LetGo());
    EXPECT_EQ(FileClose(original), 0u);
    EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), c.Commit ? "new" : "old");
    EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul.bak"), c.Commit ? "old" : "older");
    EXPECT_EQ(Names(), (std::vector<std::string>{"verdata.mul", "verdata.mul.bak"}));
  }
}

// A commit that can't put the new file in place removes it and says why; the target is as it
// was: another program holds it for longer than the commit waits (sharing deletion, as a
// scanner does, or not), it has been made read-only (refused at once: that is no hold), it has
// been written while the commit waited, its name leads to another file than the one read, a
// folder has its name, or (CreateNew) a file of its name has come.
TEST_F(Win32PlatformTest, ACommitThatCantReplaceTheTargetRemovesTheNewFileAndSaysWhy) {
  WriteWholeFile(folder_ / "verdata.mul", "old");
  const std::string target = Full("verdata.mul");
  for (const DWORD sharing : {FILE_SHARE_READ | FILE_SHARE_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE}) {
    SCOPED_TRACE(sharing);
    TFile original = NoFile;
    ASSERT_TRUE(OpenFile("verdata.mul", TFileAccess::ReadWrite, original));
    const HANDLE held = OpenAsAnotherProgram("verdata.mul", GENERIC_READ, sharing);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(Replace("verdata.mul", "new", original));
    EXPECT_EQ(FailureReason(),
              "can't put the new file in place of " + target + ": held by another process");
    CloseHandle(held);
    EXPECT_EQ(FileClose(original), 0u);
    EXPECT_EQ(Names(), std::vector<std::string>{"verdata.mul"});
    EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), "old");
  }
  {
    TFile original = NoFile;
    ASSERT_TRUE(OpenFile("verdata.mul", TFileAccess::ReadWrite, original));
    TReplacement replacement;
    ASSERT_TRUE(BeginReplacement("verdata.mul", original, TReplaceMode::Replace, replacement));
    WriteAndClose(replacement, "new");
    ASSERT_TRUE(SetFileAttributesW(L"verdata.mul", FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(CommitReplacement(replacement));
    EXPECT_EQ(FailureReason(),
              "can't put the new file in place of " + target + ": it is read-only");
    ASSERT_TRUE(SetFileAttributesW(L"verdata.mul", FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(FileClose(original), 0u);
    EXPECT_EQ(Names(), std::vector<std::string>{"verdata.mul"});
    EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), "old");
  }
  {
    // While the commit waits for a scanner, another program writes the target, which the commit
    // has closed: what it wrote stays.
    TFile original = NoFile;
    ASSERT_TRUE(OpenFile("verdata.mul", TFileAccess::ReadWrite, original));
    TReplacement replacement;
    ASSERT_TRUE(BeginReplacement("verdata.mul", original, TReplaceMode::Replace, replacement));
    WriteAndClose(replacement, "new");
    const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    TMomentaryHold scanner(folder_ / "verdata.mul", GENERIC_READ, all);
    ASSERT_TRUE(scanner.Holds());
    std::thread writer([&] {
      // It may write the file once the commit has closed it.
      HANDLE file = INVALID_HANDLE_VALUE;
      for (const ULONGLONG deadline = GetTickCount64() + 60000;
           file == INVALID_HANDLE_VALUE && GetTickCount64() < deadline; Sleep(1)) {
        file = OpenAsAnotherProgram("verdata.mul", GENERIC_WRITE, all);
      }
      DWORD written = 0;
      WriteFile(file, "OLD", 3, &written, nullptr);
      CloseHandle(file);
      scanner.LetGoIn(0);
    });
    EXPECT_FALSE(CommitReplacement(replacement));
    writer.join();
    EXPECT_EQ(FailureReason(), "can't put the new file in place of " + target +
                                   ": it changed while the new file waited to take its place");
    EXPECT_EQ(FileClose(original), 0u);
    EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), "OLD");
    EXPECT_EQ(Names(), std::vector<std::string>{"verdata.mul"});
    WriteWholeFile(folder_ / "verdata.mul", "old");
  }
  {
    // Someone renames the file that was read away and puts another in its place.
    TFile original = NoFile;
    ASSERT_TRUE(OpenFile("verdata.mul", TFileAccess::ReadWrite, original));
    TReplacement replacement;
    ASSERT_TRUE(BeginReplacement("verdata.mul", original, TReplaceMode::Replace, replacement));
    WriteAndClose(replacement, "new");
    ASSERT_TRUE(MoveFileExW(L"verdata.mul", L"read.mul", 0));
    WriteWholeFile(folder_ / "verdata.mul", "another");
    EXPECT_FALSE(CommitReplacement(replacement));
    EXPECT_EQ(FailureReason(), target + " is no longer the file that was read");
    EXPECT_EQ(FileClose(original), 0u);
    EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), "another");
    EXPECT_EQ(ReadWholeFile(folder_ / "read.mul"), "old");
    EXPECT_EQ(Names(), (std::vector<std::string>{"read.mul", "verdata.mul"}));
  }
  // A folder of the target's name can't be replaced by a file.
  std::filesystem::create_directory(folder_ / "patchdata.mul");
  EXPECT_FALSE(Replace("patchdata.mul", "new"));
  EXPECT_TRUE(std::filesystem::is_directory(folder_ / "patchdata.mul"));
  EXPECT_EQ(Names(), (std::vector<std::string>{"patchdata.mul", "read.mul", "verdata.mul"}));

  // A file made new: a file of its name that has come is kept.
  TReplacement replacement;
  ASSERT_TRUE(BeginReplacement("made.mul", NoFile, TReplaceMode::CreateNew, replacement));
  WriteAndClose(replacement, "made");
  WriteWholeFile(folder_ / "made.mul", "came first");
  EXPECT_FALSE(CommitReplacement(replacement));
  EXPECT_EQ(FailureReason(), "made.mul exists");
  EXPECT_EQ(ReadWholeFile(folder_ / "made.mul"), "came first");
  std::filesystem::remove(folder_ / "made.mul");
  ASSERT_TRUE(Replace("made.mul", "made", NoFile, TReplaceMode::CreateNew));
  EXPECT_EQ(ReadWholeFile(folder_ / "made.mul"), "made");
  EXPECT_EQ(Names(),
            (std::vector<std::string>{"made.mul", "patchdata.mul", "read.mul", "verdata.mul"}));
}

// The new file keeps the old one's hidden, system and not-content-indexed attributes, and is
// marked for the next backup (archive), as any file that is written. An attribute that the file
// system does not keep (Wine keeps hidden and system, and shows every file as archived) is
// left out, and said so.
TEST_F(Win32PlatformTest, TheNewFileKeepsTheAttributesOfTheOld) {
  const DWORD kept =
      FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  const DWORD cases[] = {
      FILE_ATTRIBUTE_NORMAL,
      FILE_ATTRIBUTE_HIDDEN,
      FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM,
      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED,
  };
  for (const DWORD old : cases) {
    SCOPED_TRACE(old);
    WriteWholeFile(folder_ / "verdata.mul", "old");
    ASSERT_TRUE(SetFileAttributesW(L"verdata.mul", old));
    if ((GetFileAttributesW(L"verdata.mul") & kept) != (old & kept)) {
      std::printf("skipped: this file system does not keep the attributes 0x%lX\n", old);
      continue;
    }
    TFile original = NoFile;
    ASSERT_TRUE(OpenFile("verdata.mul", TFileAccess::ReadWrite, original));
    TReplacement replacement;
    ASSERT_TRUE(BeginReplacement("verdata.mul", original, TReplaceMode::Replace, replacement));
    WriteAndClose(replacement, "new");
    EXPECT_TRUE(replacement.Notes.empty()) << replacement.Notes.front();
    ASSERT_TRUE(CommitReplacement(replacement));
    EXPECT_EQ(FileClose(original), 0u);
    EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), "new");
    const DWORD now = GetFileAttributesW(L"verdata.mul");
    EXPECT_EQ(now & kept, old & kept);
    EXPECT_NE(now & FILE_ATTRIBUTE_ARCHIVE, 0u);
    SetFileAttributesW(L"verdata.mul", FILE_ATTRIBUTE_NORMAL);
  }
}

/// The entries of the access list of `path` that the file has of its own, each as its bytes.
std::vector<std::string> OwnAccessEntries(const wchar_t* path) {
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::vector<std::string> entries;
  if (GetNamedSecurityInfoW(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &list, nullptr, &descriptor) != ERROR_SUCCESS) {
    return entries;
  }
  for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(list, i, &entry)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if ((header->AceFlags & INHERITED_ACE) != 0) continue;
    entries.emplace_back(static_cast<const char*>(entry), header->AceSize);
  }
  LocalFree(descriptor);
  return entries;
}

// The new file keeps the entries of the old one's access list that were its own (here, reading
// for everyone), besides what the folder passes on to any file in it. Where the file system
// keeps no such entries (a new file has the same list), there is nothing to keep, and the test
// says so.
TEST_F(Win32PlatformTest, TheNewFileKeepsTheAccessListOfTheOld) {
  WriteWholeFile(folder_ / "verdata.mul", "old");
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  ASSERT_TRUE(
      AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone));
  EXPLICIT_ACCESSW grant{};
  grant.grfAccessPermissions = FILE_GENERIC_READ;
  grant.grfAccessMode = GRANT_ACCESS;
  grant.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  grant.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  grant.Trustee.ptstrName = static_cast<LPWSTR>(everyone);
  PACL list = nullptr;
  ASSERT_EQ(SetEntriesInAclW(1, &grant, nullptr, &list), static_cast<DWORD>(ERROR_SUCCESS));
  wchar_t name[] = L"verdata.mul";
  const DWORD set = SetNamedSecurityInfoW(
      name, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, list, nullptr);
  LocalFree(list);
  FreeSid(everyone);
  const std::vector<std::string> before = OwnAccessEntries(L"verdata.mul");
  WriteWholeFile(folder_ / "fresh.mul", "x");
  const std::vector<std::string> fresh = OwnAccessEntries(L"fresh.mul");
  std::filesystem::remove(folder_ / "fresh.mul");
  if (set != ERROR_SUCCESS || before.empty() || before == fresh) {
    GTEST_SKIP() << "this file system keeps no access list of a file's own (error " << set
                 << "; Wine gives every file the one its Unix mode makes)";
  }
  TFile original = NoFile;
  ASSERT_TRUE(OpenFile("verdata.mul", TFileAccess::ReadWrite, original));
  TReplacement replacement;
  ASSERT_TRUE(BeginReplacement("verdata.mul", original, TReplaceMode::Replace, replacement));
  WriteAndClose(replacement, "new");
  ASSERT_TRUE(CommitReplacement(replacement));
  EXPECT_EQ(FileClose(original), 0u);
  EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), "new");
  EXPECT_EQ(OwnAccessEntries(L"verdata.mul"), before);
  for (const std::string& note : replacement.Notes) {
    EXPECT_EQ(note.find("access list"), std::string::npos) << note;
  }
}

// Only the name verdata.mul gets the new content; another hard link keeps the old file, and
// the run says so.
TEST_F(Win32PlatformTest, AnotherHardLinkKeepsTheOldContentAndIsNoted) {
  WriteWholeFile(folder_ / "verdata.mul", "old");
  ASSERT_TRUE(CreateHardLinkW(L"snapshot.mul", L"verdata.mul", nullptr));
  TFile original = NoFile;
  ASSERT_TRUE(OpenFile("verdata.mul", TFileAccess::ReadWrite, original));
  TReplacement replacement;
  ASSERT_TRUE(BeginReplacement("verdata.mul", original, TReplaceMode::Replace, replacement));
  WriteAndClose(replacement, "new");
  ASSERT_TRUE(CommitReplacement(replacement));
  EXPECT_EQ(FileClose(original), 0u);
  EXPECT_EQ(replacement.Notes,
            std::vector<std::string>{"1 other hard link keeps the old content (only this name "
                                     "gets the new one)"});
  EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), "new");
  EXPECT_EQ(ReadWholeFile(folder_ / "snapshot.mul"), "old");
}

// The backup is the old file itself, a second link made before the target is replaced, which
// takes the backup's name (an older backup giving way, even one that is a link to the target
// itself) once the new file is in place; nothing is left beside it. One that can't be made
// leaves the target and the older backup as they were.
TEST_F(Win32PlatformTest, KeepsTheOldFileAsABackupByALink) {
  WriteWholeFile(folder_ / "verdata.mul", "old");
  WriteWholeFile(folder_ / "verdata.mul.bak", "older");
  const auto oldId = IdOfFile(folder_ / "verdata.mul");
  TFile original = NoFile;
  ASSERT_TRUE(OpenFile("verdata.mul", TFileAccess::ReadWrite, original));
  TReplacement replacement;
  ASSERT_TRUE(BeginReplacement("verdata.mul", original, TReplaceMode::Replace, replacement));
  WriteAndClose(replacement, "new");
  ASSERT_TRUE(KeepBackup(replacement, "verdata.mul.bak"));
  EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), "old");
  EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul.bak"), "older");
  ASSERT_TRUE(CommitReplacement(replacement));
  EXPECT_EQ(FileClose(original), 0u);
  EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), "new");
  EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul.bak"), "old");
  EXPECT_EQ(IdOfFile(folder_ / "verdata.mul.bak"), oldId);
  EXPECT_EQ(Names(), (std::vector<std::string>{"verdata.mul", "verdata.mul.bak"}));

  // An older backup that another program holds can't give way.
  const HANDLE held = OpenAsAnotherProgram("verdata.mul.bak", GENERIC_READ, FILE_SHARE_READ);
  ASSERT_TRUE(OpenFile("verdata.mul", TFileAccess::ReadWrite, original));
  ASSERT_TRUE(BeginReplacement("verdata.mul", original, TReplaceMode::Replace, replacement));
  WriteAndClose(replacement, "newer");
  EXPECT_FALSE(KeepBackup(replacement, "verdata.mul.bak"));
  EXPECT_TRUE(FailureReason().starts_with("can't keep " + Full("verdata.mul.bak") + ": "))
      << FailureReason();
  AbandonReplacement(replacement);
  CloseHandle(held);
  EXPECT_EQ(FileClose(original), 0u);
  EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), "new");
  EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul.bak"), "old");
  EXPECT_EQ(Names(), (std::vector<std::string>{"verdata.mul", "verdata.mul.bak"}));

  // An older backup that is already a second link to the target gives way as any other: the
  // backup's new name, a third link, does not stay beside it.
  ASSERT_TRUE(DeleteFileW(L"verdata.mul.bak"));
  ASSERT_TRUE(CreateHardLinkW(L"verdata.mul.bak", L"verdata.mul", nullptr));
  ASSERT_TRUE(OpenFile("verdata.mul", TFileAccess::ReadWrite, original));
  ASSERT_TRUE(BeginReplacement("verdata.mul", original, TReplaceMode::Replace, replacement));
  WriteAndClose(replacement, "newest");
  ASSERT_TRUE(KeepBackup(replacement, "verdata.mul.bak"));
  ASSERT_TRUE(CommitReplacement(replacement));
  EXPECT_EQ(FileClose(original), 0u);
  EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), "newest");
  EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul.bak"), "new");
  EXPECT_EQ(Names(), (std::vector<std::string>{"verdata.mul", "verdata.mul.bak"}));
}

// A dry run asks whether a real run could write: not to a read-only file.
TEST_F(Win32PlatformTest, CanReplaceOnlyWhatMayBeWritten) {
  WriteWholeFile(folder_ / "verdata.mul", "old");
  EXPECT_EQ(CanReplace("verdata.mul", NoFile), TReplaceable::Yes);
  ASSERT_TRUE(SetFileAttributesW(L"verdata.mul", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(CanReplace("verdata.mul", NoFile), TReplaceable::NeedsWriteAccess);
  EXPECT_EQ(FailureReason(), "no write access to verdata.mul: it is read-only");
  SetFileAttributesW(L"verdata.mul", FILE_ATTRIBUTE_NORMAL);
}

// A name of more than MAX_PATH characters reaches the system in the \\?\ form, and the real
// name of the file it leads to is found whatever its length (Wine's GetFinalPathNameByHandleW
// gives none beyond MAX_PATH). So a dry run's check and a replacement with a backup work there
// alike, by the folder's whole name or from inside it, where the system lets a folder so long
// be the current one (Windows does not).
TEST_F(Win32PlatformTest, ReplacesAFileInAFolderOfMoreThanMaxPathCharacters) {
  const std::wstring deep = MakeDeepFolder(folder_.wstring(), 287);
  const TDeepFolderRemoval removal{folder_.wstring(), deep};
  const std::string full = std::filesystem::path(deep + L"\\verdata.mul").string();
  for (const bool inside : {false, true}) {
    SCOPED_TRACE(inside ? "from inside the folder" : "by the whole name");
    if (inside && !SetCurrentDirectoryW(deep.c_str())) {
      std::printf("skipped: this system keeps no current folder of %zu characters (error %lu)\n",
                  deep.size(), GetLastError());
      continue;
    }
    const char* name = inside ? "verdata.mul" : full.c_str();
    ASSERT_TRUE(WriteDeepFile(deep + L"\\verdata.mul", "old"));

    EXPECT_EQ(CanReplace(name, NoFile), TReplaceable::Yes) << FailureReason();
    TFile original = NoFile;
    ASSERT_TRUE(OpenFile(name, TFileAccess::ReadWrite, original)) << FailureReason();
    EXPECT_EQ(CanReplace(name, original), TReplaceable::Yes) << FailureReason();
    TReplacement replacement;
    ASSERT_TRUE(BeginReplacement(name, original, TReplaceMode::Replace, replacement))
        << FailureReason();
    EXPECT_EQ(replacement.Target, full);
    WriteAndClose(replacement, "new");
    ASSERT_TRUE(KeepBackup(replacement, "verdata.mul.bak")) << FailureReason();
    ASSERT_TRUE(CommitReplacement(replacement)) << FailureReason();
    EXPECT_TRUE(replacement.Notes.empty()) << replacement.Notes.front();
    EXPECT_EQ(FileClose(original), 0u);
    EXPECT_EQ(ReadDeepFile(deep + L"\\verdata.mul"), "new");
    EXPECT_EQ(ReadDeepFile(deep + L"\\verdata.mul.bak"), "old");
    EXPECT_EQ(NamesIn(deep), (std::vector<std::string>{"verdata.mul", "verdata.mul.bak"}));
    SetCurrentDirectoryW(folder_.c_str());
  }
}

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
      testing::ExitedWithCode(101), FatalReportLine(101));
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
          if (KeepBackup(replacement, "verdata.mul.bak")) FatalError(112);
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

// Where file virtualization puts a file: the user's VirtualStore, for a path in a folder that
// Windows virtualizes (the folders as the environment names them, in any case), and nowhere else.
TEST(Win32VirtualizationTest, PutsTheFilesOfProtectedFoldersInTheVirtualStore) {
  struct TVariable {
    const wchar_t* Name;
    const wchar_t* Value;
  };
  const TVariable variables[] = {
      {L"LOCALAPPDATA", L"C:\\Users\\me\\AppData\\Local"},
      {L"ProgramFiles", L"C:\\Program Files"},
      {L"ProgramFiles(x86)", L"C:\\Program Files (x86)"},
      {L"ProgramW6432", L"C:\\Program Files"},
      {L"SystemRoot", L"C:\\Windows\\"},
      {L"ProgramData", L"C:\\ProgramData"},
  };
  std::vector<std::pair<std::wstring, std::optional<std::wstring>>> before;
  for (const TVariable& v : variables) {
    wchar_t value[MAX_PATH];
    const DWORD length = GetEnvironmentVariableW(v.Name, value, MAX_PATH);
    before.emplace_back(v.Name, length > 0 ? std::optional<std::wstring>(value) : std::nullopt);
    SetEnvironmentVariableW(v.Name, v.Value);
  }
  const std::string store = R"(C:\Users\me\AppData\Local\VirtualStore\)";
  struct TCase {
    std::string Path, Store;
  };
  const TCase cases[] = {
      {R"(C:\Program Files (x86)\Game\verdata.mul)",
       store + R"(Program Files (x86)\Game\verdata.mul)"},
      {R"(c:\program files\Game\verdata.mul)", store + R"(program files\Game\verdata.mul)"},
      {R"(C:\Windows\verdata.mul)", store + R"(Windows\verdata.mul)"},
      {R"(C:\ProgramData\Game\verdata.mul)", store + R"(ProgramData\Game\verdata.mul)"},
      {R"(C:\Program Files Old\verdata.mul)", ""},
      {R"(C:\Games\verdata.mul)", ""},
      {R"(D:\Program Files\verdata.mul)", ""},
      {R"(\\server\share\Program Files\verdata.mul)", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Path);
    EXPECT_EQ(VirtualStorePath(c.Path), c.Store);
  }
  for (const auto& [name, value] : before) {
    SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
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

TEST(Win32ConsoleMessagesTest, ErrorsAndNotesGoToStandardErrorAndInformationDoesNot) {
  EXPECT_EXIT(
      {
        ShowMessage("Error opening Verdata.mul", TMessageIcon::Error);
        ShowMessage("Error writing Verdata.mul", TMessageIcon::Error, "held by another process");
        ShowNote("verdata.mul: not kept: the owner");
        RequestClose();
        ExitProcess(0);
      },
      testing::ExitedWithCode(0),
      "^orbinel: Error opening Verdata.mul\n"
      "orbinel: Error writing Verdata.mul: held by another process\n"
      "orbinel: verdata.mul: not kept: the owner\n$");
  EXPECT_EXIT(
      {
        ShowMessage("Done.", TMessageIcon::Information);
        ExitProcess(0);
      },
      testing::ExitedWithCode(0), "^$");
}

}  // namespace
