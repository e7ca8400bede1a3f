// The command line end to end, on real files in temporary folders: the table of cases that
// hold on every system (cli/command_line_cases_testing.h) run against orbinel, and what only a
// POSIX system has: permissions as a second user, inode flags, mounts, FIFOs, descriptors' names,
// file size limits and the rule of links.

#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "cli/command_line_cases_testing.h"
#include "cli/run_testing.h"
#include "cli/safety_testing.h"
#include "index/index_file.h"
#include "patch/sample_files_testing.h"
#include "platform/temp_folder_testing.h"

// The table's cases, in this system's words.

TSystemWords ThisSystem() {
  return {.Program = "orbinel",
          .NoSuchFile = "No such file or directory",
          .NoSuchFolder = "No such file or directory",
          .ReadOnly = "Permission denied",
          .ClosedPipe = "Broken pipe",
          .FullDevice = "No space left on device",
          .NameTooLong = "File name too long",
          .NegativeOffset = EINVAL,
          .HelpHolds = {"128 + N after signal N"},
          .HelpLacks = {}};
}

// Root may write any file: a case with a read-only file runs as UnprivilegedUser instead
// (RunCase), who then owns the case's folder and all its files, so that only the file's mode
// stands in the way.
void MakeReadOnly(const std::filesystem::path& folder, const std::filesystem::path& path) {
  if (geteuid() == 0) {
    EXPECT_EQ(lchown(folder.c_str(), UnprivilegedUser, UnprivilegedUser), 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      EXPECT_EQ(lchown(entry.path().c_str(), UnprivilegedUser, UnprivilegedUser), 0);
    }
  }
  EXPECT_EQ(chmod(path.c_str(), 0444), 0);
}

std::string FileStamp(const std::filesystem::path& path) {
  struct stat s {};
  if (lstat(path.c_str(), &s) != 0) return "not there";
  return "file " + std::to_string(s.st_dev) + ":" + std::to_string(s.st_ino) + ", mode " +
         std::to_string(s.st_mode) + ", owner " + std::to_string(s.st_uid) + ":" +
         std::to_string(s.st_gid) + ", " + std::to_string(s.st_size) + " bytes, modified at " +
         std::to_string(s.st_mtim.tv_sec) + "." + std::to_string(s.st_mtim.tv_nsec);
}

std::string FileIdentity(const std::filesystem::path& path) {
  struct stat s {};
  if (lstat(path.c_str(), &s) != 0) return "not there";
  return "mode " + std::to_string(s.st_mode & 07777) + ", owner " + std::to_string(s.st_uid) + ":" +
         std::to_string(s.st_gid);
}

TCaseRun RunCase(const TCommandLineCase& c, const std::filesystem::path& folder) {
  TCaseRun result;
  // Another program holding a file takes the lock that orbinel honours.
  std::vector<int> held;
  for (const THeldFile& h : c.Held) {
    const bool reading = h.Hold == THold::Reading;
    const int fd = open((folder / h.Name).c_str(), reading ? O_RDONLY : O_RDWR);
    EXPECT_EQ(flock(fd, reading ? LOCK_SH : LOCK_EX), 0) << h.Name;
    held.push_back(fd);
  }
  const bool unprivileged =
      geteuid() == 0 &&
      std::any_of(c.Before.begin(), c.Before.end(), [](const TCaseFile& f) { return f.ReadOnly; });
  std::string program = ORBINEL_PATH;
  std::vector<std::string> args = CaseArguments(c, folder);
  // Where standard output does not go to the test, a shell puts it in place, then becomes
  // orbinel.
  int pipeEnds[2] = {-1, -1};
  std::vector<int> keep;
  std::string redirect;
  switch (c.Stdout) {
    case TStdout::Captured:
      break;
    case TStdout::ClosedPipe:
      if (pipe(pipeEnds) != 0) ADD_FAILURE() << "no pipe";
      close(pipeEnds[0]);
      keep = {pipeEnds[1]};
      redirect = ">&" + std::to_string(pipeEnds[1]);
      break;
    case TStdout::FullDevice:
      if (access("/dev/full", W_OK) != 0) result.Skipped = "/dev/full is missing here";
      redirect = ">/dev/full";
      break;
    case TStdout::WithStderr:
      redirect = "2>&1";
      break;
  }
  if (!redirect.empty()) {
    args.insert(args.begin(), {"-c", "exec \"$0\" \"$@\" " + redirect, program});
    program = "/bin/sh";
  }
  if (result.Skipped.empty()) {
    const TRunResult run = RunProgram(program, args, folder / c.RunIn, unprivileged, nullptr, keep,
                                      std::chrono::seconds(60));
    EXPECT_FALSE(run.TimedOut) << "the run still went on after a minute";
    result.Status = static_cast<uint32_t>(run.Status);
    result.Out = run.Out;
    result.Err = run.Err;
  }
  if (pipeEnds[1] >= 0) close(pipeEnds[1]);
  for (const int fd : held) close(fd);
  return result;
}

namespace {

class CommandLineCase : public testing::TestWithParam<TCommandLineCase> {};

TEST_P(CommandLineCase, Holds) {
  TTempFolder folder;
  CheckCommandLineCase(GetParam(), folder.Path);
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLineCase, testing::ValuesIn(CommandLineCases(ThisSystem())),
                         CaseName);

// What only a POSIX system has.

using Names = std::vector<std::string>;

const Names BothFiles = {"patchdata.mul", "verdata.mul"};

class CommandLineTest : public testing::Test {
 protected:
  void SetUp() override {
    WriteWholeFile(folder_ / "verdata.mul", SampleTarget);
    WriteWholeFile(folder_ / "patchdata.mul", SamplePatch);
  }

  TRunResult Run(const std::vector<std::string>& args, bool unprivileged = false) {
    return RunProgram(ORBINEL_PATH, args, folder_.Path, unprivileged);
  }

