// The command line end to end, on real files in temporary folders.

#include <linux/fs.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <regex>

#include "cli/run_testing.h"
#include "patch/sample_files_testing.h"
#include "platform/temp_folder_testing.h"

namespace {

using Names = std::vector<std::string>;

const Names BothFiles = {"patchdata.mul", "verdata.mul"};

constexpr const char* Summary =
    "verdata.mul: 5 records read, 1 discarded (GroupId above 33), 0 made empty\n"
    "patchdata.mul: 4 records read, 0 discarded (GroupId above 33), 0 made empty\n"
    "repeats removed: 1\n"
    "replaced by the patch: 2\n"
    "dropped from the patch (key repeated in it): 1\n"
    "added from the patch: 1\n";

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

  /// Lets the unprivileged user into the folder (only the folder: its files stay root's).
  void OpenFolderToEveryone() { chmod(folder_.Path.c_str(), 0777); }

  TTempFolder folder_;
};

void ExpectFailure(const TRunResult& run, int status, const std::string& err) {
  EXPECT_EQ(run.Status, status);
  EXPECT_EQ(run.Err, err);
  EXPECT_EQ(run.Out, "");
}

/// Matches the fatal report of `number` on standard error, after the line `note` that says
/// what went wrong, if there is one.
void ExpectFatal(const TRunResult& run, int number, const std::string& note = "") {
  EXPECT_EQ(run.Status, number);
  const std::string line = note.empty() ? "" : "orbinel: " + note + "\n";
  EXPECT_TRUE(run.Err.starts_with(line)) << run.Err;
  EXPECT_TRUE(std::regex_match(
      run.Err.substr(std::min(line.size(), run.Err.size())),
      std::regex("Runtime error +" + std::to_string(number) + " at [0-9A-F]{8}\n")))
      << run.Err;
}

TEST_F(CommandLineTest, PatchesTheFolderAndSaysWhatItDid) {
  const TRunResult run = Run({});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out, std::string(Summary) + "written: 4 entries, 95 bytes\nDone.\n");
  EXPECT_EQ(run.Err, "");
  EXPECT_EQ(Verdata(), SampleResult);
  EXPECT_EQ(ReadWholeFile(folder_ / "patchdata.mul"), SamplePatch);
  EXPECT_EQ(folder_.Names(), BothFiles);
}

TEST_F(CommandLineTest, QuietPrintsNothingAndDirectoryNamesTheFolder) {
  TTempFolder elsewhere;
  const TRunResult run = RunProgram(ORBINEL_PATH, {"-q", "-C", folder_.Path}, elsewhere.Path);
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out + run.Err, "");
  EXPECT_EQ(Verdata(), SampleResult);
  EXPECT_TRUE(elsewhere.Names().empty());

  const TRunResult missing = Run({"--directory", "no-such-folder"});
  ExpectFailure(missing, 1, "orbinel: Error entering no-such-folder: No such file or directory\n");
}

