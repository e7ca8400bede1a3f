// The identity of a replaced file on POSIX systems: owner, group, mode, attributes, access lists
// and inode flags, kept or, where they can't be, given up without widening anyone's access.

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <optional>
#include <tuple>

#include "platform/access_list_testing.h"
#include "platform/posix_platform_testing.h"

namespace {

/// The owner, group, mode and extended attributes of `path`, for comparing.
struct TIdentity {
  uid_t Owner;
  gid_t Group;
  mode_t Mode;
  std::string Acl, User;

  bool operator==(const TIdentity&) const = default;
};

/// Shows an identity in a test's message.
void PrintTo(const TIdentity& identity, std::ostream* out) {
  *out << "owner " << identity.Owner << ":" << identity.Group << ", mode " << std::oct
       << identity.Mode << std::dec << ", access list " << testing::PrintToString(identity.Acl)
       << ", user.orbinel " << testing::PrintToString(identity.User);
}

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
// nothing.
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
}

// A file made new (a patch that was not there) gets the mode any new file gets: 0666 less the
// umask, whatever the umask is.
TEST_F(PosixPlatformTest, AFileMadeNewGetsTheModeOfAnyNewFile) {
  struct TCase {
    mode_t Umask, Mode;
  };
  const TCase cases[] = {{022, 0644}, {002, 0664}, {077, 0600}, {0, 0666}, {0277, 0400}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.Umask);
    std::filesystem::remove(folder_ / "fresh.mul");
    const mode_t mask = umask(c.Umask);
    const bool made = Replace("fresh.mul", "new", NoFile, TReplaceMode::CreateNew);
    umask(mask);
    ASSERT_TRUE(made) << FailureReason();
    EXPECT_EQ(ModeOf(folder_ / "fresh.mul"), c.Mode);
  }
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