  std::optional<std::string> Verdata() { return ReadWholeFile(folder_ / "verdata.mul"); }

  TTempFolder folder_;
};

void ExpectFailure(const TRunResult& run, int status, const std::string& err) {
  EXPECT_EQ(run.Status, status);
  EXPECT_EQ(run.Err, err);
  EXPECT_EQ(run.Out, "");
}

// A name that leads to a descriptor leads, once the inputs are open, to an input: it is looked
// up before they are, and never written through.
TEST_F(CommandLineTest, NeverWritesAPatchThroughADescriptorsName) {
  WriteWholeFile(folder_ / "old.mul", SampleTarget);
  WriteWholeFile(folder_ / "new.mul", SampleResult);
  for (int fd = 3; fd < 16; ++fd) {
    const std::string patch = "/dev/fd/" + std::to_string(fd);
    SCOPED_TRACE(patch);
    const TRunResult run = Run({"-q", "-f", "-m", "old.mul", "new.mul", patch});
    EXPECT_EQ(run.Status, 1);
    EXPECT_TRUE(run.Err.starts_with("orbinel: Error writing " + patch + ": ")) << run.Err;
    EXPECT_EQ(ReadWholeFile(folder_ / "old.mul"), SampleTarget);
    EXPECT_EQ(ReadWholeFile(folder_ / "new.mul"), SampleResult);
  }
}

// A file size limit that the new file would pass is found out before anything is written,
// wherever the limit falls in a write request, and the run fails with the system's reason
// (EFBIG) and leaves nothing; the file that reaches the limit exactly is written. (A write that
// reaches a limit all the same, one lowered during the run, fails through the fatal report with
// EFBIG: FaultInjectionTest.AShortWriteIsFollowedByOneForTheRest.)
TEST_F(CommandLineTest, AFileSizeLimitIsFoundOutBeforeAnythingIsWritten) {
  const size_t size = 3 * OutputBufferSize;
  const std::string target =
      IndexFileBytes({Record(5, 5, 24, static_cast<int32_t>(size))}, std::string(size, 'x'));
  WriteWholeFile(folder_ / "verdata.mul", target);
  // An empty patch: the new file is as large as the old.
  WriteWholeFile(folder_ / "patchdata.mul", IndexFileBytes({}, ""));
  const std::string real = std::filesystem::canonical(folder_.Path).string();
  const size_t limits[] = {OutputBufferSize, OutputBufferSize / 2 + 3,
                           OutputBufferSize + OutputBufferSize / 2, target.size() - 1};
  for (const size_t limit : limits) {
    SCOPED_TRACE(limit);
    const TRunResult run = RunProgram(
        "/usr/bin/prlimit", {"--fsize=" + std::to_string(limit), ORBINEL_PATH}, folder_.Path);
    ExpectFailure(run, 1,
                  "orbinel: Error writing Verdata.mul: can't create a file in " + real +
                      ": File too large (" + std::to_string(target.size()) +
                      " bytes, over the file size limit of " + std::to_string(limit) + ")\n");
    EXPECT_TRUE(Verdata() == target);
    EXPECT_EQ(folder_.Names(), BothFiles);
  }
  const TRunResult run = RunProgram(
      "/usr/bin/prlimit", {"-q", "--fsize=" + std::to_string(target.size()), ORBINEL_PATH, "-q"},
      folder_.Path);
  ExpectFailure(run, 0, "");
  EXPECT_EQ(folder_.Names(), BothFiles);
}

// A FIFO (or anything else that is not a regular file) is refused at once: opening one to read
// would wait for a writer, and reading it for data that may never come.
TEST_F(CommandLineTest, RefusesAFifoAtOnce) {
  struct TCase {
    const char* Name;
    std::vector<std::string> Args;
    const char* Says;
  };
  const TCase cases[] = {
      {"verdata.mul", {}, "orbinel: Error opening Verdata.mul: not a regular file\n"},
      {"verdata.mul", {"--dry-run"}, "orbinel: Error opening Verdata.mul: not a regular file\n"},
      {"patchdata.mul", {}, "orbinel: Error opening Patchdata.mul: not a regular file\n"},
      {"patchdata.mul",
       {"--list", "patchdata.mul"},
       "orbinel: Error opening patchdata.mul: not a regular file\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Name << " " << testing::PrintToString(c.Args));
    const std::filesystem::path fifo = folder_ / c.Name;
    std::filesystem::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const TRunResult run = RunProgram(ORBINEL_PATH, c.Args, folder_.Path, false, nullptr, {},
                                      std::chrono::seconds(10));
    EXPECT_FALSE(run.TimedOut) << "it waited on the FIFO";
    ExpectFailure(run, 1, c.Says);
    std::filesystem::remove(fifo);
    WriteWholeFile(folder_ / "verdata.mul", SampleTarget);
    WriteWholeFile(folder_ / "patchdata.mul", SamplePatch);
  }
  EXPECT_EQ(folder_.Names(), BothFiles);
}

TEST_F(CommandLineTest, LeavesTheTargetWhenItsFolderCantTakeANewFile) {
  chmod((folder_ / "verdata.mul").c_str(), 0666);
  chmod(folder_.Path.c_str(), 0555);
  ExpectFailure(Run({}, /*unprivileged=*/true), 1,
                "orbinel: Error writing Verdata.mul: can't create a file in " +
                    folder_.Path.string() + ": Permission denied\n");
  EXPECT_EQ(Verdata(), SampleTarget);
  EXPECT_EQ(folder_.Names(), BothFiles);
}

/// Undoes what a test arranged when it goes, however the test ends.
struct TUndo {
  std::function<void()> Undo;
  ~TUndo() { Undo(); }
};

/// Sets or clears the inode flag `flag` (FS_IOC_SETFLAGS) of `path`. False if the file system
/// or the process can't.
bool SetInodeFlag(const std::filesystem::path& path, unsigned flag, bool on) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int flags = 0;
  const bool done = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                    (flags = on ? flags | static_cast<int>(flag) : flags & ~static_cast<int>(flag),
                     ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  if (fd >= 0) close(fd);
  return done;
}

/// Gives the folder `folder` and the names in it to `user` (and the group of that number).
void GiveFolder(const std::filesystem::path& folder, uid_t user) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    lchown(entry.path().c_str(), user, user);
  }
  lchown(folder.c_str(), user, user);
}

