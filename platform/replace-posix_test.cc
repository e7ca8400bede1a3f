// The lifecycle of a replacement on POSIX systems: the new file in place of the old, links, a
// backup, what a failed or abandoned replacement leaves.

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <regex>
#include <set>

#include "platform/posix_platform_testing.h"
#include "platform/replacement_testing.h"

namespace {

TEST_F(PosixPlatformTest, AReplacementTakesThePlaceOfTheTargetWithItsPermissions) {
  WriteWholeFile(folder_ / "verdata.mul", "old");
  chmod("verdata.mul", 0640);
  ASSERT_TRUE(Replace("verdata.mul", "new content"));
  EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), "new content");
  EXPECT_EQ(ModeOf(folder_ / "verdata.mul"), 0640u);
  EXPECT_EQ(folder_.Names(), std::vector<std::string>{"verdata.mul"});
}

TEST_F(PosixPlatformTest, AReplacementThroughALinkReplacesTheFileItNames) {
  WriteWholeFile(folder_ / "real.mul", "old");
  std::filesystem::create_symlink("real.mul", folder_ / "verdata.mul");
  ASSERT_TRUE(Replace("verdata.mul", "new"));
  EXPECT_TRUE(std::filesystem::is_symlink(folder_ / "verdata.mul"));
  EXPECT_EQ(ReadWholeFile(folder_ / "real.mul"), "new");
}

TEST_F(PosixPlatformTest, AnAbandonedReplacementLeavesNothingBehind) {
  WriteWholeFile(folder_ / "verdata.mul", "old");
  TReplacement replacement;
  ASSERT_TRUE(BeginReplacement("verdata.mul", NoFile, TReplaceMode::Replace, replacement));
  EXPECT_EQ(folder_.Names().size(), 2u);
  AbandonReplacement(replacement);
  EXPECT_EQ(folder_.Names(), std::vector<std::string>{"verdata.mul"});
  EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), "old");
}

TEST_F(PosixPlatformTest, AReplacementThatCantBePutInPlaceIsRemoved) {
  // A folder of the target's name can't be replaced by a file.
  std::filesystem::create_directory(folder_ / "verdata.mul");
  EXPECT_FALSE(Replace("verdata.mul", "new"));
  EXPECT_EQ(folder_.Names(), std::vector<std::string>{"verdata.mul"});
  EXPECT_TRUE(std::filesystem::is_directory(folder_ / "verdata.mul"));
}

// The file that is replaced is the file that was opened: a link is followed once, when it is
// opened (a link pointed elsewhere meanwhile changes nothing), and a real file that another
// has taken the place of by the time of the commit fails it.
TEST_F(PosixPlatformTest, AReplacementOfAnOpenFileReplacesTheFileThatWasOpened) {
  std::filesystem::create_directory(folder_ / "real");
  struct TCase {
    const char* What;
    std::function<void()> MeanWhile;  // after the open, before the commit
    bool Committed;
  };
  const TCase cases[] = {
      {"a link left as it is", [] {}, true},
      {"a link pointed elsewhere",
       [&] {
         std::filesystem::remove(folder_ / "verdata.mul");
         std::filesystem::create_symlink("real/other.mul", folder_ / "verdata.mul");
       },
       true},
      {"the file it names replaced",
       [&] {
         WriteWholeFile(folder_ / "real/new.mul", "another");
         std::filesystem::rename(folder_ / "real/new.mul", folder_ / "real/a.mul");
       },
       false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    std::filesystem::remove(folder_ / "verdata.mul");
    WriteWholeFile(folder_ / "real/a.mul", "old");
    WriteWholeFile(folder_ / "real/other.mul", "other");
    std::filesystem::create_symlink("real/a.mul", folder_ / "verdata.mul");
    TFile original = NoFile;
    ASSERT_TRUE(OpenFile("verdata.mul", TFileAccess::ReadWrite, original));
    TReplacement replacement;
    ASSERT_TRUE(BeginReplacement("verdata.mul", original, TReplaceMode::Replace, replacement));
    EXPECT_EQ(replacement.Target, (folder_ / "real/a.mul").string());
    size_t done = 0;
    EXPECT_EQ(FileWrite(replacement.File, "new", 3, done), 0u);
    EXPECT_EQ(FileClose(replacement.File), 0u);
    replacement.File = NoFile;
    c.MeanWhile();
    const std::string before = *ReadWholeFile(folder_ / "real/a.mul");
    EXPECT_EQ(CommitReplacement(replacement), c.Committed) << FailureReason();
    EXPECT_EQ(FileClose(original), 0u);
    EXPECT_TRUE(std::filesystem::is_symlink(folder_ / "verdata.mul"));
    EXPECT_EQ(ReadWholeFile(folder_ / "real/a.mul"), c.Committed ? "new" : before);
    EXPECT_EQ(ReadWholeFile(folder_ / "real/other.mul"), "other");
    if (!c.Committed) {
      EXPECT_EQ(FailureReason(),
                (folder_ / "real/a.mul").string() + " is no longer the file that was read");
    }
    const auto names = std::distance(std::filesystem::directory_iterator(folder_ / "real"), {});
    EXPECT_EQ(names, 2) << "a new file was left behind";
  }
}

// A file with other hard links: only the name replaced gets the new content, the others keep
// the old one, and a note says so.
TEST_F(PosixPlatformTest, AReplacementSaysThatOtherHardLinksKeepTheOldContent) {
  WriteWholeFile(folder_ / "verdata.mul", "old");
  std::filesystem::create_hard_link(folder_ / "verdata.mul", folder_ / "other.mul");
  TFile original = NoFile;
  ASSERT_TRUE(OpenFile("verdata.mul", TFileAccess::ReadWrite, original));
  ASSERT_TRUE(Replace("verdata.mul", "new", original));
  EXPECT_EQ(FileClose(original), 0u);
  EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), "new");
  EXPECT_EQ(ReadWholeFile(folder_ / "other.mul"), "old");
  TReplacement replacement;
  ASSERT_TRUE(OpenFile("other.mul", TFileAccess::ReadWrite, original));
  std::filesystem::create_hard_link(folder_ / "other.mul", folder_ / "third.mul");
  ASSERT_TRUE(BeginReplacement("other.mul", original, TReplaceMode::Replace, replacement));
  EXPECT_EQ(replacement.Notes,
            std::vector<std::string>{"1 other hard link keeps the old content (only this name gets "
                                     "the new one)"});
  AbandonReplacement(replacement);
  EXPECT_EQ(FileClose(original), 0u);
}