/// Replaces verdata.mul in the current folder with "new", as the user `uid` in the groups
/// `groups` (and the group of the same number), in a child process of its own; with
/// `copiedBackup`, keeping a backup where hard links fail, so that it is a copy. Returns the
/// replacement's notes, a line each; `status` is the child's exit status: 0 once the new file is
/// in place, 14 if hard links could not be made to fail.
std::string ReplaceAs(uid_t uid, const std::vector<gid_t>& groups, bool copiedBackup, int& status) {
  int said[2];
  if (pipe(said) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(said[0]);
    if (setgroups(groups.size(), groups.data()) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
      _exit(10);
    }
    if (copiedBackup && !RefuseHardLinks()) _exit(14);
    TFile original = NoFile;
    TReplacement replacement;
    const TBackupWanted backup;
    size_t done = 0;
    if (!OpenFile("verdata.mul", TFileAccess::ReadWrite, original) ||
        !BeginReplacement("verdata.mul", original, TReplaceMode::Replace, replacement,
                          copiedBackup ? &backup : nullptr) ||
        FileWrite(replacement.File, "new", 3, done) != 0 || KeepIdentity(replacement) != 0 ||
        FileClose(replacement.File) != 0) {
      _exit(11);
    }
    replacement.File = NoFile;
    if (copiedBackup && !KeepBackup(replacement)) _exit(15);
    if (!CommitReplacement(replacement)) _exit(12);
    for (const std::string& note : replacement.Notes) {
      const std::string line = note + "\n";
      if (write(said[1], line.data(), line.size()) < 0) _exit(13);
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
  int ended = 0;
  status = waitpid(child, &ended, 0) == child && WIFEXITED(ended) ? WEXITSTATUS(ended) : -1;
  return notes;
}

// Someone who may write a file but does not own it can't keep its owner, or its group if they
// are not in it; the owner of a file can keep its group only if they are in it. The run goes on,
// and the new file gives no one access they did not have: the group it gets has no more than
// others (its bits, and the owning group's entry and the mask of its access list, are cut to
// others'), the setuid bit is set only where the owner was kept and the setgid bit only where
// the group was too, and a note says who lost what. A backup copied where hard links fail gets
// the same identity as the new file, and a note of its own says the same.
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
  const std::string namedEntries = "the named entries of the access list beyond others' access";
  const std::string bobsAcl = AccessList({{0x01, 6, UINT32_MAX},
                                          {0x02, 6, Bob},
                                          {0x04, 6, UINT32_MAX},
                                          {0x10, 6, UINT32_MAX},
                                          {0x20, 0, UINT32_MAX}});
  const std::string bobsAclCut = AccessList({{0x01, 6, UINT32_MAX},
                                             {0x02, 6, Bob},
                                             {0x04, 0, UINT32_MAX},
                                             {0x10, 0, UINT32_MAX},
                                             {0x20, 0, UINT32_MAX}});
  struct TCase {
    const char* What;
    uid_t Owner;  // of the old file, whose group is Games
    mode_t Mode;
    std::string Acl;  // of the old file; empty for none
    std::vector<gid_t> BobsGroups;
    std::string Note;  // what was not kept; empty for nothing
    gid_t Group;
    mode_t NewMode;
    std::string NewAcl;
  };
  const TCase cases[] = {
      {"setuid and setgid, everyone's bits",
       Alice,
       06777,
       "",
       {},
       "not kept: " + owner + ", " + group + "), the setuid bit, the setgid bit",
       Bob,
       0777,
       ""},
      {"the group's bits above others'",
       Alice,
       0676,
       "",
       {},
       "not kept: " + owner + ", " + group + cut + "rwx to rw-)",
       Bob,
       0666,
       ""},
      {"an access list that lets Bob in",
       Alice,
       0660,
       bobsAcl,
       {},
       "not kept: " + owner + ", " + group + cut + "rw- to ---), " + namedEntries,
       Bob,
       0600,
       bobsAclCut},
      {"Bob in the group: only the owner is lost",
       Alice,
       0660,
       "",
       {Games},
       "not kept: " + owner,
       Games,
       0660,
       ""},
      {"Bob's own file, in a group he is not in: the owner kept, not the group nor setgid",
       Bob,
       06754,
       "",
       {},
       "not kept: " + group + cut + "r-x to r--), the setgid bit",
       Bob,
       04744,
       ""},
      {"Bob's own file with an access list, in a group he is not in",
       Bob,
       02660,
       bobsAcl,
       {},
       "not kept: " + group + cut + "rw- to ---), the setgid bit, " + namedEntries,
       Bob,
       0600,
       bobsAclCut},
      {"Bob's own file, in a group of his: everything kept",
       Bob,
       06660,
       bobsAcl,
       {Games},
       "",
       Games,
       06660,
       bobsAcl},
  };
  for (const TCase& c : cases) {
    for (const bool copiedBackup : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.What << (copiedBackup ? ", with a copied backup" : ""));
      for (const char* name : {"verdata.mul", "verdata.mul.bak"}) {
        std::filesystem::remove(folder_ / name);
      }
      WriteWholeFile(folder_ / "verdata.mul", "old");
      ASSERT_EQ(chown("verdata.mul", c.Owner, Games), 0);
      ASSERT_EQ(chmod("verdata.mul", c.Mode), 0);
      if (!c.Acl.empty() &&
          setxattr("verdata.mul", "system.posix_acl_access", c.Acl.data(), c.Acl.size(), 0) != 0) {
        GTEST_SKIP() << "the temporary folder's file system has no access lists";
      }
      struct stat old {};
      ASSERT_EQ(stat("verdata.mul", &old), 0);
      int status = -1;
      const std::string notes = ReplaceAs(Bob, c.BobsGroups, copiedBackup, status);
      if (status == 14) GTEST_SKIP() << "hard links can't be made to fail here (seccomp)";
      ASSERT_EQ(status, 0);
      std::string expected = c.Note.empty() ? "" : c.Note + "\n";
      if (copiedBackup && !c.Note.empty()) expected += "backup verdata.mul.bak: " + c.Note + "\n";
      EXPECT_EQ(notes, expected);
      const TIdentity wanted{Bob, c.Group, c.NewMode, c.NewAcl, ""};
      EXPECT_EQ(IdentityOf(folder_ / "verdata.mul"), wanted);
      EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), "new");
      if (copiedBackup) {
        struct stat backup {};
        ASSERT_EQ(stat("verdata.mul.bak", &backup), 0);
        EXPECT_NE(backup.st_ino, old.st_ino) << "the backup is the old file, not a copy";
        EXPECT_EQ(IdentityOf(folder_ / "verdata.mul.bak"), wanted);
        EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul.bak"), "old");
      }
    }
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

