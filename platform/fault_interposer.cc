// A test-only library that the tests load into the real program with LD_PRELOAD (it is never
// linked into anything). It stands between the program and the C library's file calls, makes
// one chosen call fail or come up short, and writes down every call it sees:
//
//   ORBINEL_FAULT=OP:N:ERRNO    the Nth call (from 0) of OP fails with errno ERRNO
//   ORBINEL_FAULT=OP:N:short    the Nth call of OP (read, pread or write) moves one byte less
//                               than asked
//   ORBINEL_FAULT=F1,F2         both faults (as many as MostFaults)
//   ORBINEL_FAULT_TRACE=FILE    every call is appended to FILE as "OP LABEL", the one made to
//                               fail as "OP LABEL !"
//
// OP is one of open, fstat, stat, flock, read, pread, lseek, mmap, write, fsync, close,
// mkostemp, fchmod, fchown, readlink, listxattr, getxattr, setxattr, removexattr, link, rename.
// LABEL says what the call works on: the last part of the file's name, "folder" for a folder
// opened as such, "stdin", "stdout" or "stderr", "memory" for a mapping of no file, "new" for a
// file made by mkostemp, or "?" for a descriptor it did not see opened. A name in /proc/self/fd
// is labelled as the descriptor it names.
//
// The library takes no memory and calls nothing that it intercepts itself: the trace is written
// with the bare system calls.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

enum TOp {
  Open,
  Fstat,
  Stat,
  Flock,
  Read,
  Pread,
  Lseek,
  Mmap,
  Write,
  Fsync,
  Close,
  Mkostemp,
  Fchmod,
  Fchown,
  Readlink,
  Listxattr,
  Getxattr,
  Setxattr,
  Removexattr,
  Link,
  Rename,
  OpCount
};

constexpr const char* OpNames[OpCount] = {
    "open",     "fstat",     "stat",     "flock",    "read",        "pread", "lseek",
    "mmap",     "write",     "fsync",    "close",    "mkostemp",    "fchmod", "fchown",
    "readlink", "listxattr", "getxattr", "setxattr", "removexattr", "link",  "rename"};
static_assert(std::size(OpNames) == OpCount);

/// The call to make fail, from ORBINEL_FAULT; Op is OpCount when there is none.
struct TFault {
  int Op = OpCount;
  unsigned long Nth = 0;
  int Error = 0;
  bool Short = false;
};

constexpr int MostFaults = 4;
TFault Faults[MostFaults];
int FaultCount = 0;
unsigned long Calls[OpCount];
int TraceFile = -1;
/// Set once the library has read its settings; calls made before (by the runtimes that start
/// first) are neither counted nor made to fail.
bool Started = false;

/// What each descriptor that the program opened works on, for the trace.
constexpr int LabelledFiles = 1024;
constexpr size_t LabelSize = 64;
char Labels[LabelledFiles][LabelSize];

/// Reads one fault of ORBINEL_FAULT from `text` into `fault`, and `text` on past it; false if
/// it is not of the form above.
bool ParseFault(const char*& text, TFault& fault) {
  const char* colon = std::strchr(text, ':');
  if (colon == nullptr) return false;
  for (int op = 0; op < OpCount; ++op) {
    const size_t length = std::strlen(OpNames[op]);
    if (static_cast<size_t>(colon - text) == length &&
        std::strncmp(text, OpNames[op], length) == 0) {
      fault.Op = op;
    }
  }
  char* end = nullptr;
  fault.Nth = std::strtoul(colon + 1, &end, 10);
  if (fault.Op == OpCount || *end != ':') return false;
  text = end + 1;
  if (std::strncmp(text, "short", 5) == 0) {
    text += 5;
    fault.Short = fault.Op == Read || fault.Op == Pread || fault.Op == Write;
    return fault.Short;
  }
  fault.Error = static_cast<int>(std::strtol(text, &end, 10));
  text = end;
  return fault.Error > 0;
}

