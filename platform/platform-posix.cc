// The platform for POSIX systems, used by the command line. Messages go to standard error
// ("orbinel: ...") and standard output; there is no window to close. The sharing rule of an
// open file is held with advisory locks: a file open for writing holds an exclusive lock, one
// open for reading a shared lock, and a file locked against that can't be opened. A program
// that ignores the locks and writes an input in place all the same changes its stamp, which
// the writer checks before the new file takes the old one's place.
//
// Names are looked up here, one part at a time, once for each file: the folder a file is found
// in is held open with its name there, and every later step on the file (the new file made
// beside it, a backup, the rename, the removal, the folder's flush) works in that folder, so
// that a folder renamed meanwhile, or a path that leads elsewhere by then, changes nothing.
//
// The rule of links: a symbolic link is followed only when it belongs to the user who runs the
// program or to the owner of the folder that holds it. This holds for every link of every name
// a command follows (verdata.mul, patchdata.mul, --make-patch's files, --list's file, -C's
// folder), in the folder part of a name as well as at its end, and in every folder, not only in
// sticky world-writable ones as the kernel's own rule (fs.protected_symlinks) has it: anyone
// who may write a folder could otherwise point a name in it at a file they could not touch
// themselves, for the program to read, replace or back up. A link that is not followed ends
// the lookup with "it is a link owned by USER, not followed"; nothing is read or written.

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform-posix.h"
#include "platform/platform.h"
#include "platform/words.h"

extern "C" const char __executable_start[];  // the first byte of the program's image

namespace {

// ---- Files that a fatal report or an interrupt removes ---------------------------------------

/// A new file that is not yet in place, held so that a signal handler can remove it: its folder
/// (an open descriptor) and its name there in a fixed buffer, and a flag set only once both are
/// there.
struct TPendingFile {
  int Folder = -1;
  char Name[256];
  volatile sig_atomic_t Set = 0;
};

/// The new file of the replacement under way, and the new file of its backup.
TPendingFile PendingFiles[2];
constexpr size_t NewFile = 0, BackupFile = 1;

void SetPending(size_t which, int folder, const std::string& name) {
  TPendingFile& pending = PendingFiles[which];
  pending.Set = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  pending.Folder = folder;
  std::snprintf(pending.Name, sizeof pending.Name, "%s", name.c_str());
  std::atomic_signal_fence(std::memory_order_seq_cst);
  pending.Set = name.size() < sizeof pending.Name;
}

void ClearPending(size_t which) {
  PendingFiles[which].Set = 0;
}

/// Removes the pending files; safe in a signal handler.
void RemovePendingFiles() {
  for (TPendingFile& pending : PendingFiles) {
    if (pending.Set) unlinkat(pending.Folder, pending.Name, 0);
  }
}

// ---- The fatal report and signals ------------------------------------------------------------

/// Writes the whole of `text` to standard error, using nothing but the system call.
void WriteToStandardError(const char* text, size_t length) {
  while (length > 0) {
    const ssize_t done = write(STDERR_FILENO, text, length);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return;
    text += done;
    length -= static_cast<size_t>(done);
  }
}

[[noreturn]] void ReportAndExit(uint32_t number, const void* place) {
  RemovePendingFiles();
  const auto location = static_cast<uint32_t>(static_cast<const char*>(place) - __executable_start);
  char text[FatalReportLength + 2];
  FormatFatalReport(number, location, reinterpret_cast<char(&)[FatalReportLength + 1]>(text));
  text[FatalReportLength] = '\n';
  WriteToStandardError(text, FatalReportLength + 1);
  _exit(static_cast<int>(number));
}

/// The instruction that a signal interrupted, from the context the system hands the handler.
const void* InterruptedInstruction(const void* context) {
  const auto* machine = &static_cast<const ucontext_t*>(context)->uc_mcontext;
#if defined(__x86_64__)
  return reinterpret_cast<const void*>(machine->gregs[REG_RIP]);
#elif defined(__i386__)
  return reinterpret_cast<const void*>(machine->gregs[REG_EIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<const void*>(machine->pc);
#else
#error "the program counter of a signal's context is not known for this processor"
#endif
}

void OnCrash(int, siginfo_t*, void* context) {
  ReportAndExit(UnhandledError, InterruptedInstruction(context));
}

/// An interrupt or a request to end: the new files go, then the signal ends the process as it
/// would have, so that the caller sees which signal it was.
void OnInterrupt(int signal) {
  RemovePendingFiles();
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigaction(signal, &action, nullptr);
  raise(signal);
  // The other interrupts stay held, so that this one ends the process, here and now.
  sigset_t just;
  sigemptyset(&just);
  sigaddset(&just, signal);
  sigprocmask(SIG_UNBLOCK, &just, nullptr);
}

/// The signals that end a run on request, or whose default action would end the process
/// without a word: each removes the new files and then ends the process as the signal does
/// (a shell sees 128 + its number). Besides these, every real-time signal (SIGRTMIN to
/// SIGRTMAX, whose numbers are known only at run time) is one; InterruptSignalSet has them all.
/// SIGABRT belongs here, with SIGQUIT: abort() ends a process so that it leaves a core, and so
/// does this once the files are gone. Not here: the signals of a fault in the program's own
/// instructions (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS), which end it through the
/// fatal report (217), and SIGXFSZ and SIGPIPE, which are ignored so that the write that meets
/// them fails with an error the run answers. SIGKILL and SIGSTOP can't be handled.
constexpr int InterruptSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGABRT,
                                    SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                                    SIGXCPU, SIGPWR,  SIGIO,   SIGSTKFLT};

/// The signals of a fault in the program's own instructions, which end it with the fatal report.
constexpr int CrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS};

/// InterruptSignals and the real-time signals, as a set.
sigset_t InterruptSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : InterruptSignals) sigaddset(&set, signal);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&set, signal);
  return set;
}