/// The name of the user `user` in the system's list of users.
std::string NameOfUser(uid_t user) {
  const passwd* entry = getpwuid(user);
  return entry != nullptr ? entry->pw_name : std::to_string(user);
}

/// Whether this process may make a user namespace in which it is root (unshare(1) may).
bool MayMakeUserNamespace() {
  return RunProgram("/usr/bin/unshare", {"--user", "--map-root-user", "/bin/true"}, "/").Status ==
         0;
}

// A dry run says where a real run would fail, with the reason the real run then gives, and ends
// with the real run's status, quiet or not; and the real run fails before it has made anything,
// so that it leaves no name behind and an older backup as it was. Where a dry run finds nothing
// in the way, a real run succeeds.
TEST_F(CommandLineTest, ADryRunSaysWhatARealRunWouldMeet) {
  const bool root = geteuid() == 0;
  const std::string real = std::filesystem::canonical(folder_.Path).string();
  const std::string target = real + "/verdata.mul";
  const std::string size = std::to_string(SampleResult.size());
  const auto olderBackup = [&] { WriteWholeFile(folder_ / "verdata.mul.bak", "an older backup"); };
  olderBackup();
  TTempFolder elsewhere;
  WriteWholeFile(elsewhere / "verdata.mul", SampleTarget);
  // verdata.mul a link to a file of that name beside it.
  const auto linkTo = [&](const std::string& name, std::function<void()>& undo) {
    std::filesystem::rename(folder_ / "verdata.mul", folder_ / name);
    std::filesystem::create_symlink(name, folder_ / "verdata.mul");
    undo = [this, name] {
      std::filesystem::remove(folder_ / "verdata.mul");
      std::filesystem::rename(folder_ / name, folder_ / "verdata.mul");
    };
    return true;
  };
  struct TCase {
    const char* What;
    /// Arranges the case, saying in `undo` how to put it back; false if the machine can't.
    std::function<bool(std::function<void()>& undo)> Arrange;
    bool Unprivileged;  ///< the runs are made by the unprivileged user (when root runs the test)
    /// How the dry run ends: "a real run would fail", or "a real run needs write access"; null
    /// where a real run succeeds.
    const char* Ending;
    std::string Reason = {};
    /// If not empty, why a --make-patch to a new PATCH there fails as well, before it makes
    /// anything.
    std::string PatchReason = {};
    /// What the real run says, where that is not "orbinel: Error writing Verdata.mul: REASON";
    /// where a dry run finds nothing in the way, what a real run with a backup (which a dry run
    /// does not keep) fails with, if it does.
    std::string RealSays = {};
    /// The program that the runs are made through, with its arguments; none if empty.
    std::vector<std::string> Through = {};
    /// Where a real run succeeds: the name its backup takes, beside the real verdata.mul.
    std::string BackupAs = "verdata.mul.bak";
  };
  const TCase cases[] = {
      {"a folder that can't be written, with a verdata.mul that can",
       [&](std::function<void()>& undo) {
         chmod((folder_ / "verdata.mul").c_str(), 0666);
         chmod(folder_.Path.c_str(), 0555);
         undo = [&] { chmod(folder_.Path.c_str(), 0700); };
         return true;
       },
       root, "a real run needs write access",
       "can't create a file in " + real + ": Permission denied"},
      {"another's verdata.mul in a sticky folder",
       [&](std::function<void()>& undo) {
         chmod((folder_ / "verdata.mul").c_str(), 0666);
         chmod((folder_ / "verdata.mul.bak").c_str(), 0666);
         chmod(folder_.Path.c_str(), 01777);
         undo = [&] { chmod(folder_.Path.c_str(), 0700); };
         return root;
       },
       true, "a real run would fail",
       "can't replace " + target + ": it belongs to root and its folder is sticky"},
      {"another's verdata.mul in a sticky folder that the runner owns",
       [&](std::function<void()>& undo) {
         if (!root) return false;
         chmod((folder_ / "verdata.mul").c_str(), 0666);
         chmod((folder_ / "verdata.mul.bak").c_str(), 0666);
         lchown(folder_.Path.c_str(), UnprivilegedUser, UnprivilegedUser);
         chmod(folder_.Path.c_str(), 01777);
         undo = [&] {
           chmod(folder_.Path.c_str(), 0700);
           lchown(folder_.Path.c_str(), 0, 0);
         };
         return true;
       },
       true, nullptr},
      {"a file whose owner is outside the runner's user namespace, in a sticky folder",
       [&](std::function<void()>& undo) {
         // Root there may act as the owner only of the files of the users it maps: here, of
         // none but root's.
         if (!root || !MayMakeUserNamespace()) return false;
         chmod((folder_ / "verdata.mul").c_str(), 0666);
         lchown((folder_ / "verdata.mul").c_str(), UnprivilegedUser, UnprivilegedUser);
         lchown(folder_.Path.c_str(), UnprivilegedUser, UnprivilegedUser);
         chmod(folder_.Path.c_str(), 01777);
         undo = [&] {
           chmod(folder_.Path.c_str(), 0700);
           GiveFolder(folder_.Path, 0);
         };
         return true;
       },
       false,
       "a real run would fail",
       "can't replace " + target + ": it belongs to " + NameOfUser(UnprivilegedUser) +
           " and its folder is sticky",
       "",
       "",
       {"/usr/bin/unshare", "--user", "--map-root-user"}},
      {"an append-only folder",
       [&](std::function<void()>& undo) {
         undo = [&] { SetInodeFlag(folder_.Path, FS_APPEND_FL, false); };
         return SetInodeFlag(folder_.Path, FS_APPEND_FL, true);
       },
       false, "a real run would fail", "can't replace " + target + ": its folder is append-only",
       "can't put the new file in place as " + real + "/p.mul: its folder is append-only"},
      {"an append-only folder that its user may write but not read (a drop folder)",
       [&](std::function<void()>& undo) {
         if (!root) return false;
         // Its user owns it and its files. The flag forbids a change of mode: it comes last.
         undo = [this] {
           SetInodeFlag(folder_.Path, FS_APPEND_FL, false);
           chmod(folder_.Path.c_str(), 0700);
           GiveFolder(folder_.Path, 0);
         };
         GiveFolder(folder_.Path, UnprivilegedUser);
         chmod(folder_.Path.c_str(), 0300);
         return SetInodeFlag(folder_.Path, FS_APPEND_FL, true);
       },
       true, "a real run would fail", "can't replace " + target + ": its folder is append-only",
       "can't put the new file in place as " + real + "/p.mul: its folder is append-only"},
      {"an append-only verdata.mul",
       [&](std::function<void()>& undo) {
         undo = [&] { SetInodeFlag(folder_ / "verdata.mul", FS_APPEND_FL, false); };
         return root && SetInodeFlag(folder_ / "verdata.mul", FS_APPEND_FL, true);
       },
       false, "a real run needs write access",
       "no write access to verdata.mul: Operation not permitted", "",
       "orbinel: Error opening Verdata.mul: Operation not permitted\n"},
      {"a verdata.mul that is a mount point",
       [&](std::function<void()>& undo) {
         // In a mount namespace of the test's own, which goes with it whatever happens.
         undo = [&] { umount((folder_ / "verdata.mul").c_str()); };
         return root && unshare(CLONE_NEWNS) == 0 &&
                mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                mount((elsewhere / "verdata.mul").c_str(), (folder_ / "verdata.mul").c_str(),
                      nullptr, MS_BIND, nullptr) == 0;
       },
       false, "a real run would fail", "can't replace " + target + ": it is a mount point"},
      {"a disk without room for the new file",
       [&](std::function<void()>& undo) {
         // A tmpfs of three pages, in a mount namespace of the test's own, that its three files
         // fill.
         undo = [&] { umount(folder_.Path.c_str()); };
         if (!root || unshare(CLONE_NEWNS) != 0 ||
             mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             mount("none", folder_.Path.c_str(), "tmpfs", 0, "size=12k,mode=0700") != 0) {
           return false;
         }
         WriteWholeFile(folder_ / "verdata.mul", SampleTarget);
         WriteWholeFile(folder_ / "patchdata.mul", SamplePatch);
         olderBackup();
         return true;
       },
       false, "a real run would fail",
       "can't create a file in " + real + ": No space left on device (" + size +
           " bytes needed, 0 free)"},
      {"a file size limit below the new file's size",
       [&](std::function<void()>&) { return true; },
       false,
       "a real run would fail",
       "can't create a file in " + real + ": File too large (" + size +
           " bytes, over the file size limit of " + std::to_string(SampleResult.size() - 1) + ")",
       "",
       "",
       {"/usr/bin/prlimit", "--fsize=" + std::to_string(SampleResult.size() - 1)}},
      {"a file size limit that the new file reaches",
       [&](std::function<void()>&) { return true; },
       false,
       nullptr,
       "",
       "",
       "",
       {"/usr/bin/prlimit", "--fsize=" + size}},
      {"a real file name that leaves no room for the new file's",
       [&](std::function<void()>& undo) { return linkTo(std::string(249, 'a'), undo); }, false,
       "a real run would fail", "can't create a file in " + real + ": File name too long"},
      {"a real file name that leaves room for the new file's, not for the backup's",
       [&](std::function<void()>& undo) { return linkTo(std::string(245, 'a'), undo); }, false,
       nullptr, "", "",
       "orbinel: Error writing Verdata.mul: can't keep " + real + "/" + std::string(245, 'a') +
           ".bak: File name too long\n"},
      {"the longest real file name that leaves room for the backup's",
       [&](std::function<void()>& undo) { return linkTo(std::string(244, 'a'), undo); },
       false,
       nullptr,
       "",
       "",
       "",
       {},
       std::string(244, 'a') + ".bak"},
  };
  // The runs of a case, through its program.
  const auto run = [&](const TCase& c, const std::vector<std::string>& args) {
    if (c.Through.empty()) return Run(args, c.Unprivileged);
    std::vector<std::string> all(c.Through.begin() + 1, c.Through.end());
    all.push_back(ORBINEL_PATH);
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(c.Through.front(), all, folder_.Path, c.Unprivileged);
  };
  std::string untried;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    {
      TUndo undo{[] {}};
      if (!c.Arrange(undo.Undo)) {
        untried += std::string(untried.empty() ? "" : ", ") + c.What;
        continue;
      }
      const Names before = folder_.Names();
      if (c.Ending == nullptr && !c.RealSays.empty()) {
        ExpectFailure(run(c, {"-n", "-q"}), 0, "");
        ExpectFailure(run(c, {"-q", "--backup"}), 1, c.RealSays);
        EXPECT_EQ(folder_.Names(), before);
        EXPECT_EQ(Verdata(), SampleTarget);
      } else if (c.Ending == nullptr) {
        ExpectFailure(run(c, {"-n", "-q"}), 0, "");
        const TRunResult done = run(c, {"-q", "--backup"});
        EXPECT_EQ(done.Status, 0) << done.Err;
        EXPECT_EQ(Verdata(), SampleResult);
        EXPECT_EQ(ReadWholeFile(folder_ / c.BackupAs), SampleTarget);
        Names after = before;
        if (c.BackupAs != "verdata.mul.bak") after.push_back(c.BackupAs);
        std::sort(after.begin(), after.end());
        EXPECT_EQ(folder_.Names(), after);
      } else {
        const std::string says = "orbinel: " + std::string(c.Ending) + ": " + c.Reason + "\n";
        const TRunResult dry = run(c, {"-n"});
        EXPECT_EQ(dry.Status, 1) << dry.Err;
        EXPECT_TRUE(dry.Out.ends_with("\nDry run: verdata.mul left as it was.\n")) << dry.Out;
        EXPECT_EQ(dry.Err, says);
        ExpectFailure(run(c, {"-n", "-q"}), 1, says);
        ExpectFailure(run(c, {"-q", "--backup"}), 1,
                      c.RealSays.empty() ? "orbinel: Error writing Verdata.mul: " + c.Reason + "\n"
                                         : c.RealSays);
        EXPECT_EQ(folder_.Names(), before);
        EXPECT_EQ(Verdata(), SampleTarget);
        EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul.bak"), "an older backup");
        if (!c.PatchReason.empty()) {
          ExpectFailure(run(c, {"-q", "-m", "verdata.mul", "patchdata.mul", "p.mul"}), 1,
                        "orbinel: Error writing p.mul: " + c.PatchReason + "\n");
          EXPECT_EQ(folder_.Names(), before);
        }
      }
    }
    // What a real run replaced is as it was again, for the cases that follow.
    if (c.Ending == nullptr) {
      std::filesystem::remove(folder_ / "verdata.mul");
      WriteWholeFile(folder_ / "verdata.mul", SampleTarget);
      std::filesystem::remove(folder_ / "verdata.mul.bak");
      std::filesystem::remove(folder_ / c.BackupAs);
      olderBackup();
    }
  }
  if (!untried.empty()) {
    GTEST_SKIP() << "needs root, inode flags, mounts and user namespaces; not tried here: "
                 << untried;
  }
}