/// Reads all of ORBINEL_FAULT.
bool ParseFaults(const char* text) {
  while (FaultCount < MostFaults && ParseFault(text, Faults[FaultCount])) {
    ++FaultCount;
    if (*text == '\0') return true;
    if (*text++ != ',') return false;
  }
  return false;
}

/// Runs before the program: opens the trace and reads the fault.
[[gnu::constructor]] void Start() {
  if (const char* trace = std::getenv("ORBINEL_FAULT_TRACE")) {
    TraceFile = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  }
  const char* fault = std::getenv("ORBINEL_FAULT");
  if (fault != nullptr && !ParseFaults(fault)) {
    static const char Bad[] =
        "fault_interposer: ORBINEL_FAULT is not a list of OP:N:ERRNO or OP:N:short\n";
    syscall(SYS_write, STDERR_FILENO, Bad, sizeof Bad - 1);
    _exit(125);
  }
  Started = true;
}

/// Remembers what `fd` works on.
void Label(int fd, const char* label) {
  if (fd < 0 || fd >= LabelledFiles) return;
  std::strncpy(Labels[fd], label, LabelSize - 1);
  Labels[fd][LabelSize - 1] = '\0';
}

/// What `fd` works on, for the trace.
const char* LabelOf(int fd) {
  static constexpr const char* Standard[] = {"stdin", "stdout", "stderr"};
  if (fd >= 0 && fd < LabelledFiles && Labels[fd][0] != '\0') return Labels[fd];
  if (fd >= 0 && fd <= 2) return Standard[fd];
  return "?";
}

/// The label of a call on the file `path` opened with `flags`.
const char* PathLabel(const char* path, int flags) {
  if ((flags & O_DIRECTORY) != 0) return "folder";
  constexpr const char Descriptors[] = "/proc/self/fd/";
  if (std::strncmp(path, Descriptors, sizeof Descriptors - 1) == 0) {
    return LabelOf(std::atoi(path + sizeof Descriptors - 1));
  }
  const char* slash = std::strrchr(path, '/');
  const char* name = slash != nullptr ? slash + 1 : path;
  // A name made new for each run ends in a dot and six characters of its own: they are
  // labelled alike, so that the traces of two runs compare.
  static char Made[LabelSize];
  const char* dot = std::strrchr(name, '.');
  if (dot != nullptr && dot != name && std::strlen(dot) == 7 && std::strchr(name, '.') != dot &&
      std::strcmp(dot, ".mul") != 0 && static_cast<size_t>(dot - name) + 8 < LabelSize) {
    std::memcpy(Made, name, static_cast<size_t>(dot - name));
    std::memcpy(Made + (dot - name), ".XXXXXX", 8);
    return Made;
  }
  return name;
}

/// Counts a call of `op` on `label` and writes it to the trace. Returns the fault that applies
/// to this call, or null.
const TFault* Call(TOp op, const char* label) {
  if (!Started) return nullptr;
  const TFault* hit = nullptr;
  for (int i = 0; i < FaultCount; ++i) {
    if (Faults[i].Op == op && Faults[i].Nth == Calls[op]) hit = &Faults[i];
  }
  ++Calls[op];
  if (TraceFile >= 0) {
    char line[LabelSize + 32];
    size_t length = 0;
    for (const char* part : {OpNames[op], " ", label, hit != nullptr ? " !\n" : "\n"}) {
      const size_t n = std::min(std::strlen(part), sizeof line - length);
      std::memcpy(line + length, part, n);
      length += n;
    }
    syscall(SYS_write, TraceFile, line, length);
  }
  return hit;
}

/// Fails the call: sets errno and gives -1.
int Fail(const TFault* fault) {
  errno = fault->Error;
  return -1;
}

/// The C library's own version of `name`.
template <typename T>
T* Next(T*, const char* name) {
  return reinterpret_cast<T*>(dlsym(RTLD_NEXT, name));
}
#define NEXT(name) (*Next(&name, #name))

