#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <tuple>

#include "platform/platform.h"
#include "platform/temp_folder_testing.h"

namespace {

class PosixPlatformTest : public testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(folder_.Path);
  }
  void TearDown() override { std::filesystem::current_path(previous_); }

  /// Writes `bytes` as the content of a replacement of `target` (open as `original`, if it
  /// is) and commits it; the replacement's notes in `notes`, if given.
  bool Replace(const char* target, const std::string& bytes, TFile original = NoFile,
               TReplaceMode mode = TReplaceMode::Replace,
               std::vector<std::string>* notes = nullptr) {
    TReplacement replacement;
    if (!BeginReplacement(target, original, mode, replacement)) return false;
    size_t done = 0;
    EXPECT_EQ(FileWrite(replacement.File, bytes.data(), bytes.size(), done), 0u);
    EXPECT_EQ(KeepIdentity(replacement), 0u);
    EXPECT_EQ(FileFlush(replacement.File), 0u);
    EXPECT_EQ(FileClose(replacement.File), 0u);
    replacement.File = NoFile;
    const bool committed = CommitReplacement(replacement);
    if (notes != nullptr) *notes = replacement.Notes;
    return committed;
  }

  TTempFolder folder_{TTempPlace::OnDisk};  // what a real disk keeps of a file
  std::filesystem::path previous_;
};

mode_t ModeOf(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0);
  return status.st_mode & 07777;
}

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

TEST_F(PosixPlatformTest, AnOpenFileLetsOthersReadButNotWrite) {
  WriteWholeFile(folder_ / "a.mul", "a");
  TFile reader = NoFile, writer = NoFile, other = NoFile;

  ASSERT_TRUE(OpenFile("a.mul", TFileAccess::Read, reader));
  EXPECT_TRUE(OpenFile("a.mul", TFileAccess::Read, other));
  EXPECT_EQ(FileClose(other), 0u);
  EXPECT_FALSE(OpenFile("a.mul", TFileAccess::ReadWrite, writer));
  EXPECT_EQ(FileClose(reader), 0u);

  ASSERT_TRUE(OpenFile("a.mul", TFileAccess::ReadWrite, writer));
  EXPECT_FALSE(OpenFile("a.mul", TFileAccess::Read, reader));
  EXPECT_FALSE(OpenFile("a.mul", TFileAccess::ReadWrite, other));
  EXPECT_EQ(FileClose(writer), 0u);
}

TEST_F(PosixPlatformTest, OpensOnlyExistingPlainFiles) {
  std::filesystem::create_directory(folder_ / "folder.mul");
  TFile file = NoFile;
  EXPECT_FALSE(OpenFile("missing.mul", TFileAccess::Read, file));
  EXPECT_FALSE(OpenFile("folder.mul", TFileAccess::Read, file));
}

TEST_F(PosixPlatformTest, ReadsSeeksAndRefusesANegativePosition) {
  WriteWholeFile(folder_ / "a.mul", "0123456789");
  TFile file = NoFile;
  ASSERT_TRUE(OpenFile("a.mul", TFileAccess::Read, file));
  TFileStamp stamp;
  EXPECT_EQ(FileStamp(file, stamp), 0u);
  EXPECT_EQ(stamp.Size, 10u);
  EXPECT_EQ(FileSeek(file, 7), 0u);
  char buffer[8] = {};
  size_t done = 0;
  // A read at a position leaves the position of the next read where it was.
  EXPECT_EQ(FileReadAt(file, 2, buffer, 3, done), 0u);
  EXPECT_EQ(std::string(buffer, done), "234");
  EXPECT_EQ(FileReadAt(file, 8, buffer, 5, done), 0u);
  EXPECT_EQ(std::string(buffer, done), "89");
  EXPECT_EQ(FileRead(file, buffer, sizeof buffer, done), 0u);
  EXPECT_EQ(std::string(buffer, done), "789");
  EXPECT_EQ(FileSeek(file, -2), static_cast<TFileError>(EINVAL));
  EXPECT_EQ(FileClose(file), 0u);
}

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

