// Running the command line in tests.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

/// What a run of a program printed and how it ended.
struct TRunResult {
  int Status = -1;  ///< the exit code, or 128 + the signal that ended it
  std::string Out, Err;
  bool TimedOut = false;  ///< it was still running at its deadline, and was killed
};

/// The user that tests drop to when they run as root and need a permission to be refused.
constexpr uid_t UnprivilegedUser = 65534;

/// Runs `program` with `args` in `folder`, without standard input. With `unprivileged`, a run
/// as root drops to UnprivilegedUser first, so that file permissions apply to it. `started`, if
/// given, is called with the program's process id once it has been started. With a `deadline`,
/// a run still going that long after its start is killed (SIGKILL) and TimedOut.
inline TRunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                             const std::filesystem::path& folder, bool unprivileged = false,
                             const std::function<void(pid_t)>& started = nullptr,
                             std::chrono::milliseconds deadline = {}) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    const int none = open("/dev/null", O_RDONLY);
    dup2(none, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(out[0]);
    close(err[0]);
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
  if (started) started(child);
  TRunResult result;
  const auto end = std::chrono::steady_clock::now() + deadline;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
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
      kill(child, SIGKILL);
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
  int status = 0;
  waitpid(child, &status, 0);
  result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}
