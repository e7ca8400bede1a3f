// The platform for POSIX systems, used by the command line. Messages go to standard error
// ("orbinel: ...") and standard output; there is no window to close. The sharing rule of an
// open file is held with advisory locks: a file open for writing holds an exclusive lock, one
// open for reading a shared lock, and a file locked against that can't be opened. A program
// that ignores the locks and writes an input in place all the same changes its stamp, which
// the writer checks before the new file takes the old one's place.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

extern "C" const char __executable_start[];  // the first byte of the program's image

namespace {

// ---- Files that a fatal report or an interrupt removes ---------------------------------------

/// A new file that is not yet in place, held so that a signal handler can remove it: a fixed
/// buffer, and a flag set only once the buffer holds the whole name.
struct TPendingFile {
  char Path[4096 + 64];
  volatile sig_atomic_t Set = 0;
};

/// The new file of the replacement under way, and the new file of its backup.
TPendingFile PendingFiles[2];
constexpr size_t NewFile = 0, BackupFile = 1;

void SetPending(size_t which, const std::string& path) {
  TPendingFile& pending = PendingFiles[which];
  pending.Set = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::snprintf(pending.Path, sizeof pending.Path, "%s", path.c_str());
  std::atomic_signal_fence(std::memory_order_seq_cst);
  pending.Set = path.size() < sizeof pending.Path;
}

void ClearPending(size_t which) {
  PendingFiles[which].Set = 0;
}

/// Removes the pending files; safe in a signal handler.
void RemovePendingFiles() {
  for (TPendingFile& pending : PendingFiles) {
    if (pending.Set) unlink(pending.Path);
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
}

/// The signals that end a run on request.
constexpr int InterruptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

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
    sigset_t held;
    sigemptyset(&held);
    for (int signal : InterruptSignals) sigaddset(&held, signal);
    sigprocmask(SIG_BLOCK, &held, &Previous);
  }
  ~TInterruptsHeld() { sigprocmask(SIG_SETMASK, &Previous, nullptr); }
  TInterruptsHeld(const TInterruptsHeld&) = delete;
  TInterruptsHeld& operator=(const TInterruptsHeld&) = delete;
};

// ---- Failures in words -----------------------------------------------------------------------

/// Why the last call that failed did so.
std::string LastFailure;

/// The file that the replacement under way replaces, as it was opened (if it was).
struct stat Replaced;

/// The backup of the replacement under way, under its new name.
struct stat KeptBackup;

TFileError LastError() {
  return static_cast<TFileError>(errno);
}

/// The system's words for `error`.
std::string ErrorText(int error) {
  return std::strerror(error);
}

/// Notes that the last call failed, saying `what` and the system's words for errno.
bool Failed(const std::string& what) {
  const int error = errno;
  LastFailure = what.empty() ? ErrorText(error) : what + ": " + ErrorText(error);
  return false;
}

// ---- Paths -----------------------------------------------------------------------------------

/// The folder part of `path`, "." for a bare name.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/// Finds the path of the file `opened` (open as `fd`, under `name`) into `path`: where a link
/// `name` pointed when the file was opened. False, saying why, if that path does not lead to
/// the file.
bool FindOpenFile(int fd, const char* name, const struct stat& opened, std::string& path) {
  char link[4096];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = readlink(self.c_str(), link, sizeof link - 1);
  if (length > 0) {
    path.assign(link, static_cast<size_t>(length));
  } else if (char* resolved = realpath(name, nullptr)) {
    path = resolved;  // without /proc: where the name leads now, if that is the same file
    std::free(resolved);
  } else {
    return Failed(std::string("can't find where ") + name + " is");
  }
  struct stat named {};
  if (stat(path.c_str(), &named) != 0) return Failed("can't look at " + path);
  if (SameFile(named, opened)) return true;
  LastFailure = std::string(name) + " is no longer the file that was read";
  return false;
}

// ---- The identity of a file ------------------------------------------------------------------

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

/// Whether this program keeps an attribute of `name` in line with the old file's, removing it
/// from the new file if the old one lacks it: the user's own and the access lists. Others (a
/// security label the system gave the new file) are only set where the old file has them.
bool OwnsAttribute(const std::string& name) {
  return name.starts_with("user.") || name.starts_with("system.posix_acl_");
}

