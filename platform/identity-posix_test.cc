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

/// Replaces verdata.mul in the current folder with "new", as the user `uid` in the groups
/// `groups` (and the group of the same number), in a child process of its own. Returns the
/// replacement's notes; `status` is the child's exit status: 0 once the new file is in place.
std::string ReplaceAs(uid_t uid, const std::vector<gid_t>& groups, int& status) {
  int said[2];
  if (pipe(said) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(said[0]);
    if (setgroups(groups.size(), groups.data()) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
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
  int ended = 0;
  status = waitpid(child, &ended, 0) == child && WIFEXITED(ended) ? WEXITSTATUS(ended) : -1;
  return notes;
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
    int status = -1;
    const std::string notes = ReplaceAs(Bob, c.BobsGroups, status);
    EXPECT_EQ(status, 0);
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

}  // namespace
