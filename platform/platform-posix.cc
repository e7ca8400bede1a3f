// The platform for POSIX systems, used by the command line. Messages go to standard error
// ("orbinel: ...") and standard output; there is no window to close. The sharing rule of an
// open file is held with advisory locks: a file open for writing holds an exclusive lock, one
// open for reading a shared lock, and a file locked against that can't be opened.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "platform/platform.h"

extern "C" const char __executable_start[];  // the first byte of the program's image

namespace {

/// The new file of the replacement under way, removed by a fatal report; empty when none.
std::string PendingReplacement;

void RemovePendingReplacement() {
  if (!PendingReplacement.empty()) unlink(PendingReplacement.c_str());
}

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
  RemovePendingReplacement();
  const auto location = static_cast<uint32_t>(static_cast<const char*>(place) - __executable_start);
  char text[FatalReportLength + 2];
  FormatFatalReport(number, location, reinterpret_cast<char(&)[FatalReportLength + 1]>(text));
  text[FatalReportLength] = '\n';
  WriteToStandardError(text, FatalReportLength + 1);
  _exit(static_cast<int>(number));
}

void OnCrash(int, siginfo_t* info, void*) {
  ReportAndExit(UnhandledError, info->si_addr);
}

TFileError LastError() {
  return static_cast<TFileError>(errno);
}

/// Reads of at least this many bytes may take the file's cached pages instead of copies of them;
/// below it, mapping costs more than it saves.
constexpr size_t MappedRead = size_t{1} << 20;

/// One read request of up to `count` bytes, made again if a signal interrupts it.
TFileError ReadOnce(int fd, void* buffer, size_t count, size_t& done) {
  ssize_t got;
  do {
    got = read(fd, buffer, count);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return LastError();
  done = static_cast<size_t>(got);
  return 0;
}

/// Reads the next `count` bytes of `fd` into `buffer`, as ReadOnce does, without copying most
/// of them: the buffer's whole pages are replaced with a private mapping of the file's pages,
/// which the system has cached already, and only the pieces at either end are read. Filling
/// fresh memory costs more in clearing and mapping it page by page than the copy itself; this
/// costs neither. Only pages that lie wholly inside the buffer are replaced, so nothing else
/// that the memory holds is touched. The mapping is private, readable and writable like the
/// memory it replaces, and stays the owner's as that memory was: when the buffer is freed, its
/// pages go back to the system or are used again like any other. The file is never changed in
/// place by this program, and no other process may write it while it is open.
/// Sets `mapped` if it did the read (`done` is then fewer than `count` only if a piece at an
/// end came up short); if not (the buffer doesn't lie in its pages as the file position lies in
/// the file's, the file holds fewer bytes, or the system can't map it), the buffer is to be read
/// as usual. A call that fails gives its error, as a read's would.
TFileError ReadByMapping(int fd, void* buffer, size_t count, size_t& done, bool& mapped) {
  mapped = false;
  const off_t position = lseek(fd, 0, SEEK_CUR);
  if (position < 0) return LastError();
  struct stat status {};
  if (fstat(fd, &status) != 0) return LastError();
  if (!S_ISREG(status.st_mode) || status.st_size < position ||
      static_cast<uint64_t>(status.st_size - position) < count) {
    return 0;
  }
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<uintptr_t>(buffer);
  const uintptr_t first = (start + page - 1) & ~(page - 1);
  const uintptr_t end = (start + count) & ~(page - 1);
  const size_t head = first - start;
  if (end <= first || (static_cast<uintptr_t>(position) + head) % page != 0) return 0;

  mapped = true;
  auto* const bytes = static_cast<char*>(buffer);
  if (head > 0) {
    const TFileError error = ReadOnce(fd, bytes, head, done);
    if (error != 0 || done < head) return error;
  }
  void* const pages = reinterpret_cast<void*>(first);
  if (mmap(pages, end - first, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd,
           position + static_cast<off_t>(head)) == MAP_FAILED) {
    // A mapping that failed may have taken the old pages away: put fresh ones in their place,
    // and read the rest into them.
    mmap(pages, end - first, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS, -1,
         0);
    const TFileError error = ReadOnce(fd, bytes + head, count - head, done);
    done += head;
    return error;
  }
  const size_t tail = end - start;
  if (lseek(fd, position + static_cast<off_t>(tail), SEEK_SET) < 0) return LastError();
  done = tail;
  if (tail == count) return 0;
  size_t got = 0;
  const TFileError error = ReadOnce(fd, bytes + tail, count - tail, got);
  done += got;
  return error;
}

/// The folder part of `path`, "." for a bare name.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void ShowMessage(const char* text, TMessageIcon icon) {
  if (icon == TMessageIcon::Error) {
    std::fprintf(stderr, "orbinel: %s\n", text);
  } else {
    std::printf("%s\n", text);
    std::fflush(stdout);
  }
}