/// The signal mask before HoldInterrupts, while interrupts are held.
sigset_t MaskBeforeHold;
bool InterruptsHeld = false;

/// Lets the interrupts held since HoldInterrupts through again.
void LetInterruptsThrough() {
  if (!InterruptsHeld) return;
  InterruptsHeld = false;
  sigprocmask(SIG_SETMASK, &MaskBeforeHold, nullptr);
}

/// Holds the interrupt signals back while it lives, so that a step and what records it are
/// not parted by one.
struct TInterruptsHeld {
  sigset_t Previous;
  TInterruptsHeld() {
    const sigset_t held = InterruptSignalSet();
    sigprocmask(SIG_BLOCK, &held, &Previous);
  }
  ~TInterruptsHeld() { sigprocmask(SIG_SETMASK, &Previous, nullptr); }
  TInterruptsHeld(const TInterruptsHeld&) = delete;
  TInterruptsHeld& operator=(const TInterruptsHeld&) = delete;
};

// ---- Failures ----------------------------------------------------------------------------------

/// The file that the replacement under way replaces, as it was opened (if it was).
struct stat Replaced;

/// The backup of the replacement under way, under its new name.
struct stat KeptBackup;

TFileError LastError() {
  return static_cast<TFileError>(errno);
}

/// Notes that `step` on `name` failed, for the reason errno gives. Returns false.
bool Failed(TStep step = TStep::Use, const std::string& name = {}) {
  return Fail({.Step = step, .Name = name, .Error = LastError()});
}

// ---- Names -----------------------------------------------------------------------------------

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/// Where a name leads: the folder that holds the file, open for lookups only (O_PATH), and the
/// file's name in it. It closes the folder when it goes.
struct TPlace {
  int Folder = -1;
  std::string Name;

  TPlace() = default;
  TPlace(TPlace&& other) noexcept
      : Folder(std::exchange(other.Folder, -1)), Name(std::move(other.Name)) {}
  TPlace& operator=(TPlace&& other) noexcept {
    if (this != &other) {
      Close();
      Folder = std::exchange(other.Folder, -1);
      Name = std::move(other.Name);
    }
    return *this;
  }
  ~TPlace() { Close(); }

