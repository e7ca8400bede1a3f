#include "platform/identity-posix.h"

#include <endian.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "platform/base-posix.h"

namespace {

/// The attribute that holds a file's access list, in the kernel's form (linux/posix_acl_xattr.h):
/// a header, then entries of a tag, permission bits and a user or group id, little-endian.
constexpr const char* AccessListAttribute = "system.posix_acl_access";

/// Cuts the owning group's entry and the mask of the access list `acl` to the bits of others.
/// Returns whether that takes from a named user or group some access beyond what others have.
bool CutGroupAccess(std::string& acl) {
  constexpr size_t Header = sizeof(posix_acl_xattr_header), Size = sizeof(posix_acl_xattr_entry);
  std::vector<posix_acl_xattr_entry> entries(acl.size() < Header ? 0
                                                                 : (acl.size() - Header) / Size);
  if (entries.empty()) return false;
  std::memcpy(entries.data(), acl.data() + Header, entries.size() * Size);
  uint16_t other = 0;
  for (const posix_acl_xattr_entry& entry : entries) {
    if (le16toh(entry.e_tag) == ACL_OTHER) other = le16toh(entry.e_perm);
  }
  uint16_t named = 0, mask = 07;
  for (posix_acl_xattr_entry& entry : entries) {
    const uint16_t tag = le16toh(entry.e_tag), perm = le16toh(entry.e_perm);
    if (tag == ACL_USER || tag == ACL_GROUP) named |= perm;
    if (tag == ACL_MASK) mask = perm;
    if (tag == ACL_GROUP_OBJ || tag == ACL_MASK) entry.e_perm = htole16(perm & other);
  }
  std::memcpy(acl.data() + Header, entries.data(), entries.size() * Size);
  return (named & mask & ~other) != 0;
}

/// The extended attributes of a file (names and values), or of an open one.
struct TAttributes {
  std::vector<std::string> Names, Values;
};

/// Reads the attributes of `fd` (or, if it is -1, of `path`). A file system without them gives
/// none.
bool ReadAttributes(int fd, const std::string& path, TAttributes& attributes) {
  const auto list = [&](char* buffer, size_t size) {
    return fd >= 0 ? flistxattr(fd, buffer, size) : listxattr(path.c_str(), buffer, size);
  };
  const auto get = [&](const char* name, void* buffer, size_t size) {
    return fd >= 0 ? fgetxattr(fd, name, buffer, size) : getxattr(path.c_str(), name, buffer, size);
  };
  attributes = {};
  std::vector<char> names;
  for (;;) {
    const ssize_t size = list(nullptr, 0);
    if (size < 0) return errno == ENOTSUP || errno == ENOSYS;
    names.resize(static_cast<size_t>(size));
    const ssize_t got = list(names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<size_t>(got));
      break;
    }
    if (errno != ERANGE) return false;
  }
  for (size_t at = 0; at < names.size(); at += std::strlen(&names[at]) + 1) {
    const char* name = &names[at];
    std::string value;
    for (;;) {
      const ssize_t size = get(name, nullptr, 0);
      if (size < 0) break;
      value.resize(static_cast<size_t>(size));
      const ssize_t got = get(name, value.data(), value.size());
      if (got >= 0) {
        value.resize(static_cast<size_t>(got));
        attributes.Names.emplace_back(name);
        attributes.Values.push_back(std::move(value));
        break;
      }
      if (errno != ERANGE) break;
    }
  }
  return true;
}

/// The inode flags that a user may set on a file of their own, which a new file gets from the
/// old one (and loses where the old one lacks them): no access times (+A), no dump (+d),
/// synchronous updates (+S), no copy on write (+C), compression (+c) and none (+m), data
/// journalling (+j), no tail merging (+t), secure deletion (+s) and undeletion (+u).
constexpr unsigned KeptFlags = FS_NOATIME_FL | FS_NODUMP_FL | FS_SYNC_FL | FS_NOCOW_FL |
                               FS_COMPR_FL | FS_NOCOMP_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL |
                               FS_SECRM_FL | FS_UNRM_FL;

/// Of KeptFlags, those given only once the new file is written: with them every write would
/// wait for the disk.
constexpr unsigned FlagsOfAWrittenFile = FS_SYNC_FL | FS_JOURNAL_DATA_FL;

/// Each of KeptFlags with the letter chattr gives it.
constexpr struct {
  unsigned Flag;
  char Letter;
} FlagLetters[] = {{FS_NOATIME_FL, 'A'},      {FS_NODUMP_FL, 'd'}, {FS_SYNC_FL, 'S'},
                   {FS_NOCOW_FL, 'C'},        {FS_COMPR_FL, 'c'},  {FS_NOCOMP_FL, 'm'},
                   {FS_JOURNAL_DATA_FL, 'j'}, {FS_NOTAIL_FL, 't'}, {FS_SECRM_FL, 's'},
                   {FS_UNRM_FL, 'u'}};

