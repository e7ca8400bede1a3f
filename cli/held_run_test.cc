// The real program held at a chosen file call by the test-only interposer
// (tools/fault_interposer.cc, ORBINEL_HOLD), so that something happens at exactly that moment
// of a run: a signal arrives while the new file is there, or another program changes an input
// after it has been read.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "cli/safety_testing.h"
#include "index/index_file_testing.h"
#include "patch/sample_files_testing.h"
#include "platform/access_list_testing.h"

namespace {

/// The moments of a plain run that a signal is sent at: the new file made but not yet written,
/// and written whole but not yet flushed and put in place.
constexpr const char* NewFileMoments[] = {"write:0", "fsync:0"};

class HeldRunTest : public testing::Test {
 protected:
  void SetUp() override {
    // Signals that leave a core would leave it in the run's folder.
    struct rlimit none {};
    getrlimit(RLIMIT_CORE, &none);
    none.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &none);
    Restore();
  }

  /// Puts the sample pair in place, and nothing else.
  void Restore() {
    for (const std::string& name : folder_.Names()) std::filesystem::remove(folder_ / name);
    WriteWholeFile(folder_ / "verdata.mul", SampleTarget);
    WriteWholeFile(folder_ / "patchdata.mul", SamplePatch);
  }

  TTempFolder folder_;
};

/// How a run ends when a signal arrives.
enum class TEnding {
  AsTheSignal,  ///< its new file removed, then ended by the signal (128 + its number)
  FatalReport,  ///< its new file removed, then the fatal report of a fault (217)
  Ignored,      ///< not at all: the run goes on to its end
};

// Every signal that would end the process removes the run's new file first, and then ends it
// as the signal does; the signals of a fault in the program end it through the fatal report;
// a file size limit and a closed pipe are answered by the calls that meet them.
TEST_F(HeldRunTest, EverySignalThatEndsARunRemovesItsNewFileFirst) {
  struct TCase {
    int Signal;
    TEnding Ending;
  };
  const TCase cases[] = {
      {SIGINT, TEnding::AsTheSignal},    {SIGTERM, TEnding::AsTheSignal},
      {SIGHUP, TEnding::AsTheSignal},    {SIGQUIT, TEnding::AsTheSignal},
      {SIGABRT, TEnding::AsTheSignal},   {SIGUSR1, TEnding::AsTheSignal},
      {SIGUSR2, TEnding::AsTheSignal},   {SIGALRM, TEnding::AsTheSignal},
      {SIGVTALRM, TEnding::AsTheSignal}, {SIGPROF, TEnding::AsTheSignal},
      {SIGXCPU, TEnding::AsTheSignal},   {SIGPWR, TEnding::AsTheSignal},
      {SIGIO, TEnding::AsTheSignal},     {SIGSTKFLT, TEnding::AsTheSignal},
      {SIGRTMIN, TEnding::AsTheSignal},  {SIGRTMIN + 1, TEnding::AsTheSignal},
      {SIGRTMAX, TEnding::AsTheSignal},  {SIGTRAP, TEnding::FatalReport},
      {SIGSYS, TEnding::FatalReport},    {SIGSEGV, TEnding::FatalReport},
      {SIGXFSZ, TEnding::Ignored},       {SIGPIPE, TEnding::Ignored},
  };
  for (const TCase& c : cases) {
    for (const char* moment : NewFileMoments) {
      SCOPED_TRACE(testing::Message()
                   << "signal " << c.Signal << " (" << strsignal(c.Signal) << ") at " << moment);
      Restore();
      bool held = false;
      const TRunResult run = RunHeld(
          folder_.Path, {"-q"}, moment, [&](pid_t pid) { kill(pid, c.Signal); }, held);
      ASSERT_TRUE(held) << run.Err;
      switch (c.Ending) {
        case TEnding::AsTheSignal:
          EXPECT_EQ(run.Status, 128 + c.Signal) << run.Err;
          EXPECT_EQ(run.Err, "");
          break;
        case TEnding::FatalReport:
          EXPECT_TRUE(IsFatalReport(run.Err, 217)) << run.Err;
          EXPECT_EQ(run.Status, 217);
          break;
        case TEnding::Ignored:
          EXPECT_EQ(run.Status, 0) << run.Err;
          break;
      }
      const bool replaced = c.Ending == TEnding::Ignored;
      EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), replaced ? SampleResult : SampleTarget);
      EXPECT_EQ(ReadWholeFile(folder_ / "patchdata.mul"), SamplePatch);
      EXPECT_EQ(folder_.Names(), OnlyTheTwoFiles);
    }
  }
}

