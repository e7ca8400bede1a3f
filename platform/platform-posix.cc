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

#include "platform/file_image.h"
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

/// Images of at least this many bytes map the file's pages; below it, mapping costs more
/// than the copy it saves.
constexpr size_t MappedImage = size_t{1} << 20;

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

size_t PageSize() {
  return static_cast<size_t>(sysconf(_SC_PAGESIZE));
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
  std::set_terminate(FatalErrorOnTerminate);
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
  return ReadOnce(static_cast<int>(file), buffer, count, done);
}

void TImageRelease::operator()(std::byte* bytes) const {
  if (MappedLength == 0) {
    delete[] bytes;
    return;
  }
  const auto start = reinterpret_cast<uintptr_t>(bytes) & ~(uintptr_t{PageSize()} - 1);
  munmap(reinterpret_cast<void*>(start), MappedLength);
}

TFileError FileReadImage(TFile file, uint64_t position, size_t count, TFileImage& image,
                         size_t& done) {
  // Fresh memory costs more to clear and map page by page than the copy into it; the file's
  // own cached pages, mapped privately and read-only, cost neither. A mapping can't come up
  // short (pages past the end fault instead), so only bytes the file holds are mapped.
  if (count >= MappedImage) {
    struct stat status {};
    if (fstat(static_cast<int>(file), &status) != 0) return LastError();
    const uint64_t start = position & ~uint64_t{PageSize() - 1};
    const size_t length = count + static_cast<size_t>(position - start);
    if (position + count <= static_cast<uint64_t>(status.st_size)) {
      void* const pages = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE,
                               static_cast<int>(file), static_cast<off_t>(start));
      if (pages != MAP_FAILED) {
        image =
            TFileImage(static_cast<std::byte*>(pages) + (position - start), TImageRelease{length});
        done = count;
        return 0;
      }
    }
  }
  return CopyIntoNewImage(file, position, count, image, done);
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
