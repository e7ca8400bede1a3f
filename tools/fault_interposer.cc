// A test-only library that the tests load into the real program with LD_PRELOAD (it is never
// linked into anything). It stands between the program and the C library's file calls, makes
// one chosen call fail or come up short, and writes down every call it sees:
//
//   ORBINEL_FAULT=OP:N:ERRNO    the Nth call (from 0) of OP fails with errno ERRNO
//   ORBINEL_FAULT=OP:N:short    the Nth call of OP (read, pread, write or copy_file_range)
//                               moves one byte less than asked
//   ORBINEL_FAULT=OP:N:nothing  the Nth call of OP (write, pwrite or copy_file_range) moves
//                               nothing and gives no error (returns 0: a copy from a file that
//                               ends there)
//   ORBINEL_FAULT=OP:N:lost     the Nth call of OP (rename or link) takes effect, then fails
//                               with EIO, as where a network or FUSE file system's reply is lost
//   ORBINEL_FAULT=F1,F2         both faults (as many as MostFaults)
//   ORBINEL_SIGNAL=OP:N:SIGNAL  the program sends itself signal number SIGNAL just after the
//                               Nth call of OP has returned (where ORBINEL_HOLD holds it before)
//   ORBINEL_FAULT_TRACE=FILE    every call is appended to FILE as "OP LABEL", the one made to
//                               fail as "OP LABEL !"
//   ORBINEL_DISK_TRACE=FILE     every call that changes or flushes what the disk holds, and every
//                               write to something other than a regular file, is appended to
//                               FILE with what a model of the disk needs (below)
//   ORBINEL_HOLD=OP:N:TELL:WAIT just before the Nth call of OP, the program is held: the library
//                               writes the process's id (a pid_t) to the inherited descriptor
//                               TELL, then waits until a byte comes from the inherited descriptor
//                               WAIT or it is closed; so a test can act at a moment of its choice
//                               (change a file, send a signal) and then let the run go on
//
// OP is one of open, fstat, stat, flock, read, pread, lseek, mmap, write, fsync, close,
// mkostemp, fchmod, fchown, readlink, listxattr, getxattr, setxattr, removexattr, link, rename,
// pwrite, ftruncate, fdatasync, sync, unlink, copy_file_range (openat counts as open, fstatat and
// statx as stat, readlinkat as readlink, linkat as link, renameat and renameat2 as rename,
// unlinkat as unlink, syncfs as sync).
// LABEL says what the call works on (for copy_file_range, the file copied from): the last part
// of the file's name, "folder" for a folder opened as such, "stdin", "stdout" or "stderr",
// "memory" for a mapping of no file, "new" for a file made by mkostemp, or "?" for a descriptor
// it did not see opened. A name in /proc/self/fd is labelled as the descriptor it names.
//
// A line of the disk trace is written once the call has returned: its OP, then fields KEY=VALUE
// separated by spaces. Every line has ret (what the call gave; -1 for a failure, with errno),
// fault=1 if the call was made to fail (and lost=1 if it took effect all the same), and label
// (as above). A file is named by ID, its device and inode as MAJOR:MINOR:INODE, and a TYPE of
// file, folder or other; a name by the ID of its folder and its last part, in which a byte
// outside '!'..'~' and '%' is written %XX.
//
//   open, mkostemp     fd ino type; folder name; created=1 if the call made the file, trunc=1
//                      if it cut an existing one to nothing
//   write, pwrite      fd ino type; at (the position of the first byte written) for a regular
//                      file, data (the bytes written, in hex) for anything else
//   copy_file_range    fd ino type at, as a write to the file copied to; from (the label of
//                      the file copied from)
//   fflush             fd ino type data: the bytes a stream held, which the C library writes
//                      out itself (a stream's bytes are seen only where the program flushes it)
//   ftruncate          fd ino type; length
//   fsync, fdatasync,  fd ino type (a folder's fsync flushes the names in it)
//   fchmod, fchown,
//   setxattr, removexattr, close
//   syncfs, sync       fd ino type for syncfs; sync flushes everything
//   rename             folder name ino (the file moved); to-folder to-name, to-ino (the file
//                      the name had before, or "none"); flags (renameat2's), if not 0
//   link               folder name (the name linked from), ino (its file); to-folder to-name
//   unlink             folder name ino
//
// The library takes no memory and calls nothing that it intercepts itself: the traces are
// written with the bare system calls, and what they say of a file is looked up the same way.

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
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
  Pwrite,
  Ftruncate,
  Fdatasync,
  Sync,
  Unlink,
  CopyFileRange,
  OpCount
};

constexpr const char* OpNames[OpCount] = {
    "open",     "fstat",     "stat",      "flock",    "read",        "pread",          "lseek",
    "mmap",     "write",     "fsync",     "close",    "mkostemp",    "fchmod",         "fchown",
    "readlink", "listxattr", "getxattr",  "setxattr", "removexattr", "link",           "rename",
    "pwrite",   "ftruncate", "fdatasync", "sync",     "unlink",      "copy_file_range"};
