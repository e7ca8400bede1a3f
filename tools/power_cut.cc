// orbinel-power-cut: real runs of orbinel on a real file system that is shut down under them at
// a random moment, as a power cut would stop it, then mounted again and looked at.
//
// Usage: orbinel-power-cut --orbinel PATH --device DEV --type TYPE --mount DIR --folder NAME
//                          --pair DIR --cuts N [--backup] [--seed N]
//                          [--older-backup required|expected-to-fail] [--unguarded]
//
// The file system of type TYPE on DEV is mounted at DIR. Each cut writes the pair of the folder
// PAIR (verdata.mul and patchdata.mul) into the folder NAME of DIR, with --backup an older
// verdata.mul.bak beside them, and flushes it all to the disk; starts `orbinel -q -C FOLDER`
// (with --backup); and, at a random moment between its start and a little after the end that
// a whole run has, shuts the file system down without writing its log (FS_IOC_GOINGDOWN with
// FS_GOING_FLAGS_NOLOGFLUSH, the call `xfs_io -x -c shutdown` makes): from that moment nothing
// more reaches the disk, not even what the file system holds of its log in memory. It then
// unmounts the file system, mounts it again (which replays its log) and holds the folder to the
// crash promise, as tools/crash_promise.h judges it: among others verdata.mul exactly the old
// file or exactly the new one, and the new one if the run said it succeeded (it ended with 0
// before the cut, or ended with 0 and said nothing); with --backup, the older backup kept until
// verdata.mul is the new file, and the old verdata.mul under a name throughout.
// After every tenth cut a run goes to its end beside what the cut left: it must succeed, say
// nothing, write what a run over the verdata.mul it found writes and leave no name of its own.
//
// The disk a loop device stands for has no cache of its own that a cut could lose: what the
// file system sent to it stays. The model of cli/power_cut_test.cc covers a disk that loses or
// reorders what was not flushed; these cuts hold the real program on the real file systems,
// their logs and their recovery.
//
// --older-backup expected-to-fail counts the cuts that find the older backup gone while
// verdata.mul is still the old file, and does not fail for them.
//
// --unguarded runs, in place of orbinel, a writer that rewrites verdata.mul in place and flushes
// nothing. The checks must catch it in at least one cut: this shows that the shut-down stops
// the disk as a power cut would, on this kernel and file system.
//
// Exit status: 0 every check held, 1 a check failed (each failing cut is described on standard
// output), 2 a usage error, 77 the file system can't be shut down so (the last line says why).

#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tools/crash_promise.h"

namespace {

using Clock = std::chrono::steady_clock;

/// The shut-down request of ext4, xfs and btrfs (the number of XFS_IOC_GOINGDOWN, which newer
/// kernel headers call FS_IOC_GOINGDOWN).
constexpr unsigned long GoingDownRequest = _IOR('X', 125, uint32_t);

/// Its flag for stopping at once without writing the log.
constexpr uint32_t GoingDownNoLogFlush = 2;

/// How long a run may take to end once the file system under it is shut down.
constexpr auto RunDeadline = std::chrono::seconds(30);

/// How long an unmount may wait for the file system to be let go of.
constexpr auto UnmountDeadline = std::chrono::seconds(10);

/// After every this many cuts a run goes to its end beside what the cut left.
constexpr size_t CutsBetweenWholeRuns = 10;

/// The cuts fall between a run's start and this many times the time a whole run takes.
constexpr double CutSpread = 1.25;

/// What verdata.mul.bak holds before a run with --backup: a file of an earlier run.
const std::string OlderBackup = "an older verdata.mul.bak, kept by an earlier run\n";

/// What the tool is to do.
struct TOptions {
  std::string Orbinel, Device, Type, Mount, Folder, Pair;
  size_t Cuts = 0;
  bool Backup = false;
  uint64_t Seed = 0;
  bool OlderBackupRequired = true;
  bool Unguarded = false;
};

/// The contents of a run: verdata.mul before and after it, and patchdata.mul.
struct TContents {
  std::string Old, New, Twice, Patch;
};

/// Says what went wrong with the tool itself (not with a run) and ends it with 1.
[[noreturn]] void Die(const std::string& what) {
  std::printf("orbinel-power-cut: %s\n", what.c_str());
  std::fflush(stdout);
  std::exit(1);
}

/// `what` and the system's reason for the last failed call.
std::string WithReason(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// ---- Files -------------------------------------------------------------------------------------

/// The whole of the file `path`, or nothing if there is none or it can't be read.
std::optional<std::string> ReadWhole(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      close(fd);
      if (got < 0) return std::nullopt;
      return bytes;
    }
    bytes.append(buffer, static_cast<size_t>(got));
  }
}