// The stamp of an open file changes with anything that writes to it, however soon after it was
// taken, and stays as it is while the file is only read.
TEST_F(PosixPlatformTest, AStampShowsEveryChangeOfTheFile) {
  struct TCase {
    const char* What;
    std::function<void()> Do;
    bool Changes;
  };
  const TCase cases[] = {
      {"read by another", [] { (void)ReadWholeFile("a.mul"); }, false},
      {"written in place, same size",
       [] {
         const int fd = open("a.mul", O_WRONLY);
         EXPECT_EQ(pwrite(fd, "X", 1, 3), 1);
         close(fd);
       },
       true},
      {"cut short", [] { EXPECT_EQ(truncate("a.mul", 5), 0); }, true},
      {"grown", [] { std::ofstream("a.mul", std::ios::app) << "more"; }, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    WriteWholeFile(folder_ / "a.mul", "0123456789");
    TFile file = NoFile;
    ASSERT_TRUE(OpenFile("a.mul", TFileAccess::Read, file));
    TFileStamp before, after;
    ASSERT_EQ(FileStamp(file, before), 0u);
    c.Do();
    ASSERT_EQ(FileStamp(file, after), 0u);
    EXPECT_EQ(before != after, c.Changes);
    EXPECT_EQ(FileClose(file), 0u);
  }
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

/// The owner, group, mode and extended attributes of `path`, for comparing.
struct TIdentity {
  uid_t Owner;
  gid_t Group;
  mode_t Mode;
  std::string Acl, User;

  bool operator==(const TIdentity&) const = default;
};

TIdentity IdentityOf(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0);
  const auto attribute = [&](const char* name) {
    char value[256];
    const ssize_t size = getxattr(path.c_str(), name, value, sizeof value);
    return size < 0 ? std::string() : std::string(value, static_cast<size_t>(size));
  };
  return {status.st_uid, status.st_gid, status.st_mode & 07777,
          attribute("system.posix_acl_access"), attribute("user.orbinel")};
}

/// An access list in the system's own form of system.posix_acl_access, of entries (tag,
/// permission bits, id): 0x01 the owner, 0x02 a named user, 0x04 the owning group, 0x08 a named
/// group, 0x10 the mask, 0x20 others.
std::string AccessList(const std::vector<std::tuple<uint32_t, uint32_t, uint32_t>>& entries) {
  std::string acl;
  const auto put = [&](uint32_t value, size_t size) {
    acl.append(reinterpret_cast<const char*>(&value), size);
  };
  put(2, 4);  // the version
  for (const auto& [tag, perm, id] : entries) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  }
  return acl;
}

/// An access list that grants `user` reading, besides the owner's, group's and others' bits of
/// a file of mode 0640.
std::string AccessListWithUser(uint32_t user) {
  return AccessList({{0x01, 6, UINT32_MAX},
                     {0x02, 4, user},
                     {0x04, 4, UINT32_MAX},
                     {0x10, 4, UINT32_MAX},
                     {0x20, 0, UINT32_MAX}});
}