/// The inode flags of the open file `fd` into `flags`; false where its file system has none.
bool GetFlags(int fd, unsigned& flags) {
  int value = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &value) != 0) return false;
  flags = static_cast<unsigned>(value);
  return true;
}

/// Sets the inode flags of the open file `fd` to `flags`; false if its file system refuses.
bool SetFlags(int fd, unsigned flags) {
  int value = static_cast<int>(flags);
  return ioctl(fd, FS_IOC_SETFLAGS, &value) == 0;
}

/// Gives the new file `fd` the KeptFlags of `old` among `which` and takes away those of `which`
/// that `old` lacks, leaving the others as they are. Where the file system refuses them all at
/// once, each is tried alone; what the new file then lacks, or has against the old one's, is
/// described in `lost` (if given).
void KeepFlags(int fd, unsigned old, unsigned which, std::vector<TLost>* lost) {
  unsigned now = 0;
  if (!GetFlags(fd, now)) {
    if (lost != nullptr && (old & which & KeptFlags) != 0) {
      lost->push_back({.What = TLostWhat::InodeFlags, .Error = LastError()});
    }
    return;
  }
  which &= KeptFlags;
  const unsigned wanted = (now & ~which) | (old & which);
  int refused[std::size(FlagLetters)] = {};
  if (wanted != now && !SetFlags(fd, wanted)) {
    for (size_t i = 0; i < std::size(FlagLetters); ++i) {
      const unsigned flag = FlagLetters[i].Flag;
      if ((now & flag) == (wanted & flag)) continue;
      const unsigned next = (now & ~flag) | (wanted & flag);
      if (SetFlags(fd, next)) {
        now = next;
      } else {
        refused[i] = errno;
      }
    }
  }
  unsigned got = 0;
  if (lost == nullptr || !GetFlags(fd, got)) return;
  for (size_t i = 0; i < std::size(FlagLetters); ++i) {
    const unsigned flag = FlagLetters[i].Flag;
    if ((got & flag) == (wanted & flag)) continue;
    lost->push_back({.What = (wanted & flag) != 0 ? TLostWhat::Flag : TLostWhat::FlagAbsence,
                     .Name = std::string(1, FlagLetters[i].Letter),
                     .Error = static_cast<TFileError>(refused[i])});
  }
}

/// Whether this program keeps an attribute of `name` in line with the old file's, removing it
/// from the new file if the old one lacks it: the user's own and the access lists. Others (a
/// security label the system gave the new file) are only set where the old file has them.
bool OwnsAttribute(const std::string& name) {
  return name.starts_with("user.") || name.starts_with("system.posix_acl_");
}

/// What of the old file's owner and group the new file got.
struct TOwnerKept {
  bool Owner = false, Group = false;
  TFileError GroupError = 0;  ///< why the group could not be kept
};

/// Gives the new file `fd`, whose state is `now`, the owner and group of `old` as far as it may
/// (first, since a change of owner clears the setuid and setgid bits). A lost owner goes into
/// `lost`; a lost group is said with the permission bits (ModeToKeep).
TOwnerKept KeepOwner(int fd, const struct stat& now, const struct stat& old,
                     std::vector<TLost>& lost) {
  TOwnerKept kept{now.st_uid == old.st_uid, now.st_gid == old.st_gid};
  if (!kept.Owner && fchown(fd, old.st_uid, old.st_gid) == 0) kept.Owner = kept.Group = true;
  if (!kept.Owner) {
    const TFileError error = LastError();
    lost.push_back({.What = TLostWhat::Owner,
                    .Name = UserName(old.st_uid),
                    .Error = error,
                    .Now = UserName(now.st_uid)});
  }
  if (!kept.Group && fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0) kept.Group = true;
  if (!kept.Group) kept.GroupError = LastError();
  return kept;
}

/// The permission bits of `old` that the new file, whose state is `now`, gets: all but what the
/// rule of the identity (identity-posix.h) takes away where the owner or the group was not kept
/// (`kept`), which goes into `lost`.
mode_t ModeToKeep(const struct stat& now, const struct stat& old, const TOwnerKept& kept,
                  std::vector<TLost>& lost) {
  mode_t mode = old.st_mode & 07777;
  // A group that is not the old one gets no more than others.
  const mode_t groupBits = (mode >> 3) & 07, otherBits = mode & 07;
  if (!kept.Group) {
    lost.push_back({.What = TLostWhat::Group,
                    .Name = GroupName(old.st_gid),
                    .Error = kept.GroupError,
                    .Now = GroupName(now.st_gid),
                    .From = groupBits,
                    .To = groupBits & otherBits});
    mode &= ~((groupBits & ~otherBits) << 3);
  }
  if (!kept.Owner && (mode & S_ISUID) != 0) lost.push_back({.What = TLostWhat::SetuidBit});
  if (!kept.Owner) mode &= ~mode_t{S_ISUID};
  const bool both = kept.Owner && kept.Group;
  if (!both && (mode & S_ISGID) != 0) lost.push_back({.What = TLostWhat::SetgidBit});
  if (!both) mode &= ~mode_t{S_ISGID};
  return mode;
}

