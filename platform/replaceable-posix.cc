#include "platform/replaceable-posix.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/identity-posix.h"
#include "platform/lookup-posix.h"
#include "platform/replacement.h"

namespace {

/// Whether this process has the capability `capability` in effect (in its user namespace).
bool HasCapability(unsigned capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return geteuid() == 0;
  return (data[capability / 32].effective & (1u << (capability % 32))) != 0;
}

/// Whether the user or group `id`, as this process sees it, is one of its user namespace, by
/// the map `map` (/proc/self/uid_map, gid_map). One that is not (it shows as the overflow id)
/// stands outside: no capability of the namespace applies to its files. True where the map
/// can't be read.
bool IsMapped(const char* map, unsigned long id) {
  FILE* file = std::fopen(map, "re");
  if (file == nullptr) return true;
  bool mapped = false;
  unsigned long inside = 0, outside = 0, count = 0;
  while (!mapped && std::fscanf(file, "%lu %lu %lu", &inside, &outside, &count) == 3) {
    mapped = id >= inside && id - inside < count;
  }
  std::fclose(file);
  return mapped;
}

/// Whether this process may do what only the owner of the file `file` may (CAP_FOWNER): remove
/// or rename it in a sticky folder, among others. The capability applies only to a file whose
/// owner and group its user namespace maps.
bool MayActAsOwner(const struct stat& file) {
  return HasCapability(CAP_FOWNER) && IsMapped("/proc/self/uid_map", file.st_uid) &&
         IsMapped("/proc/self/gid_map", file.st_gid);
}

/// Whether the file `name` (`state`) in the folder `folder` (`folderState`) is a mount point of
/// its own, which no rename can replace.
bool IsMountPoint(int folder, const std::string& name, const struct stat& state,
                  const struct stat& folderState) {
  struct statx file {
  }, around{};
  if (statx(folder, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &file) == 0 &&
      statx(folder, "", AT_EMPTY_PATH, STATX_MNT_ID, &around) == 0 &&
      (file.stx_mask & around.stx_mask & STATX_MNT_ID) != 0) {
    return file.stx_mnt_id != around.stx_mnt_id;
  }
  return state.st_dev != folderState.st_dev;
}

/// Whether the folder `folder` is append-only: names can be made in it, but none removed or
/// renamed away. Asked of the folder's handle itself (statx), which needs no permission to read
/// it, as a drop folder (mode 0300) gives none; where the file system does not say, of its inode
/// flags, which need it open for reading. False where neither can tell.
bool IsAppendOnly(int folder) {
  struct statx state {};
  if (statx(folder, "", AT_EMPTY_PATH, 0, &state) == 0 &&
      (state.stx_attributes_mask & STATX_ATTR_APPEND) != 0) {
    return (state.stx_attributes & STATX_ATTR_APPEND) != 0;
  }
  const int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool appendOnly = (InodeFlags(fd) & FS_APPEND_FL) != 0;
  close(fd);
  return appendOnly;
}

/// Whether the file system `disk` has no hard links, so that a backup there is a copy: FAT and
/// exFAT. (One reached through FUSE does not say; there a copy finds out for itself.)
bool HasNoLinks(const struct statfs& disk) {
  return disk.f_type == MSDOS_SUPER_MAGIC || disk.f_type == EXFAT_SUPER_MAGIC;
}

}  // namespace

bool MayRemoveIn(const struct stat& folder, const struct stat& file) {
  if ((folder.st_mode & S_ISVTX) == 0) return true;
  const uid_t me = geteuid();
  return file.st_uid == me || folder.st_uid == me || MayActAsOwner(file);
}

bool Replaceable(int folder, const std::string& name, const struct stat* target) {
  struct stat folderState {};
  if (fstat(folder, &folderState) != 0) return Failed(TStep::LookAt, PathOf(folder));
  const std::string path = InWords(folder, name);
  if (target != nullptr && IsMountPoint(folder, name, *target, folderState)) {
    return Fail({.Step = TStep::Replace, .Name = path, .Why = TWhy::MountPoint});
  }
  if (target != nullptr && !MayRemoveIn(folderState, *target)) {
    return Fail({.Step = TStep::Replace,
                 .Name = path,
                 .Why = TWhy::Sticky,
                 .Owner = UserName(target->st_uid)});
  }
  if (IsAppendOnly(folder)) {
    // Nor a file made new: its new file could not be removed, nor its own name once made.
    const TStep step = target != nullptr ? TStep::Replace : TStep::PutInPlaceAs;
    return Fail({.Step = step, .Name = path, .Why = TWhy::AppendOnly});
  }
  return true;
}

std::string BackupNameOf(const std::string& name) {
  return name + ".bak";
}