// A backup is a second link to the old file where the file system allows one: the old file
// itself, under the backup's name, which an older backup gives way to.
TEST_F(PosixPlatformTest, ABackupIsTheOldFileUnderAnotherName) {
  WriteWholeFile(folder_ / "verdata.mul", "old");
  WriteWholeFile(folder_ / "verdata.mul.bak", "older");
  struct stat old {};
  ASSERT_EQ(stat("verdata.mul", &old), 0);
  TFile original = NoFile;
  ASSERT_TRUE(OpenFile("verdata.mul", TFileAccess::ReadWrite, original));
  TReplacement replacement;
  ASSERT_TRUE(BeginReplacement("verdata.mul", original, TReplaceMode::Replace, replacement));
  EXPECT_EQ(FileClose(replacement.File), 0u);
  replacement.File = NoFile;
  ASSERT_TRUE(KeepBackup(replacement)) << FailureReason();
  ASSERT_TRUE(CommitReplacement(replacement));
  EXPECT_EQ(FileClose(original), 0u);
  struct stat backup {};
  ASSERT_EQ(stat("verdata.mul.bak", &backup), 0);
  EXPECT_EQ(backup.st_ino, old.st_ino);
  EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul.bak"), "old");
  EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), "");
  EXPECT_EQ(folder_.Names(), (std::vector<std::string>{"verdata.mul", "verdata.mul.bak"}));
}

// The names a replacement makes beside its target, for the new file and for the backup, are the
// target's (or the backup's) with a dot and six characters drawn anew each time from 62 (letters
// and digits): room for 56 billion names, so that no one who may write the folder can take them
// all up beforehand, nor tell which a run will try.
TEST_F(PosixPlatformTest, NamesOfItsOwnAreDrawnFromRoomThatNoOneCanTakeUp) {
  WriteWholeFile(folder_ / "verdata.mul", "old");
  const std::regex form(R"(verdata\.mul\.(bak\.)?[A-Za-z0-9]{6})");
  std::set<std::string> names;
  std::set<char> used;
  constexpr int Replacements = 300;
  for (int i = 0; i < Replacements; ++i) {
    TReplacement replacement;
    const bool backup = i % 10 == 0;
    const TBackupWanted wanted;
    ASSERT_TRUE(BeginReplacement("verdata.mul", NoFile, TReplaceMode::Replace, replacement,
                                 backup ? &wanted : nullptr));
    ASSERT_TRUE(!backup || KeepBackup(replacement)) << FailureReason();
    for (const std::string& path : {replacement.Path, replacement.BackupPath}) {
      if (path.empty()) continue;
      const std::string name = std::filesystem::path(path).filename().string();
      EXPECT_TRUE(std::regex_match(name, form)) << name;
      EXPECT_TRUE(names.insert(name).second) << name << " was drawn before";
      used.insert(name.end() - 6, name.end());
    }
    AbandonReplacement(replacement);
  }
  // Nearly 2,000 characters drawn at random from 62 leave one out less than once in 10^12 runs.
  EXPECT_EQ(used.size(), 62u) << std::string(used.begin(), used.end());
  EXPECT_EQ(folder_.Names(), std::vector<std::string>{"verdata.mul"});
}