/// Gives the new file `fd`, whose state was `now` before its owner was set, the permission bits
/// `mode`; a failure goes into `lost`.
void KeepMode(int fd, const struct stat& now, mode_t mode, std::vector<TLost>& lost) {
  // A change of owner clears the setuid and setgid bits, so bits that include them are set
  // again whatever the file had.
  const bool special = (mode & (S_ISUID | S_ISGID)) != 0;
  if (((now.st_mode & 07777) != mode || special) && fchmod(fd, mode) != 0) {
    lost.push_back({.What = TLostWhat::PermissionBits, .Error = LastError()});
  }
}

/// Gives the new file `fd` the extended attributes of the old file (`oldFd`, or if it is -1,
/// `oldPath`), and removes those of its own that this program keeps in line (OwnsAttribute)
/// and the old one lacks. Where the group was not kept (`groupKept`), the access list is cut
/// as the rule of the identity (identity-posix.h) says.
void KeepAttributes(int fd, int oldFd, const std::string& oldPath, bool groupKept,
                    std::vector<TLost>& lost) {
  TAttributes wanted, present;
  if (!ReadAttributes(oldFd, oldPath, wanted)) {
    lost.push_back({.What = TLostWhat::ExtendedAttributes, .Error = LastError()});
    return;
  }
  if (!ReadAttributes(fd, {}, present)) present = {};
  for (const std::string& name : present.Names) {
    if (!OwnsAttribute(name) || std::ranges::count(wanted.Names, name) != 0) continue;
    if (fremovexattr(fd, name.c_str()) != 0) {
      lost.push_back({.What = TLostWhat::AttributeAbsence, .Name = name, .Error = LastError()});
    }
  }
  for (size_t i = 0; i < wanted.Names.size(); ++i) {
    const std::string& name = wanted.Names[i];
    std::string& value = wanted.Values[i];
    if (!groupKept && name == AccessListAttribute && CutGroupAccess(value)) {
      lost.push_back({.What = TLostWhat::NamedEntries});
    }
    bool same = false;
    for (size_t j = 0; j < present.Names.size(); ++j) {
      same = same || (present.Names[j] == name && present.Values[j] == value);
    }
    if (!same && fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) {
      lost.push_back({.What = TLostWhat::Attribute, .Name = name, .Error = LastError()});
    }
  }
}

}  // namespace

TFileError CopyIdentity(int fd, const struct stat& old, int oldFd, const std::string& oldPath,
                        std::vector<TLost>& lost) {
  struct stat now {};
  if (fstat(fd, &now) != 0) return LastError();
  // Until it has all of the old file's identity, the new file lets no one in whom the old one
  // keeps out. Made the runner's, with the runner's bits, it is first cut to the bits the old
  // owner has, before it may become theirs; and it gets the old access list before its bits,
  // whose group bits are the list's mask, above what the owning group's entry may give.
  if (now.st_uid != old.st_uid && (now.st_mode & ~old.st_mode & 0777) != 0 &&
      fchmod(fd, now.st_mode & old.st_mode & 0700) == 0) {
    now.st_mode &= old.st_mode & 0700;
  }
  const TOwnerKept kept = KeepOwner(fd, now, old, lost);
  const mode_t mode = ModeToKeep(now, old, kept, lost);
  KeepAttributes(fd, oldFd, oldPath, kept.Group, lost);
  KeepMode(fd, now, mode, lost);
  // The flags last: synchronous updates would make the steps above wait for the disk.
  const int flagsFd =
      oldFd >= 0 ? oldFd : open(oldPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  unsigned oldFlags = 0;
  if (flagsFd >= 0 && GetFlags(flagsFd, oldFlags)) KeepFlags(fd, oldFlags, KeptFlags, &lost);
  if (flagsFd >= 0 && oldFd < 0) close(flagsFd);
  return 0;
}

TFileError GiveNewFileMode(int fd) {
  // Where the file system fixes the permissions, there is nothing to give.
  struct stat now {};
  if (fstat(fd, &now) != 0) return LastError();
  const mode_t mask = umask(0);
  umask(mask);
  const mode_t mode = 0666 & ~mask;
  if ((now.st_mode & 07777) != mode) fchmod(fd, mode);
  return 0;
}

void KeepFlagsOfEmptyFile(int fd, int oldFd) {
  unsigned old = 0;
  if (GetFlags(oldFd, old)) KeepFlags(fd, old & ~FlagsOfAWrittenFile, KeptFlags, nullptr);
}

unsigned InodeFlags(int fd) {
  unsigned flags = 0;
  return GetFlags(fd, flags) ? flags : 0u;
}