  void Close() {
    if (Folder >= 0) close(Folder);
    Folder = -1;
  }
  /// The same place, with a folder descriptor of its own.
  TPlace Copy() const {
    TPlace copy;
    copy.Folder = openat(Folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    copy.Name = Name;
    return copy;
  }
};

/// The name of the user `uid`, or its number where it has none (with the identity, below).
std::string UserName(uid_t uid);

/// The path of the open folder `folder`, in words; empty where the system can't tell.
std::string PathOf(int folder) {
  char path[4096];
  const std::string self = "/proc/self/fd/" + std::to_string(folder);
  const ssize_t length = readlink(self.c_str(), path, sizeof path);
  if (length <= 0 || static_cast<size_t>(length) == sizeof path) return {};
  return std::string(path, static_cast<size_t>(length));
}

/// The file `name` in the open folder `folder`, in words.
std::string InWords(int folder, const std::string& name) {
  const std::string path = PathOf(folder);
  if (path.empty()) return name;
  return path == "/" ? path + name : path + "/" + name;
}

/// The rule of links (see the top of the file): whether the symbolic link `link`, in the folder
/// `folder`, may be followed.
bool MayFollow(const struct stat& link, const struct stat& folder) {
  return link.st_uid == geteuid() || link.st_uid == folder.st_uid;
}

/// Fails saying that the link `link`, `which` (the file itself where empty), is not followed.
bool NotFollowed(const std::string& which, const struct stat& link) {
  return Fail({.Name = which, .Why = TWhy::LinkNotFollowed, .Owner = UserName(link.st_uid)});
}

/// The most symbolic links one lookup follows, as the kernel's own lookup does.
constexpr int MostLinks = 40;

/// Looks `name` up a part at a time, from the current folder or the root, into `place`: the
/// folder that holds its last part, held open, and that part (which need not exist). Symbolic
/// links on the way are followed by the rule of links (see the top of the file), the last part
/// too if `followLast`. False, with the reason in FailureReason (the system's words, as an open
/// would have given them), if a folder on the way can't be looked into or a link may not be
/// followed.
bool FindPlace(const char* name, bool followLast, TPlace& place) {
  std::string rest = name;
  if (rest.empty()) {
    errno = ENOENT;
    return Failed();
  }
  TPlace at;
  const auto start = [&](bool fromRoot) {
    at.Close();
    at.Folder = open(fromRoot ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    return at.Folder >= 0;
  };
  if (!start(rest[0] == '/')) return Failed();
  int links = 0;
  size_t from = 0;
  for (;;) {
    while (from < rest.size() && rest[from] == '/') ++from;
    const size_t end = std::min(rest.find('/', from), rest.size());
    std::string part = rest.substr(from, end - from);
    const bool last = rest.find_first_not_of('/', end) == std::string::npos;
    // A name that ends in a slash names a folder, as it does to the system.
    const bool folderOnly = last && end < rest.size();
    if (part.empty()) part = ".";  // the root itself
    struct stat state {};
    const bool looked = fstatat(at.Folder, part.c_str(), &state, AT_SYMLINK_NOFOLLOW) == 0;
    if (!looked && !(last && errno == ENOENT)) return Failed();
    if (looked && S_ISLNK(state.st_mode) && (!last || followLast || folderOnly)) {
      struct stat folder {};
      if (++links > MostLinks) {
        errno = ELOOP;
        return Failed();
      }
      if (fstat(at.Folder, &folder) != 0) return Failed();
      // The link is judged and read through one handle of its own, so that a link put in its
      // place meanwhile is neither judged for it nor read.
      const int held = openat(at.Folder, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (held < 0) return Failed();
      char target[4096];
      ssize_t length = -1;
      if (fstat(held, &state) == 0 && S_ISLNK(state.st_mode) && MayFollow(state, folder)) {
        length = readlinkat(held, "", target, sizeof target);
      }
      const int error = errno;
      close(held);
      if (!S_ISLNK(state.st_mode)) {
        errno = EAGAIN;  // no longer a link: the folder changed under the lookup
        return Failed();
      }
      if (!MayFollow(state, folder)) {
        return NotFollowed(last && links == 1 ? "" : InWords(at.Folder, part), state);
      }
      errno = error;
      if (length < 0) return Failed();
      if (length == 0 || static_cast<size_t>(length) == sizeof target) {
        errno = length == 0 ? ENOENT : ENAMETOOLONG;
        return Failed();
      }
      // The link's text takes its place, in the link's folder (or from the root).
      const std::string after = rest.substr(end);
      rest = std::string(target, static_cast<size_t>(length)) + after;
      from = 0;
      if (rest[0] == '/' && !start(true)) return Failed();
      continue;
    }
    if (last) {
      if (folderOnly && looked && !S_ISDIR(state.st_mode)) {
        errno = ENOTDIR;
        return Failed();
      }
      place = std::move(at);
      place.Name = part;
      return true;
    }
    if (part != ".") {
      if (!S_ISDIR(state.st_mode)) {
        errno = ENOTDIR;
        return Failed();
      }
      const int inner =
          openat(at.Folder, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (inner < 0) return Failed();
      at.Close();
      at.Folder = inner;
    }
    from = end;
  }
}

/// Where each open file was found, by its descriptor.
std::map<int, TPlace> OpenPlaces;

/// Whether this process may do what only a file's owner may (CAP_FOWNER): remove or rename
/// another's file in a sticky folder, among others.
bool MayActAsOwner() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return geteuid() == 0;
  return (data[CAP_FOWNER / 32].effective & (1u << (CAP_FOWNER % 32))) != 0;
}

/// Whether this process may remove or rename away the file `file` in the folder `folder`: in a
/// sticky folder only its owner, the folder's owner, and who may act as an owner may.
bool MayRemoveIn(const struct stat& folder, const struct stat& file) {
  if ((folder.st_mode & S_ISVTX) == 0) return true;
  const uid_t me = geteuid();
  return file.st_uid == me || folder.st_uid == me || MayActAsOwner();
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

/// The inode flags (FS_IOC_GETFLAGS) of the open file `fd`; 0 where it has none or the system
/// can't tell.
unsigned InodeFlags(int fd) {
  int flags = 0;
  return ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 ? static_cast<unsigned>(flags) : 0u;
}

/// Whether the folder `folder` is append-only: names can be made in it, but none removed or
/// renamed away. False where that can't be told (a folder that may not be read).
bool IsAppendOnly(int folder) {
  const int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool appendOnly = (InodeFlags(fd) & FS_APPEND_FL) != 0;
  close(fd);
  return appendOnly;
}

/// Finds out, before anything is made, whether the file `name` in the folder `folder` (which
/// is `target`, or with null, is not there) could be replaced there by a rename: it is not a
/// mount point, nor another's in a sticky folder, nor in an append-only folder. False, saying
/// why, if not.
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
    return Fail({.Step = TStep::Replace, .Name = path, .Why = TWhy::AppendOnly});
  }
  return true;
}

/// Flushes the names in the folder `folder` to the disk. A folder that may be written but not
/// read can't be opened for that: the whole file system that holds it is flushed instead,
/// through `sameDisk`, a file open on it (if it is not -1).
TFileError FlushFolderAt(int folder, int sameDisk) {
  const int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if ((error == EACCES || error == EPERM) && sameDisk >= 0) {
      return syncfs(sameDisk) != 0 ? LastError() : 0;
    }
    return static_cast<TFileError>(error);
  }
  const TFileError error = fsync(fd) != 0 ? LastError() : 0;
  close(fd);
  return error;
}

/// The replacement under way: where its target is, and the names it has made there.
struct TReplacing {
  TPlace Place;            ///< the target's folder and name
  std::string NewName;     ///< the new file's name there
  std::string BackupName;  ///< the name the backup takes at the commit; empty if none
  std::string BackupNew;   ///< the backup's own new name there, until the commit
  /// A file open on the folder's file system, for a flush of it where the folder can't be
  /// flushed by itself: the target as the caller opened it, or the new file, open for that.
  int SameDisk = -1;
  bool OwnSameDisk = false;  ///< SameDisk was opened for that, and is closed with the rest