/// Gives the new file `fd`, whose state is `now`, the owner, group, permission bits and
/// attributes of `old` (the file `oldFd`, or if it is -1, `oldPath`). What differs and can't be
/// set is described in `lost`.
TFileError CopyIdentity(int fd, const struct stat& old, int oldFd, const std::string& oldPath,
                        std::vector<std::string>& lost) {
  struct stat now {};
  if (fstat(fd, &now) != 0) return LastError();
  // Owner and group first: changing them clears the setuid and setgid bits.
  bool ownerKept = now.st_uid == old.st_uid, groupKept = now.st_gid == old.st_gid;
  if (!ownerKept && fchown(fd, old.st_uid, old.st_gid) == 0) ownerKept = groupKept = true;
  if (!ownerKept) lost.push_back("the owner (" + ErrorText(errno) + ")");
  if (!groupKept && fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0) groupKept = true;
  if (!groupKept) lost.push_back("the group (" + ErrorText(errno) + ")");

  mode_t mode = old.st_mode & 07777;
  if (!ownerKept && (mode & S_ISUID) != 0) lost.push_back("the setuid bit");
  if (!ownerKept) mode &= ~mode_t{S_ISUID};
  if ((!ownerKept || !groupKept) && (mode & S_ISGID) != 0) lost.push_back("the setgid bit");
  if (!ownerKept || !groupKept) mode &= ~mode_t{S_ISGID};
  // A change of owner clears the setuid and setgid bits, so bits that include them are set
  // again whatever the file had.
  const bool special = (mode & (S_ISUID | S_ISGID)) != 0;
  if (((now.st_mode & 07777) != mode || special) && fchmod(fd, mode) != 0) {
    lost.push_back("the permission bits (" + ErrorText(errno) + ")");
  }

  TAttributes wanted, present;
  if (!ReadAttributes(oldFd, oldPath, wanted)) {
    lost.push_back("the extended attributes (" + ErrorText(errno) + ")");
    return 0;
  }
  if (!ReadAttributes(fd, {}, present)) present = {};
  for (size_t i = 0; i < present.Names.size(); ++i) {
    const std::string& name = present.Names[i];
    if (!OwnsAttribute(name)) continue;
    bool keep = false;
    for (const std::string& kept : wanted.Names) keep = keep || kept == name;
    if (!keep && fremovexattr(fd, name.c_str()) != 0) {
      lost.push_back("the absence of " + name + " (" + ErrorText(errno) + ")");
    }
  }
  for (size_t i = 0; i < wanted.Names.size(); ++i) {
    const std::string& name = wanted.Names[i];
    const std::string& value = wanted.Values[i];
    bool same = false;
    for (size_t j = 0; j < present.Names.size(); ++j) {
      same = same || (present.Names[j] == name && present.Values[j] == value);
    }
    if (!same && fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) {
      lost.push_back("the attribute " + name + " (" + ErrorText(errno) + ")");
    }
  }
  return 0;
}

/// One line that lists what was not kept.
std::string NotKept(const std::vector<std::string>& lost) {
  std::string text = "not kept: ";
  for (size_t i = 0; i < lost.size(); ++i) text += (i == 0 ? "" : ", ") + lost[i];
  return text;
}

/// The state of the file to be replaced, for its identity: the original as it was opened, or
/// the file of the target's name. False if there is none (a file created new).
bool TargetState(const TReplacement& replacement, struct stat& state) {
  if (replacement.Original != NoFile) {
    state = Replaced;
    return true;
  }
  return stat(replacement.Target.c_str(), &state) == 0 && S_ISREG(state.st_mode);
}

/// The permission bits a new file gets.
mode_t NewFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