bool BackupNameIsFree(int folder, const std::string& name, TFile original,
                      const std::vector<TInput>& inputs) {
  const std::string backup = BackupNameOf(name);
  struct stat named {};
  if (fstatat(folder, backup.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return true;
  for (const TInput& input : inputs) {
    struct stat state {};
    if (input.File == original) continue;
    if (fstat(static_cast<int>(input.File), &state) != 0) return Failed(TStep::LookAt, input.Name);
    if (SameFile(state, named)) {
      return Fail({.Step = TStep::Keep,
                   .Name = InWords(folder, backup),
                   .Why = TWhy::SameFileAs,
                   .Other = input.Name});
    }
  }
  if (IsProtected(named)) {
    return Fail({.Step = TStep::Keep, .Name = InWords(folder, backup), .Why = TWhy::ReadOnly});
  }
  return true;
}

bool RoomFor(int folder, const std::string& name, const struct stat* target, uint64_t size,
             const std::string& backup) {
  struct statfs disk {};
  if (fstatfs(folder, &disk) != 0) return true;  // the steps that need it tell
  const std::string where = PathOf(folder);
  const auto longest = static_cast<size_t>(disk.f_namelen);
  if (longest > 0 && name.size() + MadeNameLength > longest) {
    return Fail({.Step = TStep::CreateIn, .Name = where, .Error = ENAMETOOLONG});
  }
  if (longest > 0 && backup.size() + MadeNameLength > longest) {
    return Fail({.Step = TStep::Keep, .Name = InWords(folder, backup), .Error = ENAMETOOLONG});
  }
  const uint64_t copy =
      !backup.empty() && target != nullptr && HasNoLinks(disk) ? uint64_t(target->st_size) : 0;
  const uint64_t largest = std::max(size, copy);
  struct rlimit limit {};
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      largest > limit.rlim_cur) {
    return Fail({.Step = TStep::CreateIn,
                 .Name = where,
                 .Why = TWhy::PastLimit,
                 .Error = EFBIG,
                 .Bytes = largest,
                 .Room = limit.rlim_cur});
  }
  // A file system that does not know its size says it has none (as many reached through FUSE
  // do): the writes find out. Who may use the blocks kept for root (CAP_SYS_RESOURCE) has those.
  const uint64_t unit = disk.f_frsize != 0 ? disk.f_frsize : disk.f_bsize;
  if (disk.f_blocks == 0 || unit == 0) return true;
  const uint64_t free = HasCapability(CAP_SYS_RESOURCE) ? disk.f_bfree : disk.f_bavail;
  const auto blocks = [unit](uint64_t bytes) { return (bytes + unit - 1) / unit; };
  if (blocks(size) + blocks(copy) > free) {
    return Fail({.Step = TStep::CreateIn,
                 .Name = where,
                 .Why = TWhy::NoRoom,
                 .Error = ENOSPC,
                 .Bytes = size + copy,
                 .Room = free * unit});
  }
  return true;
}

bool IsProtected(const struct stat& file) {
  return S_ISREG(file.st_mode) && (file.st_mode & 0222) == 0;
}

TReplaceable CanReplace(const char* name, TFile original, uint64_t size,
                        const TBackupWanted* backup) {
  // The lookup and the checks of a real run, in its order, without making anything.
  TPlace place;
  struct stat target {};
  if (!PlaceOf(original, name, true, place)) return TReplaceable::WouldFail;
  const std::string real = InWords(place.Folder, place.Name);
  if (fstatat(place.Folder, place.Name.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0) {
    Failed(TStep::LookAt, real);
    return TReplaceable::WouldFail;
  }
  struct stat opened {};
  if (original != NoFile &&
      (fstat(static_cast<int>(original), &opened) != 0 || !SameFile(opened, target))) {
    Fail({.Name = real, .Why = TWhy::NoLongerRead});
    return TReplaceable::WouldFail;
  }
  if (faccessat(place.Folder, place.Name.c_str(), W_OK, AT_EACCESS) != 0) {
    Failed(TStep::WriteAccess, name);
    return TReplaceable::NeedsWriteAccess;
  }
  // An immutable or append-only file can't be opened for writing, whatever its permissions.
  if (original != NoFile &&
      (InodeFlags(static_cast<int>(original)) & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0) {
    errno = EPERM;
    Failed(TStep::WriteAccess, name);
    return TReplaceable::NeedsWriteAccess;
  }
  if (faccessat(place.Folder, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    Failed(TStep::CreateIn, PathOf(place.Folder));
    return TReplaceable::NeedsWriteAccess;
  }
  const bool backupFree =
      backup == nullptr || BackupNameIsFree(place.Folder, place.Name, original, backup->Inputs);
  if (!Replaceable(place.Folder, place.Name, &target) || !backupFree ||
      !RoomFor(place.Folder, place.Name, &target, size,
               backup != nullptr ? BackupNameOf(place.Name) : "")) {
    return TReplaceable::WouldFail;
  }
  return TReplaceable::Yes;
}
