// Running the command line in tests.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

/// What a run of a program printed and how it ended.
struct TRunResult {
  int Status = -1;  ///< the exit code, or 128 + the signal that ended it
  std::string Out, Err;
};

/// The user that tests drop to when they run as root and need a permission to be refused.
constexpr uid_t UnprivilegedUser = 65534;

/// A program started by StartProgram: its process and the pipes of its output.
struct TStartedProgram {
  pid_t Child = -1;
  int Out = -1, Err = -1;
};

/// Starts `program` with `args` in `folder`, without standard input. With `unprivileged`, a run
/// as root drops to UnprivilegedUser first, so that file permissions apply to it.
inline TStartedProgram StartProgram(const std::string& program,
                                    const std::vector<std::string>& args,
                                    const std::filesystem::path& folder,
                                    bool unprivileged = false) {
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
    close_range(STDERR_FILENO + 1, ~0U, 0);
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
/// it ended, already waited for.
inline TRunResult FinishProgram(const TStartedProgram& started, int status = -1) {
  TRunResult result;
  pollfd fds[2] = {{started.Out, POLLIN, 0}, {started.Err, POLLIN, 0}};
  std::string* sinks[2] = {&result.Out, &result.Err};
  for (int open = 2; open > 0;) {
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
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
/// as root drops to UnprivilegedUser first, so that file permissions apply to it.
inline TRunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                             const std::filesystem::path& folder, bool unprivileged = false) {
  return FinishProgram(StartProgram(program, args, folder, unprivileged));
}