void Pause(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void RequestClose() {}

[[gnu::noinline]] void FatalError(uint32_t number) {
  ReportAndExit(number, __builtin_return_address(0));
}

void InstallLastChanceHandler() {
  std::set_terminate([] {
    if (std::current_exception()) FatalErrorForCurrentException();
    FatalError(UnhandledError);
  });
  struct sigaction action {};
  action.sa_sigaction = OnCrash;
  action.sa_flags = SA_SIGINFO | SA_RESETHAND;
  for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) sigaction(signal, &action, nullptr);
}

bool OpenFile(const char* name, TFileAccess access, TFile& file) {
  const bool write = access == TFileAccess::ReadWrite;
  const int fd = open(name, (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      flock(fd, (write ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  file = fd;
  return true;
}

TFileError FileSize(TFile file, uint64_t& size) {
  struct stat status {};
  if (fstat(static_cast<int>(file), &status) != 0) return LastError();
  size = static_cast<uint64_t>(status.st_size);
  return 0;
}

TFileError FileSeek(TFile file, int64_t position) {
  return lseek(static_cast<int>(file), position, SEEK_SET) < 0 ? LastError() : 0;
}

TFileError FileRead(TFile file, void* buffer, size_t count, size_t& done) {
  const int fd = static_cast<int>(file);
  if (count >= MappedRead) {
    bool mapped = false;
    const TFileError error = ReadByMapping(fd, buffer, count, done, mapped);
    if (error != 0 || mapped) return error;
  }
  return ReadOnce(fd, buffer, count, done);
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

bool BeginReplacement(const char* target, TReplacement& replacement) {
  // A link is followed, so that the file it names is the one replaced and the link stays.
  std::string real = target;
  if (char* resolved = realpath(target, nullptr)) {
    real = resolved;
    std::free(resolved);
  }
  std::string path = real + ".XXXXXX";
  // mkostemp creates the file exclusively: never an existing file, never through a link.
  const int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status {};
  mode_t mode = 0;
  if (stat(real.c_str(), &status) == 0) {
    mode = status.st_mode & 07777;
  } else {
    mode = umask(0);
    umask(mode);
    mode = 0666 & ~mode;
  }
  PendingReplacement = path;
  if (fchmod(fd, mode) != 0) {
    close(fd);
    unlink(path.c_str());
    PendingReplacement.clear();
    return false;
  }
  replacement = TReplacement{real, path, fd};
  return true;
}

bool CommitReplacement(TReplacement& replacement) {
  const bool replaced = rename(replacement.Path.c_str(), replacement.Target.c_str()) == 0;
  if (!replaced) unlink(replacement.Path.c_str());
  PendingReplacement.clear();
  return replaced;
}

void AbandonReplacement(TReplacement& replacement) {
  if (replacement.File != NoFile) close(static_cast<int>(replacement.File));
  replacement.File = NoFile;
  unlink(replacement.Path.c_str());
  PendingReplacement.clear();
}

TFileError FlushFolder(const TReplacement& replacement) {
  const int fd = open(FolderOf(replacement.Target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return LastError();
  const TFileError error = fsync(fd) != 0 ? LastError() : 0;
  close(fd);
  return error;
}