// As root, a replacement keeps the owner and group of another user's file, its mode (setuid and
// setgid bits too, as the owner is kept), its own attributes and its access list, and says
// nothing; a new file gets the mode any new file gets.
TEST_F(PosixPlatformTest, AReplacementKeepsTheIdentityOfTheFileItReplaces) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give a file another owner";
  WriteWholeFile(folder_ / "verdata.mul", "old");
  ASSERT_EQ(chown("verdata.mul", 1234, 5678), 0);
  ASSERT_EQ(chmod("verdata.mul", 06640), 0);
  const std::string acl = AccessListWithUser(4321);
  if (setxattr("verdata.mul", "user.orbinel", "kept", 4, 0) != 0 ||
      setxattr("verdata.mul", "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    GTEST_SKIP() << "the temporary folder's file system has no user attributes or access lists";
  }
  const TIdentity before = IdentityOf(folder_ / "verdata.mul");
  EXPECT_EQ(before.Acl, acl);

  TFile original = NoFile;
  ASSERT_TRUE(OpenFile("verdata.mul", TFileAccess::ReadWrite, original));
  std::vector<std::string> notes;
  ASSERT_TRUE(Replace("verdata.mul", "new", original, TReplaceMode::Replace, &notes));
  EXPECT_EQ(FileClose(original), 0u);
  EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), "new");
  EXPECT_EQ(IdentityOf(folder_ / "verdata.mul"), before);
  EXPECT_TRUE(notes.empty()) << notes[0];

  const mode_t mask = umask(022);
  ASSERT_TRUE(Replace("fresh.mul", "new", NoFile, TReplaceMode::CreateNew));
  umask(mask);
  EXPECT_EQ(ModeOf(folder_ / "fresh.mul"), 0644u);
}