/// Writes a byte of `path` in place, at the same size, and sets its times back to what they
/// were (as `touch -r` would): only the change time tells.
void WriteInPlaceUnseen(const std::filesystem::path& path) {
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "#", 1, before.st_size - 1), 1);
  close(fd);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// An input that another program changes after it was read, while the run writes the new file,
// fails the run and leaves verdata.mul as it was, however little shows: the same size and the
// old modification time, or only its mode or owner changed.
TEST_F(HeldRunTest, AnInputChangedDuringTheRunIsNoticedByItsChangeTime) {
  struct TCase {
    const char* What;
    const char* File;
    std::function<void(const std::filesystem::path&)> Change;
    const char* Says;
  };
  const TCase cases[] = {
      {"patchdata.mul written, its modification time set back", "patchdata.mul", WriteInPlaceUnseen,
       "Error reading Patchdata.mul"},
      {"verdata.mul written, its modification time set back", "verdata.mul", WriteInPlaceUnseen,
       "Error reading Verdata.mul"},
      {"patchdata.mul's mode changed", "patchdata.mul",
       [](const std::filesystem::path& path) { ASSERT_EQ(chmod(path.c_str(), 0600), 0); },
       "Error reading Patchdata.mul"},
      {"patchdata.mul's owner changed", "patchdata.mul",
       [](const std::filesystem::path& path) {
         ASSERT_EQ(chown(path.c_str(), UnprivilegedUser, static_cast<gid_t>(-1)), 0);
       },
       "Error reading Patchdata.mul"},
  };
  bool skippedOwner = false;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    if (std::strstr(c.What, "owner") != nullptr && geteuid() != 0) {
      skippedOwner = true;
      continue;
    }
    Restore();
    const std::string input = *ReadWholeFile(folder_ / c.File);
    bool held = false;
    const TRunResult run = RunHeld(
        folder_.Path, {"-q"}, "fsync:0", [&](pid_t) { c.Change(folder_ / c.File); }, held);
    ASSERT_TRUE(held) << run.Err;
    EXPECT_EQ(run.Status, 1);
    EXPECT_EQ(run.Err, std::string("orbinel: ") + c.Says + ": it changed during the run\n");
    if (std::strcmp(c.File, "verdata.mul") != 0) {
      EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), SampleTarget);
    }
    EXPECT_EQ(folder_.Names(), OnlyTheTwoFiles);
  }
  if (skippedOwner) GTEST_SKIP() << "changing a file's owner needs root; that case was left out";
}

/// Whether the file system of `folder` can exchange two names in one step (renameat2's
/// RENAME_EXCHANGE), as a run's commit then does.
bool CanExchangeNames(const std::filesystem::path& folder) {
  const std::filesystem::path one = folder / "exchange.1", other = folder / "exchange.2";
  WriteWholeFile(one, "1");
  WriteWholeFile(other, "2");
  const bool exchanged =
      renameat2(AT_FDCWD, one.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0;
  std::filesystem::remove(one);
  std::filesystem::remove(other);
  return exchanged;
}

// A file that another moves onto verdata.mul after the run's last check, just before the new
// file takes its place, is never replaced by content made from the file that was read: the new
// file and verdata.mul are exchanged, what came out is not the file that was read, so that file
// gets its name back and the run fails. Nothing is left beside it, and an older backup stays.
// Where the name can't be given back (the second exchange fails), the new file stays in place,
// the run succeeds, and the other file is kept under the new file's name, which a note gives.
TEST_F(HeldRunTest, AFileMovedOntoTheTargetJustBeforeTheCommitKeepsTheName) {
  if (!CanExchangeNames(folder_.Path)) {
    GTEST_SKIP() << "the file system of " << folder_.Path << " can't exchange two names "
                 << "(renameat2's RENAME_EXCHANGE); there a moment between the last check and "
                 << "the rename remains";
  }
  struct TCase {
    const char* What;
    bool Backup;
    std::string Fault;  ///< as ORBINEL_FAULT; "" for none
    bool GivenBack;     ///< the other file gets its name back
  };
  const TCase cases[] = {
      {"a run", false, "", true},
      {"a run that keeps a backup", true, "", true},
      {"a run whose second exchange fails", false, "rename:1:16", false},
  };
  const std::string result = PatchedContent(SampleTarget, SamplePatch);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    Restore();
    if (c.Backup) WriteWholeFile(folder_ / "verdata.mul.bak", "an older backup");
    bool held = false;
    // The first rename of a run is the one that puts its new file in place.
    const TRunResult run = RunHeld(
        folder_.Path, c.Backup ? std::vector<std::string>{"--backup"} : std::vector<std::string>{},
        "rename:0",
        [&](pid_t) {
          WriteWholeFile(folder_ / "theirs.mul", "another file");
          std::filesystem::rename(folder_ / "theirs.mul", folder_ / "verdata.mul");
        },
        held,
        c.Fault.empty() ? std::vector<std::string>{} : std::vector{"ORBINEL_FAULT=" + c.Fault});
    ASSERT_TRUE(held) << run.Err;
    std::vector<std::string> names = folder_.Names();
    if (c.GivenBack) {
      EXPECT_EQ(run.Status, 1);
      EXPECT_EQ(run.Out, "");
      EXPECT_TRUE(run.Err.starts_with("orbinel: Error writing Verdata.mul: ")) << run.Err;
      EXPECT_TRUE(run.Err.ends_with("/verdata.mul is no longer the file that was read\n"))
          << run.Err;
      EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul"), "another file");
    } else {
      EXPECT_EQ(run.Status, 0) << run.Err;
      EXPECT_TRUE(run.Err.starts_with(
          "orbinel: verdata.mul: a file that took its name after it was read is kept as "))
          << run.Err;
      EXPECT_TRUE(ReadWholeFile(folder_ / "verdata.mul") == result);
      ASSERT_EQ(names.size(), 3u);
      EXPECT_TRUE(names[2].starts_with("verdata.mul.")) << names[2];
      EXPECT_NE(run.Err.find(names[2] + " (" + std::strerror(EBUSY) + ")"), std::string::npos)
          << run.Err;
      EXPECT_EQ(ReadWholeFile(folder_ / names[2]), "another file");
      names.pop_back();
    }
    if (c.Backup) {
      EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul.bak"), "an older backup");
      std::erase(names, "verdata.mul.bak");
    }
    EXPECT_EQ(names, OnlyTheTwoFiles);
  }
}