// The identity of a target that was not opened is read where its name was looked up: a link
// planted at that name afterwards is not followed, so the new file takes nothing of the file it
// leads to (its mode, its attributes), and gets the mode any new file gets.
TEST_F(PosixPlatformTest, ALinkPlantedAtTheNameGivesTheNewFileNoIdentity) {
  WriteWholeFile(folder_ / "elsewhere.mul", "someone else's");
  chmod("elsewhere.mul", 0604);
  const bool attributes = setxattr("elsewhere.mul", "user.planted", "x", 1, 0) == 0;
  const mode_t mask = umask(0);
  umask(mask);
  for (const TReplaceMode mode : {TReplaceMode::CreateNew, TReplaceMode::Replace}) {
    SCOPED_TRACE(mode == TReplaceMode::CreateNew ? "a file made new" : "a file replaced");
    std::filesystem::remove(folder_ / "target.mul");
    if (mode == TReplaceMode::Replace) WriteWholeFile(folder_ / "target.mul", "old");
    TReplacement replacement;
    ASSERT_TRUE(BeginReplacement("target.mul", NoFile, mode, replacement)) << FailureReason();
    std::filesystem::remove(folder_ / "target.mul");
    std::filesystem::create_symlink("elsewhere.mul", folder_ / "target.mul");
    EXPECT_EQ(KeepIdentity(replacement), 0u);
    EXPECT_EQ(ModeOf(replacement.Path), 0666 & ~mask);
    if (attributes) {
      EXPECT_LT(getxattr(replacement.Path.c_str(), "user.planted", nullptr, 0), 0);
    }
    AbandonReplacement(replacement);
  }
  EXPECT_EQ(ModeOf(folder_ / "elsewhere.mul"), 0604u);
}

// An older backup that no one may write is one its user protected, and never gives way: a
// replacement with a backup is refused before anything is made (and a dry run says so), a
// backup while it is made, and once the new file is in place the old file keeps its own new
// name, with a note. As root too: what counts is the permission bits, not who may write.
TEST_F(PosixPlatformTest, NeverReplacesAProtectedBackup) {
  WriteWholeFile(folder_ / "verdata.mul", "old");
  WriteWholeFile(folder_ / "verdata.mul.bak", "protected");
  const std::string refused =
      "can't keep " + (folder_ / "verdata.mul.bak").string() + ": it is read-only";
  ASSERT_EQ(chmod("verdata.mul.bak", 0444), 0);
  const TBackupWanted backup;
  EXPECT_EQ(CanReplace("verdata.mul", NoFile, 0, &backup), TReplaceable::WouldFail);
  EXPECT_EQ(FailureReason(), refused);
  EXPECT_EQ(CanReplace("verdata.mul", NoFile), TReplaceable::Yes);
  TReplacement replacement;
  EXPECT_FALSE(
      BeginReplacement("verdata.mul", NoFile, TReplaceMode::Replace, replacement, &backup));
  EXPECT_EQ(FailureReason(), refused);
  EXPECT_EQ(folder_.Names(), (std::vector<std::string>{"verdata.mul", "verdata.mul.bak"}));
  for (const bool beforeTheBackup : {true, false}) {
    SCOPED_TRACE(beforeTheBackup ? "protected before the backup" : "after it");
    ASSERT_EQ(chmod("verdata.mul.bak", 0644), 0);
    ASSERT_TRUE(
        BeginReplacement("verdata.mul", NoFile, TReplaceMode::Replace, replacement, &backup));
    EXPECT_EQ(FileClose(replacement.File), 0u);
    replacement.File = NoFile;
    if (beforeTheBackup) {
      ASSERT_EQ(chmod("verdata.mul.bak", 0444), 0);
      EXPECT_FALSE(KeepBackup(replacement));
      EXPECT_EQ(FailureReason(), refused);
      AbandonReplacement(replacement);
      EXPECT_EQ(folder_.Names(), (std::vector<std::string>{"verdata.mul", "verdata.mul.bak"}));
      continue;
    }
    ASSERT_TRUE(KeepBackup(replacement)) << FailureReason();
    ASSERT_EQ(chmod("verdata.mul.bak", 0444), 0);
    ASSERT_TRUE(CommitReplacement(replacement));
    ASSERT_EQ(replacement.Notes.size(), 1u);
    EXPECT_TRUE(replacement.Notes[0].starts_with("the old file is kept as " +
                                                 replacement.BackupPath + ", not as "))
        << replacement.Notes[0];
    EXPECT_EQ(ReadWholeFile(replacement.BackupPath), "old");
  }
  EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul.bak"), "protected");
}