  void Reset() {
    ClearPending(NewFile);
    ClearPending(BackupFile);
    Place.Close();
    NewName.clear();
    BackupName.clear();
    BackupNew.clear();
    if (OwnSameDisk) close(SameDisk);
    SameDisk = -1;
    OwnSameDisk = false;
  }
};
TReplacing Under;

// ---- The identity of a file ------------------------------------------------------------------
//
// The new file is made by whoever runs the program and then given the old file's owner, group,
// permission bits and attributes, as far as it may be. Where the owner or group can't be given
// (a user patching a file that another user owns), the new file gives no one access they did
// not have:
//   - The owner becomes the runner, who could write the file already (the run opened it for
//     writing) and, as its owner, may set its bits anyway. The old owner keeps only what the
//     group, others and the access list's entries give them; the note names them.
//   - The group becomes the runner's (or the folder's): where the old one can't be kept, the
//     group the file gets has no permission that others lack. Its permission bits, and in the
//     access list the owning group's entry and the mask (which also bounds the entries of named
//     users and groups), are cut to the bits of others; the note says what was cut. So no tool
//     that copies the file by its bits alone hands the runner's group more either.
//   - The setuid bit is set only where the owner was kept, the setgid bit only where both were.
// Of the inode flags (chattr), those that a user may set on their own file are kept where the
// file system takes them (KeptFlags); an immutable or append-only file is never rewritten, as
// it can't be opened for writing.

/// The name that `look` (getpwuid_r or getgrgid_r, for `id`) finds, or the number where there
/// is none, as ls shows it.
template <typename TEntry, typename TLook>
std::string NameOf(unsigned id, TLook look, char* TEntry::*name) {
  std::vector<char> buffer(4096);
  for (;;) {
    TEntry entry{};
    TEntry* found = nullptr;
    const int error = look(id, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (size_t{1} << 20)) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    return found != nullptr ? std::string(found->*name) : std::to_string(id);
  }
}

/// The name of the user `uid`, or its number where it has none.
std::string UserName(uid_t uid) {
  return NameOf<passwd>(uid, getpwuid_r, &passwd::pw_name);
}

/// The name of the group `gid`, or its number where it has none.
std::string GroupName(gid_t gid) {
  return NameOf<group>(gid, getgrgid_r, &group::gr_name);
}

/// The attribute that holds a file's access list, in the system's form: a 4-byte version, then
/// entries of a 2-byte tag, 2-byte permission bits and a 4-byte user or group id.
constexpr const char* AccessListAttribute = "system.posix_acl_access";
constexpr uint16_t AclUser = 0x02, AclGroupOwner = 0x04, AclGroup = 0x08, AclMask = 0x10,
                   AclOther = 0x20;
constexpr size_t AclHeader = 4, AclEntry = 8;

/// Cuts the owning group's entry and the mask of the access list `acl` to the bits of others.
/// Returns whether that takes from a named user or group some access beyond what others have.
bool CutGroupAccess(std::string& acl) {
  const auto tag = [&](size_t at) {
    uint16_t value;
    std::memcpy(&value, &acl[at], 2);
    return value;
  };
  const auto perm = [&](size_t at) { return tag(at + 2); };
  uint16_t other = 0;
  for (size_t at = AclHeader; at + AclEntry <= acl.size(); at += AclEntry) {
    if (tag(at) == AclOther) other = perm(at);
  }
  uint16_t named = 0, mask = 07;
  for (size_t at = AclHeader; at + AclEntry <= acl.size(); at += AclEntry) {
    if (tag(at) == AclUser || tag(at) == AclGroup) named |= perm(at);
    if (tag(at) == AclMask) mask = perm(at);
    if (tag(at) == AclGroupOwner || tag(at) == AclMask) {
      const uint16_t cut = perm(at) & other;
      std::memcpy(&acl[at + 2], &cut, 2);
    }
  }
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

/// Gives the new file `fd`, still empty, the flags of the file `oldFd` that decide how its data
/// is stored (a file system may take no-copy-on-write only while a file is empty), and takes
/// away those that it has from its folder and the old one lacks. The rest, and what could not
/// be kept, come with the identity, once it is written.
void KeepFlagsOfEmptyFile(int fd, int oldFd) {
  unsigned old = 0;
  if (GetFlags(oldFd, old)) KeepFlags(fd, old & ~FlagsOfAWrittenFile, KeptFlags, nullptr);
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
/// `lost`; a lost group is said with the permission bits (KeepMode).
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

/// Gives the new file `fd`, whose state is `now`, the permission bits of `old`, but for what
/// the rule of the identity (above) takes away where the owner or the group was not kept.
void KeepMode(int fd, const struct stat& now, const struct stat& old, const TOwnerKept& kept,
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
/// as the rule of the identity (above) says.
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

/// Gives the new file `fd`, whose state is `now`, the owner, group, permission bits,
/// attributes and inode flags of `old` (the file `oldFd`, or if it is -1, `oldPath`), by the
/// rule of the identity (above). What differs and can't be set is described in `lost`.
TFileError CopyIdentity(int fd, const struct stat& old, int oldFd, const std::string& oldPath,
                        std::vector<TLost>& lost) {
  struct stat now {};
  if (fstat(fd, &now) != 0) return LastError();
  const TOwnerKept kept = KeepOwner(fd, now, old, lost);
  KeepMode(fd, now, old, kept, lost);
  KeepAttributes(fd, oldFd, oldPath, kept.Group, lost);
  // The flags last: synchronous updates would make the steps above wait for the disk.
  const int flagsFd =
      oldFd >= 0 ? oldFd : open(oldPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  unsigned oldFlags = 0;
  if (flagsFd >= 0 && GetFlags(flagsFd, oldFlags)) KeepFlags(fd, oldFlags, KeptFlags, &lost);
  if (flagsFd >= 0 && oldFd < 0) close(flagsFd);
  return 0;
}

/// The state of the file to be replaced, for its identity: the original as it was opened, or
/// the file of the target's name. False if there is none (a file created new).
bool TargetState(const TReplacement& replacement, struct stat& state) {
  if (replacement.Original != NoFile) {
    state = Replaced;
    return true;
  }
  return fstatat(Under.Place.Folder, Under.Place.Name.c_str(), &state, 0) == 0 &&
         S_ISREG(state.st_mode);
}

/// The permission bits a new file gets.
mode_t NewFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

/// Copies the whole of the open file `from` into the open file `to`.
bool CopyContent(int from, int to) {
  std::vector<char> buffer(size_t{1} << 20);
  for (off_t position = 0;;) {
    const ssize_t got = pread(from, buffer.data(), buffer.size(), position);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    for (ssize_t put = 0; put < got;) {
      const ssize_t done = write(to, buffer.data() + put, static_cast<size_t>(got - put));
      if (done < 0 && errno == EINTR) continue;
      if (done < 0) return false;
      put += done;
    }
    position += got;
  }
}

/// A name beside `name` that nothing has: `name` + "." + six random characters. `make` tries to
/// make something under it; it is tried with another name while it gives EEXIST.
template <typename TMake>
bool MakeUnder(const std::string& name, std::string& made, TMake make) {
  static constexpr char Letters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device seed;
  std::mt19937 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = name + ".";
    for (int i = 0; i < 6; ++i) candidate += Letters[random() % (sizeof Letters - 1)];
    if (make(candidate)) {
      made = candidate;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

}  // namespace

// ---- Messages ----------------------------------------------------------------------------------

void ShowMessage(const char* text, TMessageIcon icon, const std::string& reason) {
  if (icon == TMessageIcon::Error) {
    if (reason.empty()) {
      std::fprintf(stderr, "orbinel: %s\n", text);
    } else {
      std::fprintf(stderr, "orbinel: %s: %s\n", text, reason.c_str());
    }
  } else {
    std::printf("%s\n", text);
    std::fflush(stdout);
  }
}

void ShowNote(const std::string& text) {
  std::fprintf(stderr, "orbinel: %s\n", text.c_str());
}

void Pause(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void RequestClose() {}

// ---- The fatal report --------------------------------------------------------------------------

[[gnu::noinline]] void FatalError(uint32_t number) {
  ReportAndExit(number, __builtin_return_address(0));
}

void InstallLastChanceHandler() {
  std::set_terminate(FatalErrorOnTerminate);
  struct sigaction crash {};
  crash.sa_sigaction = OnCrash;
  crash.sa_flags = SA_SIGINFO | SA_RESETHAND;
  for (int signal : CrashSignals) sigaction(signal, &crash, nullptr);
  // While one interrupt is handled, the others wait: the first one decides how the process ends.
  struct sigaction interrupt {};
  interrupt.sa_handler = OnInterrupt;
  interrupt.sa_mask = InterruptSignalSet();
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&interrupt.sa_mask, signal) == 1) sigaction(signal, &interrupt, nullptr);
  }
  // A write beyond the file size limit, or to a closed pipe, fails with an error (EFBIG,
  // EPIPE) that the program answers, instead of ending the process on the spot.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int signal : {SIGXFSZ, SIGPIPE}) sigaction(signal, &ignore, nullptr);
}

// ---- Files -------------------------------------------------------------------------------------

std::string SystemWords(TFileError error) {
  return std::strerror(static_cast<int>(error));
}

namespace {

/// Whether the name of `place` still leads to the file `opened`, without following a link, in
/// `still`; false (with the reason) if the name can't be looked up for another cause than
/// being gone.
bool StillNamed(const TPlace& place, const struct stat& opened, bool& still) {
  struct stat named {};
  if (fstatat(place.Folder, place.Name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    still = false;
    return errno == ENOENT || Failed();
  }
  still = SameFile(named, opened);
  return true;
}

}  // namespace

bool OpenFile(const char* name, TFileAccess access, TFile& file) {
  const bool write = access == TFileAccess::ReadWrite;
  for (int attempt = 0;; ++attempt) {
    TPlace place;
    if (!FindPlace(name, true, place)) return false;
    const int fd =
        openat(place.Folder, place.Name.c_str(),
               (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    // A name that has become a link since it was looked up is looked up again.
    if (fd < 0 && errno == ELOOP && attempt < 3) continue;
    if (fd < 0) return Failed();
    struct stat status {};
    bool still = true;
    if (fstat(fd, &status) != 0) {
      Failed();
    } else if (!S_ISREG(status.st_mode)) {
      Fail({.Why = TWhy::NotAFile});
    } else if (flock(fd, (write ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        Fail({.Why = TWhy::Held});
      } else {
        Failed();
      }
    } else if (attempt < 3 && !StillNamed(place, status, still)) {
      // The name could not be looked up again: the reason is the failure.
    } else if (!still) {
      // Another run put its new file in place between the open and the lock (and then let the
      // old one go): the file this one holds is no longer the file of that name. The name is
      // opened again, so that this run works from what the other wrote.
      close(fd);
      continue;
    } else {
      OpenPlaces[fd] = std::move(place);
      file = fd;
      return true;
    }
    close(fd);
    return false;
  }
}

bool ChangeFolder(const char* folder) {
  TPlace place;
  if (!FindPlace(folder, true, place)) return false;
  const int fd =
      openat(place.Folder, place.Name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Failed();
  const bool entered = fchdir(fd) == 0 || Failed();
  close(fd);
  return entered;
}

bool NamesOpenFile(const char* name, TFile file) {
  // Looked up as an open would look it up, links by the rule: a name that can't be followed
  // names no file here, and its open then says why.
  TPlace place;
  struct stat named {
  }, open{};
  return FindPlace(name, true, place) &&
         fstatat(place.Folder, place.Name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         fstat(static_cast<int>(file), &open) == 0 && SameFile(named, open);
}

TFileError FileStamp(TFile file, TFileStamp& stamp) {
  struct stat status {};
  if (fstat(static_cast<int>(file), &status) != 0) return LastError();
  stamp.Device = status.st_dev;
  stamp.Inode = status.st_ino;
  stamp.Size = static_cast<uint64_t>(status.st_size);
  stamp.Modified = int64_t{status.st_mtim.tv_sec} * 1'000'000'000 + status.st_mtim.tv_nsec;
  stamp.Changed = int64_t{status.st_ctim.tv_sec} * 1'000'000'000 + status.st_ctim.tv_nsec;
  return 0;
}

TFileError FileSeek(TFile file, int64_t position) {
  return lseek(static_cast<int>(file), position, SEEK_SET) < 0 ? LastError() : 0;
}

TFileError FileRead(TFile file, void* buffer, size_t count, size_t& done) {
  ssize_t got;
  do {
    got = read(static_cast<int>(file), buffer, count);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return LastError();
  done = static_cast<size_t>(got);
  return 0;
}

TFileError FileReadAt(TFile file, uint64_t position, void* buffer, size_t count, size_t& done) {
  ssize_t got;
  do {
    got = pread(static_cast<int>(file), buffer, count, static_cast<off_t>(position));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return LastError();
  done = static_cast<size_t>(got);
  return 0;
}

TFileError FileWrite(TFile file, const void* buffer, size_t count, size_t& done) {
  ssize_t put;
  do {
    put = write(static_cast<int>(file), buffer, count);
  } while (put < 0 && errno == EINTR);
  if (put < 0) return LastError();
  done = static_cast<size_t>(put);
  return 0;
}

TFileError FileFlush(TFile file) {
  return fsync(static_cast<int>(file)) != 0 ? LastError() : 0;
}

TFileError FileClose(TFile file) {
  OpenPlaces.erase(static_cast<int>(file));
  return close(static_cast<int>(file)) != 0 ? LastError() : 0;
}

namespace {

/// The place where the open file `file` was found, with a folder descriptor of its own; or, for
/// a file that was not opened here, where `name` leads now.
bool PlaceOf(TFile file, const char* name, bool followLast, TPlace& place) {
  const auto found = OpenPlaces.find(static_cast<int>(file));
  if (found == OpenPlaces.end()) return FindPlace(name, followLast, place);
  place = found->second.Copy();
  return place.Folder >= 0 || Failed(TStep::FindWhere, name);
}

}  // namespace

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

// ---- Replacing a file whole --------------------------------------------------------------------

bool BeginReplacement(const char* name, TFile original, TReplaceMode mode,
                      TReplacement& replacement) {
  Under.Reset();
  TPlace place;
  struct stat target {};
  bool exists = false;
  if (original != NoFile) {
    // The file that was opened is the one replaced, in the folder it was found in.
    if (fstat(static_cast<int>(original), &Replaced) != 0) return Failed(TStep::Named, name);
    if (!PlaceOf(original, name, true, place)) return false;
    struct stat named {};
    if (fstatat(place.Folder, place.Name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
      return Failed(TStep::LookAt, InWords(place.Folder, place.Name));
    }
    if (!SameFile(named, Replaced)) return Fail({.Name = name, .Why = TWhy::NoLongerRead});
    target = Replaced;
    exists = true;
  } else {
    // A file made new takes the name itself; a file replaced is found where its name leads.
    if (!FindPlace(name, mode == TReplaceMode::Replace, place)) return false;
    exists = fstatat(place.Folder, place.Name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && mode == TReplaceMode::CreateNew) {
      // The name is taken; by a link that the rule does not follow, if it was planted there.
      struct stat folder {};
      const bool planted = S_ISLNK(target.st_mode) && fstat(place.Folder, &folder) == 0 &&
                           !MayFollow(target, folder);
      if (planted) return NotFollowed("", target);
      return Fail({.Name = InWords(place.Folder, place.Name), .Why = TWhy::Exists});
    }
  }
  // Nothing is made where the new file could not be put in place, or not taken back.
  if (!Replaceable(place.Folder, place.Name, exists ? &target : nullptr)) return false;
  // The new file is made exclusively: never an existing file, never through a link. An
  // interrupt waits until the file is known, so that it can remove it.
  int fd = -1;
  std::string made;
  const bool created = MakeUnder(place.Name, made, [&](const std::string& candidate) {
    TInterruptsHeld held;
    fd = openat(place.Folder, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                0600);
    if (fd < 0) return false;
    SetPending(NewFile, place.Folder, candidate);
    return true;
  });
  if (!created) return Failed(TStep::CreateIn, PathOf(place.Folder));
  if (original != NoFile) KeepFlagsOfEmptyFile(fd, static_cast<int>(original));
  replacement = TReplacement{InWords(place.Folder, place.Name),
                             InWords(place.Folder, made),
                             fd,
                             original,
                             mode,
                             {},
                             {},
                             {}};
  Under.Place = std::move(place);
  Under.NewName = made;
  if (original != NoFile) {
    Under.SameDisk = static_cast<int>(original);
  } else {
    Under.SameDisk = openat(Under.Place.Folder, made.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    Under.OwnSameDisk = Under.SameDisk >= 0;
  }
  if (original != NoFile && Replaced.st_nlink > 1) {
    replacement.Notes.push_back(OtherLinksNote(Replaced.st_nlink - 1));
  }
  return true;
}

TFileError KeepIdentity(TReplacement& replacement) {
  const int fd = static_cast<int>(replacement.File);
  struct stat old {};
  if (!TargetState(replacement, old)) {
    // A file made new gets the permissions any new file gets; where the file system fixes
    // them, there is nothing to keep.
    struct stat now {};
    if (fstat(fd, &now) != 0) return LastError();
    const mode_t mode = NewFileMode();
    if ((now.st_mode & 07777) != mode) fchmod(fd, mode);
    return 0;
  }
  std::vector<TLost> lost;
  const int oldFd = static_cast<int>(replacement.Original);
  const TFileError error = CopyIdentity(fd, old, oldFd, replacement.Target, lost);
  if (error != 0) return error;
  if (!lost.empty()) replacement.Notes.push_back(NotKeptNote(lost));
  return 0;
}

namespace {

/// Whether an older backup (`older`, or none with null) could give way to the new one in the
/// folder `folder` at the commit; false, saying why for the backup `path`, if not.
bool OlderBackupMayGo(int folder, const struct stat* older, const std::string& path) {
  struct stat folderState {};
  if (fstat(folder, &folderState) != 0) return Failed(TStep::Keep, path);
  if (older != nullptr && !MayRemoveIn(folderState, *older)) {
    return Fail(
        {.Step = TStep::Keep, .Name = path, .Why = TWhy::Sticky, .Owner = UserName(older->st_uid)});
  }
  return true;
}

/// Makes the backup a second link to the target, under a new name beside it (`made`, from
/// `backup`). False, with errno, where it can't: the file system may have no such links.
bool LinkBackup(const std::string& backup, std::string& made) {
  const int folder = Under.Place.Folder;
  return MakeUnder(backup, made, [&](const std::string& candidate) {
    TInterruptsHeld held;
    if (linkat(folder, Under.Place.Name.c_str(), folder, candidate.c_str(), 0) != 0) return false;
    SetPending(BackupFile, folder, candidate);
    return true;
  });
}

/// Whether the backup's link `made` is the file that was read: that the target's name led to
/// it when the link was made. False, saying why for the backup `path`, if not.
bool LinkedTheFileRead(const TReplacement& replacement, const std::string& made,
                       const std::string& path) {
  struct stat original {};
  if (fstatat(Under.Place.Folder, made.c_str(), &KeptBackup, AT_SYMLINK_NOFOLLOW) != 0) {
    return Failed(TStep::Keep, path);
  }
  if (!TargetState(replacement, original) || !SameFile(KeptBackup, original)) {
    return Fail({.Name = replacement.Target, .Why = TWhy::NoLongerRead});
  }
  return true;
}

/// Makes the backup a flushed copy of the target with its identity, under a new name beside it
/// (`made`, from `backup`); what of the identity it could not keep is noted. False, saying why
/// for the backup `path`, if it can't.
bool CopyBackup(TReplacement& replacement, const std::string& backup, const std::string& path,
                std::string& made) {
  const int folder = Under.Place.Folder;
  int fd = -1;
  const bool created = MakeUnder(backup, made, [&](const std::string& candidate) {
    TInterruptsHeld held;
    fd = openat(folder, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                0600);
    if (fd < 0) return false;
    SetPending(BackupFile, folder, candidate);
    return true;
  });
  if (!created) return Failed(TStep::Keep, path);
  struct stat old {};
  std::vector<TLost> lost;
  const int from = replacement.Original != NoFile ? static_cast<int>(replacement.Original)
                                                  : openat(folder, Under.Place.Name.c_str(),
                                                           O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  const bool copied = from >= 0 && CopyContent(from, fd) && fstat(from, &old) == 0 &&
                      CopyIdentity(fd, old, from, replacement.Target, lost) == 0 &&
                      fsync(fd) == 0 && fstat(fd, &KeptBackup) == 0;
  const int error = errno;
  if (from >= 0 && replacement.Original == NoFile) close(from);
  if (close(fd) != 0 || !copied) {
    errno = copied ? errno : error;
    return Failed(TStep::Keep, path);
  }
  if (!lost.empty()) replacement.Notes.push_back(NotKeptNote(lost, backup));
  return true;
}

}  // namespace

bool KeepBackup(TReplacement& replacement, const std::string& backup) {
  const int folder = Under.Place.Folder;
  // An older backup must be able to give way at the commit: found out before anything is made.
  struct stat older {};
  const bool hasOlder = fstatat(folder, backup.c_str(), &older, AT_SYMLINK_NOFOLLOW) == 0;
  const std::string path = InWords(folder, backup);
  if (!OlderBackupMayGo(folder, hasOlder ? &older : nullptr, path)) return false;
  // A second link costs no copy: the old file itself becomes the backup. Where the file system
  // has no such links, a copy with the old file's identity.
  std::string made;
  bool kept = false;
  if (LinkBackup(backup, made)) {
    kept = LinkedTheFileRead(replacement, made, path);
  } else if (errno == EEXIST || errno == ENOENT || errno == EACCES) {
    return Failed(TStep::Keep, path);
  } else {
    kept = CopyBackup(replacement, backup, path, made);
  }
  // The old content has a name of its own on the disk before the target is replaced. The
  // backup takes its name, and an older one gives way, only once the commit has put the new
  // file in place.
  if (kept) {
    replacement.Backup = path;
    replacement.BackupPath = InWords(folder, made);
    if (const TFileError error = FlushFolderAt(folder, Under.SameDisk)) {
      kept = Fail({.Step = TStep::Keep, .Name = path, .Error = error});
    }
  }
  if (!kept) {
    if (!made.empty()) unlinkat(folder, made.c_str(), 0);
    ClearPending(BackupFile);
    return false;
  }
  Under.BackupName = backup;
  Under.BackupNew = made;
  return true;
}

void HoldInterrupts() {
  if (InterruptsHeld) return;
  const sigset_t held = InterruptSignalSet();
  sigprocmask(SIG_BLOCK, &held, &MaskBeforeHold);
  InterruptsHeld = true;
}

namespace {

/// Removes what the replacement under way has made and lets a held interrupt through: the
/// target and an older backup stay as they were. Returns false, for a commit that fails.
bool TakeBack() {
  const int folder = Under.Place.Folder;
  if (!Under.NewName.empty()) unlinkat(folder, Under.NewName.c_str(), 0);
  if (!Under.BackupNew.empty()) unlinkat(folder, Under.BackupNew.c_str(), 0);
  Under.Reset();
  LetInterruptsThrough();
  return false;
}

/// Whether the name of the target of `replacement` still leads to the file that was opened, if
/// one was. False, saying why, if not.
bool StillTheFileOpened(const TReplacement& replacement) {
  if (replacement.Original == NoFile) return true;
  struct stat named {};
  if (fstatat(Under.Place.Folder, Under.Place.Name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return Failed(TStep::LookAt, replacement.Target);
  }
  if (!SameFile(named, Replaced)) {
    return Fail({.Name = replacement.Target, .Why = TWhy::NoLongerRead});
  }
  return true;
}

/// Puts the new file of the replacement under way in place of its target, in one step. False,
/// saying why, if it can't be.
bool PutInPlace(TReplaceMode mode, const std::string& target) {
  const int folder = Under.Place.Folder;
  const char* from = Under.NewName.c_str();
  const char* to = Under.Place.Name.c_str();
  if (mode == TReplaceMode::Replace) {
    if (renameat(folder, from, folder, to) == 0) return true;
    return Failed(TStep::PutInPlace, target);
  }
  if (renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0) return true;
  // A file system that can't rename without replacing: a link fails as well if the name is
  // taken; one without links either can only look first.
  struct stat taken {};
  if (errno == EEXIST) return Fail({.Name = target, .Why = TWhy::Exists});
  if (linkat(folder, from, folder, to, 0) == 0) {
    unlinkat(folder, from, 0);
    return true;
  }
  if (errno == EEXIST || fstatat(folder, to, &taken, AT_SYMLINK_NOFOLLOW) == 0) {
    return Fail({.Name = target, .Why = TWhy::Exists});
  }
  if (renameat(folder, from, folder, to) == 0) return true;
  return Failed(TStep::PutInPlaceAs, target);
}

/// Once the new file of `replacement` is in place: flushes the folder, then gives the backup
/// its name and flushes again. An older backup gives way only once the rename is on the disk;
/// if that can't be known, the old file stays under its own new name, and the older backup as
/// it is. What fails is noted.
void MakeDurable(TReplacement& replacement) {
  const int folder = Under.Place.Folder;
  TFileError flushError = FlushFolderAt(folder, Under.SameDisk), asideError = 0;
  if (!Under.BackupNew.empty()) {
    const char* made = Under.BackupNew.c_str();
    struct stat left {};
    if (flushError != 0) {
      asideError = flushError;
    } else if (renameat(folder, made, folder, Under.BackupName.c_str()) != 0) {
      asideError = LastError();
    } else {
      if (fstatat(folder, made, &left, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(left, KeptBackup)) {
        // The backup's name was already a link to the old file, which a rename leaves as it is.
        unlinkat(folder, made, 0);
      }
      flushError = FlushFolderAt(folder, Under.SameDisk);
    }
  }
  if (flushError != 0) replacement.Notes.push_back(NotFlushedNote(flushError));
  if (asideError != 0) {
    replacement.Notes.push_back(
        KeptAsideNote(replacement.BackupPath, replacement.Backup, asideError));
  }
}

}  // namespace

bool CommitReplacement(TReplacement& replacement) {
  if (!StillTheFileOpened(replacement)) return TakeBack();
  HoldInterrupts();
  if (!PutInPlace(replacement.Mode, replacement.Target)) return TakeBack();
  // The new file is in place: the replacement has succeeded, and the backup's new name is the
  // old content's only name now. What follows can only be noted.
  ClearPending(NewFile);
  ClearPending(BackupFile);
  MakeDurable(replacement);
  Under.Reset();
  return true;
}

void AbandonReplacement(TReplacement& replacement) {
  if (replacement.File != NoFile) close(static_cast<int>(replacement.File));
  replacement.File = NoFile;
  TakeBack();
}
