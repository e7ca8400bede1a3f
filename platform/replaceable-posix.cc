#include "platform/replaceable-posix.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/identity-posix.h"
#include "platform/lookup-posix.h"
#include "platform/replacement.h"

namespace {

/// Whether this process may do what only a file's owner may (CAP_FOWNER): remove or rename
/// another's file in a sticky folder, among others.
bool MayActAsOwner() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return geteuid() == 0;
  return (data[CAP_FOWNER / 32].effective & (1u << (CAP_FOWNER % 32))) != 0;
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

}  // namespace

bool MayRemoveIn(const struct stat& folder, const struct stat& file) {
  if ((folder.st_mode & S_ISVTX) == 0) return true;
  const uid_t me = geteuid();
  return file.st_uid == me || folder.st_uid == me || MayActAsOwner();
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

TReplaceable CanReplace(const char* name, TFile original) {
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
  if (!Replaceable(place.Folder, place.Name, &target)) return TReplaceable::WouldFail;
  return TReplaceable::Yes;
}