/// The mode argument of an open that may create a file.
#define OPEN_MODE(flags)                                \
  mode_t mode = 0;                                      \
  if (((flags) & (O_CREAT | O_TMPFILE)) != 0) {         \
    va_list args;                                       \
    va_start(args, flags);                              \
    mode = static_cast<mode_t>(va_arg(args, unsigned)); \
    va_end(args);                                       \
  }

/// Opens through `open` (the C library's call) unless the call is made to fail.
template <typename TOpen>
int Opened(const char* path, int flags, TOpen open) {
  const char* label = PathLabel(path, flags);
  if (const TFault* fault = Call(Open, label)) return Fail(fault);
  const int fd = open();
  Label(fd, label);
  return fd;
}

}  // namespace

// The C library's calls of the same names, each counted, traced and perhaps made to fail.
extern "C" {

int open(const char* path, int flags, ...) {
  OPEN_MODE(flags);
  return Opened(path, flags, [&] { return NEXT(open)(path, flags, mode); });
}

int open64(const char* path, int flags, ...) {
  OPEN_MODE(flags);
  return Opened(path, flags, [&] { return NEXT(open64)(path, flags, mode); });
}

int openat(int folder, const char* path, int flags, ...) {
  OPEN_MODE(flags);
  return Opened(path, flags, [&] { return NEXT(openat)(folder, path, flags, mode); });
}

int openat64(int folder, const char* path, int flags, ...) {
  OPEN_MODE(flags);
  return Opened(path, flags, [&] { return NEXT(openat64)(folder, path, flags, mode); });
}

int __open_2(const char* path, int flags) {
  return Opened(path, flags, [&] { return NEXT(__open_2)(path, flags); });
}

int __open64_2(const char* path, int flags) {
  return Opened(path, flags, [&] { return NEXT(__open64_2)(path, flags); });
}

int fstat(int fd, struct stat* status) {
  if (const TFault* fault = Call(Fstat, LabelOf(fd))) return Fail(fault);
  return NEXT(fstat)(fd, status);
}

int fstat64(int fd, struct stat64* status) {
  if (const TFault* fault = Call(Fstat, LabelOf(fd))) return Fail(fault);
  return NEXT(fstat64)(fd, status);
}

int flock(int fd, int operation) {
  if (const TFault* fault = Call(Flock, LabelOf(fd))) return Fail(fault);
  return NEXT(flock)(fd, operation);
}

ssize_t read(int fd, void* buffer, size_t count) {
  const TFault* fault = Call(Read, LabelOf(fd));
  if (fault == nullptr) return NEXT(read)(fd, buffer, count);
  if (!fault->Short) return Fail(fault);
  return count <= 1 ? 0 : NEXT(read)(fd, buffer, count - 1);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  const TFault* fault = Call(Pread, LabelOf(fd));
  if (fault == nullptr) return NEXT(pread)(fd, buffer, count, offset);
  if (!fault->Short) return Fail(fault);
  return count <= 1 ? 0 : NEXT(pread)(fd, buffer, count - 1, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset) {
  const TFault* fault = Call(Pread, LabelOf(fd));
  if (fault == nullptr) return NEXT(pread64)(fd, buffer, count, offset);
  if (!fault->Short) return Fail(fault);
  return count <= 1 ? 0 : NEXT(pread64)(fd, buffer, count - 1, offset);
}

int stat(const char* path, struct stat* status) {
  if (const TFault* fault = Call(Stat, PathLabel(path, 0))) return Fail(fault);
  return NEXT(stat)(path, status);
}

int stat64(const char* path, struct stat64* status) {
  if (const TFault* fault = Call(Stat, PathLabel(path, 0))) return Fail(fault);
  return NEXT(stat64)(path, status);
}

ssize_t readlink(const char* path, char* buffer, size_t size) {
  if (const TFault* fault = Call(Readlink, PathLabel(path, 0))) return Fail(fault);
  return NEXT(readlink)(path, buffer, size);
}

int fchown(int fd, uid_t owner, gid_t group) {
  if (const TFault* fault = Call(Fchown, LabelOf(fd))) return Fail(fault);
  return NEXT(fchown)(fd, owner, group);
}

ssize_t flistxattr(int fd, char* list, size_t size) {
  if (const TFault* fault = Call(Listxattr, LabelOf(fd))) return Fail(fault);
  return NEXT(flistxattr)(fd, list, size);
}

ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
  if (const TFault* fault = Call(Getxattr, LabelOf(fd))) return Fail(fault);
  return NEXT(fgetxattr)(fd, name, value, size);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  if (const TFault* fault = Call(Setxattr, LabelOf(fd))) return Fail(fault);
  return NEXT(fsetxattr)(fd, name, value, size, flags);
}

int fremovexattr(int fd, const char* name) {
  if (const TFault* fault = Call(Removexattr, LabelOf(fd))) return Fail(fault);
  return NEXT(fremovexattr)(fd, name);
}

int link(const char* from, const char* to) {
  if (const TFault* fault = Call(Link, PathLabel(to, 0))) return Fail(fault);
  return NEXT(link)(from, to);
}

ssize_t write(int fd, const void* buffer, size_t count) {
  const TFault* fault = Call(Write, LabelOf(fd));
  if (fault == nullptr) return NEXT(write)(fd, buffer, count);
  if (!fault->Short) return Fail(fault);
  return count <= 1 ? 0 : NEXT(write)(fd, buffer, count - 1);
}

off_t lseek(int fd, off_t offset, int whence) {
  if (const TFault* fault = Call(Lseek, LabelOf(fd))) return Fail(fault);
  return NEXT(lseek)(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence) {
  if (const TFault* fault = Call(Lseek, LabelOf(fd))) return Fail(fault);
  return NEXT(lseek64)(fd, offset, whence);
}

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  const char* label = (flags & MAP_ANONYMOUS) != 0 ? "memory" : LabelOf(fd);
  if (const TFault* fault = Call(Mmap, label)) {
    Fail(fault);
    return MAP_FAILED;
  }
  return NEXT(mmap)(address, length, protection, flags, fd, offset);
}

void* mmap64(void* address, size_t length, int protection, int flags, int fd, off64_t offset) {
  const char* label = (flags & MAP_ANONYMOUS) != 0 ? "memory" : LabelOf(fd);
  if (const TFault* fault = Call(Mmap, label)) {
    Fail(fault);
    return MAP_FAILED;
  }
  return NEXT(mmap64)(address, length, protection, flags, fd, offset);
}

int fsync(int fd) {
  if (const TFault* fault = Call(Fsync, LabelOf(fd))) return Fail(fault);
  return NEXT(fsync)(fd);
}

int close(int fd) {
  const TFault* fault = Call(Close, LabelOf(fd));
  // A close that fails still gives the descriptor back, as it does on Linux.
  const int closed = NEXT(close)(fd);
  if (closed == 0) Label(fd, "");
  return fault != nullptr ? Fail(fault) : closed;
}

int mkostemp(char* pattern, int flags) {
  if (const TFault* fault = Call(Mkostemp, "new")) return Fail(fault);
  const int fd = NEXT(mkostemp)(pattern, flags);
  Label(fd, "new");
  return fd;
}

int mkostemp64(char* pattern, int flags) {
  if (const TFault* fault = Call(Mkostemp, "new")) return Fail(fault);
  const int fd = NEXT(mkostemp64)(pattern, flags);
  Label(fd, "new");
  return fd;
}

int fchmod(int fd, mode_t mode) {
  if (const TFault* fault = Call(Fchmod, LabelOf(fd))) return Fail(fault);
  return NEXT(fchmod)(fd, mode);
}

int rename(const char* from, const char* to) {
  if (const TFault* fault = Call(Rename, PathLabel(to, 0))) return Fail(fault);
  return NEXT(rename)(from, to);
}

}  // extern "C"