/// Someone a file may or may not let in: a user, in these groups.
struct TProbe {
  const char* Who;
  uid_t Uid;
  std::vector<gid_t> Groups;
};

/// What the file open as `fd` (O_PATH) lets `probe` do, by the kernel's own rule: "r" and "w"
/// for reading and writing, "-" for neither.
std::string AccessOf(int fd, const TProbe& probe) {
  const pid_t child = fork();
  if (child == 0) {
    if (setgroups(probe.Groups.size(), probe.Groups.data()) != 0 || setgid(probe.Uid) != 0 ||
        setuid(probe.Uid) != 0) {
      _exit(4);
    }
    _exit((faccessat(fd, "", R_OK, AT_EMPTY_PATH) == 0 ? 1 : 0) |
          (faccessat(fd, "", W_OK, AT_EMPTY_PATH) == 0 ? 2 : 0));
  }
  int status = -1;
  waitpid(child, &status, 0);
  const int may = WIFEXITED(status) ? WEXITSTATUS(status) : 4;
  EXPECT_LT(may, 4) << "can't act as " << probe.Who;
  const std::string access = std::string((may & 1) != 0 ? "r" : "") + ((may & 2) != 0 ? "w" : "");
  return access.empty() ? "-" : access;
}

// From the moment it is made until it has the old file's identity, the new file lets no one
// read or write it who could not read or write the old one; nor does a backup copied where
// links fail. Held before each call of the run from the new file's making to the rename, the
// files it has made let each of a few users in no further than the old file does: the owner,
// whose own bits may be fewer than the runner's new file has, a named user and the owning
// group of an access list whose mask is above that group's entry, and others.
TEST_F(HeldRunTest, TheNewFileLetsNoOneInWhomTheOldOneKeptOut) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root, to give the old file another owner and to try it as others";
  }
  constexpr uid_t Alice = 1234, Carol = 4321, Dave = 7777;
  constexpr gid_t Games = 5678;
  const TProbe probes[] = {{"the owner", Alice, {}},
                           {"a named user", Carol, {}},
                           {"a member of the group", Dave, {Games}},
                           {"others", UnprivilegedUser, {}}};
  // The owner and the owning group get nothing, a named user (Carol) reading: the mode's group
  // bits (0040) are the mask's.
  const std::string acl = AccessList({{0x01, 0, UINT32_MAX},
                                      {0x02, 4, Carol},
                                      {0x04, 0, UINT32_MAX},
                                      {0x10, 4, UINT32_MAX},
                                      {0x20, 0, UINT32_MAX}});
  struct TCase {
    const char* What;
    mode_t Mode;
    std::string Acl;
    std::vector<std::string> Args, Settings;
  };
  const TCase cases[] = {
      {"the owner's bits fewer than the group's", 0064, "", {"-q"}, {}},
      {"an access list that gives the owner nothing and the owning group less than its mask, "
       "with a backup copied where links fail",
       0040,
       acl,
       {"-q", "--backup"},
       {"ORBINEL_FAULT=link:0:1"}},
  };
  std::vector<std::string> untried;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    const auto arrange = [&] {
      Restore();
      const std::string old = (folder_ / "verdata.mul").string();
      EXPECT_EQ(chown(old.c_str(), Alice, Games), 0);
      EXPECT_EQ(chmod(old.c_str(), c.Mode), 0);
      return c.Acl.empty() ||
             setxattr(old.c_str(), "system.posix_acl_access", c.Acl.data(), c.Acl.size(), 0) == 0;
    };
    if (!arrange()) {
      untried.push_back(c.What);
      continue;
    }
    std::vector<std::string> oldAccess;
    const int oldFd = open((folder_ / "verdata.mul").c_str(), O_PATH | O_CLOEXEC);
    for (const TProbe& probe : probes) oldAccess.push_back(AccessOf(oldFd, probe));
    close(oldFd);
    // The calls of the run, from the one after the new file's making to the rename.
    const std::filesystem::path trace = folder_ / "trace";
    std::vector<std::string> settings = c.Settings;
    settings.push_back("ORBINEL_FAULT_TRACE=" + trace.string());
    const TRunResult traced = RunWithInterposer(folder_.Path, c.Args, settings);
    ASSERT_EQ(traced.Status, 0) << traced.Err;
    const std::vector<TCall> calls = ReadTrace(trace);
    std::filesystem::remove(trace);
    const auto made = std::find(calls.begin(), calls.end(), TCall{"open", "verdata.mul.XXXXXX"});
    const auto renamed = std::find(made, calls.end(), TCall{"rename", "verdata.mul"});
    ASSERT_NE(renamed, calls.end());
    for (auto call = made + 1; call <= renamed; ++call) {
      const std::string moment = CallOf(calls, static_cast<size_t>(call - calls.begin()));
      SCOPED_TRACE(moment);
      ASSERT_TRUE(arrange());
      bool held = false;
      const TRunResult run = RunHeld(
          folder_.Path, c.Args, moment,
          [&](pid_t) {
            for (const std::string& name : folder_.Names()) {
              if (name == "verdata.mul" || name == "patchdata.mul") continue;
              SCOPED_TRACE(name);
              const int fd = open((folder_ / name).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
              for (size_t i = 0; i < std::size(probes); ++i) {
                const std::string access = AccessOf(fd, probes[i]);
                for (const char may : access) {
                  EXPECT_TRUE(may == '-' || oldAccess[i].find(may) != std::string::npos)
                      << probes[i].Who << " may " << access << ", of the old file " << oldAccess[i];
                }
              }
              close(fd);
            }
          },
          held, c.Settings);
      ASSERT_TRUE(held) << run.Err;
      EXPECT_EQ(run.Status, 0) << run.Err;
    }
  }
  if (!untried.empty()) {
    GTEST_SKIP() << "the folder's file system takes no access lists; not tried: "
                 << testing::PrintToString(untried);
  }
}

