// Running the command line in tests.
//
// A test program that includes this limits the size of every file that it and the programs it
// starts may write (RLIMIT_FSIZE) to TestFileSizeLimit, from its start on: a run that goes
// wrong and writes on and on then ends with EFBIG (orbinel: "Runtime error 27") instead of
// filling the disk, or the memory of the tmpfs the tests' folders are on. A test whose files
// are larger holds a limit of its own while it runs (TFileSizeLimit).
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

/// The largest file the tests and the programs they start may write: a little above the largest
/// that a run of their fixtures writes (40 MB, the bounded-memory test's two million records).
constexpr uint64_t TestFileSizeLimit = uint64_t{64} << 20;

/// Sets the file size limit of this process, and so of every program it starts from now on, to
/// `bytes` (no more than its hard limit allows). Returns the limit it had.
inline rlim_t LimitFileSize(rlim_t bytes) {
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  const rlim_t had = limit.rlim_cur;
  limit.rlim_cur = std::min(bytes, limit.rlim_max);
  setrlimit(RLIMIT_FSIZE, &limit);
  return had;
}

/// Holds the file size limit at `bytes` while it lives, for a test whose files are larger than
/// TestFileSizeLimit.
struct TFileSizeLimit {
  explicit TFileSizeLimit(uint64_t bytes) : Had(LimitFileSize(bytes)) {}
  ~TFileSizeLimit() { LimitFileSize(Had); }
  TFileSizeLimit(const TFileSizeLimit&) = delete;
  TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;

  rlim_t Had;
};

/// The file size limit the test program had before it set TestFileSizeLimit, as it starts.
inline const rlim_t FileSizeLimitBefore = LimitFileSize(TestFileSizeLimit);

/// What a run of a program printed and how it ended.
struct TRunResult {
  int Status = -1;  ///< the exit code, or 128 + the signal that ended it
  std::string Out, Err;
  bool TimedOut = false;  ///< it was still running at its deadline, and was killed
};

/// The user that tests drop to when they run as root and need a permission to be refused.
constexpr uid_t UnprivilegedUser = 65534;

/// A program started by StartProgram: its process and the pipes of its output.
struct TStartedProgram {
  pid_t Child = -1;
  int Out = -1, Err = -1;
};

/// Starts `program` with `args` in `folder`, without standard input. With `unprivileged`, a run
/// as root drops to UnprivilegedUser first, so that file permissions apply to it. Of the test's
/// own open files, the program gets only those in `keep`.
inline TStartedProgram StartProgram(const std::string& program,
                                    const std::vector<std::string>& args,
                                    const std::filesystem::path& folder, bool unprivileged = false,
                                    std::vector<int> keep = {}) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    const int none = open("/dev/null", O_RDONLY);
    dup2(none, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    // The program gets its three standard streams and nothing else that the test's own process
    // has open (CTest passes its log on, say), which a name such as /dev/fd/3 would lead to.
    std::sort(keep.begin(), keep.end());
    unsigned from = STDERR_FILENO + 1;
    for (const int fd : keep) {
      if (fd > static_cast<int>(from)) close_range(from, static_cast<unsigned>(fd) - 1, 0);
      from = std::max(from, static_cast<unsigned>(fd) + 1);
    }
    close_range(from, ~0U, 0);
    if (chdir(folder.c_str()) != 0) _exit(126);
    if (unprivileged && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(UnprivilegedUser) != 0 ||
         setuid(UnprivilegedUser) != 0)) {
      _exit(126);
    }
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  return {child, out[0], err[0]};
}

/// Reads all that a started program prints and waits for it to end; `status`, if not -1, is how
/// it ended, already waited for. With a `deadline`, a program still going that long after this
/// call is killed (SIGKILL) and TimedOut.
inline TRunResult FinishProgram(const TStartedProgram& started, int status = -1,
                                std::chrono::milliseconds deadline = {}) {
  TRunResult result;
  const auto end = std::chrono::steady_clock::now() + deadline;
  pollfd fds[2] = {{started.Out, POLLIN, 0}, {started.Err, POLLIN, 0}};
  std::string* sinks[2] = {&result.Out, &result.Err};
  for (int open = 2; open > 0;) {
    int wait = -1;
    if (deadline.count() > 0 && !result.TimedOut) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      wait = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    const int ready = poll(fds, 2, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      // The deadline has passed: the pipes close once the program is gone.
      kill(started.Child, SIGKILL);
      result.TimedOut = true;
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  if (status == -1) waitpid(started.Child, &status, 0);
  result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

/// Runs `program` with `args` in `folder`, without standard input. With `unprivileged`, a run
/// as root drops to UnprivilegedUser first, so that file permissions apply to it. `started`, if
/// given, is called with the program's process id once it has been started. Of the test's own
/// open files, the program gets only those in `keep`. With a `deadline`, a run still going that
/// long after its start is killed (SIGKILL) and TimedOut.
inline TRunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                             const std::filesystem::path& folder, bool unprivileged = false,
                             const std::function<void(pid_t)>& started = nullptr,
                             const std::vector<int>& keep = {},
                             std::chrono::milliseconds deadline = {}) {
  const TStartedProgram running = StartProgram(program, args, folder, unprivileged, keep);
  if (started) started(running.Child);
  return FinishProgram(running, -1, deadline);
}