// A folder that may be written but not read (mode 0300), under a parent that the runner can't
// pass through, is patched like any other: the run works in the folder it was started in, and
// flushes the file system that holds a folder it can't open to flush by itself, after each
// rename as in any folder; where that flush fails, a note says that the folder could not be
// flushed.
TEST_F(CommandLineTest, PatchesAFolderThatCantBeReadNorReachedFromTheRoot) {
  const bool root = geteuid() == 0;
  const std::filesystem::path game = folder_ / "game";
  const std::string notFlushed =
      "orbinel: verdata.mul: its folder could not be flushed to the "
      "disk (Input/output error): ";
  struct TCase {
    const char* What;
    std::vector<std::string> Args;
    std::string Fault;  ///< as ORBINEL_FAULT; "" for none
    std::string Note;   ///< the start of what standard error says
  };
  const TCase cases[] = {
      {"a run that keeps a backup", {"--backup"}, "", ""},
      {"a run", {}, "", ""},
      {"a run whose flush of the file system fails", {}, "sync:0:5", notFlushed},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    std::filesystem::remove_all(game);
    std::filesystem::create_directory(game);
    WriteWholeFile(game / "verdata.mul", SampleTarget);
    WriteWholeFile(game / "patchdata.mul", SamplePatch);
    WriteWholeFile(game / "verdata.mul.bak", "an older backup");
    if (root) {
      // The unprivileged user owns the folder, but can't pass through the test's folder.
      for (const char* name : {"", "verdata.mul", "patchdata.mul", "verdata.mul.bak"}) {
        ASSERT_EQ(chown((game / name).c_str(), UnprivilegedUser, UnprivilegedUser), 0);
      }
    }
    chmod(game.c_str(), 0300);
    // The trace goes into the folder itself, the one place the runner may write, by a name that
    // does not pass through the folder above.
    const std::filesystem::path trace = game / "trace";
    std::vector<std::string> settings = {"ORBINEL_FAULT_TRACE=trace"};
    if (!c.Fault.empty()) settings.push_back("ORBINEL_FAULT=" + c.Fault);
    const TRunResult run =
        RunProgram("/usr/bin/env", InterposedCommand(c.Args, settings), game, root);
    chmod(game.c_str(), 0700);
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_TRUE(c.Note.empty() ? run.Err.empty() : run.Err.starts_with(c.Note)) << run.Err;
    EXPECT_TRUE(run.Out.ends_with("Done.\n")) << run.Out;
    EXPECT_EQ(ReadWholeFile(game / "verdata.mul"), SampleResult);
    EXPECT_EQ(ReadWholeFile(game / "verdata.mul.bak"),
              c.Args.empty() ? "an older backup" : SampleTarget);
    // Each rename is followed by a flush of the folder's names (here of the whole file system,
    // sync) before the next rename and before the run ends; one that fails is noted.
    const std::vector<TCall> calls = ReadTrace(trace);
    std::filesystem::remove(trace);
    size_t renames = 0;
    bool flushed = true;
    for (const TCall& call : calls) {
      const bool flush = call.Op == "sync" || (call.Op == "fsync" && call.Label == "folder");
      if (call.Op == "rename") {
        EXPECT_TRUE(flushed) << "a rename before the one before it was flushed";
        flushed = false;
        ++renames;
      }
      if (flush && !call.Injected) flushed = true;
      if (flush && call.Injected) flushed = !c.Note.empty();
    }
    EXPECT_TRUE(flushed) << "the last rename was not flushed";
    EXPECT_EQ(renames, c.Args.empty() ? 1u : 2u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(game), {}), 3);
  }
}