/// The name of the user `uid` as a note gives it: its name, or its number where it has none.
std::string UserCalled(uid_t uid) {
  const passwd* entry = getpwuid(uid);
  return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

/// The name of the group `gid` as a note gives it.
std::string GroupCalled(gid_t gid) {
  const group* entry = getgrgid(gid);
  return entry != nullptr ? entry->gr_name : std::to_string(gid);
}

// Someone who may write a file but does not own it can't keep its owner, or its group if they
// are not in it. The run goes on, and the new file gives no one access they did not have: the
// group it gets has no more than others (its bits, and the owning group's entry and the mask of
// its access list, are cut to others'), the setuid and setgid bits are not set, and a note says
// who lost what.
TEST_F(PosixPlatformTest, AFileWhoseOwnerOrGroupCantBeKeptWidensNoAccess) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root, to give a file another owner and drop to another";
  chmod(folder_.Path.c_str(), 0777);
  constexpr uid_t Alice = 1234, Bob = 65534;  // Bob is nobody, whose group is 65534 too
  constexpr gid_t Games = 5678;
  const std::string owner = "the owner 1234 (Operation not permitted; " + UserCalled(Bob) +
                            " owns it now, 1234 lost the owner's access)";
  const std::string group = "the group 5678 (Operation not permitted";
  const std::string cut = "; group " + GroupCalled(Bob) + "'s access cut to others': ";
  struct TCase {
    const char* What;
    mode_t Mode;
    std::string Acl;  // of the old file; empty for none
    std::vector<gid_t> BobsGroups;
    std::string Note;
    gid_t Group;
    mode_t NewMode;
    std::string NewAcl;
  };
  const TCase cases[] = {
      {"setuid and setgid, everyone's bits",
       06777,
       "",
       {},
       "not kept: " + owner + ", " + group + "), the setuid bit, the setgid bit",
       Bob,
       0777,
       ""},
      {"the group's bits above others'",
       0676,
       "",
       {},
       "not kept: " + owner + ", " + group + cut + "rwx to rw-)",
       Bob,
       0666,
       ""},
      {"an access list that lets Bob in",
       0660,
       AccessList({{0x01, 6, UINT32_MAX},
                   {0x02, 6, Bob},
                   {0x04, 6, UINT32_MAX},
                   {0x10, 6, UINT32_MAX},
                   {0x20, 0, UINT32_MAX}}),
       {},
       "not kept: " + owner + ", " + group + cut +
           "rw- to ---), the named entries of the access list beyond others' access",
       Bob,
       0600,
       AccessList({{0x01, 6, UINT32_MAX},
                   {0x02, 6, Bob},
                   {0x04, 0, UINT32_MAX},
                   {0x10, 0, UINT32_MAX},
                   {0x20, 0, UINT32_MAX}})},
      {"Bob in the group: only the owner is lost",
       0660,
       "",
       {Games},
       "not kept: " + owner,
       Games,
       0660,
       ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    std::filesystem::remove(folder_ / "verdata.mul");
    WriteWholeFile(folder_ / "verdata.mul", "old");
    ASSERT_EQ(chown("verdata.mul", Alice, Games), 0);
    ASSERT_EQ(chmod("verdata.mul", c.Mode), 0);
    if (!c.Acl.empty() &&
        setxattr("verdata.mul", "system.posix_acl_access", c.Acl.data(), c.Acl.size(), 0) != 0) {
      GTEST_SKIP() << "the temporary folder's file system has no access lists";
    }
    int said[2];
    ASSERT_EQ(pipe(said), 0);
    const pid_t child = fork();
    if (child == 0) {
      close(said[0]);
      if (setgroups(c.BobsGroups.size(), c.BobsGroups.data()) != 0 || setgid(Bob) != 0 ||
          setuid(Bob) != 0) {
        _exit(10);
      }
      TFile original = NoFile;
      TReplacement replacement;
      size_t done = 0;
      if (!OpenFile("verdata.mul", TFileAccess::ReadWrite, original) ||
          !BeginReplacement("verdata.mul", original, TReplaceMode::Replace, replacement) ||
          FileWrite(replacement.File, "new", 3, done) != 0 || KeepIdentity(replacement) != 0 ||
          FileClose(replacement.File) != 0) {
        _exit(11);
      }
      replacement.File = NoFile;
      if (!CommitReplacement(replacement)) _exit(12);
      for (const std::string& note : replacement.Notes) {
        if (write(said[1], note.data(), note.size()) < 0) _exit(13);
      }
      _exit(0);
    }
    close(said[1]);
    std::string notes;
    char buffer[1024];
    for (ssize_t got; (got = read(said[0], buffer, sizeof buffer)) > 0;) {
      notes.append(buffer, static_cast<size_t>(got));
    }
    close(said[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(notes, c.Note);
    const TIdentity after = IdentityOf(folder_ / "verdata.mul");
    EXPECT_EQ(after.Owner, Bob);
    EXPECT_EQ(after.Group, c.Group);
    EXPECT_EQ(after.Mode, c.NewMode);
    EXPECT_EQ(after.Acl, c.NewAcl);
    EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), "new");
  }
}

// A folder with a default access list gives each new file an access list of its own. The new
// verdata.mul gets none that the old one lacked: it keeps the old one's list, or none, and its
// bits.
TEST_F(PosixPlatformTest, AFoldersDefaultAccessListDoesNotReachTheNewFile) {
  const std::string byDefault = AccessList({{0x01, 7, UINT32_MAX},
                                            {0x02, 7, 4321},
                                            {0x04, 7, UINT32_MAX},
                                            {0x10, 7, UINT32_MAX},
                                            {0x20, 5, UINT32_MAX}});
  struct TCase {
    const char* What;
    std::string Acl;  // of the old file, set before the folder's default
  };
  const TCase cases[] = {
      {"an old file without an access list", ""},
      {"an old file with a list of its own", AccessListWithUser(1234)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    removexattr(folder_.Path.c_str(), "system.posix_acl_default");
    std::filesystem::remove(folder_ / "verdata.mul");
    WriteWholeFile(folder_ / "verdata.mul", "old");
    ASSERT_EQ(chmod("verdata.mul", 0640), 0);
    if ((!c.Acl.empty() &&
         setxattr("verdata.mul", "system.posix_acl_access", c.Acl.data(), c.Acl.size(), 0) != 0) ||
        setxattr(folder_.Path.c_str(), "system.posix_acl_default", byDefault.data(),
                 byDefault.size(), 0) != 0) {
      GTEST_SKIP() << "the temporary folder's file system has no access lists";
    }
    const TIdentity before = IdentityOf(folder_ / "verdata.mul");
    TFile original = NoFile;
    ASSERT_TRUE(OpenFile("verdata.mul", TFileAccess::ReadWrite, original));
    ASSERT_TRUE(Replace("verdata.mul", "new", original));
    EXPECT_EQ(FileClose(original), 0u);
    EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), "new");
    EXPECT_EQ(IdentityOf(folder_ / "verdata.mul"), before);
    EXPECT_EQ(IdentityOf(folder_ / "verdata.mul").Acl, c.Acl);
  }
}