// A run that opens verdata.mul just before another run puts its new file in place, and locks it
// only after that run has let the old file go, holds a file that no longer has the name: it
// opens the name again and patches what the other run wrote, so that neither run's work is lost.
TEST_F(HeldRunTest, ARunThatLocksAFileJustReplacedWorksFromTheNewOne) {
  // A patch that changes its own output: a key that verdata.mul lacks comes twice in it, so a
  // run adds both entries, and a run over that output keeps one.
  const std::string target = IndexFileBytes({Record(1, 1, 24, 3)}, "abc");
  const std::string patch = IndexFileBytes({Record(5, 5, 44, 2), Record(5, 5, 46, 2)}, "xxyy");
  const std::string once = PatchedContent(target, patch);
  const std::string twice = PatchedContent(once, patch);
  ASSERT_NE(twice, once) << "the patch must change its own output, or the runs can't be told";
  WriteWholeFile(folder_ / "verdata.mul", target);
  WriteWholeFile(folder_ / "patchdata.mul", patch);
  bool held = false;
  TRunResult other;
  const TRunResult run = RunHeld(
      folder_.Path, {"-q"}, "flock:0",
      [&](pid_t) { other = RunProgram(ORBINEL_PATH, {"-q"}, folder_.Path); }, held);
  ASSERT_TRUE(held) << run.Err;
  EXPECT_EQ(other.Status, 0) << other.Err;
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Err, "");
  EXPECT_TRUE(ReadWholeFile(folder_ / "verdata.mul") == twice);
  EXPECT_EQ(folder_.Names(), OnlyTheTwoFiles);
}

}  // namespace