// A name of its own that a run makes beside verdata.mul, and finds taken (another program made
// it meanwhile, or someone who may write the folder made it to get in the way), is drawn again:
// the run goes on under another, and leaves the file of the taken name alone.
TEST_F(CommandLineTest, ANameOfItsOwnThatIsTakenIsDrawnAgain) {
  struct TCase {
    const char* What;
    std::vector<std::string> Args;
    std::string Fault;  ///< besides: as ORBINEL_FAULT, "" for none
    TCall Taken;        ///< the call that finds the name taken
  };
  const TCase cases[] = {
      {"the new file's", {"-q"}, "", {"open", "verdata.mul.XXXXXX"}},
      {"the backup's link", {"-q", "--backup"}, "", {"link", "verdata.mul.bak.XXXXXX"}},
      {"the backup's copy, where links fail",
       {"-q", "--backup"},
       "link:0:1",
       {"open", "verdata.mul.bak.XXXXXX"}},
  };
  const std::filesystem::path trace = folder_ / "trace";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    std::filesystem::remove(folder_ / "verdata.mul.bak");
    WriteWholeFile(folder_ / "verdata.mul", SampleTarget);
    std::vector<std::string> settings = {"ORBINEL_FAULT_TRACE=" + trace.string()};
    if (!c.Fault.empty()) settings.push_back("ORBINEL_FAULT=" + c.Fault);
    const TRunResult traced = RunWithInterposer(folder_.Path, c.Args, settings);
    ASSERT_EQ(traced.Status, 0) << traced.Err;
    std::vector<TCall> calls = ReadTrace(trace);
    std::filesystem::remove(trace);
    const auto taken = std::find(calls.begin(), calls.end(), c.Taken);
    ASSERT_NE(taken, calls.end());
    const std::string eexist = CallOf(calls, static_cast<size_t>(taken - calls.begin())) + ":17";

    std::filesystem::remove(folder_ / "verdata.mul.bak");
    WriteWholeFile(folder_ / "verdata.mul", SampleTarget);
    const TRunResult run =
        RunWithInterposer(folder_.Path, c.Args,
                          {"ORBINEL_FAULT_TRACE=" + trace.string(),
                           "ORBINEL_FAULT=" + (c.Fault.empty() ? eexist : c.Fault + "," + eexist)});
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Out + run.Err, "");
    EXPECT_EQ(Verdata(), SampleResult);
    calls = ReadTrace(trace);
    std::filesystem::remove(trace);
    TCall refused = c.Taken;
    refused.Injected = true;
    EXPECT_EQ(std::count(calls.begin(), calls.end(), refused), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), c.Taken), 1) << "not drawn again";
    const Names files =
        c.Args.size() > 1 ? Names{"patchdata.mul", "verdata.mul", "verdata.mul.bak"} : BothFiles;
    EXPECT_EQ(folder_.Names(), files);
  }
}