static_assert(std::size(OpNames) == OpCount);

/// The call to make fail, from ORBINEL_FAULT; Op is OpCount when there is none.
struct TFault {
  int Op = OpCount;
  unsigned long Nth = 0;
  int Error = 0;
  bool Short = false;
  bool Nothing = false;
  bool Lost = false;  ///< the call takes effect, then fails
};

/// The call after which the program signals itself, from ORBINEL_SIGNAL; Op is OpCount when
/// there is none.
struct TSignalAt {
  int Op = OpCount;
  unsigned long Nth = 0;
  int Signal = 0;
};
TSignalAt SignalAt;
/// The signal due once the call under way returns; 0 for none.
int SignalDue = 0;

constexpr int MostFaults = 4;
TFault Faults[MostFaults];
int FaultCount = 0;

/// The call to hold the program at, from ORBINEL_HOLD; Op is OpCount when there is none.
struct THold {
  int Op = OpCount;
  unsigned long Nth = 0;
  int Tell = -1, Wait = -1;
};
THold Hold;
unsigned long Calls[OpCount];
int TraceFile = -1;
int DiskTraceFile = -1;
/// Set once the library has read its settings; calls made before (by the runtimes that start
/// first) are neither counted nor made to fail.
bool Started = false;

/// What each descriptor that the program opened works on, for the trace.
constexpr int LabelledFiles = 1024;
constexpr size_t LabelSize = 64;
char Labels[LabelledFiles][LabelSize];

/// Reads "OP:N:" from `text` into `op` and `nth`, and `text` on past it; false if it is not
/// of that form.
bool ParseCall(const char*& text, int& op, unsigned long& nth) {
  const char* colon = std::strchr(text, ':');
  if (colon == nullptr) return false;
  for (int known = 0; known < OpCount; ++known) {
    const size_t length = std::strlen(OpNames[known]);
    if (static_cast<size_t>(colon - text) == length &&
        std::strncmp(text, OpNames[known], length) == 0) {
      op = known;
    }
  }
  char* end = nullptr;
  nth = std::strtoul(colon + 1, &end, 10);
  if (op == OpCount || *end != ':') return false;
  text = end + 1;
  return true;
}

/// Reads ORBINEL_SIGNAL.
bool ParseSignal(const char* text) {
  if (!ParseCall(text, SignalAt.Op, SignalAt.Nth)) return false;
  char* end = nullptr;
  SignalAt.Signal = static_cast<int>(std::strtol(text, &end, 10));
  return SignalAt.Signal > 0 && *end == '\0';
}

