// The replacement's lifecycle of the Win32 layer on real files: written beside the target, put
// in its place or abandoned, its waits for files that another program holds for a moment, the
// commits that must fail and what they leave, another hard link, a dry run's check, and names
// longer than MAX_PATH. Runs under Wine here.

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/deep_folder_testing-win32.h"
#include "platform/lost_reply_testing-win32.h"
#include "platform/platform.h"
#include "platform/platform_testing-win32.h"
#include "platform/replacement_testing.h"
#include "platform/system_reason_testing-win32.h"
#include "platform/words.h"

namespace {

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
      EXPECT_TRUE(KeepBackup(replacement)) << FailureReason();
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
  // Made read-only after its new file's identity, before it (which the new file may then take:
  // Wine gives a file the Unix mode of its access list), or before its backup (a second link,
  // which shares the attribute): nothing is left beside it, and it stays read-only.
  for (const int when : {0, 1, 2}) {
    SCOPED_TRACE(when == 0 ? "after the identity" : when == 1 ? "before it" : "before the backup");
    TFile original = NoFile;
    ASSERT_TRUE(OpenFile("verdata.mul", TFileAccess::ReadWrite, original));
    TReplacement replacement;
    ASSERT_TRUE(BeginReplacement("verdata.mul", original, TReplaceMode::Replace, replacement));
    const auto protect = [] { return SetFileAttributesW(L"verdata.mul", FILE_ATTRIBUTE_READONLY); };
    if (when == 1) {
      ASSERT_TRUE(protect());
    }
    WriteAndClose(replacement, "new");
    if (when != 1) {
      ASSERT_TRUE(protect());
    }
    if (when == 2) {
      ASSERT_TRUE(KeepBackup(replacement)) << FailureReason();
    }
    EXPECT_FALSE(CommitReplacement(replacement));
    EXPECT_EQ(FailureReason(),
              "can't put the new file in place of " + target + ": it is read-only");
    EXPECT_EQ(FileClose(original), 0u);
    EXPECT_EQ(Names(), std::vector<std::string>{"verdata.mul"});
    EXPECT_EQ(GetFileAttributesW(L"verdata.mul") & FILE_ATTRIBUTE_READONLY,
              DWORD{FILE_ATTRIBUTE_READONLY});
    ASSERT_TRUE(SetFileAttributesW(L"verdata.mul", FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), "old");
  }
  {
    // A read-only file that the caller has not opened (--make-patch --force's PATCH) is refused
    // before anything is made.
    WriteWholeFile(folder_ / "made.mul", "protected");
    ASSERT_TRUE(SetFileAttributesW(L"made.mul", FILE_ATTRIBUTE_READONLY));
    TReplacement replacement;
    EXPECT_FALSE(BeginReplacement("made.mul", NoFile, TReplaceMode::Replace, replacement));
    EXPECT_EQ(FailureReason(),
              "can't put the new file in place of " + Full("made.mul") + ": it is read-only");
    EXPECT_EQ(Names(), (std::vector<std::string>{"made.mul", "verdata.mul"}));
    ASSERT_TRUE(SetFileAttributesW(L"made.mul", FILE_ATTRIBUTE_NORMAL));
    std::filesystem::remove(folder_ / "made.mul");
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

// A dry run asks whether a real run could write: not to a read-only file.
TEST_F(Win32PlatformTest, CanReplaceOnlyWhatMayBeWritten) {
  WriteWholeFile(folder_ / "verdata.mul", "old");
  EXPECT_EQ(CanReplace("verdata.mul", NoFile), TReplaceable::Yes);
  ASSERT_TRUE(SetFileAttributesW(L"verdata.mul", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(CanReplace("verdata.mul", NoFile), TReplaceable::NeedsWriteAccess);
  EXPECT_EQ(FailureReason(), "no write access to verdata.mul: it is read-only");
  SetFileAttributesW(L"verdata.mul", FILE_ATTRIBUTE_NORMAL);
}

// What is known before anything is made not to fit is refused then, by a replacement and by a
// dry run's check alike, in the same words: a name that leaves no room for the new file's (the
// name and "." and six characters) or for the backup's, more than the disk has free. (A dry run
// keeps no backup.)
TEST_F(Win32PlatformTest, WhatCantBeWrittenWholeIsRefusedBeforeAnythingIsMade) {
  std::string folder = Full("a");
  folder.resize(folder.size() - 2);  // without "\\a"
  struct TCase {
    const char* What;
    std::string Name;
    uint64_t Size;
    bool Backup;
    std::string Reason;  ///< how the refusal begins; empty where it fits
  };
  const uint64_t huge = uint64_t{1} << 60;
  const std::string in = "can't create a file in " + folder + ": ";
  const std::string tooLong = SystemReason(ERROR_FILENAME_EXCED_RANGE);
  const std::string backupFits(244, 'b'), backupDoesNot(245, 'b');
  const TCase cases[] = {
      {"the longest name that leaves room for the new file's", std::string(248, 'a'), 0, false, ""},
      {"a name one longer", std::string(249, 'a'), 0, false, in + tooLong},
      {"the longest name that leaves room for the backup's", backupFits, 0, true, ""},
      {"a name one longer, with a backup", backupDoesNot, 0, true,
       "can't keep " + folder + "\\" + backupDoesNot + ".bak: " + tooLong},
      {"more than the disk has", "verdata.mul", huge, false,
       in + SystemReason(ERROR_DISK_FULL) + " (" + std::to_string(huge) + " bytes needed, "},
  };
  const TBackupWanted backup;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    WriteWholeFile(folder_ / c.Name, "old");
    const TReplaceable dry = CanReplace(c.Name.c_str(), NoFile, c.Size);
    const std::string said = FailureReason();
    TReplacement replacement;
    const bool begun = BeginReplacement(c.Name.c_str(), NoFile, TReplaceMode::Replace, replacement,
                                        c.Backup ? &backup : nullptr, c.Size);
    ExpectAsPredicted(dry, said, begun, replacement, c.Backup, c.Reason);
    EXPECT_EQ(Names(), std::vector<std::string>{c.Name});
    std::filesystem::remove(folder_ / c.Name);
  }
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
    ASSERT_TRUE(KeepBackup(replacement)) << FailureReason();
    ASSERT_TRUE(CommitReplacement(replacement)) << FailureReason();
    EXPECT_TRUE(replacement.Notes.empty()) << replacement.Notes.front();
    EXPECT_EQ(FileClose(original), 0u);
    EXPECT_EQ(ReadDeepFile(deep + L"\\verdata.mul"), "new");
    EXPECT_EQ(ReadDeepFile(deep + L"\\verdata.mul.bak"), "old");
    EXPECT_EQ(NamesIn(deep), (std::vector<std::string>{"verdata.mul", "verdata.mul.bak"}));
    SetCurrentDirectoryW(folder_.c_str());
  }
}

}  // namespace

namespace {

/// The system's MoveFileExW and CreateHardLinkW, and which of their calls (from 0, -1 for none)
/// report a failure after doing what they were asked.
decltype(&MoveFileExW) SystemMove = nullptr;
decltype(&CreateHardLinkW) SystemLink = nullptr;
int MovesMade = 0, LinksMade = 0, LostMove = -1, LostLink = -1;

/// The error a call reports whose reply is lost: "An unexpected network error occurred."
constexpr DWORD LostReply = ERROR_UNEXP_NET_ERR;

BOOL WINAPI MoveLosingReply(LPCWSTR from, LPCWSTR to, DWORD flags) {
  if (!SystemMove(from, to, flags)) return FALSE;
  if (MovesMade++ != LostMove) return TRUE;
  SetLastError(LostReply);
  return FALSE;
}

BOOL WINAPI LinkLosingReply(LPCWSTR name, LPCWSTR existing, LPSECURITY_ATTRIBUTES security) {
  if (!SystemLink(name, existing, security)) return FALSE;
  if (LinksMade++ != LostLink) return TRUE;
  SetLastError(LostReply);
  return FALSE;
}

// A rename or a link that did what it was asked and then reported a failure (a network file
// system's reply lost) is taken as done: the names show it. The commit puts the new file in
// place and says what the system said; the backup is the old file under its name.
TEST_F(Win32PlatformTest, ARenameOrLinkThatFailsAfterTakingEffectIsDone) {
  const TImportReplaced move("MoveFileExW", reinterpret_cast<void*>(&MoveLosingReply),
                             reinterpret_cast<void**>(&SystemMove));
  const TImportReplaced link("CreateHardLinkW", reinterpret_cast<void*>(&LinkLosingReply),
                             reinterpret_cast<void**>(&SystemLink));
  if (!move.Replaced() || !link.Replaced()) GTEST_SKIP() << "the program imports no such call";
  struct TCase {
    const char* What;
    bool Backup;
    int Move, Link;  ///< the call of each that loses its reply; -1 for none
    bool Noted;      ///< the commit says what the system said
  };
  const TCase cases[] = {
      {"the commit's rename", false, 0, -1, true},
      {"the commit's rename, with a backup", true, 0, -1, true},
      {"the backup's link", true, -1, 0, false},
      {"the backup's rename", true, 1, -1, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    for (const std::string& name : Names()) std::filesystem::remove(folder_ / name);
    WriteWholeFile(folder_ / "verdata.mul", "old");
    MovesMade = LinksMade = 0;
    LostMove = c.Move;
    LostLink = c.Link;
    TFile original = NoFile;
    ASSERT_TRUE(OpenFile("verdata.mul", TFileAccess::ReadWrite, original));
    TReplacement replacement;
    ASSERT_TRUE(BeginReplacement("verdata.mul", original, TReplaceMode::Replace, replacement));
    WriteAndClose(replacement, "new");
    if (c.Backup) {
      ASSERT_TRUE(KeepBackup(replacement)) << FailureReason();
    }
    EXPECT_TRUE(CommitReplacement(replacement)) << FailureReason();
    FileClose(original);
    EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), "new");
    const std::vector<std::string> names = {"verdata.mul", "verdata.mul.bak"};
    if (c.Backup) {
      EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul.bak"), "old");
    }
    EXPECT_EQ(Names(), std::vector<std::string>(names.begin(), names.begin() + (c.Backup ? 2 : 1)));
    const std::vector<std::string> notes = {TookEffectNote(LostReply)};
    EXPECT_EQ(replacement.Notes, c.Noted ? notes : std::vector<std::string>{});
    EXPECT_EQ(MovesMade, c.Backup ? 2 : 1);
  }
}

}  // namespace