TEST_F(CommandLineTest, ADryRunLeavesTheTargetUntouched) {
  struct stat before {
  }, after{};
  stat((folder_ / "verdata.mul").c_str(), &before);
  const TRunResult run = Run({"--dry-run"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out, std::string(Summary) +
                         "would write: 4 entries, 95 bytes\n"
                         "Dry run: verdata.mul left as it was.\n");
  stat((folder_ / "verdata.mul").c_str(), &after);
  EXPECT_EQ(Verdata(), SampleTarget);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(folder_.Names(), BothFiles);
}

// A dry run only reads: it works on a read-only verdata.mul, beside another reader, and says
// that a real run would need write access.
TEST_F(CommandLineTest, ADryRunOnlyReads) {
  OpenFolderToEveryone();
  chmod((folder_ / "verdata.mul").c_str(), 0444);
  const int reader = open((folder_ / "verdata.mul").c_str(), O_RDONLY);
  ASSERT_EQ(flock(reader, LOCK_SH), 0);
  const TRunResult run = Run({"-n"}, /*unprivileged=*/geteuid() == 0);
  close(reader);
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_TRUE(
      run.Out.ends_with("would write: 4 entries, 95 bytes\n"
                        "Dry run: verdata.mul left as it was; a real run needs write "
                        "access (no write access to verdata.mul: Permission denied).\n"))
      << run.Out;
  EXPECT_EQ(Verdata(), SampleTarget);
}

// With --backup the verdata.mul that a run replaces stays as verdata.mul.bak, an older one
// giving way (also one that is already a second link to it); the backup is the old file itself,
// with its identity, and nothing else is left beside it.
TEST_F(CommandLineTest, KeepsTheReplacedFileAsABackupWhereAsked) {
  struct TCase {
    const char* What;
    std::function<void()> Older;
  };
  const TCase cases[] = {
      {"no older backup", [] {}},
      {"an older backup", [&] { WriteWholeFile(folder_ / "verdata.mul.bak", "an older backup"); }},
      {"an older backup that is a link to verdata.mul",
       [&] {
         std::filesystem::create_hard_link(folder_ / "verdata.mul", folder_ / "verdata.mul.bak");
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    std::filesystem::remove(folder_ / "verdata.mul.bak");
    WriteWholeFile(folder_ / "verdata.mul", SampleTarget);
    chmod((folder_ / "verdata.mul").c_str(), 0640);
    c.Older();
    struct stat old {};
    stat((folder_ / "verdata.mul").c_str(), &old);
    const TRunResult run = Run({"-q", "--backup"});
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(Verdata(), SampleResult);
    EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul.bak"), SampleTarget);
    struct stat backup {};
    stat((folder_ / "verdata.mul.bak").c_str(), &backup);
    EXPECT_EQ(backup.st_ino, old.st_ino);
    EXPECT_EQ(backup.st_mode & 07777, 0640u);
    EXPECT_EQ(folder_.Names(), (Names{"patchdata.mul", "verdata.mul", "verdata.mul.bak"}));
  }
}

// A patch made from the old file to the new one turns the old file into the new one; one made
// the other way round turns it back, but for an empty entry for each key the patch added.
TEST_F(CommandLineTest, MakesAPatchAndOneThatUndoesIt) {
  WriteWholeFile(folder_ / "old.mul", SampleTarget);
  WriteWholeFile(folder_ / "new.mul", SampleResult);
  const TRunResult made = Run({"--make-patch", "old.mul", "new.mul", "mine.mul"});
  EXPECT_EQ(made.Status, 0) << made.Err;
  EXPECT_EQ(made.Out,
            "old.mul: 5 records read, 1 discarded (GroupId above 33), 0 made empty\n"
            "new.mul: 4 records read, 0 discarded (GroupId above 33), 0 made empty\n"
            "repeats removed: 1 in old.mul, 0 in new.mul\n"
            "added: 1\n"
            "changed: 1\n"
            "emptied: 1\n"
            "unchanged: 1\n"
            "only in old.mul, left empty (a patch can't remove a key): 0\n"
            "written: 3 entries, 71 bytes\n"
            "Done.\n");
  EXPECT_EQ(made.Err, "");
  std::filesystem::rename(folder_ / "mine.mul", folder_ / "patchdata.mul");
  ASSERT_EQ(Run({"-q"}).Status, 0);
  EXPECT_EQ(Verdata(), SampleResult);

  const TRunResult undo = Run({"-q", "--make-patch", "new.mul", "old.mul", "undo.mul"});
  EXPECT_EQ(undo.Status, 0) << undo.Err;
  EXPECT_EQ(undo.Out + undo.Err, "");
  std::filesystem::rename(folder_ / "undo.mul", folder_ / "patchdata.mul");
  ASSERT_EQ(Run({"-q"}).Status, 0);
  EXPECT_EQ(Verdata(), IndexFileBytes({Record(-3, 7, -1, 0, 0xB3), Record(1, 1, 84, 2, 0xA2),
                                       Record(1, 5, 86, 1, 0xA4), Record(2, 1, 87, 4, 0xA3)},
                                      "XYKnew!"));
  EXPECT_EQ(ReadWholeFile(folder_ / "old.mul"), SampleTarget);
  EXPECT_EQ(ReadWholeFile(folder_ / "new.mul"), SampleResult);
  EXPECT_EQ(folder_.Names(), (Names{"new.mul", "old.mul", "patchdata.mul", "verdata.mul"}));
}

// An existing patch file is replaced only with --force, and then keeps its mode; a name that
// leads to an input, through a hard or a symbolic link, is never written.
TEST_F(CommandLineTest, MakesAPatchOverNoInputAndOverAnExistingFileOnlyWithForce) {
  WriteWholeFile(folder_ / "old.mul", SampleTarget);
  WriteWholeFile(folder_ / "new.mul", SampleResult);
  WriteWholeFile(folder_ / "mine.mul", "an older patch");
  chmod((folder_ / "mine.mul").c_str(), 0640);
  ExpectFailure(Run({"--make-patch", "old.mul", "new.mul", "mine.mul"}), 1,
                "orbinel: Error writing mine.mul: it exists (--force replaces it)\n");
  EXPECT_EQ(ReadWholeFile(folder_ / "mine.mul"), "an older patch");

  const TRunResult forced =
      Run({"-q", "--force", "--make-patch", "old.mul", "new.mul", "mine.mul"});
  EXPECT_EQ(forced.Status, 0) << forced.Err;
  EXPECT_EQ(forced.Out + forced.Err, "");
  EXPECT_EQ(ParseIndexFile(*ReadWholeFile(folder_ / "mine.mul")).Records.size(), 3u);
  struct stat status {};
  stat((folder_ / "mine.mul").c_str(), &status);
  EXPECT_EQ(status.st_mode & 07777, 0640u);

  ASSERT_EQ(link((folder_ / "old.mul").c_str(), (folder_ / "hard.mul").c_str()), 0);
  ASSERT_EQ(symlink("new.mul", (folder_ / "soft.mul").c_str()), 0);
  struct TCase {
    std::vector<std::string> Args;
    const char* Says;
  };
  const TCase cases[] = {
      {{"-f", "-m", "old.mul", "new.mul", "old.mul"},
       "orbinel: Error writing old.mul: it is the same file as old.mul\n"},
      {{"-f", "-m", "old.mul", "new.mul", "hard.mul"},
       "orbinel: Error writing hard.mul: it is the same file as old.mul\n"},
      {{"-f", "-m", "old.mul", "new.mul", "soft.mul"},
       "orbinel: Error writing soft.mul: it is the same file as new.mul\n"},
      {{"-m", "old.mul", "new.mul", "hard.mul"},
       "orbinel: Error writing hard.mul: it is the same file as old.mul\n"},
      {{"-m", "old.mul", "new.mul", "soft.mul"},
       "orbinel: Error writing soft.mul: it is the same file as new.mul\n"},
      {{"-m", "gone.mul", "new.mul", "other.mul"},
       "orbinel: Error opening gone.mul: No such file or directory\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Says);
    ExpectFailure(Run(c.Args), 1, c.Says);
    EXPECT_EQ(ReadWholeFile(folder_ / "old.mul"), SampleTarget);
    EXPECT_EQ(ReadWholeFile(folder_ / "new.mul"), SampleResult);
    EXPECT_EQ(folder_.Names(), (Names{"hard.mul", "mine.mul", "new.mul", "old.mul", "patchdata.mul",
                                      "soft.mul", "verdata.mul"}));
  }
  EXPECT_TRUE(std::filesystem::is_symlink(folder_ / "soft.mul"));

  // A name that leads to a descriptor leads, once the inputs are open, to an input: it is
  // looked up before they are, and never written through.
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

// Once verdata.mul is written, a summary that can't be printed (its reader has gone, as with
// `| head -1`) changes nothing: the run succeeded.
TEST_F(CommandLineTest, ASummaryNoOneReadsStillEndsInSuccess) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  close(out[0]);
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    if (chdir(folder_.Path.c_str()) != 0) _exit(126);
    execl(ORBINEL_PATH, ORBINEL_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Verdata(), SampleResult);
}

// A file size limit that the new file reaches fails the write (EFBIG) through the fatal
// report, instead of ending the process on the spot and leaving the new file behind.
TEST_F(CommandLineTest, AFileSizeLimitFailsTheWriteAndLeavesNothing) {
  const std::string target =
      IndexFileBytes({Record(5, 5, 24, 3 << 20)}, std::string(size_t{3} << 20, 'x'));
  WriteWholeFile(folder_ / "verdata.mul", target);
  const TRunResult run =
      RunProgram("/usr/bin/prlimit", {"--fsize=1048576", ORBINEL_PATH}, folder_.Path);
  ExpectFatal(run, EFBIG);
  EXPECT_TRUE(Verdata() == target);
  EXPECT_EQ(folder_.Names(), BothFiles);
}

TEST_F(CommandLineTest, NamesAFileThatCantBeOpened) {
  std::filesystem::remove(folder_ / "patchdata.mul");
  ExpectFailure(Run({}), 1, "orbinel: Error opening Patchdata.mul: No such file or directory\n");
  EXPECT_EQ(Verdata(), SampleTarget);
  std::filesystem::remove(folder_ / "verdata.mul");
  ExpectFailure(Run({}), 1, "orbinel: Error opening Verdata.mul: No such file or directory\n");
  EXPECT_TRUE(folder_.Names().empty());
}

TEST_F(CommandLineTest, RefusesAReadOnlyTargetButReadsAReadOnlyPatch) {
  OpenFolderToEveryone();
  chmod((folder_ / "patchdata.mul").c_str(), 0444);
  chmod((folder_ / "verdata.mul").c_str(), 0444);
  ExpectFailure(Run({}, /*unprivileged=*/true), 1,
                "orbinel: Error opening Verdata.mul: Permission denied\n");
  EXPECT_EQ(Verdata(), SampleTarget);

  chmod((folder_ / "verdata.mul").c_str(), 0666);
  const TRunResult run = Run({"-q"}, /*unprivileged=*/true);
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(Verdata(), SampleResult);
  EXPECT_EQ(ReadWholeFile(folder_ / "patchdata.mul"), SamplePatch);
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

// A dry run says where a real run would fail, with the reason the real run then gives; and the
// real run fails before it has made anything, so that it leaves no name behind and an older
// backup as it was.
TEST_F(CommandLineTest, ADryRunSaysWhatARealRunWouldMeet) {
  const bool root = geteuid() == 0;
  const std::string real = std::filesystem::canonical(folder_.Path).string();
  const std::string target = real + "/verdata.mul";
  WriteWholeFile(folder_ / "verdata.mul.bak", "an older backup");
  TTempFolder elsewhere;
  WriteWholeFile(elsewhere / "verdata.mul", SampleTarget);
  struct TCase {
    const char* What;
    /// Arranges the case, saying in `undo` how to put it back; false if the machine can't.
    std::function<bool(std::function<void()>& undo)> Arrange;
    bool Unprivileged;  ///< the runs are made by the unprivileged user (when root runs the test)
    const char* Ending;
    std::string Reason;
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
      {"an append-only folder",
       [&](std::function<void()>& undo) {
         undo = [&] { SetInodeFlag(folder_.Path, FS_APPEND_FL, false); };
         return SetInodeFlag(folder_.Path, FS_APPEND_FL, true);
       },
       false, "a real run would fail", "can't replace " + target + ": its folder is append-only"},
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
  };
  std::string untried;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TUndo undo{[] {}};
    if (!c.Arrange(undo.Undo)) {
      untried += std::string(untried.empty() ? "" : ", ") + c.What;
      continue;
    }
    const Names before = folder_.Names();
    const TRunResult dry = Run({"-n"}, c.Unprivileged);
    EXPECT_EQ(dry.Status, 0) << dry.Err;
    EXPECT_TRUE(dry.Out.ends_with("Dry run: verdata.mul left as it was; " + std::string(c.Ending) +
                                  " (" + c.Reason + ").\n"))
        << dry.Out;
    ExpectFailure(Run({"-q", "--backup"}, c.Unprivileged), 1,
                  "orbinel: Error writing Verdata.mul: " + c.Reason + "\n");
    EXPECT_EQ(folder_.Names(), before);
    EXPECT_EQ(Verdata(), SampleTarget);
    EXPECT_EQ(ReadWholeFile(folder_ / "verdata.mul.bak"), "an older backup");
  }
  if (!untried.empty()) {
    GTEST_SKIP() << "needs root, inode flags and mounts; not tried here: " << untried;
  }
}

// A folder that may be written but not read (mode 0300), under a parent that the runner can't
// pass through, is patched like any other: the run works in the folder it was started in, and
// flushes the file system that holds a folder it can't open to flush by itself.
TEST_F(CommandLineTest, PatchesAFolderThatCantBeReadNorReachedFromTheRoot) {
  const bool root = geteuid() == 0;
  const std::filesystem::path game = folder_ / "game";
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
  const TRunResult run = RunProgram(ORBINEL_PATH, {"--backup"}, game, root);
  chmod(game.c_str(), 0700);
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Err, "");
  EXPECT_TRUE(run.Out.ends_with("Done.\n")) << run.Out;
  EXPECT_EQ(ReadWholeFile(game / "verdata.mul"), SampleResult);
  EXPECT_EQ(ReadWholeFile(game / "verdata.mul.bak"), SampleTarget);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(game), {}), 3);
}

// A symbolic link is followed only when it belongs to the user who runs orbinel or to the owner
// of the folder that holds it, for every name a command follows and every part of such a name:
// one that someone who may write a shared folder planted there is refused, and nothing is read
// or written; the links of the runner and of the folder's owner work as ever.
TEST_F(CommandLineTest, FollowsOnlyTheLinksOfTheRunnerAndOfTheFoldersOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give links other owners";
  constexpr uid_t Alice = 1234;
  const std::filesystem::path shared = folder_ / "shared", mine = folder_ / "private",
                              alices = folder_ / "alices";
  const std::string empty(4, '\0');  // reads as an index file of no records
  const auto plant = [](const std::filesystem::path& to, const std::filesystem::path& at,
                        uid_t owner) {
    std::filesystem::create_symlink(to, at);
    EXPECT_EQ(lchown(at.c_str(), owner, owner), 0);
  };
  const auto fresh = [&] {
    for (const auto& made : {shared, mine, alices, folder_ / "mine.mul"}) {
      std::filesystem::remove_all(made);
    }
    std::filesystem::create_directory(shared);
    chmod(shared.c_str(), 01777);
    std::filesystem::create_directory(mine);
    chmod(mine.c_str(), 0700);
    WriteWholeFile(mine / "state.db", empty);
    std::filesystem::create_directory(alices);
    ASSERT_EQ(chown(alices.c_str(), Alice, Alice), 0);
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
       "orbinel: Error opening shared/game/state.db: " +
           std::filesystem::canonical(folder_.Path).string() + "/shared/game " + planted + "\n"},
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
         plant(folder_ / "real.mul", alices / "verdata.mul", Alice);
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

TEST_F(CommandLineTest, KeepsThePermissionsOfTheTarget) {
  chmod((folder_ / "verdata.mul").c_str(), 0604);
  ASSERT_EQ(Run({"-q"}).Status, 0);
  struct stat status {};
  stat((folder_ / "verdata.mul").c_str(), &status);
  EXPECT_EQ(status.st_mode & 07777, 0604u);
}

TEST_F(CommandLineTest, EndsWithTheFatalReportAndLosesNothing) {
  struct TCase {
    const char* What;
    std::string Target;
    int Number;
    const char* Note;
  };
  const TCase cases[] = {
      {"a short count field", "\1", 100,
       "verdata.mul: the file is 1 byte long, too short for its count field"},
      {"records past the end", SampleTarget.substr(0, 50), 100,
       "verdata.mul: its count field says 5 records, more than its 50 bytes hold"},
      {"a block past the end", SampleTarget.substr(0, 125), 100,
       "verdata.mul: record 2's block (Offset 125, Length 4) starts past the end of the file at "
       "125"},
      {"a count of 4294967295 in eight bytes",
       "\xFF\xFF\xFF\xFF"
       "abcd",
       100, "verdata.mul: its count field says 4294967295 records, more than its 8 bytes hold"},
      {"a length of 2 GB", IndexFileBytes({Record(1, 1, 24, INT_MAX)}, "abcd"), 100,
       "verdata.mul: record 0's block (Offset 24, Length 2147483647) runs past the end of the "
       "file at 28"},
      {"a negative offset", IndexFileBytes({Record(1, 1, -24, 4)}, "abcd"), EINVAL,
       "verdata.mul: record 0's block (Offset -24, Length 4) has a negative Offset"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    WriteWholeFile(folder_ / "verdata.mul", c.Target);
    const TRunResult run = Run({});
    ExpectFatal(run, c.Number, c.Note);
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(Verdata(), c.Target);
    EXPECT_EQ(folder_.Names(), BothFiles);
  }
  WriteWholeFile(folder_ / "verdata.mul", SampleTarget);
  WriteWholeFile(folder_ / "patchdata.mul", SamplePatch.substr(0, 60));
  ExpectFatal(Run({}), 100,
              "patchdata.mul: its count field says 4 records, more than its 60 bytes hold");
  EXPECT_EQ(Verdata(), SampleTarget);
}

TEST_F(CommandLineTest, RefusesAResultPastTwoGigabytes) {
  // 60,000 entries sharing one block of 40,000 bytes lay out to 2.4 GB.
  std::vector<TIndexEntry> records;
  for (int32_t i = 0; i < 60000; ++i) records.push_back(Record(1, i, 4 + 20 * 60000, 40000));
  WriteWholeFile(folder_ / "verdata.mul", IndexFileBytes(records, std::string(40000, 'x')));
  const std::string target = *Verdata();
  ExpectFailure(Run({}), 1, "orbinel: Verdata.mul would exceed 2 GB\n");
  ExpectFailure(Run({"-n"}), 1, "orbinel: Verdata.mul would exceed 2 GB\n");
  EXPECT_EQ(Verdata(), target);
  EXPECT_EQ(folder_.Names(), BothFiles);
}

TEST_F(CommandLineTest, HonoursTheLocksOfOtherProcesses) {
  // Another process writing verdata.mul holds it exclusively; one reading patchdata.mul
  // shares it.
  const int target = open((folder_ / "verdata.mul").c_str(), O_RDWR);
  ASSERT_EQ(flock(target, LOCK_EX), 0);
  ExpectFailure(Run({}), 1, "orbinel: Error opening Verdata.mul: held by another process\n");
  close(target);

  const int patch = open((folder_ / "patchdata.mul").c_str(), O_RDONLY);
  ASSERT_EQ(flock(patch, LOCK_SH), 0);
  EXPECT_EQ(Run({"-q"}).Status, 0);
  EXPECT_EQ(Verdata(), SampleResult);
  close(patch);
}

TEST_F(CommandLineTest, ListsEveryRecordAsStored) {
  std::string bytes = IndexFileBytes({Record(2, 7, 84, 4, 0xA), Record(34, 1, 900000, 50),
                                      Record(-5, 3, 0, 9, 0xDEADBEEF), Record(1, 1, -1, 0)});
  WriteWholeFile(folder_ / "some.mul", Place(bytes, 84, "ABCD"));
  const TRunResult run = Run({"--list", "some.mul"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Out,
            "  position     GroupId      ItemId      Offset      Length      Extra\n"
            "         0           2           7          84           4 0x0000000A\n"
            "         1          34           1      900000          50 0x00000000  discarded\n"
            "         2          -5           3           0           9 0xDEADBEEF  made empty\n"
            "         3           1           1          -1           0 0x00000000\n"
            "4 records\n");

  ExpectFailure(Run({"-l", "missing.mul"}), 1,
                "orbinel: Error opening missing.mul: No such file or directory\n");
}

// A damaged file is the one a user wants to look at: the listing shows every record the file
// holds, marks those whose block lies outside it, says what is wrong and exits with 100.
TEST_F(CommandLineTest, ListsADamagedFileAsFarAsItGoes) {
  const std::string bytes = IndexFileBytes(
      {Record(2, 7, 84, 4), Record(3, 1, 80, 9), Record(40, 1, 9000, 400), Record(4, 4, -7, 2)},
      "ABCD");
  const std::string header =
      "  position     GroupId      ItemId      Offset      Length      Extra\n";
  struct TCase {
    const char* What;
    std::string Bytes;
    std::string Out, Err;
  };
  const TCase cases[] = {
      {"blocks outside the file", bytes,
       header + "         0           2           7          84           4 0x00000000\n"
                "         1           3           1          80           9 0x00000000  block "
                "outside the file\n"
                "         2          40           1        9000         400 0x00000000  discarded\n"
                "         3           4           4          -7           2 0x00000000  negative "
                "Offset\n"
                "4 records\n",
       "orbinel: some.mul is damaged: record 1's block (Offset 80, Length 9) runs past the end "
       "of the file at 88\n"},
      {"records past the end", bytes.substr(0, 30),
       header + "         0           2           7          84           4 0x00000000  block "
                "outside the file\n"
                "1 record\n",
       "orbinel: some.mul is damaged: its count field says 4 records, more than its 30 bytes "
       "hold\n"},
      {"no count field", "ab", header + "0 records\n",
       "orbinel: some.mul is damaged: the file is 2 bytes long, too short for its count field\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    WriteWholeFile(folder_ / "some.mul", c.Bytes);
    const TRunResult run = Run({"--list", "some.mul"});
    EXPECT_EQ(run.Status, 100);
    EXPECT_EQ(run.Out, c.Out);
    EXPECT_EQ(run.Err, c.Err);
  }
}

TEST_F(CommandLineTest, AnswersHelpVersionAndUsageErrors) {
  const TRunResult version = Run({"--version"});
  EXPECT_EQ(version.Status, 0);
  EXPECT_EQ(version.Out, std::string("orbinel ") + ORBINEL_VERSION + "\n");

  const TRunResult help = Run({"--help"});
  EXPECT_EQ(help.Status, 0);
  EXPECT_NE(help.Out.find("usage: orbinel"), std::string::npos);

  struct TCase {
    std::vector<std::string> Args;
    const char* Says;
  };
  const TCase cases[] = {
      {{"--bogus"}, "orbinel: unknown option '--bogus'\n"},
      {{"-x"}, "orbinel: unknown option '-x'\n"},
      {{"extra"}, "orbinel: unexpected argument 'extra'\n"},
      {{"-q", "one", "two"}, "orbinel: unexpected argument 'one'\n"},
      {{"-C"}, "orbinel: option '-C' needs an argument\n"},
      {{"--list", "a", "--dry-run"}, "orbinel: --list takes no --dry-run, --backup or --quiet\n"},
      {{"--backup", "--dry-run"},
       "orbinel: a dry run keeps no backup: --backup and --dry-run don't go together\n"},
      {{"--make-patch", "a", "b"}, "orbinel: --make-patch needs OLD, NEW and PATCH\n"},
      {{"--make-patch", "a", "b", "c", "d"}, "orbinel: unexpected argument 'd'\n"},
      {{"-m", "--dry-run", "a", "b", "c"},
       "orbinel: --make-patch takes no --list, --dry-run or --backup\n"},
      {{"--force"}, "orbinel: --force goes only with --make-patch\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Says);
    const TRunResult run = Run(c.Args);
    EXPECT_EQ(run.Status, 2);
    EXPECT_TRUE(run.Err.starts_with(c.Says)) << run.Err;
    EXPECT_NE(run.Err.find("usage: orbinel"), std::string::npos);
    EXPECT_EQ(run.Out, "");
  }
  EXPECT_EQ(Verdata(), SampleTarget);
}

}  // namespace
