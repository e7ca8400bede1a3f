// The backup of the Win32 layer on real files: a second link to the old file, which takes the
// backup's name at the commit. Runs under Wine here.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_testing-win32.h"

namespace {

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
  ASSERT_TRUE(KeepBackup(replacement));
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
  EXPECT_FALSE(KeepBackup(replacement));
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
  ASSERT_TRUE(KeepBackup(replacement));
  ASSERT_TRUE(CommitReplacement(replacement));
  EXPECT_EQ(FileClose(original), 0u);
  EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), "newest");
  EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul.bak"), "new");
  EXPECT_EQ(Names(), (std::vector<std::string>{"verdata.mul", "verdata.mul.bak"}));
}

// A file that happens to have the name that a new file or the backup's new name is to take is
// never overwritten: the name is passed over. A process tries the names in one order, so the
// names of replacements begun and abandoned are taken by others' files beforehand; the next
// replacement, with a backup, takes other names and leaves those files as they were.
TEST_F(Win32PlatformTest, NeverOverwritesAFileThatHasTheNameANewFileIsToTake) {
  WriteWholeFile(folder_ / "verdata.mul", "old");
  const TBackupWanted backup;
  std::vector<std::string> taken;
  for (int i = 0; i < 3; ++i) {
    TFile original = NoFile;
    ASSERT_TRUE(OpenFile("verdata.mul", TFileAccess::ReadWrite, original));
    TReplacement replacement;
    ASSERT_TRUE(
        BeginReplacement("verdata.mul", original, TReplaceMode::Replace, replacement, &backup));
    WriteAndClose(replacement, "new");
    ASSERT_TRUE(KeepBackup(replacement)) << FailureReason();
    for (const std::string& made : {replacement.Path, replacement.BackupPath}) {
      const std::string name = std::filesystem::u8path(made).filename().string();
      EXPECT_EQ(std::count(taken.begin(), taken.end(), name), 0) << name;
      taken.push_back(name);
    }
    AbandonReplacement(replacement);
    EXPECT_EQ(FileClose(original), 0u);
    for (const std::string& name : taken) WriteWholeFile(folder_ / name, "someone's " + name);
  }
  TFile original = NoFile;
  ASSERT_TRUE(OpenFile("verdata.mul", TFileAccess::ReadWrite, original));
  TReplacement replacement;
  ASSERT_TRUE(
      BeginReplacement("verdata.mul", original, TReplaceMode::Replace, replacement, &backup));
  WriteAndClose(replacement, "newer");
  ASSERT_TRUE(KeepBackup(replacement)) << FailureReason();
  ASSERT_TRUE(CommitReplacement(replacement)) << FailureReason();
  EXPECT_EQ(FileClose(original), 0u);
  EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), "newer");
  EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul.bak"), "old");
  for (const std::string& name : taken) {
    EXPECT_EQ(ReadWholeFile(folder_ / name), "someone's " + name);
  }
  EXPECT_EQ(Names().size(), taken.size() + 2);
}

// An older backup with the Read-only attribute is one the user protected, and never gives way:
// a replacement with a backup is refused before anything is made (and a dry run says so), a
// backup while it is made, and once the new file is in place the old file keeps its own new
// name, with a note. Windows refuses a rename over such a file; Wine run as root would not.
TEST_F(Win32PlatformTest, NeverReplacesAProtectedBackup) {
  WriteWholeFile(folder_ / "verdata.mul", "old");
  WriteWholeFile(folder_ / "verdata.mul.bak", "protected");
  const std::string refused = "can't keep " + Full("verdata.mul.bak") + ": it is read-only";
  const auto protect = [](bool on) {
    return SetFileAttributesW(L"verdata.mul.bak",
                              on ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL);
  };
  ASSERT_TRUE(protect(true));
  const TBackupWanted backup;
  EXPECT_EQ(CanReplace("verdata.mul", NoFile, 0, &backup), TReplaceable::WouldFail);
  EXPECT_EQ(FailureReason(), refused);
  EXPECT_EQ(CanReplace("verdata.mul", NoFile), TReplaceable::Yes);
  TFile original = NoFile;
  ASSERT_TRUE(OpenFile("verdata.mul", TFileAccess::ReadWrite, original));
  TReplacement replacement;
  EXPECT_FALSE(
      BeginReplacement("verdata.mul", original, TReplaceMode::Replace, replacement, &backup));
  EXPECT_EQ(FailureReason(), refused);
  EXPECT_EQ(Names(), (std::vector<std::string>{"verdata.mul", "verdata.mul.bak"}));
  for (const bool beforeTheBackup : {true, false}) {
    SCOPED_TRACE(beforeTheBackup ? "protected before the backup" : "after it");
    ASSERT_TRUE(protect(false));
    if (original == NoFile) {
      ASSERT_TRUE(OpenFile("verdata.mul", TFileAccess::ReadWrite, original));
    }
    ASSERT_TRUE(
        BeginReplacement("verdata.mul", original, TReplaceMode::Replace, replacement, &backup));
    WriteAndClose(replacement, "new");
    if (beforeTheBackup) {
      ASSERT_TRUE(protect(true));
      EXPECT_FALSE(KeepBackup(replacement));
      EXPECT_EQ(FailureReason(), refused);
      AbandonReplacement(replacement);
      EXPECT_EQ(Names(), (std::vector<std::string>{"verdata.mul", "verdata.mul.bak"}));
      continue;
    }
    ASSERT_TRUE(KeepBackup(replacement)) << FailureReason();
    ASSERT_TRUE(protect(true));
    ASSERT_TRUE(CommitReplacement(replacement));
    EXPECT_EQ(FileClose(original), 0u);
    original = NoFile;
    ASSERT_EQ(replacement.Notes.size(), 1u);
    EXPECT_TRUE(replacement.Notes[0].starts_with("the old file is kept as " +
                                                 replacement.BackupPath + ", not as "))
        << replacement.Notes[0];
    EXPECT_EQ(ReadWholeFile(std::filesystem::u8path(replacement.BackupPath)), "old");
    EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), "new");
  }
  EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul.bak"), "protected");
}

}  // namespace