// A symbolic link is followed only when it belongs to the user who runs orbinel or to the owner
// of the folder that holds it, for every name a command follows and every part of such a name:
// one that someone who may write a shared folder planted there is refused, and nothing is read
// or written; the links of the runner and of the folder's owner work as ever.
TEST_F(CommandLineTest, FollowsOnlyTheLinksOfTheRunnerAndOfTheFoldersOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give links other owners";
  // Alice's folder belongs to her and to the group Games, whose number is no user's of the
  // folder: a link is judged by its owner alone, against the folder's owner.
  constexpr uid_t Alice = 1234, NumberOfGames = 5678;
  constexpr gid_t Games = 5678;
  const std::filesystem::path shared = folder_ / "shared", mine = folder_ / "private",
                              alices = folder_ / "alices";
  const std::string real = std::filesystem::canonical(folder_.Path).string();
  const std::string empty(4, '\0');  // reads as an index file of no records
  const auto plant = [](const std::filesystem::path& to, const std::filesystem::path& at,
                        uid_t owner, gid_t group = UnprivilegedUser) {
    std::filesystem::create_symlink(to, at);
    EXPECT_EQ(lchown(at.c_str(), owner, group), 0);
  };
  const auto fresh = [&] {
    for (const auto& made : {shared, mine, alices, folder_ / "mine.mul", folder_ / "through.mul"}) {
      std::filesystem::remove_all(made);
    }
    std::filesystem::create_directory(shared);
    chmod(shared.c_str(), 01777);
    std::filesystem::create_directory(mine);
    chmod(mine.c_str(), 0700);
    WriteWholeFile(mine / "state.db", empty);
    std::filesystem::create_directory(alices);
    ASSERT_EQ(chown(alices.c_str(), Alice, Games), 0);
    WriteWholeFile(folder_ / "old.mul", SampleTarget);
    WriteWholeFile(folder_ / "new.mul", SampleResult);
    WriteWholeFile(folder_ / "real.mul", SampleTarget);
  };
  const std::string planted = "is a link owned by nobody, not followed";
  struct TCase {
    const char* What;
    std::function<void()> Arrange;
    std::vector<std::string> Args;
    std::string Err;  ///< "" for a run that succeeds
  };
  const TCase cases[] = {
      {"verdata.mul, planted",
       [&] {
         plant(mine / "state.db", shared / "verdata.mul", UnprivilegedUser);
         WriteWholeFile(shared / "patchdata.mul", SamplePatch);
       },
       {"-C", "shared", "-q", "--backup"},
       "orbinel: Error opening Verdata.mul: it " + planted + "\n"},
      {"patchdata.mul, planted",
       [&] {
         WriteWholeFile(shared / "verdata.mul", SampleTarget);
         plant(mine / "state.db", shared / "patchdata.mul", UnprivilegedUser);
       },
       {"-C", "shared", "-q"},
       "orbinel: Error opening Patchdata.mul: it " + planted + "\n"},
      {"--list's file, planted",
       [&] { plant(mine / "state.db", shared / "some.mul", UnprivilegedUser); },
       {"--list", "shared/some.mul"},
       "orbinel: Error opening shared/some.mul: it " + planted + "\n"},
      {"a folder on the way, planted",
       [&] { plant(mine, shared / "game", UnprivilegedUser); },
       {"--list", "shared/game/state.db"},
       "orbinel: Error opening shared/game/state.db: " + real + "/shared/game " + planted + "\n"},
      // The runner's link followed, the planted one it leads to is named, not "it".
      {"--list's file, planted, reached through the runner's link",
       [&] {
         plant(mine / "state.db", shared / "some.mul", UnprivilegedUser);
         plant("shared/some.mul", folder_ / "through.mul", 0, 0);
       },
       {"--list", "through.mul"},
       "orbinel: Error opening through.mul: " + real + "/shared/some.mul " + planted + "\n"},
      {"verdata.mul, planted in the folder of another owner and group",
       [&] {
         plant(mine / "state.db", alices / "verdata.mul", UnprivilegedUser);
         WriteWholeFile(alices / "patchdata.mul", SamplePatch);
       },
       {"-C", "alices", "-q"},
       "orbinel: Error opening Verdata.mul: it " + planted + "\n"},
      {"verdata.mul, planted by a user whose number is the folder's group's",
       [&] {
         plant(mine / "state.db", alices / "verdata.mul", NumberOfGames, Games);
         WriteWholeFile(alices / "patchdata.mul", SamplePatch);
       },
       {"-C", "alices", "-q"},
       "orbinel: Error opening Verdata.mul: it is a link owned by " +
           std::to_string(NumberOfGames) + ", not followed\n"},
      {"verdata.mul, planted by a user in the folder's group",
       [&] {
         plant(mine / "state.db", alices / "verdata.mul", UnprivilegedUser, Games);
         WriteWholeFile(alices / "patchdata.mul", SamplePatch);
       },
       {"-C", "alices", "-q"},
       "orbinel: Error opening Verdata.mul: it " + planted + "\n"},
      {"-C's folder, planted",
       [&] { plant(mine, shared / "game", UnprivilegedUser); },
       {"-C", "shared/game", "-q"},
       "orbinel: Error entering shared/game: it " + planted + "\n"},
      {"--make-patch's OLD, planted",
       [&] { plant(mine / "state.db", shared / "old.mul", UnprivilegedUser); },
       {"-m", "shared/old.mul", "new.mul", "mine.mul"},
       "orbinel: Error opening shared/old.mul: it " + planted + "\n"},
      {"--make-patch's NEW, planted",
       [&] { plant(mine / "state.db", shared / "new.mul", UnprivilegedUser); },
       {"-m", "old.mul", "shared/new.mul", "mine.mul"},
       "orbinel: Error opening shared/new.mul: it " + planted + "\n"},
      {"--make-patch's PATCH, planted, with --force",
       [&] { plant(mine / "state.db", shared / "mine.mul", UnprivilegedUser); },
       {"-f", "-m", "old.mul", "new.mul", "shared/mine.mul"},
       "orbinel: Error writing shared/mine.mul: it " + planted + "\n"},
      {"verdata.mul, the runner's link",
       [&] {
         plant(folder_ / "real.mul", shared / "verdata.mul", 0);
         WriteWholeFile(shared / "patchdata.mul", SamplePatch);
       },
       {"-C", "shared", "-q"},
       ""},
      {"verdata.mul, the link of the folder's owner",
       [&] {
         plant(folder_ / "real.mul", alices / "verdata.mul", Alice, UnprivilegedUser);
         WriteWholeFile(alices / "patchdata.mul", SamplePatch);
       },
       {"-C", "alices", "-q"},
       ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    fresh();
    c.Arrange();
    const TRunResult run = Run(c.Args);
    if (c.Err.empty()) {
      EXPECT_EQ(run.Status, 0) << run.Err;
      EXPECT_EQ(run.Out + run.Err, "");
      EXPECT_EQ(ReadWholeFile(folder_ / "real.mul"), SampleResult);
    } else {
      ExpectFailure(run, 1, c.Err);
      EXPECT_EQ(ReadWholeFile(folder_ / "real.mul"), SampleTarget);
    }
    EXPECT_EQ(ReadWholeFile(mine / "state.db"), empty);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(mine), {}), 1);
    EXPECT_FALSE(std::filesystem::exists(folder_ / "mine.mul"));
  }
}