/// Writes `bytes` to the new file `path` and flushes it to the disk.
void WriteDurably(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) Die(WithReason("can't create " + path));
  for (size_t put = 0; put < bytes.size();) {
    const ssize_t done = write(fd, bytes.data() + put, bytes.size() - put);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) Die(WithReason("can't write " + path));
    put += static_cast<size_t>(done);
  }
  if (fsync(fd) != 0) Die(WithReason("can't flush " + path));
  close(fd);
}

/// Flushes the names of the folder `path` to the disk.
void FlushFolder(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0) Die(WithReason("can't flush the folder " + path));
  close(fd);
}

/// The names in the folder `path`, sorted.
std::vector<std::string> NamesIn(const std::string& path) {
  DIR* folder = opendir(path.c_str());
  if (folder == nullptr) Die(WithReason("can't list " + path));
  std::vector<std::string> names;
  while (const dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(folder);
  std::sort(names.begin(), names.end());
  return names;
}

/// Empties the folder `path` and puts the files of a run's start in it, durably: verdata.mul
/// (`verdata`), patchdata.mul and, with a backup, the older verdata.mul.bak.
void SetUp(const TOptions& options, const std::string& path, const std::string& verdata,
           const TContents& contents) {
  for (const std::string& name : NamesIn(path)) {
    if (unlink((path + "/" + name).c_str()) != 0) Die(WithReason("can't remove " + name));
  }
  WriteDurably(path + "/verdata.mul", verdata);
  WriteDurably(path + "/patchdata.mul", contents.Patch);
  if (options.Backup) WriteDurably(path + "/verdata.mul.bak", OlderBackup);
  FlushFolder(path);
}

// ---- Runs --------------------------------------------------------------------------------------

/// A run under way: the process, a pidfd that becomes readable when it ends, and the pipe of
/// its standard output and error.
struct TRun {
  pid_t Pid = -1;
  int PidFd = -1;
  int Output = -1;
  Clock::time_point Start;
  std::string Said;
};

/// How a run ended: its exit status (128 + the signal that ended it), what it said, and how
/// long it took.
struct TRunEnd {
  int Status = -1;
  std::string Said;
  double Ms = 0;
};

/// Starts a run in the folder `path`: the real orbinel (with `--version`, that alone), or with
/// --unguarded a writer that puts `unguarded` into verdata.mul in place and flushes nothing.
TRun StartRun(const TOptions& options, const std::string& path, const std::string& unguarded,
              bool version = false) {
  int pipes[2];
  if (pipe2(pipes, O_CLOEXEC) != 0) Die(WithReason("pipe"));
  const pid_t parent = getpid();
  TRun run;
  run.Start = Clock::now();
  run.Pid = fork();
  if (run.Pid < 0) Die(WithReason("fork"));
  if (run.Pid == 0) {
    // The run ends with this tool, so that nothing is left on the file system.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(126);
    if (options.Unguarded) {
      const int fd = open((path + "/verdata.mul").c_str(), O_WRONLY | O_TRUNC);
      if (fd < 0) _exit(1);
      for (size_t put = 0; put < unguarded.size();) {
        const ssize_t done = write(fd, unguarded.data() + put, unguarded.size() - put);
        if (done <= 0) _exit(1);
        put += static_cast<size_t>(done);
      }
      _exit(close(fd) == 0 ? 0 : 1);
    }
    const int none = open("/dev/null", O_RDONLY);
    dup2(none, STDIN_FILENO);
    dup2(pipes[1], STDOUT_FILENO);
    dup2(pipes[1], STDERR_FILENO);
    std::vector<std::string> args = {options.Orbinel, "-q", "-C", path};
    if (options.Backup) args.push_back("--backup");
    if (version) args = {options.Orbinel, "--version"};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(pipes[1]);
  run.Output = pipes[0];
  run.PidFd = static_cast<int>(syscall(SYS_pidfd_open, run.Pid, 0));
  if (run.PidFd < 0) Die(WithReason("pidfd_open"));
  return run;
}

/// Waits until `run` has ended or `deadline` has come, reading what it says meanwhile. True,
/// with `end` filled in, if it ended.
bool WaitForEnd(TRun& run, Clock::time_point deadline, TRunEnd& end) {
  for (;;) {
    pollfd fds[2] = {{run.PidFd, POLLIN, 0}, {run.Output, POLLIN, 0}};
    const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec timeout = {static_cast<time_t>(ns / 1'000'000'000), ns % 1'000'000'000};
    const int ready = ppoll(fds, run.Output >= 0 ? 2 : 1, &timeout, nullptr);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) Die(WithReason("ppoll"));
    if (run.Output >= 0 && fds[1].revents != 0) {
      char buffer[4096];
      const ssize_t got = read(run.Output, buffer, sizeof buffer);
      if (got > 0) {
        run.Said.append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(run.Output);
        run.Output = -1;
      }
      continue;
    }
    if (fds[0].revents != 0) break;
    if (ready == 0) return false;
  }
  const auto now = Clock::now();
  int status = 0;
  if (waitpid(run.Pid, &status, 0) != run.Pid) Die(WithReason("waitpid"));
  // What it wrote before it ended is in the pipe still.
  for (char buffer[4096]; run.Output >= 0;) {
    const ssize_t got = read(run.Output, buffer, sizeof buffer);
    if (got > 0) {
      run.Said.append(buffer, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      close(run.Output);
      run.Output = -1;
    }
  }
  close(run.PidFd);
  end.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  end.Said = run.Said;
  end.Ms = std::chrono::duration<double, std::milli>(now - run.Start).count();
  return true;
}

/// Kills `run`, which did not end in time, and waits for it.
void Kill(TRun& run) {
  kill(run.Pid, SIGKILL);
  TRunEnd end;
  if (!WaitForEnd(run, Clock::now() + RunDeadline, end)) Die("a killed run did not end");
}

/// A run of orbinel in `path` (or `orbinel --version`) from start to end; dies if it does not
/// end in time.
TRunEnd WholeRun(const TOptions& options, const std::string& path, bool version = false) {
  TRun run = StartRun(options, path, {}, version);
  TRunEnd end;
  if (!WaitForEnd(run, Clock::now() + RunDeadline, end)) {
    Kill(run);
    Die("a run did not end within 30 s");
  }
  return end;
}

// ---- Cutting the power -------------------------------------------------------------------------

/// Shuts the file system mounted at `mount` down with `flags`. Returns 0 or the errno.
int ShutDown(const std::string& mount, uint32_t flags) {
  const int fd = open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int result = ioctl(fd, GoingDownRequest, &flags);
  const int error = result == 0 ? 0 : errno;
  close(fd);
  return error;
}

/// Unmounts the file system at the mount point and mounts it again.
void Remount(const TOptions& options) {
  const auto deadline = Clock::now() + UnmountDeadline;
  // What held the file system (a run just ended) lets go of it within the deadline.
  while (umount2(options.Mount.c_str(), 0) != 0) {
    if (errno != EBUSY || Clock::now() > deadline) {
      Die(WithReason("can't unmount " + options.Mount));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The file system is gone once nothing holds its device. A copy of the mount in another
  // mount namespace would keep it, shut down as it is, and the mount below would find it again.
  for (;;) {
    const int fd = open(options.Device.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    if (fd >= 0) {
      close(fd);
      break;
    }
    if (errno != EBUSY || Clock::now() > deadline) {
      Die(WithReason(options.Device +
                     " is still held after the unmount (mounted in another mount namespace?)"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (mount(options.Device.c_str(), options.Mount.c_str(), options.Type.c_str(), 0, nullptr) != 0) {
    Die(WithReason("can't mount " + options.Device + " at " + options.Mount + " again"));
  }
}

/// Whether the file system at the mount point knows the shut-down request; if not, why. Asked
/// with flags that no file system takes, so that nothing is shut down.
std::optional<std::string> CantShutDown(const TOptions& options) {
  const int error = ShutDown(options.Mount, 0xFFFFFFFF);
  if (error == EINVAL) return std::nullopt;
  if (error == 0) {
    // It shut down all the same: mount it again, and go on.
    Remount(options);
    return std::nullopt;
  }
  return options.Type +
         " here can't be shut down without its log (FS_IOC_GOINGDOWN: " + std::strerror(error) +
         ")";
}

// ---- What a cut left -----------------------------------------------------------------------

/// What the folder holds after a cut.
struct TFound {
  std::vector<std::string> Names;
  std::optional<std::string> Verdata, Patch, Backup;
  std::vector<std::string> Unfinished;          ///< names of the unfinished files
  std::vector<std::string> UnfinishedContents;  ///< what each of them holds
  std::vector<std::string> Others;  ///< every name but verdata.mul, patchdata.mul, verdata.mul.bak
};

/// What the folder `path` holds after a cut.
TFound Look(const TOptions& options, const std::string& path) {
  TFound found;
  found.Names = NamesIn(path);
  found.Verdata = ReadWhole(path + "/verdata.mul");
  found.Patch = ReadWhole(path + "/patchdata.mul");
  found.Backup = ReadWhole(path + "/verdata.mul.bak");
  for (const std::string& name : found.Names) {
    if (name == "verdata.mul" || name == "patchdata.mul" || name == "verdata.mul.bak") continue;
    found.Others.push_back(name);
    if (IsUnfinishedName(name, "verdata.mul.") ||
        (options.Backup && IsUnfinishedName(name, "verdata.mul.bak."))) {
      found.Unfinished.push_back(name);
      found.UnfinishedContents.push_back(ReadWhole(path + "/" + name).value_or(""));
    }
  }
  return found;
}

/// What a file holds, in words.
std::string Describe(const std::optional<std::string>& bytes, const TContents& contents) {
  if (!bytes) return "missing";
  if (*bytes == contents.Old) return "old";
  if (*bytes == contents.New) return "new";
  if (*bytes == OlderBackup) return "the older backup";
  return std::to_string(bytes->size()) + " bytes of none of the files";
}

/// The checks that failed, and those that are expected to fail for now.
struct TVerdict {
  std::vector<std::string> Failed, ExpectedFailures;
};

/// Holds what a cut left to the crash promise (tools/crash_promise.h); `succeeded` is whether
/// the run reported success in a way that promises the new file. With --older-backup
/// expected-to-fail, an older backup gone while verdata.mul is not the new file is expected.
TVerdict Judge(const TOptions& options, const TFound& found, const TContents& contents,
               bool succeeded) {
  const auto content = [&](const std::optional<std::string>& bytes) {
    return TCrashContent{.Exists = bytes.has_value(),
                         .Old = bytes == contents.Old,
                         .New = bytes == contents.New,
                         .Older = bytes == OlderBackup};
  };
  const TCrashRun run{.Backup = options.Backup,
                      .OlderBackup = options.Backup,
                      .Said = succeeded ? TCrashSaid::Succeeded : TCrashSaid::Nothing};
  TCrashLeft left;
  left.Verdata = content(found.Verdata);
  left.Backup = content(found.Backup);
  left.PatchAsItWas = found.Patch == contents.Patch;
  left.OldUnderAnotherName = [&] {
    return std::count(found.UnfinishedContents.begin(), found.UnfinishedContents.end(),
                      contents.Old) > 0;
  };
  left.NewNames = found.Others;
  TVerdict verdict;
  for (const TCrashFinding& finding : JudgeCrash(run, left)) {
    const bool expected =
        finding.Breach == TCrashBreach::OlderBackupGone && !options.OlderBackupRequired;
    (expected ? verdict.ExpectedFailures : verdict.Failed).push_back(finding.Words);
  }
  return verdict;
}

/// `text` on one line, for the log.
std::string OneLine(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::replace(text.begin(), text.end(), '\n', '|');
  return text;
}

/// The median of `values`.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// ---- The cuts ----------------------------------------------------------------------------------

/// Counts of what the cuts found, for the summary.
struct TTally {
  size_t Cuts = 0, EndedBefore = 0, Old = 0, New = 0, WithUnfinished = 0, WholeRuns = 0;
  size_t NewUnreported = 0;  ///< cuts that found the new file where the run had not succeeded
  size_t FailedCuts = 0, ExpectedFailures = 0;
  std::map<int, size_t> StatusesAfter;  ///< exit statuses of runs that the cut stopped
};

/// Whole runs, uncut: what a run makes of the old file and of the new one, and how long a run
/// takes.
double Calibrate(const TOptions& options, const std::string& path, TContents& contents) {
  std::vector<double> times;
  for (int i = 0; i < 3; ++i) {
    SetUp(options, path, contents.Old, contents);
    const TRunEnd end = WholeRun(options, path);
    if (end.Status != 0 || !end.Said.empty()) {
      Die("a whole run failed with " + std::to_string(end.Status) + ": " + OneLine(end.Said));
    }
    const std::optional<std::string> made = ReadWhole(path + "/verdata.mul");
    if (!made || (i > 0 && *made != contents.New)) Die("whole runs wrote different files");
    contents.New = *made;
    if (options.Backup && ReadWhole(path + "/verdata.mul.bak") != contents.Old) {
      Die("a whole run with --backup did not keep the old file as verdata.mul.bak");
    }
    times.push_back(end.Ms);
  }
  if (contents.New == contents.Old) Die("a run of this pair leaves verdata.mul as it was");
  SetUp(options, path, contents.New, contents);
  const TRunEnd end = WholeRun(options, path);
  if (end.Status != 0) Die("a whole run over the new file failed");
  contents.Twice = ReadWhole(path + "/verdata.mul").value_or("");
  return Median(times);
}

/// How long orbinel takes to start and end without touching a file: cuts before that find it
/// still starting.
double StartUpTime(const TOptions& options, const std::string& path) {
  std::vector<double> times;
  for (int i = 0; i < 3; ++i) {
    const TRunEnd end = WholeRun(options, path, true);
    if (end.Status != 0) Die("orbinel --version failed with " + std::to_string(end.Status));
    times.push_back(end.Ms);
  }
  return Median(times);
}

/// A run to its end beside what a cut left (`found`): it succeeds, says nothing, writes what a
/// run over the verdata.mul it found writes (keeping that one as the backup) and leaves no name
/// of its own. Adds what fails to `verdict`, as expected to fail if the cut left a state that
/// is itself expected to fail for now; returns how long it took.
double RunBesideLeftovers(const TOptions& options, const std::string& path, const TFound& found,
                          const TContents& contents, TVerdict& verdict) {
  TOptions real = options;
  real.Unguarded = false;
  const TRunEnd end = WholeRun(real, path);
  std::vector<std::string>& failed =
      verdict.ExpectedFailures.empty() ? verdict.Failed : verdict.ExpectedFailures;
  const auto fail = [&](const std::string& what) {
    failed.push_back("the run after the cut: " + what);
  };
  // A backup's new name that the cut left can be a second link to the verdata.mul found: the
  // run then says, truly, that another link keeps the old content; nothing else.
  const bool linkLeft = std::any_of(
      found.Names.begin(), found.Names.end(),
      [](const std::string& name) { return IsUnfinishedName(name, "verdata.mul.bak."); });
  const bool saysLink = end.Said.starts_with(
                            "orbinel: verdata.mul: 1 other hard link keeps the old "
                            "content (only this name gets the new one)\n") &&
                        end.Said.find('\n') + 1 == end.Said.size();
  if (!end.Said.empty() && !(linkLeft && saysLink)) fail("it said: " + OneLine(end.Said));
  if (end.Status != 0) {
    fail("it ended with " + std::to_string(end.Status));
    return end.Ms;
  }
  const std::optional<std::string> now = ReadWhole(path + "/verdata.mul");
  if (now != (found.Verdata == contents.Old ? contents.New : contents.Twice)) {
    fail("verdata.mul is not what a run over the one it found writes");
  }
  if (options.Backup && ReadWhole(path + "/verdata.mul.bak") != found.Verdata) {
    fail("verdata.mul.bak is not the verdata.mul it found");
  }
  for (const std::string& name : NamesIn(path)) {
    const bool known = std::find(found.Names.begin(), found.Names.end(), name) != found.Names.end();
    if (!known && !(options.Backup && name == "verdata.mul.bak")) fail("it left " + name);
  }
  return end.Ms;
}

/// One cut, `delayMs` after the start of a run (if negative, as soon as the run has ended);
/// adds what it found to `tally`, and the run's time to `times` where it ran to its end.
void Cut(const TOptions& options, const std::string& path, const TContents& contents, size_t number,
         double delayMs, std::vector<double>& times, TTally& tally) {
  const auto began = Clock::now();
  SetUp(options, path, contents.Old, contents);
  TRun run = StartRun(options, path, contents.New);
  const auto cutAt = delayMs < 0
                         ? Clock::now() + RunDeadline
                         : run.Start + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double, std::milli>(delayMs));
  TRunEnd end;
  const bool endedBefore = WaitForEnd(run, cutAt, end);
  const int error = ShutDown(options.Mount, GoingDownNoLogFlush);
  if (error != 0) Die("the shut-down failed: " + std::string(std::strerror(error)));
  std::string said;
  if (!endedBefore && !WaitForEnd(run, Clock::now() + RunDeadline, end)) {
    Kill(run);
    said = "did not end within 30 s of the cut";
  }
  const auto cut = Clock::now();
  Remount(options);
  const auto remounted = Clock::now();
  const TFound found = Look(options, path);
  // With nothing said, success means the new file is on the disk; a run that found out that
  // it might not be would have said so.
  const bool succeeded = end.Status == 0 && (endedBefore || end.Said.empty());
  TVerdict verdict = Judge(options, found, contents, succeeded);
  if (!said.empty()) verdict.Failed.push_back("the run " + said);

  ++tally.Cuts;
  if (endedBefore) {
    ++tally.EndedBefore;
    times.push_back(end.Ms);
  } else {
    ++tally.StatusesAfter[end.Status];
  }
  tally.Old += found.Verdata == contents.Old;
  tally.New += found.Verdata == contents.New;
  tally.NewUnreported += found.Verdata == contents.New && !succeeded;
  tally.WithUnfinished += !found.Unfinished.empty();

  std::string line =
      "cut " + std::to_string(number) + " " +
      (delayMs < 0 ? "once it ended" : "at " + std::to_string(delayMs).substr(0, 5) + " ms") +
      ": the run ended " + (endedBefore ? "before it" : "after it") + " with " +
      std::to_string(end.Status);
  if (!end.Said.empty()) line += " (" + OneLine(end.Said) + ")";
  line += "; verdata.mul " + Describe(found.Verdata, contents);
  if (options.Backup || found.Backup)
    line += ", verdata.mul.bak " + Describe(found.Backup, contents);
  if (found.Patch != contents.Patch) line += ", patchdata.mul " + Describe(found.Patch, contents);
  for (const std::string& name : found.Unfinished) line += ", " + name;
  if (!options.Unguarded && number % CutsBetweenWholeRuns == 0 && verdict.Failed.empty()) {
    const size_t failures = verdict.Failed.size() + verdict.ExpectedFailures.size();
    times.push_back(RunBesideLeftovers(options, path, found, contents, verdict));
    ++tally.WholeRuns;
    const bool held = verdict.Failed.size() + verdict.ExpectedFailures.size() == failures;
    line += "; a run beside it: " + std::string(held ? "ok" : "failed");
  }
  const auto ms = [](Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  line += " (" + ms(Clock::now() - began) + " ms, mounting again " + ms(remounted - cut) + ")";
  std::printf("%s\n", line.c_str());
  // What the checks find of the unguarded writer is what they are to find.
  for (const std::string& what : verdict.Failed) {
    std::printf("  %s: %s\n", options.Unguarded ? "caught" : "FAIL", what.c_str());
  }
  for (const std::string& what : verdict.ExpectedFailures) {
    std::printf("  expected to fail for now: %s\n", what.c_str());
  }
  tally.ExpectedFailures += !verdict.ExpectedFailures.empty();
  tally.FailedCuts += !verdict.Failed.empty();
}

/// The summary of the cuts, on one line.
std::string Summary(const TOptions& options, const TTally& tally) {
  const auto count = [](size_t n) { return std::to_string(n); };
  const std::string name = options.Type + (options.Backup ? " --backup" : "");
  if (options.Unguarded) {
    return name + ", a writer that flushes nothing: " + count(tally.Cuts) +
           " cuts once it said it was done, " + count(tally.FailedCuts) + " caught it";
  }
  std::string text = name + ": " + count(tally.Cuts) + " cuts, " + count(tally.EndedBefore) +
                     " after the run's end; verdata.mul old " + count(tally.Old) + ", new " +
                     count(tally.New) + " (" + count(tally.NewUnreported) +
                     " before the run succeeded); runs stopped by a cut ended with";
  for (const auto& [status, n] : tally.StatusesAfter)
    text += " " + count(status) + " (" + count(n) + "x)";
  text += "; unfinished files left by " + count(tally.WithUnfinished) + " cuts; " +
          count(tally.WholeRuns) + " runs beside them; " + count(tally.FailedCuts) + " cuts failed";
  if (!options.OlderBackupRequired) {
    text += ", " + count(tally.ExpectedFailures) +
            " found the older backup gone with verdata.mul not replaced (expected to fail for now)";
  }
  return text;
}

void Usage() {
  std::fputs(
      "usage: orbinel-power-cut --orbinel PATH --device DEV --type TYPE --mount DIR\n"
      "         --folder NAME --pair DIR --cuts N [--backup] [--seed N]\n"
      "         [--older-backup required|expected-to-fail] [--unguarded]\n",
      stderr);
}

bool ParseOptions(int argc, char** argv, TOptions& options) {
  enum { Orbinel = 1, Device, Type, Mount, Folder, Pair, Cuts, Backup, Seed, Older, Unguarded };
  static const option longOptions[] = {{"orbinel", required_argument, nullptr, Orbinel},
                                       {"device", required_argument, nullptr, Device},
                                       {"type", required_argument, nullptr, Type},
                                       {"mount", required_argument, nullptr, Mount},
                                       {"folder", required_argument, nullptr, Folder},
                                       {"pair", required_argument, nullptr, Pair},
                                       {"cuts", required_argument, nullptr, Cuts},
                                       {"backup", no_argument, nullptr, Backup},
                                       {"seed", required_argument, nullptr, Seed},
                                       {"older-backup", required_argument, nullptr, Older},
                                       {"unguarded", no_argument, nullptr, Unguarded},
                                       {nullptr, 0, nullptr, 0}};
  for (int option; (option = getopt_long(argc, argv, "", longOptions, nullptr)) != -1;) {
    switch (option) {
      case Orbinel:
        options.Orbinel = optarg;
        break;
      case Device:
        options.Device = optarg;
        break;
      case Type:
        options.Type = optarg;
        break;
      case Mount:
        options.Mount = optarg;
        break;
      case Folder:
        options.Folder = optarg;
        break;
      case Pair:
        options.Pair = optarg;
        break;
      case Cuts:
        options.Cuts = std::strtoull(optarg, nullptr, 10);
        break;
      case Backup:
        options.Backup = true;
        break;
      case Seed:
        options.Seed = std::strtoull(optarg, nullptr, 10);
        break;
      case Older:
        if (std::strcmp(optarg, "required") != 0 && std::strcmp(optarg, "expected-to-fail") != 0) {
          return false;
        }
        options.OlderBackupRequired = std::strcmp(optarg, "required") == 0;
        break;
      case Unguarded:
        options.Unguarded = true;
        break;
      default:
        return false;
    }
  }
  return optind == argc && !options.Orbinel.empty() && !options.Device.empty() &&
         !options.Type.empty() && !options.Mount.empty() && !options.Folder.empty() &&
         !options.Pair.empty() && options.Cuts > 0 && !(options.Unguarded && options.Backup);
}

}  // namespace

int main(int argc, char** argv) {
  TOptions options;
  if (!ParseOptions(argc, argv, options)) {
    Usage();
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (options.Seed == 0) options.Seed = std::random_device()();
  TContents contents;
  const std::optional<std::string> old = ReadWhole(options.Pair + "/verdata.mul");
  const std::optional<std::string> patch = ReadWhole(options.Pair + "/patchdata.mul");
  if (!old || !patch) Die("can't read the pair in " + options.Pair);
  contents.Old = *old;
  contents.Patch = *patch;
  // The runs are waited for through a pidfd (Linux 5.3).
  const int probe = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
  if (probe < 0) {
    std::printf("can't cut: %s\n", WithReason("this kernel gives no pidfd").c_str());
    return 77;
  }
  close(probe);
  if (const std::optional<std::string> reason = CantShutDown(options)) {
    std::printf("can't cut: %s\n", reason->c_str());
    return 77;
  }
  const std::string path = options.Mount + "/" + options.Folder;
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) Die(WithReason("can't make " + path));

  // Whole runs: the new file (which the unguarded writer writes too), and the time that the
  // cuts are spread over, which each whole run afterwards brings up to date. The cuts fall
  // from the end of orbinel's start on; the unguarded writer is cut once it has said that it
  // is done.
  TOptions real = options;
  real.Unguarded = false;
  std::vector<double> times = {Calibrate(real, path, contents)};
  const double startUp = StartUpTime(real, path);
  std::printf("%s%s: seed %" PRIu64 ", a whole run takes %.2f ms, of which %.2f to start\n",
              options.Type.c_str(), options.Backup ? " --backup" : "", options.Seed, Median(times),
              startUp);
  std::mt19937_64 random(options.Seed);
  TTally tally;
  for (size_t number = 1; number <= options.Cuts; ++number) {
    // The latest whole runs say how long one takes now.
    const std::vector<double> recent(times.end() - std::min<ptrdiff_t>(5, std::ssize(times)),
                                     times.end());
    const double last = CutSpread * Median(recent);
    const double delayMs = options.Unguarded ? -1
                                             : std::uniform_real_distribution<double>(
                                                   startUp < last ? startUp : 0, last)(random);
    Cut(options, path, contents, number, delayMs, times, tally);
  }
  std::printf("summary: %s\n", Summary(options, tally).c_str());
  if (options.Unguarded) {
    if (tally.FailedCuts == 0) {
      std::printf(
          "FAIL: no cut caught a writer that flushes nothing: the shut-down does not "
          "stop the disk as a power cut would\n");
      return 1;
    }
    return 0;
  }
  // Where the cuts found verdata.mul only ever old or only ever new, they did not fall across
  // the run, and held it to nothing.
  if (tally.Cuts >= 100 && (tally.Old == 0 || tally.New == 0)) {
    std::printf("FAIL: the cuts did not fall across the runs (verdata.mul old %zu, new %zu)\n",
                tally.Old, tally.New);
    return 1;
  }
  if (!options.OlderBackupRequired && options.Backup && tally.ExpectedFailures == 0) {
    std::printf(
        "note: no cut found the older backup gone with verdata.mul not replaced: "
        "--older-backup required may hold now\n");
  }
  return tally.FailedCuts == 0 ? 0 : 1;
}