/// Reads one fault of ORBINEL_FAULT from `text` into `fault`, and `text` on past it; false if
/// it is not of the form above.
bool ParseFault(const char*& text, TFault& fault) {
  if (!ParseCall(text, fault.Op, fault.Nth)) return false;
  char* end = nullptr;
  if (std::strncmp(text, "short", 5) == 0) {
    text += 5;
    fault.Short =
        fault.Op == Read || fault.Op == Pread || fault.Op == Write || fault.Op == CopyFileRange;
    return fault.Short;
  }
  if (std::strncmp(text, "nothing", 7) == 0) {
    text += 7;
    fault.Nothing = fault.Op == Write || fault.Op == Pwrite || fault.Op == CopyFileRange;
    return fault.Nothing;
  }
  if (std::strncmp(text, "lost", 4) == 0) {
    text += 4;
    fault.Lost = fault.Op == Rename || fault.Op == Link;
    fault.Error = EIO;
    return fault.Lost;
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

/// Reads ORBINEL_HOLD ("OP:N:TELL:WAIT") into Hold; false if it is not of that form.
bool ParseHold(const char* text) {
  if (!ParseCall(text, Hold.Op, Hold.Nth)) return false;
  char* end = nullptr;
  Hold.Tell = static_cast<int>(std::strtol(text, &end, 10));
  if (*end != ':') return false;
  Hold.Wait = static_cast<int>(std::strtol(end + 1, &end, 10));
  return *end == '\0' && Hold.Tell >= 0 && Hold.Wait >= 0;
}

/// Holds the program: tells the test its process id, then waits for the test to let it go.
void HoldHere() {
  const int saved = errno;
  const auto self = static_cast<pid_t>(syscall(SYS_getpid));
  syscall(SYS_write, Hold.Tell, &self, sizeof self);
  char go = 0;
  while (syscall(SYS_read, Hold.Wait, &go, 1) < 0 && errno == EINTR) {
  }
  errno = saved;
}

/// Runs before the program: opens the trace and reads the fault.
[[gnu::constructor]] void Start() {
  if (const char* trace = std::getenv("ORBINEL_FAULT_TRACE")) {
    TraceFile = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  }
  if (const char* trace = std::getenv("ORBINEL_DISK_TRACE")) {
    DiskTraceFile = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  }
  const char* fault = std::getenv("ORBINEL_FAULT");
  if (fault != nullptr && !ParseFaults(fault)) {
    static const char Bad[] =
        "fault_interposer: ORBINEL_FAULT is not a list of OP:N:ERRNO, OP:N:short, "
        "OP:N:nothing or OP:N:lost\n";
    syscall(SYS_write, STDERR_FILENO, Bad, sizeof Bad - 1);
    _exit(125);
  }
  const char* hold = std::getenv("ORBINEL_HOLD");
  if (hold != nullptr && !ParseHold(hold)) {
    static const char Bad[] = "fault_interposer: ORBINEL_HOLD is not of the form OP:N:TELL:WAIT\n";
    syscall(SYS_write, STDERR_FILENO, Bad, sizeof Bad - 1);
    _exit(125);
  }
  const char* signal = std::getenv("ORBINEL_SIGNAL");
  if (signal != nullptr && !ParseSignal(signal)) {
    static const char Bad[] = "fault_interposer: ORBINEL_SIGNAL is not OP:N:SIGNAL\n";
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
  if (Hold.Op == op && Hold.Nth == Calls[op]) HoldHere();
  if (SignalAt.Op == op && SignalAt.Nth == Calls[op]) SignalDue = SignalAt.Signal;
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

// ---- The disk trace --------------------------------------------------------------------------

/// Whether calls go to the disk trace.
bool DiskTracing() {
  return Started && DiskTraceFile >= 0;
}

/// Keeps errno as the intercepted call left it while the trace looks at files.
struct TErrnoKept {
  int Saved = errno;
  TErrnoKept() = default;
  TErrnoKept(const TErrnoKept&) = delete;
  TErrnoKept& operator=(const TErrnoKept&) = delete;
  ~TErrnoKept() { errno = Saved; }
};

/// What the disk trace says of a file: its device and inode, and its type.
struct TFileId {
  bool Known = false;
  unsigned Major = 0, Minor = 0;
  unsigned long long Inode = 0;
  const char* Type = "other";
};

/// The file that `path` names from the folder `folder`, with `flags` (as fstatat takes them:
/// "" and AT_EMPTY_PATH for `folder` itself, AT_SYMLINK_NOFOLLOW for a link itself).
TFileId IdOf(int folder, const char* path, int flags) {
  struct stat status {};
  if (syscall(SYS_newfstatat, folder, path, &status, flags) != 0) return {};
  const unsigned type = status.st_mode & S_IFMT;
  return {true, major(status.st_dev), minor(status.st_dev), status.st_ino,
          type == S_IFREG   ? "file"
          : type == S_IFDIR ? "folder"
                            : "other"};
}

/// The file open as `fd`.
TFileId IdOfOpen(int fd) {
  return IdOf(fd, "", AT_EMPTY_PATH);
}

/// The file that `path` names itself (a symbolic link, not what it leads to).
TFileId IdOfName(int folder, const char* path) {
  return IdOf(folder, path, AT_SYMLINK_NOFOLLOW);
}

/// The folder that holds the name `path`.
TFileId IdOfFolder(int folder, const char* path) {
  char part[4096];
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return IdOf(folder, ".", 0);
  const size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
  if (length >= sizeof part) return {};
  std::memcpy(part, path, length);
  part[length] = '\0';
  return IdOf(folder, part, 0);
}

/// The last part of `path`.
const char* LastPart(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

/// A name as the disk trace has it: its folder and its last part.
struct TName {
  TFileId Folder, File;
  const char* Part = "";
};

/// The name `path` (from `folder`), and the file it names now.
TName NameOf(int folder, const char* path) {
  return {IdOfFolder(folder, path), IdOfName(folder, path), LastPart(path)};
}

/// One line of the disk trace, built in a fixed buffer and written with the bare system call
/// (in parts, if it grows past the buffer) when it ends.
struct TTraceLine {
  const TErrnoKept Kept;  ///< errno, given back once the line is written
  char Buffer[1024];
  size_t Length = 0;

  TTraceLine(const char* op, long long result, const TFault* fault) {
    Put(op);
    Number("ret", result);
    if (fault != nullptr) Put(" fault=1");
    if (fault != nullptr && fault->Lost) Put(" lost=1");
  }
  ~TTraceLine() {
    Put("\n");
    Flush();
  }
  TTraceLine(const TTraceLine&) = delete;
  TTraceLine& operator=(const TTraceLine&) = delete;

  void Flush() {
    for (size_t done = 0; done < Length;) {
      const long put = syscall(SYS_write, DiskTraceFile, Buffer + done, Length - done);
      if (put <= 0) break;
      done += static_cast<size_t>(put);
    }
    Length = 0;
  }
  void Put(char c) {
    if (Length == sizeof Buffer) Flush();
    Buffer[Length++] = c;
  }
  void Put(const char* text) {
    while (*text != '\0') Put(*text++);
  }
  void Unsigned(unsigned long long value) {
    char digits[24];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count > 0) Put(digits[--count]);
  }
  /// " KEY=VALUE" for a number.
  void Number(const char* key, long long value) {
    Put(' ');
    Put(key);
    Put('=');
    if (value < 0) Put('-');
    Unsigned(value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                       : static_cast<unsigned long long>(value));
  }
  /// " KEY=VALUE" for a text, its bytes outside '!'..'~' and '%' written %XX.
  void Text(const char* key, const char* value) {
    static constexpr char Hex[] = "0123456789abcdef";
    Put(' ');
    Put(key);
    Put('=');
    for (const char* at = value; *at != '\0'; ++at) {
      const auto byte = static_cast<unsigned char>(*at);
      if (byte > ' ' && byte <= '~' && byte != '%') {
        Put(*at);
      } else {
        Put('%');
        Put(Hex[byte >> 4]);
        Put(Hex[byte & 15]);
      }
    }
  }
  /// " KEY=MAJOR:MINOR:INODE", or "none" for a file that is not known.
  void Id(const char* key, const TFileId& id) {
    Put(' ');
    Put(key);
    Put('=');
    if (!id.Known) {
      Put("none");
      return;
    }
    Unsigned(id.Major);
    Put(':');
    Unsigned(id.Minor);
    Put(':');
    Unsigned(id.Inode);
  }
  /// " fd=N ino=ID type=TYPE label=LABEL" for the open file `fd`, known as `id`.
  void File(int fd, const TFileId& id) {
    Number("fd", fd);
    Id("ino", id);
    Put(" type=");
    Put(id.Type);
    Text("label", LabelOf(fd));
  }
  /// " KEY=HEX" for `size` bytes at `data`.
  void Bytes(const char* key, const void* data, size_t size) {
    static constexpr char Hex[] = "0123456789abcdef";
    Put(' ');
    Put(key);
    Put('=');
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
      Put(Hex[bytes[i] >> 4]);
      Put(Hex[bytes[i] & 15]);
    }
  }
};

/// Traces a call `op` on the open file `fd` (known as `id`, looked up before the call if the call
/// gives the descriptor up) that gave `result`.
void TraceOnFile(const char* op, long long result, const TFault* fault, int fd, const TFileId& id) {
  TTraceLine line(op, result, fault);
  line.File(fd, id);
}

void TraceOnFile(const char* op, long long result, const TFault* fault, int fd) {
  if (!DiskTracing()) return;
  const TErrnoKept kept;
  TraceOnFile(op, result, fault, fd, IdOfOpen(fd));
}

/// Traces a write of `result` bytes from `data` to `fd`, at `at` (or, if it is -1, just before
/// where the file's position now is).
void TraceWrite(const char* op, long long result, const TFault* fault, int fd, const void* data,
                long long at) {
  if (!DiskTracing()) return;
  const TErrnoKept kept;
  const TFileId id = IdOfOpen(fd);
  TTraceLine line(op, result, fault);
  line.File(fd, id);
  if (result <= 0) return;
  if (std::strcmp(id.Type, "file") != 0) {
    line.Bytes("data", data, static_cast<size_t>(result));
    return;
  }
  if (at < 0) at = syscall(SYS_lseek, fd, 0, SEEK_CUR) - result;
  line.Number("at", at);
}

/// Traces a copy of `result` bytes from `from` to `to`, at `at` of `to`.
void TraceCopy(long long result, const TFault* fault, int from, int to, long long at) {
  if (!DiskTracing()) return;
  const TErrnoKept kept;
  TTraceLine line("copy_file_range", result, fault);
  line.File(to, IdOfOpen(to));
  line.Text("from", LabelOf(from));
  if (result > 0) line.Number("at", at);
}

/// Traces an open of `path` from `folder` with `flags` that gave `fd`; `existed` says whether the
/// file was there before.
void TraceOpen(const char* op, int fd, const TFault* fault, int folder, const char* path, int flags,
               bool existed) {
  if (!DiskTracing()) return;
  const TErrnoKept kept;
  TTraceLine line(op, fd, fault);
  line.File(fd, fd >= 0 ? IdOfOpen(fd) : TFileId{});
  line.Id("folder", IdOfFolder(folder, path));
  line.Text("name", LastPart(path));
  if (fd < 0) return;
  if ((flags & O_CREAT) != 0 && !existed) line.Put(" created=1");
  if ((flags & O_TRUNC) != 0 && existed && (flags & O_ACCMODE) != O_RDONLY) line.Put(" trunc=1");
}

/// Whether the file `path` (from `folder`) is there, for the trace of an open that may create it.
bool ExistsForOpen(int folder, const char* path, int flags) {
  if (!DiskTracing() || (flags & O_CREAT) == 0) return true;
  const TErrnoKept kept;
  return IdOf(folder, path, (flags & O_NOFOLLOW) != 0 ? AT_SYMLINK_NOFOLLOW : 0).Known;
}

/// The name `path` (from `folder`) before a call changes it, for the trace.
TName NameForTrace(int folder, const char* path) {
  if (!DiskTracing()) return {};
  const TErrnoKept kept;
  return NameOf(folder, path);
}

/// Traces a rename of `from` (as it was before) to `to` (likewise) that gave `result`.
void TraceRename(int result, const TFault* fault, const TName& from, const TName& to,
                 unsigned flags, const char* label) {
  if (!DiskTracing()) return;
  TTraceLine line("rename", result, fault);
  if (flags != 0) line.Number("flags", flags);
  line.Id("folder", from.Folder);
  line.Text("name", from.Part);
  line.Id("ino", from.File);
  line.Id("to-folder", to.Folder);
  line.Text("to-name", to.Part);
  line.Id("to-ino", to.File);
  line.Text("label", label);
}

/// Traces a link of `from` (the file it named before, `linked`) as `to` that gave `result`.
void TraceLink(int result, const TFault* fault, const TName& from, const TFileId& linked,
               const TName& to, const char* label) {
  if (!DiskTracing()) return;
  TTraceLine line("link", result, fault);
  line.Id("folder", from.Folder);
  line.Text("name", from.Part);
  line.Id("ino", linked);
  line.Id("to-folder", to.Folder);
  line.Text("to-name", to.Part);
  line.Text("label", label);
}

/// Traces the removal of the name `name` (as it was before) that gave `result`.
void TraceUnlink(int result, const TFault* fault, const TName& name, const char* label) {
  if (!DiskTracing()) return;
  TTraceLine line("unlink", result, fault);
  line.Id("folder", name.Folder);
  line.Text("name", name.Part);
  line.Id("ino", name.File);
  line.Text("label", label);
}

/// Sends the signal due, if there is one, when it goes: at the end of an intercepted call, once
/// the C library's call has returned.
struct TAfterCall {
  TAfterCall() = default;
  TAfterCall(const TAfterCall&) = delete;
  TAfterCall& operator=(const TAfterCall&) = delete;
  ~TAfterCall() {
    if (SignalDue == 0) return;
    const int signal = SignalDue;
    SignalDue = 0;
    const TErrnoKept kept;
    syscall(SYS_kill, syscall(SYS_getpid), signal);
  }
};

/// Fails the call: sets errno and gives -1.
int Fail(const TFault* fault) {
  errno = fault->Error;
  return -1;
}

/// The call `call` (the C library's) unless `fault` makes it fail; one whose fault is Lost is
/// made, and fails all the same.
template <typename TCall>
int MadeOrFailed(const TFault* fault, TCall call) {
  if (fault == nullptr) return call();
  if (fault->Lost && call() != 0) return -1;  // it failed by itself
  return Fail(fault);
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

/// Opens `path` (from `folder`) through `open` (the C library's call) unless the call is made
/// to fail.
template <typename TOpen>
int Opened(int folder, const char* path, int flags, TOpen open) {
  const bool existed = ExistsForOpen(folder, path, flags);
  const char* label = PathLabel(path, flags);
  const TFault* fault = Call(Open, label);
  const int fd = fault != nullptr ? Fail(fault) : open();
  if (fault == nullptr) Label(fd, label);
  TraceOpen("open", fd, fault, folder, path, flags, existed);
  return fd;
}

/// Makes a file of the pattern `pattern` through `make` (the C library's mkostemp) unless the
/// call is made to fail.
template <typename TMake>
int Made(char* pattern, TMake make) {
  const TFault* fault = Call(Mkostemp, "new");
  const int fd = fault != nullptr ? Fail(fault) : make();
  if (fault == nullptr) Label(fd, "new");
  TraceOpen("mkostemp", fd, fault, AT_FDCWD, pattern, O_CREAT, false);
  return fd;
}

/// A call of `op` on the open file `fd` through `call` (the C library's) unless it is made to
/// fail; traced to the disk trace as `name` if that is not null.
template <typename TCallOn>
auto OnFile(TOp op, const char* name, int fd, TCallOn call) {
  const TFault* fault = Call(op, LabelOf(fd));
  const auto result = fault != nullptr ? static_cast<decltype(call())>(Fail(fault)) : call();
  if (name != nullptr) TraceOnFile(name, result, fault, fd);
  return result;
}

/// A write of `count` bytes from `buffer` to `fd` through `write` (the C library's call, given
/// how many bytes) unless it is made to fail, come up short or write nothing; `at` as
/// TraceWrite takes it.
template <typename TWrite>
ssize_t Written(TOp op, int fd, const void* buffer, size_t count, long long at, TWrite write) {
  const TFault* fault = Call(op, LabelOf(fd));
  ssize_t result;
  if (fault == nullptr) {
    result = write(count);
  } else if (fault->Nothing) {
    result = 0;
  } else if (!fault->Short) {
    result = Fail(fault);
  } else {
    result = count <= 1 ? 0 : write(count - 1);
  }
  TraceWrite(OpNames[op], result, fault, fd, buffer, at);
  return result;
}

/// A rename of `from` to `to` (each from its folder; `flags` as renameat2 takes them) through
/// `rename` (the C library's call) unless it is made to fail.
template <typename TRename>
int Renamed(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags,
            TRename rename) {
  const TName before = NameForTrace(fromFolder, from), replaced = NameForTrace(toFolder, to);
  const char* label = PathLabel(to, 0);
  const TFault* fault = Call(Rename, label);
  const int result = MadeOrFailed(fault, rename);
  TraceRename(result, fault, before, replaced, flags, label);
  return result;
}

/// A new link `to` (from its folder) to the file `from` names (from its folder, a last
/// symbolic link followed if `follow`) through `link` (the C library's call) unless it is made
/// to fail.
template <typename TLink>
int Linked(int fromFolder, const char* from, bool follow, int toFolder, const char* to,
           TLink link) {
  const TName source = NameForTrace(fromFolder, from), name = NameForTrace(toFolder, to);
  TFileId linked = source.File;
  if (DiskTracing() && follow) {
    const TErrnoKept kept;
    linked = IdOf(fromFolder, from, 0);
  }
  const char* label = PathLabel(to, 0);
  const TFault* fault = Call(Link, label);
  const int result = MadeOrFailed(fault, link);
  TraceLink(result, fault, source, linked, name, label);
  return result;
}

/// The removal of the name `path` (from `folder`) through `unlink` (the C library's call)
/// unless it is made to fail.
template <typename TUnlink>
int Unlinked(int folder, const char* path, TUnlink unlink) {
  const TName name = NameForTrace(folder, path);
  const char* label = PathLabel(path, 0);
  const TFault* fault = Call(Unlink, label);
  const int result = fault != nullptr ? Fail(fault) : unlink();
  TraceUnlink(result, fault, name, label);
  return result;
}

}  // namespace

// The C library's calls of the same names, each counted, traced and perhaps made to fail.
extern "C" {

int open(const char* path, int flags, ...) {
  const TAfterCall after;
  OPEN_MODE(flags);
  return Opened(AT_FDCWD, path, flags, [&] { return NEXT(open)(path, flags, mode); });
}

int open64(const char* path, int flags, ...) {
  const TAfterCall after;
  OPEN_MODE(flags);
  return Opened(AT_FDCWD, path, flags, [&] { return NEXT(open64)(path, flags, mode); });
}

int openat(int folder, const char* path, int flags, ...) {
  const TAfterCall after;
  OPEN_MODE(flags);
  return Opened(folder, path, flags, [&] { return NEXT(openat)(folder, path, flags, mode); });
}

int openat64(int folder, const char* path, int flags, ...) {
  const TAfterCall after;
  OPEN_MODE(flags);
  return Opened(folder, path, flags, [&] { return NEXT(openat64)(folder, path, flags, mode); });
}

int __open_2(const char* path, int flags) {
  const TAfterCall after;
  return Opened(AT_FDCWD, path, flags, [&] { return NEXT(__open_2)(path, flags); });
}

int __open64_2(const char* path, int flags) {
  const TAfterCall after;
  return Opened(AT_FDCWD, path, flags, [&] { return NEXT(__open64_2)(path, flags); });
}

int fstat(int fd, struct stat* status) {
  const TAfterCall after;
  if (const TFault* fault = Call(Fstat, LabelOf(fd))) return Fail(fault);
  return NEXT(fstat)(fd, status);
}

int fstat64(int fd, struct stat64* status) {
  const TAfterCall after;
  if (const TFault* fault = Call(Fstat, LabelOf(fd))) return Fail(fault);
  return NEXT(fstat64)(fd, status);
}

int flock(int fd, int operation) {
  const TAfterCall after;
  if (const TFault* fault = Call(Flock, LabelOf(fd))) return Fail(fault);
  return NEXT(flock)(fd, operation);
}

ssize_t read(int fd, void* buffer, size_t count) {
  const TAfterCall after;
  const TFault* fault = Call(Read, LabelOf(fd));
  if (fault == nullptr) return NEXT(read)(fd, buffer, count);
  if (!fault->Short) return Fail(fault);
  return count <= 1 ? 0 : NEXT(read)(fd, buffer, count - 1);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  const TAfterCall after;
  const TFault* fault = Call(Pread, LabelOf(fd));
  if (fault == nullptr) return NEXT(pread)(fd, buffer, count, offset);
  if (!fault->Short) return Fail(fault);
  return count <= 1 ? 0 : NEXT(pread)(fd, buffer, count - 1, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset) {
  const TAfterCall after;
  const TFault* fault = Call(Pread, LabelOf(fd));
  if (fault == nullptr) return NEXT(pread64)(fd, buffer, count, offset);
  if (!fault->Short) return Fail(fault);
  return count <= 1 ? 0 : NEXT(pread64)(fd, buffer, count - 1, offset);
}

int stat(const char* path, struct stat* status) {
  const TAfterCall after;
  if (const TFault* fault = Call(Stat, PathLabel(path, 0))) return Fail(fault);
  return NEXT(stat)(path, status);
}

int stat64(const char* path, struct stat64* status) {
  const TAfterCall after;
  if (const TFault* fault = Call(Stat, PathLabel(path, 0))) return Fail(fault);
  return NEXT(stat64)(path, status);
}

ssize_t readlink(const char* path, char* buffer, size_t size) {
  const TAfterCall after;
  if (const TFault* fault = Call(Readlink, PathLabel(path, 0))) return Fail(fault);
  return NEXT(readlink)(path, buffer, size);
}

ssize_t readlinkat(int folder, const char* path, char* buffer, size_t size) {
  const TAfterCall after;
  if (const TFault* fault = Call(Readlink, PathLabel(path, 0))) return Fail(fault);
  return NEXT(readlinkat)(folder, path, buffer, size);
}

int fstatat(int folder, const char* path, struct stat* status, int flags) {
  const TAfterCall after;
  const char* label = *path == '\0' ? LabelOf(folder) : PathLabel(path, 0);
  if (const TFault* fault = Call(Stat, label)) return Fail(fault);
  return NEXT(fstatat)(folder, path, status, flags);
}

int fstatat64(int folder, const char* path, struct stat64* status, int flags) {
  const TAfterCall after;
  const char* label = *path == '\0' ? LabelOf(folder) : PathLabel(path, 0);
  if (const TFault* fault = Call(Stat, label)) return Fail(fault);
  return NEXT(fstatat64)(folder, path, status, flags);
}

int statx(int folder, const char* path, int flags, unsigned mask, struct statx* status) {
  const TAfterCall after;
  const char* label = *path == '\0' ? LabelOf(folder) : PathLabel(path, 0);
  if (const TFault* fault = Call(Stat, label)) return Fail(fault);
  return NEXT(statx)(folder, path, flags, mask, status);
}

int fchown(int fd, uid_t owner, gid_t group) {
  const TAfterCall after;
  return OnFile(Fchown, "fchown", fd, [&] { return NEXT(fchown)(fd, owner, group); });
}

ssize_t flistxattr(int fd, char* list, size_t size) {
  const TAfterCall after;
  if (const TFault* fault = Call(Listxattr, LabelOf(fd))) return Fail(fault);
  return NEXT(flistxattr)(fd, list, size);
}

ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
  const TAfterCall after;
  if (const TFault* fault = Call(Getxattr, LabelOf(fd))) return Fail(fault);
  return NEXT(fgetxattr)(fd, name, value, size);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  const TAfterCall after;
  return OnFile(Setxattr, "setxattr", fd,
                [&] { return NEXT(fsetxattr)(fd, name, value, size, flags); });
}

int fremovexattr(int fd, const char* name) {
  const TAfterCall after;
  return OnFile(Removexattr, "removexattr", fd, [&] { return NEXT(fremovexattr)(fd, name); });
}

int link(const char* from, const char* to) {
  const TAfterCall after;
  return Linked(AT_FDCWD, from, false, AT_FDCWD, to, [&] { return NEXT(link)(from, to); });
}

int linkat(int fromFolder, const char* from, int toFolder, const char* to, int flags) {
  const TAfterCall after;
  return Linked(fromFolder, from, (flags & AT_SYMLINK_FOLLOW) != 0, toFolder, to,
                [&] { return NEXT(linkat)(fromFolder, from, toFolder, to, flags); });
}

ssize_t write(int fd, const void* buffer, size_t count) {
  const TAfterCall after;
  return Written(Write, fd, buffer, count, -1,
                 [&](size_t n) { return NEXT(write)(fd, buffer, n); });
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  const TAfterCall after;
  return Written(Pwrite, fd, buffer, count, offset,
                 [&](size_t n) { return NEXT(pwrite)(fd, buffer, n, offset); });
}

ssize_t copy_file_range(int from, off64_t* fromAt, int to, off64_t* toAt, size_t count,
                        unsigned flags) {
  const TAfterCall after;
  const TFault* fault = Call(CopyFileRange, LabelOf(from));
  long long at = -1;
  if (DiskTracing()) {
    const TErrnoKept kept;
    at = toAt != nullptr ? *toAt : syscall(SYS_lseek, to, 0, SEEK_CUR);
  }
  const auto copy = [&](size_t n) {
    return NEXT(copy_file_range)(from, fromAt, to, toAt, n, flags);
  };
  ssize_t result;
  if (fault == nullptr) {
    result = copy(count);
  } else if (fault->Nothing) {
    result = 0;
  } else if (!fault->Short) {
    result = Fail(fault);
  } else {
    result = count <= 1 ? 0 : copy(count - 1);
  }
  TraceCopy(result, fault, from, to, at);
  return result;
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset) {
  const TAfterCall after;
  return Written(Pwrite, fd, buffer, count, offset,
                 [&](size_t n) { return NEXT(pwrite64)(fd, buffer, n, offset); });
}

int ftruncate(int fd, off_t length) {
  const TAfterCall after;
  const TFault* fault = Call(Ftruncate, LabelOf(fd));
  const int result = fault != nullptr ? Fail(fault) : NEXT(ftruncate)(fd, length);
  if (DiskTracing()) {
    const TErrnoKept kept;
    TTraceLine line("ftruncate", result, fault);
    line.File(fd, IdOfOpen(fd));
    line.Number("length", length);
  }
  return result;
}

int ftruncate64(int fd, off64_t length) {
  const TAfterCall after;
  const TFault* fault = Call(Ftruncate, LabelOf(fd));
  const int result = fault != nullptr ? Fail(fault) : NEXT(ftruncate64)(fd, length);
  if (DiskTracing()) {
    const TErrnoKept kept;
    TTraceLine line("ftruncate", result, fault);
    line.File(fd, IdOfOpen(fd));
    line.Number("length", length);
  }
  return result;
}

off_t lseek(int fd, off_t offset, int whence) {
  const TAfterCall after;
  if (const TFault* fault = Call(Lseek, LabelOf(fd))) return Fail(fault);
  return NEXT(lseek)(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence) {
  const TAfterCall after;
  if (const TFault* fault = Call(Lseek, LabelOf(fd))) return Fail(fault);
  return NEXT(lseek64)(fd, offset, whence);
}

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  const TAfterCall after;
  const char* label = (flags & MAP_ANONYMOUS) != 0 ? "memory" : LabelOf(fd);
  if (const TFault* fault = Call(Mmap, label)) {
    Fail(fault);
    return MAP_FAILED;
  }
  return NEXT(mmap)(address, length, protection, flags, fd, offset);
}

void* mmap64(void* address, size_t length, int protection, int flags, int fd, off64_t offset) {
  const TAfterCall after;
  const char* label = (flags & MAP_ANONYMOUS) != 0 ? "memory" : LabelOf(fd);
  if (const TFault* fault = Call(Mmap, label)) {
    Fail(fault);
    return MAP_FAILED;
  }
  return NEXT(mmap64)(address, length, protection, flags, fd, offset);
}

int fsync(int fd) {
  const TAfterCall after;
  return OnFile(Fsync, "fsync", fd, [&] { return NEXT(fsync)(fd); });
}

int fdatasync(int fd) {
  const TAfterCall after;
  return OnFile(Fdatasync, "fdatasync", fd, [&] { return NEXT(fdatasync)(fd); });
}

int syncfs(int fd) {
  const TAfterCall after;
  return OnFile(Sync, "syncfs", fd, [&] { return NEXT(syncfs)(fd); });
}

void sync() {
  const TAfterCall after;
  Call(Sync, "all");  // it can't fail
  NEXT(sync)();
  if (DiskTracing()) TTraceLine("sync", 0, nullptr).Text("label", "all");
}

int fflush(FILE* stream) {
  const TAfterCall after;
  // The bytes a stream holds go out inside the C library, through no call that can be stood
  // between: they are traced where the program flushes them.
  static char Pending[1 << 16];
  size_t pending = 0;
  if (DiskTracing() && stream != nullptr && stream->_IO_write_ptr > stream->_IO_write_base) {
    pending = std::min(static_cast<size_t>(stream->_IO_write_ptr - stream->_IO_write_base),
                       sizeof Pending);
    std::memcpy(Pending, stream->_IO_write_base, pending);
  }
  const int result = NEXT(fflush)(stream);
  if (pending > 0) {
    const TErrnoKept kept;
    const int fd = fileno(stream);
    TTraceLine line("fflush", result, nullptr);
    line.File(fd, IdOfOpen(fd));
    line.Bytes("data", Pending, pending);
  }
  return result;
}

int close(int fd) {
  const TAfterCall after;
  const TFault* fault = Call(Close, LabelOf(fd));
  TFileId id;
  if (DiskTracing()) {
    const TErrnoKept kept;
    id = IdOfOpen(fd);
  }
  // A close that fails still gives the descriptor back, as it does on Linux.
  const int closed = NEXT(close)(fd);
  const int result = fault != nullptr ? Fail(fault) : closed;
  if (DiskTracing()) TraceOnFile("close", result, fault, fd, id);
  if (closed == 0) Label(fd, "");
  return result;
}

int mkostemp(char* pattern, int flags) {
  const TAfterCall after;
  return Made(pattern, [&] { return NEXT(mkostemp)(pattern, flags); });
}

int mkostemp64(char* pattern, int flags) {
  const TAfterCall after;
  return Made(pattern, [&] { return NEXT(mkostemp64)(pattern, flags); });
}

int fchmod(int fd, mode_t mode) {
  const TAfterCall after;
  return OnFile(Fchmod, "fchmod", fd, [&] { return NEXT(fchmod)(fd, mode); });
}

int rename(const char* from, const char* to) {
  const TAfterCall after;
  return Renamed(AT_FDCWD, from, AT_FDCWD, to, 0, [&] { return NEXT(rename)(from, to); });
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
  const TAfterCall after;
  return Renamed(fromFolder, from, toFolder, to, 0,
                 [&] { return NEXT(renameat)(fromFolder, from, toFolder, to); });
}

int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) {
  const TAfterCall after;
  return Renamed(fromFolder, from, toFolder, to, flags,
                 [&] { return NEXT(renameat2)(fromFolder, from, toFolder, to, flags); });
}

int unlink(const char* path) {
  const TAfterCall after;
  return Unlinked(AT_FDCWD, path, [&] { return NEXT(unlink)(path); });
}

int unlinkat(int folder, const char* path, int flags) {
  const TAfterCall after;
  return Unlinked(folder, path, [&] { return NEXT(unlinkat)(folder, path, flags); });
}

}  // extern "C"