// Names are looked up as the system looks them up: a name that ends in a slash names a folder,
// so that FILE/ is not a directory, also where FILE is a link to a file, and a file to make can't
// be NAME/; a chain of 40 links is followed, as the kernel follows one, and a 41st link is one
// too many.
TEST_F(CommandLineTest, LooksNamesUpAsTheSystemDoes) {
  std::filesystem::create_symlink("verdata.mul", folder_ / "link.mul");
  std::filesystem::create_directory(folder_ / "game");
  std::filesystem::create_directory(folder_ / "chain");
  std::filesystem::create_symlink("../verdata.mul", folder_ / "chain/1");
  for (int i = 2; i <= 41; ++i) {
    std::filesystem::create_symlink(std::to_string(i - 1), folder_ / "chain" / std::to_string(i));
  }
  const std::string listed =
      "         4          40           0        9999           9 0x00000000  discarded\n"
      "5 records\n";
  struct TCase {
    std::vector<std::string> Args;
    int Status;
    std::string Out, Err;  ///< Out: how standard output ends
  };
  const TCase cases[] = {
      {{"--list", "verdata.mul/"}, 1, "", "orbinel: Error opening verdata.mul/: Not a directory\n"},
      {{"--list", "link.mul/"}, 1, "", "orbinel: Error opening link.mul/: Not a directory\n"},
      {{"--list", "game/../verdata.mul/"},
       1,
       "",
       "orbinel: Error opening game/../verdata.mul/: Not a directory\n"},
      {{"-q", "-C", "verdata.mul/"},
       1,
       "",
       "orbinel: Error entering verdata.mul/: Not a directory\n"},
      {{"-m", "verdata.mul/", "verdata.mul", "mine.mul"},
       1,
       "",
       "orbinel: Error opening verdata.mul/: Not a directory\n"},
      // A patch to make: a file can't take a folder's name.
      {{"-q", "-m", "verdata.mul", "verdata.mul", "mine.mul/"},
       1,
       "",
       "orbinel: Error writing mine.mul/: Is a directory\n"},
      {{"-q", "-f", "-m", "verdata.mul", "patchdata.mul", "link.mul/"},
       1,
       "",
       "orbinel: Error writing link.mul/: Not a directory\n"},
      {{"--list", "./game/../verdata.mul"}, 0, listed, ""},
      {{"--list", "chain/40"}, 0, listed, ""},
      {{"--list", "chain/41"},
       1,
       "",
       "orbinel: Error opening chain/41: Too many levels of symbolic links\n"},
      {{"-q", "-m", "chain/41", "verdata.mul", "mine.mul"},
       1,
       "",
       "orbinel: Error opening chain/41: Too many levels of symbolic links\n"},
  };
  const Names names = folder_.Names();
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Args));
    const TRunResult run = Run(c.Args);
    EXPECT_EQ(run.Status, c.Status) << run.Err;
    EXPECT_TRUE(run.Out.ends_with(c.Out)) << run.Out;
    EXPECT_EQ(run.Err, c.Err);
    EXPECT_EQ(folder_.Names(), names);
    EXPECT_EQ(Verdata(), SampleTarget);
  }
}