/// Flushes the folder `folder`.
TFileError FlushFolderOf(const std::string& path) {
  const int fd = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return LastError();
  const TFileError error = fsync(fd) != 0 ? LastError() : 0;
  close(fd);
  return error;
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

/// A name beside `path` that nothing has: `path` + `infix` + six random characters. `make`
/// tries to make something under it; it is tried with another name while it gives EEXIST.
template <typename TMake>
bool MakeUnder(const std::string& path, const char* infix, std::string& made, TMake make) {
  static constexpr char Letters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device seed;
  std::mt19937 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = path + infix;
    for (int i = 0; i < 6; ++i) name += Letters[random() % (sizeof Letters - 1)];
    if (make(name)) {
      made = name;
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
  for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) sigaction(signal, &crash, nullptr);
  struct sigaction interrupt {};
  interrupt.sa_handler = OnInterrupt;
  for (int signal : InterruptSignals) sigaction(signal, &interrupt, nullptr);
  // A write beyond the file size limit, or to a closed pipe, fails with an error (EFBIG,
  // EPIPE) that the program answers, instead of ending the process on the spot.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int signal : {SIGXFSZ, SIGPIPE}) sigaction(signal, &ignore, nullptr);
}

// ---- Files -------------------------------------------------------------------------------------

const std::string& FailureReason() {
  return LastFailure;
}

bool OpenFile(const char* name, TFileAccess access, TFile& file) {
  const bool write = access == TFileAccess::ReadWrite;
  const int fd = open(name, (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Failed("");
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    Failed("");
  } else if (!S_ISREG(status.st_mode)) {
    LastFailure = "not a regular file";
  } else if (flock(fd, (write ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      LastFailure = "held by another process";
    } else {
      Failed("");
    }
  } else {
    file = fd;
    return true;
  }
  close(fd);
  return false;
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
  return close(static_cast<int>(file)) != 0 ? LastError() : 0;
}

TReplaceable CanReplace(const char* name, TFile) {
  char* resolved = realpath(name, nullptr);
  const std::string real = resolved != nullptr ? resolved : name;
  std::free(resolved);
  if (faccessat(AT_FDCWD, real.c_str(), W_OK, AT_EACCESS) != 0) {
    Failed(std::string("no write access to ") + name);
    return TReplaceable::NeedsWriteAccess;
  }
  const std::string folder = FolderOf(real);
  if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    Failed("can't create a file in " + folder);
    return TReplaceable::NeedsWriteAccess;
  }
  return TReplaceable::Yes;
}

// ---- Replacing a file whole --------------------------------------------------------------------

bool BeginReplacement(const char* name, TFile original, TReplaceMode mode,
                      TReplacement& replacement) {
  std::string target = name;
  if (original != NoFile) {
    // The file that was opened is the one replaced, wherever the name led then.
    if (fstat(static_cast<int>(original), &Replaced) != 0) return Failed(name);
    if (!FindOpenFile(static_cast<int>(original), name, Replaced, target)) return false;
  } else if (char* resolved = realpath(name, nullptr)) {
    target = resolved;
    std::free(resolved);
  }
  std::string path = target + ".XXXXXX";
  // mkostemp creates the file exclusively: never an existing file, never through a link. An
  // interrupt waits until the file is known, so that it can remove it.
  int fd = -1;
  {
    TInterruptsHeld held;
    fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0) SetPending(NewFile, path);
  }
  if (fd < 0) return Failed("can't create a file in " + FolderOf(target));
  replacement = TReplacement{target, path, fd, original, mode, {}, {}, {}};
  if (original != NoFile && Replaced.st_nlink > 1) {
    const auto others = Replaced.st_nlink - 1;
    replacement.Notes.push_back(std::to_string(others) + " other hard link" +
                                (others == 1 ? " keeps" : "s keep") +
                                " the old content (only this name gets the new one)");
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
  std::vector<std::string> lost;
  const int oldFd = static_cast<int>(replacement.Original);
  const TFileError error = CopyIdentity(fd, old, oldFd, replacement.Target, lost);
  if (error != 0) return error;
  if (!lost.empty()) replacement.Notes.push_back(NotKept(lost));
  return 0;
}

bool KeepBackup(TReplacement& replacement, const std::string& backup) {
  const std::string path = FolderOf(replacement.Target) + "/" + backup;
  const std::string failure = "can't keep " + path;
  std::string made;
  // A second link costs no copy: the old file itself becomes the backup.
  const bool linked = MakeUnder(path, ".", made, [&](const std::string& name) {
    TInterruptsHeld held;
    if (link(replacement.Target.c_str(), name.c_str()) != 0) return false;
    SetPending(BackupFile, name);
    return true;
  });
  if (!linked) {
    if (errno == EEXIST || errno == ENOENT || errno == EACCES) return Failed(failure);
    // Where the file system has no such links, a copy with the old file's identity.
    int fd = -1;
    const bool created = MakeUnder(path, ".", made, [&](const std::string& name) {
      TInterruptsHeld held;
      fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) return false;
      SetPending(BackupFile, name);
      return true;
    });
    if (!created) return Failed(failure);
    struct stat old {};
    std::vector<std::string> lost;
    const int from = replacement.Original != NoFile
                         ? static_cast<int>(replacement.Original)
                         : open(replacement.Target.c_str(), O_RDONLY | O_CLOEXEC);
    const bool copied = from >= 0 && CopyContent(from, fd) && fstat(from, &old) == 0 &&
                        CopyIdentity(fd, old, from, replacement.Target, lost) == 0 &&
                        fsync(fd) == 0 && fstat(fd, &KeptBackup) == 0;
    const int error = errno;
    if (from >= 0 && replacement.Original == NoFile) close(from);
    if (close(fd) != 0 || !copied) {
      errno = copied ? errno : error;
      Failed(failure);
      unlink(made.c_str());
      ClearPending(BackupFile);
      return false;
    }
    if (!lost.empty()) replacement.Notes.push_back("backup " + backup + ": " + NotKept(lost));
  } else {
    // The name of the target led to the file that was read when the link was made.
    struct stat linkedState {
    }, original{};
    const bool looked = stat(made.c_str(), &linkedState) == 0;
    if (!looked || !TargetState(replacement, original) || !SameFile(linkedState, original)) {
      if (looked) errno = ESTALE;
      Failed(failure);
      unlink(made.c_str());
      ClearPending(BackupFile);
      return false;
    }
    KeptBackup = linkedState;
  }
  // The old content has a name of its own on the disk before the target is replaced. The
  // backup takes its name, and an older one gives way, only once the commit has put the new
  // file in place.
  if (const TFileError error = FlushFolderOf(path)) {
    errno = static_cast<int>(error);
    Failed(failure);
    unlink(made.c_str());
    ClearPending(BackupFile);
    return false;
  }
  replacement.Backup = path;
  replacement.BackupPath = made;
  return true;
}

void HoldInterrupts() {
  if (InterruptsHeld) return;
  sigset_t held;
  sigemptyset(&held);
  for (int signal : InterruptSignals) sigaddset(&held, signal);
  sigprocmask(SIG_BLOCK, &held, &MaskBeforeHold);
  InterruptsHeld = true;
}

bool CommitReplacement(TReplacement& replacement) {
  const auto fail = [&](const std::string& why) {
    LastFailure = why;
    unlink(replacement.Path.c_str());
    ClearPending(NewFile);
    if (!replacement.BackupPath.empty()) unlink(replacement.BackupPath.c_str());
    ClearPending(BackupFile);
    LetInterruptsThrough();
    return false;
  };
  if (replacement.Original != NoFile) {
    struct stat named {};
    if (stat(replacement.Target.c_str(), &named) != 0) {
      return fail("can't look at " + replacement.Target + ": " + ErrorText(errno));
    }
    if (!SameFile(named, Replaced)) {
      return fail(replacement.Target + " is no longer the file that was read");
    }
  }
  HoldInterrupts();
  const char* from = replacement.Path.c_str();
  const char* to = replacement.Target.c_str();
  if (replacement.Mode == TReplaceMode::Replace) {
    if (rename(from, to) != 0) {
      return fail("can't put the new file in place of " + replacement.Target + ": " +
                  ErrorText(errno));
    }
  } else if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) != 0) {
    // A file system that can't rename without replacing: a link fails as well if the name is
    // taken; one without links either can only look first.
    struct stat taken {};
    const int refused = errno;
    if (refused == EEXIST) return fail(replacement.Target + " exists");
    if (link(from, to) == 0) {
      unlink(from);
    } else if (errno == EEXIST || lstat(to, &taken) == 0) {
      return fail(replacement.Target + " exists");
    } else if (rename(from, to) != 0) {
      return fail("can't put the new file in place as " + replacement.Target + ": " +
                  ErrorText(errno));
    }
  }
  // The new file is in place: the replacement has succeeded, and the backup's new name is the
  // old content's only name now. What follows can only be noted.
  ClearPending(NewFile);
  ClearPending(BackupFile);
  TFileError flushError = FlushFolderOf(replacement.Target);
  std::string aside;
  if (!replacement.BackupPath.empty()) {
    // An older backup gives way only once the rename is on the disk; if that can't be known,
    // the old file stays under its own new name, and the older backup as it is.
    const char* made = replacement.BackupPath.c_str();
    struct stat left {};
    if (flushError != 0) {
      aside = ErrorText(static_cast<int>(flushError));
    } else if (rename(made, replacement.Backup.c_str()) != 0) {
      aside = ErrorText(errno);
    } else {
      if (lstat(made, &left) == 0 && SameFile(left, KeptBackup)) {
        // The backup's name was already a link to the old file, which a rename leaves as it is.
        unlink(made);
      }
      flushError = FlushFolderOf(replacement.Backup);
    }
  }
  if (flushError != 0) {
    replacement.Notes.push_back("its folder could not be flushed to the disk (" +
                                ErrorText(static_cast<int>(flushError)) +
                                "): the old file may come back after a power loss");
  }
  if (!aside.empty()) {
    replacement.Notes.push_back("the old file is kept as " + replacement.BackupPath + ", not as " +
                                replacement.Backup + " (" + aside + ")");
  }
  return true;
}

void AbandonReplacement(TReplacement& replacement) {
  if (replacement.File != NoFile) close(static_cast<int>(replacement.File));
  replacement.File = NoFile;
  unlink(replacement.Path.c_str());
  ClearPending(NewFile);
  if (!replacement.BackupPath.empty()) unlink(replacement.BackupPath.c_str());
  ClearPending(BackupFile);
  LetInterruptsThrough();
}