/// The inode flags of `path` (as lsattr shows them), or nullopt where its file system has none.
std::optional<unsigned> FlagsOf(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  int flags = 0;
  const bool got = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (fd >= 0) close(fd);
  return got ? std::optional<unsigned>(static_cast<unsigned>(flags)) : std::nullopt;
}

/// Sets the inode flags of `path` to `flags`; false if the file system refuses.
bool SetFlagsOf(const std::filesystem::path& path, unsigned flags) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  int value = static_cast<int>(flags);
  const bool set = fd >= 0 && ioctl(fd, FS_IOC_SETFLAGS, &value) == 0;
  if (fd >= 0) close(fd);
  return set;
}

// The inode flags that a user may set on a file (chattr +A +d +S +s +u +t +c) stay with it
// through a rewrite, as far as the file system has them, and nothing is said; an immutable or
// append-only file is not rewritten at all. (No-copy-on-write, which btrfs takes only while a
// file is empty, is tried on btrfs by cli/filesystems_test.sh.)
TEST_F(PosixPlatformTest, AReplacementKeepsTheInodeFlagsAUserMaySet) {
  WriteWholeFile(folder_ / "verdata.mul", "old");
  const std::optional<unsigned> plain = FlagsOf(folder_ / "verdata.mul");
  if (!plain) GTEST_SKIP() << "the temporary folder's file system has no inode flags";
  unsigned set = *plain;
  for (const unsigned flag : {FS_NOATIME_FL, FS_NODUMP_FL, FS_SYNC_FL, FS_SECRM_FL, FS_UNRM_FL,
                              FS_NOTAIL_FL, FS_COMPR_FL}) {
    if (SetFlagsOf(folder_ / "verdata.mul", set | flag)) set = *FlagsOf(folder_ / "verdata.mul");
  }
  if (set == *plain) GTEST_SKIP() << "the temporary folder's file system takes none of the flags";
  TFile original = NoFile;
  ASSERT_TRUE(OpenFile("verdata.mul", TFileAccess::ReadWrite, original));
  std::vector<std::string> notes;
  ASSERT_TRUE(Replace("verdata.mul", "new", original, TReplaceMode::Replace, &notes));
  EXPECT_EQ(FileClose(original), 0u);
  EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), "new");
  EXPECT_EQ(FlagsOf(folder_ / "verdata.mul"), set);
  EXPECT_TRUE(notes.empty()) << notes[0];

  if (geteuid() != 0) GTEST_SKIP() << "making a file immutable or append-only needs root";
  for (const unsigned flag : {FS_IMMUTABLE_FL, FS_APPEND_FL}) {
    SCOPED_TRACE(flag == FS_IMMUTABLE_FL ? "immutable" : "append-only");
    ASSERT_TRUE(SetFlagsOf(folder_ / "verdata.mul", *plain | flag));
    EXPECT_FALSE(OpenFile("verdata.mul", TFileAccess::ReadWrite, original));
    EXPECT_EQ(FailureReason(), "Operation not permitted");
    ASSERT_TRUE(SetFlagsOf(folder_ / "verdata.mul", *plain));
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
  ASSERT_TRUE(KeepBackup(replacement, "verdata.mul.bak")) << FailureReason();
  ASSERT_TRUE(CommitReplacement(replacement));
  EXPECT_EQ(FileClose(original), 0u);
  struct stat backup {};
  ASSERT_EQ(stat("verdata.mul.bak", &backup), 0);
  EXPECT_EQ(backup.st_ino, old.st_ino);
  EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul.bak"), "old");
  EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), "");
  EXPECT_EQ(folder_.Names(), (std::vector<std::string>{"verdata.mul", "verdata.mul.bak"}));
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