/// Sets on `path` each of the inode flags a user may set (chattr +A +d +S +s +u +t +c) that its
/// file system takes, besides those it has (`plain`). Returns the flags it has then.
unsigned SetUserFlags(const std::filesystem::path& path, unsigned plain) {
  unsigned set = plain;
  for (const unsigned flag : {FS_NOATIME_FL, FS_NODUMP_FL, FS_SYNC_FL, FS_SECRM_FL, FS_UNRM_FL,
                              FS_NOTAIL_FL, FS_COMPR_FL}) {
    if (SetFlagsOf(path, set | flag)) set = *FlagsOf(path);
  }
  return set;
}

// The inode flags that a user may set on a file (chattr +A +d +S +s +u +t +c) stay with it
// through a rewrite, as far as the file system has them, and nothing is said; those that the
// folder gives every new file in it, and the old file lacks, the new one lacks too. An immutable
// or append-only file is not rewritten at all. (No-copy-on-write, which btrfs takes only while
// a file is empty, is tried on btrfs by cli/filesystems_test.sh.)
TEST_F(PosixPlatformTest, AReplacementKeepsTheInodeFlagsAUserMaySet) {
  WriteWholeFile(folder_ / "verdata.mul", "old");
  const std::optional<unsigned> plain = FlagsOf(folder_ / "verdata.mul");
  const std::optional<unsigned> plainFolder = FlagsOf(folder_.Path);
  if (!plain || !plainFolder)
    GTEST_SKIP() << "the temporary folder's file system has no inode flags";
  struct TCase {
    const char* What;
    bool OnTheFile, OnTheFolder;
  };
  const TCase cases[] = {
      {"the old file's flags", true, false},
      {"flags the folder gives a new file, which the old one lacks", false, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    ASSERT_TRUE(SetFlagsOf(folder_.Path, *plainFolder));
    const unsigned folderFlags =
        c.OnTheFolder ? SetUserFlags(folder_.Path, *plainFolder) : *plainFolder;
    WriteWholeFile(folder_ / "given.mul", "");
    const unsigned given = FlagsOf(folder_ / "given.mul").value_or(0) & ~*plain;
    std::filesystem::remove(folder_ / "given.mul");
    ASSERT_TRUE(SetFlagsOf(folder_ / "verdata.mul", *plain));
    const unsigned set = c.OnTheFile ? SetUserFlags(folder_ / "verdata.mul", *plain) : *plain;
    if (set == *plain && given == 0) {
      GTEST_SKIP() << "the temporary folder's file system takes none of the flags, or gives none"
                   << " of its folder's to a new file";
    }
    TFile original = NoFile;
    ASSERT_TRUE(OpenFile("verdata.mul", TFileAccess::ReadWrite, original));
    std::vector<std::string> notes;
    ASSERT_TRUE(Replace("verdata.mul", "new", original, TReplaceMode::Replace, &notes));
    EXPECT_EQ(FileClose(original), 0u);
    EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), "new");
    EXPECT_EQ(FlagsOf(folder_ / "verdata.mul"), set)
        << std::hex << "the folder's " << folderFlags << ", given to a new file " << given;
    EXPECT_TRUE(notes.empty()) << notes[0];
  }
  ASSERT_TRUE(SetFlagsOf(folder_.Path, *plainFolder));

  if (geteuid() != 0) GTEST_SKIP() << "making a file immutable or append-only needs root";
  TFile original = NoFile;
  for (const unsigned flag : {FS_IMMUTABLE_FL, FS_APPEND_FL}) {
    SCOPED_TRACE(flag == FS_IMMUTABLE_FL ? "immutable" : "append-only");
    ASSERT_TRUE(SetFlagsOf(folder_ / "verdata.mul", *plain | flag));
    EXPECT_FALSE(OpenFile("verdata.mul", TFileAccess::ReadWrite, original));
    EXPECT_EQ(FailureReason(), "Operation not permitted");
    ASSERT_TRUE(SetFlagsOf(folder_ / "verdata.mul", *plain));
  }
}

}  // namespace