// A file at the root of the file system is /NAME, and named so where a run names it: read,
// written beside, and as a link at the root that the rule does not follow.
TEST_F(CommandLineTest, FilesAtTheRootAreNamedFromIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to make files at the root";
  std::string made = "/orbinel-test-XXXXXX";
  const int fd = mkstemp(made.data());
  if (fd < 0) GTEST_SKIP() << "the root can't be written here: " << std::strerror(errno);
  close(fd);
  const std::string link = made + ".link", patch = made + ".patch";
  TUndo undo{[&] {
    for (const std::string& name : {made, link, patch}) unlink(name.c_str());
  }};
  WriteWholeFile(made, SampleTarget);
  WriteWholeFile(folder_ / "new.mul", SampleResult);
  std::filesystem::create_symlink(made, link);
  ASSERT_EQ(lchown(link.c_str(), UnprivilegedUser, UnprivilegedUser), 0);
  std::filesystem::create_symlink(link, folder_ / "through.mul");
  const TRunResult list = Run({"--list", made});
  EXPECT_EQ(list.Status, 0) << list.Err;
  EXPECT_TRUE(list.Out.ends_with("\n5 records\n")) << list.Out;
  ExpectFailure(
      Run({"--list", "through.mul"}), 1,
      "orbinel: Error opening through.mul: " + link + " is a link owned by nobody, not followed\n");
  ExpectFailure(Run({"--list", "/"}), 1, "orbinel: Error opening /: not a regular file\n");
  const TRunResult madePatch = Run({"-q", "-m", made, "new.mul", patch});
  EXPECT_EQ(madePatch.Status, 0) << madePatch.Err;
  EXPECT_EQ(madePatch.Out + madePatch.Err, "");
  EXPECT_EQ(ReadWholeFile(patch), SampleMadePatch);
  size_t beside = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/")) {
    beside += entry.path().string().starts_with(made + ".") && entry.path() != link &&
              entry.path() != patch;
  }
  EXPECT_EQ(beside, 0u) << "a new file was left at the root";
}

// PATCH is told apart from the inputs by file system and inode number together: an input on
// another file system whose inode number is PATCH's is another file, and the patch is made.
TEST_F(CommandLineTest, AnInputOnAnotherFileSystemIsNotThePatchForItsInodeNumber) {
  const std::filesystem::path one = folder_ / "one", two = folder_ / "two";
  std::filesystem::create_directory(one);
  std::filesystem::create_directory(two);
  // In a mount namespace of the test's own, which goes with it whatever happens.
  TUndo undo{[&] {
    umount(one.c_str());
    umount(two.c_str());
  }};
  if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 ||
      mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", one.c_str(), "tmpfs", 0, "size=1m") != 0 ||
      mount("tmpfs", two.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "needs root and mounts, for two file systems of its own";
  }
  WriteWholeFile(one / "old.mul", SampleTarget);
  WriteWholeFile(folder_ / "new.mul", SampleResult);
  struct stat old {};
  ASSERT_EQ(stat((one / "old.mul").c_str(), &old), 0);
  // Files are made on the second file system until one has the inode number of old.mul.
  struct stat patch {};
  for (int i = 0; i < 1000 && patch.st_ino != old.st_ino; ++i) {
    const std::filesystem::path made = two / std::to_string(i);
    WriteWholeFile(made, "an older patch");
    ASSERT_EQ(stat(made.c_str(), &patch), 0);
    if (patch.st_ino == old.st_ino) std::filesystem::rename(made, two / "mine.mul");
  }
  if (patch.st_ino != old.st_ino) GTEST_SKIP() << "no file of old.mul's inode number was made";
  ASSERT_NE(patch.st_dev, old.st_dev);
  const TRunResult run = Run({"-q", "-f", "-m", "one/old.mul", "new.mul", "two/mine.mul"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out + run.Err, "");
  EXPECT_EQ(ReadWholeFile(two / "mine.mul"), SampleMadePatch);
  EXPECT_EQ(ReadWholeFile(one / "old.mul"), SampleTarget);
}

TEST_F(CommandLineTest, KeepsThePermissionsOfTheTarget) {
  chmod((folder_ / "verdata.mul").c_str(), 0604);
  ASSERT_EQ(Run({"-q"}).Status, 0);
  struct stat status {};
  stat((folder_ / "verdata.mul").c_str(), &status);
  EXPECT_EQ(status.st_mode & 07777, 0604u);
}

}  // namespace