TEST_F(PosixPlatformTest, ANewFileDoesNotTakeTheNameOfOneThatCameMeanwhile) {
  TReplacement replacement;
  ASSERT_TRUE(BeginReplacement("fresh.mul", NoFile, TReplaceMode::CreateNew, replacement));
  EXPECT_EQ(FileClose(replacement.File), 0u);
  replacement.File = NoFile;
  WriteWholeFile(folder_ / "fresh.mul", "someone else's");
  EXPECT_FALSE(CommitReplacement(replacement));
  EXPECT_EQ(FailureReason(), (folder_ / "fresh.mul").string() + " exists");
  EXPECT_EQ(ReadWholeFile(folder_ / "fresh.mul"), "someone else's");
  EXPECT_EQ(folder_.Names(), std::vector<std::string>{"fresh.mul"});
}

// What is known before anything is made not to fit is refused then, by a replacement and by a
// dry run's check alike, in the same words: a name that leaves no room for the new file's (the
// name and "." and six characters) or for the backup's, more than the disk has free, more than
// the file size limit. (A dry run keeps no backup.)
TEST_F(PosixPlatformTest, WhatCantBeWrittenWholeIsRefusedBeforeAnythingIsMade) {
  const std::string folder = std::filesystem::canonical(folder_.Path).string();
  struct TCase {
    const char* What;
    std::string Name;
    uint64_t Size;
    bool Backup;
    rlim_t Limit;        ///< the file size limit; RLIM_INFINITY for none
    std::string Reason;  ///< how the refusal begins; empty where it fits
  };
  const uint64_t huge = uint64_t{1} << 60;
  const std::string backupFits(244, 'b'), backupDoesNot(245, 'b');
  const TCase cases[] = {
      {"the longest name that leaves room for the new file's", std::string(248, 'a'), 0, false,
       RLIM_INFINITY, ""},
      {"a name one longer", std::string(249, 'a'), 0, false, RLIM_INFINITY,
       "can't create a file in " + folder + ": File name too long"},
      {"the longest name that leaves room for the backup's", backupFits, 0, true, RLIM_INFINITY,
       ""},
      {"a name one longer, with a backup", backupDoesNot, 0, true, RLIM_INFINITY,
       "can't keep " + folder + "/" + backupDoesNot + ".bak: File name too long"},
      {"more than the disk has", "verdata.mul", huge, false, RLIM_INFINITY,
       "can't create a file in " + folder + ": No space left on device (" + std::to_string(huge) +
           " bytes needed, "},
      {"as much as the file size limit", "verdata.mul", 1000, true, 1000, ""},
      {"more than the file size limit", "verdata.mul", 1001, false, 1000,
       "can't create a file in " + folder +
           ": File too large (1001 bytes, over the file size limit of 1000)"},
  };
  struct rlimit unlimited {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
  const TBackupWanted backup;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    WriteWholeFile(folder_ / c.Name, "old");
    struct rlimit limit = unlimited;
    limit.rlim_cur = std::min(c.Limit, unlimited.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const TReplaceable dry = CanReplace(c.Name.c_str(), NoFile, c.Size);
    const std::string said = FailureReason();
    TReplacement replacement;
    const bool begun = BeginReplacement(c.Name.c_str(), NoFile, TReplaceMode::Replace, replacement,
                                        c.Backup ? &backup : nullptr, c.Size);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &unlimited), 0);
    ExpectAsPredicted(dry, said, begun, replacement, c.Backup, c.Reason);
    EXPECT_EQ(folder_.Names(), std::vector<std::string>{c.Name});
    std::filesystem::remove(folder_ / c.Name);
  }
}

}  // namespace
