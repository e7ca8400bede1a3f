// The command line's cases that hold on every system, in one table: each test program runs it
// against its own build of the command line (cli/orbinel_test.cc: orbinel; and
// cli/orbinel-cli-win32_test.cc: orbinel-cli.exe under Wine). A case names the files its folder
// holds, the arguments, the expected status, output and messages, and the files afterwards.
// What a system says in its own words (the reasons of failures, the program's name, its error
// numbers) comes in TSystemWords, which each test program fills in. What only one system has
// (permissions and a second user, FIFOs, descriptors' names, the rule of links; batch files,
// names of any characters, files held longer than a run waits, Ctrl-C) stays in that system's
// own tests.
//
// Each test program brings the few things that are done differently on its system: it defines
// the procedures declared under "What each system brings" below.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "index/index_file_testing.h"
#include "patch/sample_files_testing.h"

/// The words and numbers of one system that the cases expect.
struct TSystemWords {
  std::string Program;       ///< the program's name in its usage: "orbinel", "orbinel-cli"
  std::string NoSuchFile;    ///< the reason given for a file that is not there
  std::string NoSuchFolder;  ///< the reason given for a folder to enter that is not there
  std::string ReadOnly;      ///< the reason given for a verdata.mul that is read-only
  std::string ClosedPipe;    ///< the reason given for output to a pipe whose reader has gone
  std::string FullDevice;    ///< the reason given for output to a device that is always full
  std::string NameTooLong;   ///< the reason given for a name longer than a file system takes
  uint32_t NegativeOffset;   ///< the status (the system's error code) for a negative Offset
  std::vector<std::string> HelpHolds;  ///< what the help says of this system's interrupts
  std::vector<std::string> HelpLacks;  ///< what the help must not say on this system
};

/// What a name in a case's folder is, before or after the run.
enum class TFileKind {
  Bytes,         ///< a file that holds Bytes
  Folder,        ///< a folder
  HardLink,      ///< another name of the file named in Bytes
  SymbolicLink,  ///< a symbolic link to the name in Bytes
  Kept,          ///< after the run: the file that was named Bytes before, untouched
};

/// A name in a case's folder.
struct TCaseFile {
  std::string Name;  ///< relative to the case's folder, its parts separated by '/'
  TFileKind Kind = TFileKind::Bytes;
  std::string Bytes;      ///< what the file holds, or the name that the entry leads to
  bool ReadOnly = false;  ///< before the run: made read-only as the system makes files so
};

/// The file `name`, holding `bytes`.
inline TCaseFile File(const std::string& name, const std::string& bytes) {
  return {name, TFileKind::Bytes, bytes};
}

/// The folder `name`.
inline TCaseFile Folder(const std::string& name) {
  return {name, TFileKind::Folder, ""};
}

/// `name`, a second name (hard link) of the file `to`.
inline TCaseFile HardLink(const std::string& name, const std::string& to) {
  return {name, TFileKind::HardLink, to};
}

/// `name`, a symbolic link to `to`.
inline TCaseFile SymbolicLink(const std::string& name, const std::string& to) {
  return {name, TFileKind::SymbolicLink, to};
}

/// After the run, `name` is the very file that `was` (by default `name` itself) was before: the
/// same file, with the same bytes, its stamp untouched.
inline TCaseFile Kept(const std::string& name, const std::string& was = "") {
  return {name, TFileKind::Kept, was.empty() ? name : was};
}

/// `file`, made read-only before the run.
inline TCaseFile ReadOnly(TCaseFile file) {
  file.ReadOnly = true;
  return file;
}

/// How another program holds a file open during the run.
enum class THold {
  Reading,  ///< it reads the file and lets others read it only
  Writing,  ///< it writes the file
};

/// A file that another program holds open during the run.
struct THeldFile {
  std::string Name;
  THold Hold;
};

/// Where a run's standard output goes.
enum class TStdout {
  Captured,    ///< read by the test, apart from standard error
  ClosedPipe,  ///< a pipe whose reader has gone (as with `| head -1`)
  FullDevice,  ///< a device where every write fails for want of room (/dev/full)
  WithStderr,  ///< into the same pipe as standard error (as `2>&1` sends it)
};

/// What a run must print on one of its streams.
struct TText {
  enum TMatch {
    Whole,  ///< exactly Text
    Start,  ///< Text, then anything
    End,    ///< anything, then Text
    Fatal,  ///< Text (the line that says what is wrong), then the fatal report of the status
    Usage,  ///< Text (what a usage error did not take), then the usage that --help begins with
  };
  TText(const char* text = "") : Text(text) {}
  TText(std::string text) : Text(std::move(text)) {}
  TText(TMatch match, std::string text) : Match(match), Text(std::move(text)) {}

  TMatch Match = Whole;
  std::string Text;
  std::vector<std::string> Holds;  ///< besides, each of these somewhere
  std::vector<std::string> Lacks;  ///< and none of these
};

/// In a case's arguments, the case's folder, as a whole name of this system.
constexpr const char* CaseFolderArgument = "{folder}";

/// One case of the command line.
struct TCommandLineCase {
  std::string Name;  ///< the test's name: letters and digits only
  /// What the case's folder holds before the run.
  std::vector<TCaseFile> Before = {File("patchdata.mul", SamplePatch),
                                   File("verdata.mul", SampleTarget)};
  std::vector<THeldFile> Held;  ///< files that another program holds open during the run
  std::string RunIn;            ///< the folder, within the case's, that the run starts in
  std::vector<std::string> Args;
  TStdout Stdout = TStdout::Captured;
  uint32_t Status = 0;
  TText Out, Err;
  /// What the case's folder holds after the run, and nothing else; if not given, what it held
  /// before, every file untouched.
  std::optional<std::vector<TCaseFile>> After;
};

/// Shows a case in a test's message by its name, not its files' bytes.
inline void PrintTo(const TCommandLineCase& c, std::ostream* out) {
  *out << c.Name;
}

/// The name of a case's test.
inline std::string CaseName(const testing::TestParamInfo<TCommandLineCase>& info) {
  return info.param.Name;
}

/// What a run on the sample pair says it read and did, before what it wrote.
inline const std::string SampleRunSummary =
    "verdata.mul: 5 records read, 1 discarded (GroupId above 33), 0 made empty\n"
    "patchdata.mul: 4 records read, 0 discarded (GroupId above 33), 0 made empty\n"
    "repeats removed: 1\n"
    "replaced by the patch: 2\n"
    "dropped from the patch (key repeated in it): 1\n"
    "added from the patch: 1\n";

/// The patch of fewest entries from SampleTarget (old) to SampleResult (new): the added key
/// (-3, 7), the changed (1, 1) and the emptied (1, 5); (2, 1) is alike in both.
inline const std::string SampleMadePatch = IndexFileBytes(
    {Record(-3, 7, 64, 2, 0xB3), Record(1, 1, 66, 5, 0xB1), Record(1, 5, -1, 0, 0xB2)}, "pqPATCH");

/// The patch the other way round, from SampleResult to SampleTarget: (-3, 7), which only the
/// new file holds, left empty with its Extra, and (1, 1) and (1, 5) as they were.
inline const std::string SampleUndoPatch = IndexFileBytes(
    {Record(-3, 7, -1, 0, 0xB3), Record(1, 1, 64, 2, 0xA2), Record(1, 5, 66, 1, 0xA4)}, "XYK");

// A case names only what it sets, by designated initializers; GCC 12 warns of the members it
// leaves to their defaults all the same.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

/// The cases, in the words of the system `w`.
inline std::vector<TCommandLineCase> CommandLineCases(const TSystemWords& w) {
  using M = TText::TMatch;
  const TCaseFile patch = File("patchdata.mul", SamplePatch),
                  target = File("verdata.mul", SampleTarget);
  const std::vector<TCaseFile> pair = {patch, target};
  const std::vector<TCaseFile> patched = {Kept("patchdata.mul"), File("verdata.mul", SampleResult)};
  // The pair, and the files a patch author keeps: OLD (what the users have) and NEW.
  const std::vector<TCaseFile> author = {patch, target, File("old.mul", SampleTarget),
                                         File("new.mul", SampleResult)};
  const std::vector<TCaseFile> authorKept = {Kept("new.mul"), Kept("old.mul"),
                                             Kept("patchdata.mul"), Kept("verdata.mul")};
  const auto with = [](std::vector<TCaseFile> files, const std::vector<TCaseFile>& more) {
    files.insert(files.end(), more.begin(), more.end());
    return files;
  };
  const std::string otherLink =
      "orbinel: verdata.mul: 1 other hard link keeps the old content (only this name gets the "
      "new one)\n";
  // A backup's name that is an input, refused: "... can't keep FOLDER/verdata.mul.bak: ...".
  const TText sameAsPatch = [&] {
    TText err(M::Start, "orbinel: Error writing Verdata.mul: can't keep ");
    err.Holds = {"verdata.mul.bak: it is the same file as patchdata.mul\n"};
    return err;
  }();
  const std::string dryRunSummary =
      SampleRunSummary + "would write: 4 entries, 95 bytes\nDry run: verdata.mul left as it was";
  // A name that leaves no room beside it for a new file's, and what a refusal of it says.
  const std::string longName(249, 'p');
  TText tooLong(TText::End, ": " + w.NameTooLong + "\n");
  tooLong.Holds = {"orbinel: Error writing " + longName + ": can't create a file in "};
  const std::string needsWriteAccess =
      "orbinel: a real run needs write access: no write access to verdata.mul: " + w.ReadOnly +
      "\n";
  // A backup that the user protected, as this system says it after `before`: the backup's whole
  // name, which differs by system, lies between.
  const auto protectedBackup = [](const std::string& before) {
    TText text(TText::Start, before + "can't keep ");
    text.Holds = {"verdata.mul.bak: it is read-only\n"};
    return text;
  };
  const std::vector<TCaseFile> protectedOlder =
      with(pair, {ReadOnly(File("verdata.mul.bak", "an older backup"))});
  const std::string one = IndexFileBytes({Record(1, 1, -1, 0, 5)});
  const std::string other = IndexFileBytes({Record(1, 1, -1, 0, 6)});
  const std::string singular = "1 record read, 0 discarded (GroupId above 33), 0 made empty\n";
  // 60,000 entries sharing one block of 40,000 bytes lay out to 2.4 GB.
  const std::string pastTwoGigabytes = [] {
    std::vector<TIndexEntry> records;
    for (int32_t i = 0; i < 60000; ++i) records.push_back(Record(1, i, 4 + 20 * 60000, 40000));
    return IndexFileBytes(records, std::string(40000, 'x'));
  }();
  const std::string header =
      "  position     GroupId      ItemId      Offset      Length      Extra\n";
  const std::string damaged = IndexFileBytes(
      {Record(2, 7, 84, 4), Record(3, 1, 80, 9), Record(40, 1, 9000, 400), Record(4, 4, -7, 2)},
      "ABCD");
  const std::string damagedRows =
      header +
      "         0           2           7          84           4 0x00000000\n"
      "         1           3           1          80           9 0x00000000  block outside the "
      "file\n"
      "         2          40           1        9000         400 0x00000000  discarded\n"
      "         3           4           4          -7           2 0x00000000  negative Offset\n"
      "4 records\n";
  const std::string damagedSays =
      "orbinel: some.mul is damaged: record 1's block (Offset 80, Length 9) runs past the end of "
      "the file at 88\n";

  std::vector<TCommandLineCase> cases = {
      // A run, and what it says.
      {.Name = "PatchesTheFolderAndSaysWhatItDid",
       .Status = 0,
       .Out = SampleRunSummary + "written: 4 entries, 95 bytes\nDone.\n",
       .After = patched},
      {.Name = "QuietPrintsNothingAndDirectoryNamesTheFolder",
       .Before = with(pair, {Folder("elsewhere")}),
       .RunIn = "elsewhere",
       .Args = {"-q", "-C", CaseFolderArgument},
       .After = with(patched, {Folder("elsewhere")})},
      {.Name = "NamesAFolderToEnterThatIsNotThere",
       .Args = {"--directory", "no-such-folder"},
       .Status = 1,
       .Err = "orbinel: Error entering no-such-folder: " + w.NoSuchFolder + "\n"},
      {.Name = "CountsOneRecordAndOneEntryInTheSingular",
       .Before = {File("patchdata.mul", other), File("verdata.mul", one)},
       .Out = "verdata.mul: " + singular + "patchdata.mul: " + singular +
              "repeats removed: 0\n"
              "replaced by the patch: 1\n"
              "dropped from the patch (key repeated in it): 0\n"
              "added from the patch: 0\n"
              "written: 1 entry, 24 bytes\n"
              "Done.\n",
       .After = {{Kept("patchdata.mul"), File("verdata.mul", other)}}},

      // A dry run only reads: it leaves verdata.mul untouched (its bytes and its stamp), works on
      // a read-only one beside another reader, and ends as a real run would: it says why a real
      // run would fail (here, for want of write access), with status 1. Quiet, it prints that
      // line alone, and nothing where a real run would succeed.
      {.Name = "ADryRunLeavesTheTargetUntouched",
       .Args = {"--dry-run"},
       .Out = dryRunSummary + ".\n"},
      {.Name = "ADryRunOnlyReadsAReadOnlyTargetBesideAReader",
       .Before = {patch, ReadOnly(target)},
       .Held = {{"verdata.mul", THold::Reading}},
       .Args = {"-n"},
       .Status = 1,
       .Out = dryRunSummary + ".\n",
       .Err = needsWriteAccess},
      {.Name = "AQuietDryRunPrintsNothingWhereARealRunWouldSucceed", .Args = {"-n", "-q"}},
      {.Name = "AQuietDryRunPrintsOnlyWhyARealRunWouldFail",
       .Before = {patch, ReadOnly(target)},
       .Args = {"--quiet", "--dry-run"},
       .Status = 1,
       .Err = needsWriteAccess},
      {.Name = "AQuietDryRunEndsAsARealRunWithoutPatchdata",
       .Before = {target},
       .Args = {"-q", "-n"},
       .Status = 1,
       .Err = "orbinel: Error opening Patchdata.mul: " + w.NoSuchFile + "\n"},

      // With --backup the verdata.mul that a run replaces stays as verdata.mul.bak, the old file
      // itself; an older backup gives way, also one that is already another name of it.
      {.Name = "KeepsTheReplacedFileAsABackup",
       .Args = {"-q", "--backup"},
       .After = with(patched, {Kept("verdata.mul.bak", "verdata.mul")})},
      {.Name = "KeepsTheReplacedFileAsABackupOverAnOlderOne",
       .Before = with(pair, {File("verdata.mul.bak", "an older backup")}),
       .Args = {"-q", "--backup"},
       .After = with(patched, {Kept("verdata.mul.bak", "verdata.mul")})},
      // (The older backup is another name of verdata.mul, which the run notes, as below.)
      {.Name = "KeepsTheReplacedFileAsABackupOverAnOlderOneThatIsALinkToIt",
       .Before = with(pair, {HardLink("verdata.mul.bak", "verdata.mul")}),
       .Args = {"-q", "--backup"},
       .Err = otherLink,
       .After = with(patched, {Kept("verdata.mul.bak", "verdata.mul")})},
      // A backup is named after the file replaced, beside it: through a link, beside the file it
      // leads to, where a backup of another file of that folder stays as it is; the summary says
      // where it went. A backup's name that is patchdata.mul is refused before anything is made.
      // (No symbolic link under Wine: cli/orbinel-cli-links_test.sh.)
      {.Name = "KeepsTheBackupBesideTheFileALinkLeadsTo",
       .Before = {patch, Folder("store"), File("store/a.mul", SampleTarget),
                  File("store/verdata.mul.bak", "another file's backup"),
                  SymbolicLink("verdata.mul", "store/a.mul")},
       .Args = {"--backup"},
       .Out =
           [&] {
             TText out(M::Start, SampleRunSummary + "written: 4 entries, 95 bytes\nbackup: ");
             out.Holds = {"a.mul.bak\nDone.\n"};
             return out;
           }(),
       .After = {{Kept("patchdata.mul"), SymbolicLink("verdata.mul", "store/a.mul"),
                  File("store/a.mul", SampleResult), Kept("store/a.mul.bak", "store/a.mul"),
                  Kept("store/verdata.mul.bak")}}},
      {.Name = "RefusesABackupNameThatIsAHardLinkToPatchdata",
       .Before = with(pair, {HardLink("verdata.mul.bak", "patchdata.mul")}),
       .Args = {"--backup"},
       .Status = 1,
       .Err = sameAsPatch},
      {.Name = "RefusesABackupNameThatPatchdataIsASymbolicLinkTo",
       .Before = {target, File("verdata.mul.bak", SamplePatch),
                  SymbolicLink("patchdata.mul", "verdata.mul.bak")},
       .Args = {"--backup"},
       .Status = 1,
       .Err = sameAsPatch},
      {.Name = "ADryRunWithABackupSaysARealRunWouldRefuseABackupNameThatIsPatchdata",
       .Before = with(pair, {HardLink("verdata.mul.bak", "patchdata.mul")}),
       .Args = {"--dry-run", "--backup"},
       .Status = 1,
       .Out = dryRunSummary + ".\n",
       .Err =
           [&] {
             TText err(M::Start, "orbinel: a real run would fail: can't keep ");
             err.Holds = sameAsPatch.Holds;
             return err;
           }()},
      // An older backup that the user protected (read-only) is never replaced: a run with a
      // backup is refused before it makes anything, and a dry run with a backup says so. A dry
      // run with a backup otherwise says what a dry run says.
      {.Name = "RefusesToReplaceAProtectedBackup",
       .Before = protectedOlder,
       .Args = {"-q", "--backup"},
       .Status = 1,
       .Err = protectedBackup("orbinel: Error writing Verdata.mul: ")},
      {.Name = "ADryRunWithABackupSaysARealRunWouldNotReplaceAProtectedOne",
       .Before = protectedOlder,
       .Args = {"--dry-run", "--backup"},
       .Status = 1,
       .Out = dryRunSummary + ".\n",
       .Err = protectedBackup("orbinel: a real run would fail: ")},
      {.Name = "ADryRunWithABackupLeavesEverythingUntouched",
       .Before = with(pair, {File("verdata.mul.bak", "an older backup")}),
       .Args = {"-n", "-b"},
       .Out = dryRunSummary + ".\n"},
      // Only the name verdata.mul gets the new content; another name keeps the old, and the run
      // says so.
      {.Name = "SaysThatAnotherHardLinkKeepsTheOldContent",
       .Before = with(pair, {HardLink("snapshot.mul", "verdata.mul")}),
       .Args = {"-q"},
       .Err = otherLink,
       .After = with(patched, {Kept("snapshot.mul")})},

      // --make-patch writes the patch of fewest entries; applied, it turns OLD into NEW. Made the
      // other way round, it turns NEW back into OLD but for an empty entry for the key the first
      // one added, which it says, also when quiet.
      {.Name = "MakesThePatchOfFewestEntries",
       .Before = author,
       .Args = {"--make-patch", "old.mul", "new.mul", "mine.mul"},
       .Out = "old.mul: 5 records read, 1 discarded (GroupId above 33), 0 made empty\n"
              "new.mul: 4 records read, 0 discarded (GroupId above 33), 0 made empty\n"
              "repeats removed: 1 in old.mul, 0 in new.mul\n"
              "added: 1\n"
              "changed: 1\n"
              "emptied: 1\n"
              "unchanged: 1\n"
              "only in old.mul, left empty (a patch can't remove a key): 0\n"
              "written: 3 entries, 71 bytes\n"
              "Done.\n",
       .After = with(authorKept, {File("mine.mul", SampleMadePatch)})},
      {.Name = "TheMadePatchTurnsOldIntoNew",
       .Before = {File("patchdata.mul", SampleMadePatch), target},
       .Args = {"-q"},
       .After = patched},
      {.Name = "MakesAPatchThatUndoesItAndSaysWhatItCantRemove",
       .Before = author,
       .Args = {"-q", "--make-patch", "new.mul", "old.mul", "undo.mul"},
       .Err = "orbinel: undo.mul: 1 key only in new.mul left empty (a patch can't remove a key)\n",
       .After = with(authorKept, {File("undo.mul", SampleUndoPatch)})},
      {.Name = "TheUndoPatchTurnsNewBackIntoOldButForAnEmptyEntry",
       .Before = {File("patchdata.mul", SampleUndoPatch), File("verdata.mul", SampleResult)},
       .Args = {"-q"},
       .After = {{Kept("patchdata.mul"),
                  File("verdata.mul",
                       IndexFileBytes({Record(-3, 7, -1, 0, 0xB3), Record(1, 1, 84, 2, 0xA2),
                                       Record(1, 5, 86, 1, 0xA4), Record(2, 1, 87, 4, 0xA3)},
                                      "XYKnew!"))}}},
      {.Name = "MakesAPatchCountingOneRecordAndOneEntryInTheSingular",
       .Before = {File("new.mul", other), File("old.mul", one)},
       .Args = {"--make-patch", "old.mul", "new.mul", "mine.mul"},
       .Out = "old.mul: " + singular + "new.mul: " + singular +
              "repeats removed: 0 in old.mul, 0 in new.mul\n"
              "added: 0\n"
              "changed: 1\n"
              "emptied: 0\n"
              "unchanged: 0\n"
              "only in old.mul, left empty (a patch can't remove a key): 0\n"
              "written: 1 entry, 24 bytes\n"
              "Done.\n",
       .After = {{Kept("new.mul"), Kept("old.mul"), File("mine.mul", other)}}},
      // An existing PATCH is replaced only with --force, and then keeps its identity (its mode,
      // where the system has modes).
      {.Name = "MakesAPatchOverAnExistingFileOnlyWithForce",
       .Before = with(author, {File("mine.mul", "an older patch")}),
       .Args = {"--make-patch", "old.mul", "new.mul", "mine.mul"},
       .Status = 1,
       .Err = "orbinel: Error writing mine.mul: it exists (--force replaces it)\n"},
      {.Name = "MakesAPatchOverAnExistingFileWithForce",
       .Before = with(author, {File("mine.mul", "an older patch")}),
       .Args = {"-q", "--force", "--make-patch", "old.mul", "new.mul", "mine.mul"},
       .After = with(authorKept, {File("mine.mul", SampleMadePatch)})},
      // PATCH is never an input, whatever name leads there, with --force or without; nothing is
      // written. (On Windows under Wine no symbolic link can be made: those cases skip there,
      // and cli/orbinel-cli-links_test.sh makes verdata.mul one from the Unix side.)
      {.Name = "NeverWritesAPatchOverAnInput",
       .Before = author,
       .Args = {"-f", "-m", "old.mul", "new.mul", "old.mul"},
       .Status = 1,
       .Err = "orbinel: Error writing old.mul: it is the same file as old.mul\n"},
      {.Name = "NeverWritesAPatchOverAHardLinkToAnInputEvenWithForce",
       .Before = with(author, {HardLink("hard.mul", "old.mul")}),
       .Args = {"-f", "-m", "old.mul", "new.mul", "hard.mul"},
       .Status = 1,
       .Err = "orbinel: Error writing hard.mul: it is the same file as old.mul\n"},
      {.Name = "NeverWritesAPatchOverAHardLinkToAnInput",
       .Before = with(author, {HardLink("hard.mul", "old.mul")}),
       .Args = {"-m", "old.mul", "new.mul", "hard.mul"},
       .Status = 1,
       .Err = "orbinel: Error writing hard.mul: it is the same file as old.mul\n"},
      {.Name = "NeverWritesAPatchOverASymbolicLinkToAnInputEvenWithForce",
       .Before = with(author, {SymbolicLink("soft.mul", "new.mul")}),
       .Args = {"-f", "-m", "old.mul", "new.mul", "soft.mul"},
       .Status = 1,
       .Err = "orbinel: Error writing soft.mul: it is the same file as new.mul\n"},
      {.Name = "NeverWritesAPatchOverASymbolicLinkToAnInput",
       .Before = with(author, {SymbolicLink("soft.mul", "new.mul")}),
       .Args = {"-m", "old.mul", "new.mul", "soft.mul"},
       .Status = 1,
       .Err = "orbinel: Error writing soft.mul: it is the same file as new.mul\n"},
      {.Name = "NamesAnInputOfAPatchThatIsNotThere",
       .Before = author,
       .Args = {"-m", "gone.mul", "new.mul", "other.mul"},
       .Status = 1,
       .Err = "orbinel: Error opening gone.mul: " + w.NoSuchFile + "\n"},

      // A file that can't be opened is named, with the reason. patchdata.mul that is verdata.mul
      // under another name is said to be so, by a dry run too. (No symbolic link under Wine.)
      {.Name = "NamesAPatchdataThatIsAHardLinkToVerdata",
       .Before = {target, HardLink("patchdata.mul", "verdata.mul")},
       .Status = 1,
       .Err = "orbinel: Error opening Patchdata.mul: it is the same file as verdata.mul\n"},
      {.Name = "NamesAPatchdataThatIsAHardLinkToVerdataInADryRun",
       .Before = {target, HardLink("patchdata.mul", "verdata.mul")},
       .Args = {"-n"},
       .Status = 1,
       .Err = "orbinel: Error opening Patchdata.mul: it is the same file as verdata.mul\n"},
      {.Name = "NamesAPatchdataThatIsASymbolicLinkToVerdata",
       .Before = {target, SymbolicLink("patchdata.mul", "verdata.mul")},
       .Status = 1,
       .Err = "orbinel: Error opening Patchdata.mul: it is the same file as verdata.mul\n"},
      {.Name = "NamesAPatchdataThatIsASymbolicLinkToVerdataInADryRun",
       .Before = {target, SymbolicLink("patchdata.mul", "verdata.mul")},
       .Args = {"-n"},
       .Status = 1,
       .Err = "orbinel: Error opening Patchdata.mul: it is the same file as verdata.mul\n"},
      {.Name = "NamesAPatchdataThatIsNotThere",
       .Before = {target},
       .Status = 1,
       .Err = "orbinel: Error opening Patchdata.mul: " + w.NoSuchFile + "\n"},
      {.Name = "NamesAVerdataThatIsNotThere",
       .Before = {},
       .Status = 1,
       .Err = "orbinel: Error opening Verdata.mul: " + w.NoSuchFile + "\n"},
      // A folder of that name is not a regular file, to a run and to a dry run alike.
      {.Name = "RefusesAFolderForVerdata",
       .Before = {patch, Folder("verdata.mul")},
       .Status = 1,
       .Err = "orbinel: Error opening Verdata.mul: not a regular file\n"},
      {.Name = "RefusesAFolderForVerdataInADryRun",
       .Before = {patch, Folder("verdata.mul")},
       .Args = {"-n"},
       .Status = 1,
       .Err = "orbinel: Error opening Verdata.mul: not a regular file\n"},
      // A read-only verdata.mul is refused (as files copied from a disc keep it); a read-only
      // patchdata.mul is read.
      {.Name = "RefusesAReadOnlyTarget",
       .Before = {patch, ReadOnly(target)},
       .Status = 1,
       .Err = "orbinel: Error opening Verdata.mul: " + w.ReadOnly + "\n"},
      {.Name = "ReadsAReadOnlyPatch",
       .Before = {ReadOnly(patch), target},
       .Args = {"-q"},
       .After = patched},
      // Another program writing verdata.mul keeps it from being opened; one reading
      // patchdata.mul shares it.
      {.Name = "HonoursAProgramThatWritesVerdata",
       .Held = {{"verdata.mul", THold::Writing}},
       .Status = 1,
       .Err = "orbinel: Error opening Verdata.mul: held by another process\n"},
      {.Name = "SharesPatchdataWithAProgramThatReadsIt",
       .Held = {{"patchdata.mul", THold::Reading}},
       .Args = {"-q"},
       .After = patched},

      // A PATCH whose name leaves no room beside it for the new file's (the name and "." and
      // six characters, within the 255 that a name may have) is refused before anything is
      // made.
      {.Name = "RefusesAPatchWhoseNameLeavesNoRoomForTheNewFiles",
       .Before = author,
       .Args = {"-m", "old.mul", "new.mul", longName},
       .Status = 1,
       .Err = tooLong},

      // A result past 2 GB is refused before anything is written, by a dry run too.
      {.Name = "RefusesAResultPastTwoGigabytes",
       .Before = {patch, File("verdata.mul", pastTwoGigabytes)},
       .Status = 1,
       .Err = "orbinel: Verdata.mul would exceed 2 GB\n"},
      {.Name = "RefusesAResultPastTwoGigabytesInADryRun",
       .Before = {patch, File("verdata.mul", pastTwoGigabytes)},
       .Args = {"-n"},
       .Status = 1,
       .Err = "orbinel: Verdata.mul would exceed 2 GB\n"},

      // The listing of a file, as stored; of a damaged one as far as it goes, then what is wrong,
      // with 100.
      {.Name = "ListsEveryRecordAsStored",
       .Before = {File("some.mul",
                       Place(IndexFileBytes({Record(2, 7, 104, 4, 0xA), Record(34, 1, 900000, 50),
                                             Record(-5, 3, 0, 9, 0xDEADBEEF), Record(1, 1, -1, 0),
                                             Record(40, 2, 0, 9)}),
                             104, "ABCD"))},
       .Args = {"--list", "some.mul"},
       .Out = header +
              "         0           2           7         104           4 0x0000000A\n"
              "         1          34           1      900000          50 0x00000000  discarded\n"
              "         2          -5           3           0           9 0xDEADBEEF  made empty\n"
              "         3           1           1          -1           0 0x00000000\n"
              "         4          40           2           0           9 0x00000000  discarded\n"
              "5 records\n"},
      {.Name = "NamesAFileToListThatIsNotThere",
       .Args = {"-l", "missing.mul"},
       .Status = 1,
       .Err = "orbinel: Error opening missing.mul: " + w.NoSuchFile + "\n"},
      {.Name = "ListsAFileWithBlocksOutsideIt",
       .Before = {File("some.mul", damaged)},
       .Args = {"--list", "some.mul"},
       .Status = 100,
       .Out = damagedRows,
       .Err = damagedSays},
      // Both streams into one pipe: what is wrong comes after the rows.
      {.Name = "ListsAFileWithBlocksOutsideItIntoOnePipe",
       .Before = {File("some.mul", damaged)},
       .Args = {"--list", "some.mul"},
       .Stdout = TStdout::WithStderr,
       .Status = 100,
       .Out = damagedRows + damagedSays},
      {.Name = "ListsAFileWithRecordsPastItsEnd",
       .Before = {File("some.mul", damaged.substr(0, 30))},
       .Args = {"--list", "some.mul"},
       .Status = 100,
       .Out = header +
              "         0           2           7          84           4 0x00000000  block "
              "outside the file\n"
              "1 record\n",
       .Err = "orbinel: some.mul is damaged: its count field says 4 records, more than its 30 "
              "bytes hold\n"},
      {.Name = "ListsAFileWithoutACountField",
       .Before = {File("some.mul", "ab")},
       .Args = {"--list", "some.mul"},
       .Status = 100,
       .Out = header + "0 records\n",
       .Err = "orbinel: some.mul is damaged: the file is 2 bytes long, too short for its count "
              "field\n"},

      // The help speaks of this system: the program's name, on the lines of its usage, and how
      // an interrupt ends a run. (README and the manual page hold the rest of it.)
      {.Name = "AnswersVersion",
       .Args = {"--version"},
       .Out = std::string("orbinel ") + ORBINEL_VERSION + "\n"},
      {.Name = "AnswersVersionToV",
       .Args = {"-V"},
       .Out = std::string("orbinel ") + ORBINEL_VERSION + "\n"},
      // The help ends with its last sentence and a newline, as a text file's last line does.
      {.Name = "EndsTheHelpWithANewline",
       .Args = {"--help"},
       .Out =
           [] {
             TText end(M::End, ".\n");
             end.Lacks = {"\n\n\n"};
             return end;
           }()},
      {.Name = "AnswersHelp",
       .Args = {"--help"},
       .Out =
           [&] {
             TText help(M::Start, "usage: " + w.Program + " [");
             help.Holds = w.HelpHolds;
             help.Holds.push_back("\n       " + w.Program + " [");
             help.Holds.push_back("\n       " + w.Program + " --help");
             help.Lacks = w.HelpLacks;
             return help;
           }()},
  };

  // A damaged file ends a run with the line that says what is wrong, then the fatal report of
  // its status; nothing is lost.
  struct TFatal {
    const char* Name;
    std::string Target, Patch;
    uint32_t Status;
    std::string Note;
  };
  const TFatal fatal[] = {
      {"EndsARunOnAShortCountField", "\1", SamplePatch, 100,
       "verdata.mul: the file is 1 byte long, too short for its count field"},
      {"EndsARunOnRecordsPastTheEnd", SampleTarget.substr(0, 50), SamplePatch, 100,
       "verdata.mul: its count field says 5 records, more than its 50 bytes hold"},
      {"EndsARunOnABlockPastTheEnd", SampleTarget.substr(0, 125), SamplePatch, 100,
       "verdata.mul: record 2's block (Offset 125, Length 4) starts past the end of the file at "
       "125"},
      {"EndsARunOnACountOf4294967295InEightBytes",
       "\xFF\xFF\xFF\xFF"
       "abcd",
       SamplePatch, 100,
       "verdata.mul: its count field says 4294967295 records, more than its 8 bytes hold"},
      {"EndsARunOnALengthOf2GB", IndexFileBytes({Record(1, 1, 24, INT32_MAX)}, "abcd"), SamplePatch,
       100,
       "verdata.mul: record 0's block (Offset 24, Length 2147483647) runs past the end of the "
       "file at 28"},
      {"EndsARunOnANegativeOffset", IndexFileBytes({Record(1, 1, -24, 4)}, "abcd"), SamplePatch,
       w.NegativeOffset,
       "verdata.mul: record 0's block (Offset -24, Length 4) has a negative Offset"},
      {"EndsARunOnAShortPatch", SampleTarget, SamplePatch.substr(0, 60), 100,
       "patchdata.mul: its count field says 4 records, more than its 60 bytes hold"},
  };
  // A dry run reads as a run does, and ends the same way.
  for (const TFatal& f : fatal) {
    for (const bool dry : {false, true}) {
      std::string name = f.Name;
      if (dry) name.replace(name.find("ARun"), 4, "ADryRun");
      cases.push_back(
          {.Name = name,
           .Before = {File("patchdata.mul", f.Patch), File("verdata.mul", f.Target)},
           .Args = dry ? std::vector<std::string>{"--dry-run"} : std::vector<std::string>{},
           .Status = f.Status,
           .Err = TText(M::Fatal, "orbinel: " + f.Note + "\n")});
    }
  }

  // Where what is printed is the product (a listing, the help, the version, a dry run's
  // report), output that can't be written whole fails the command, with the system's reason.
  // Where the product is a file (a run's verdata.mul, --make-patch's PATCH), a summary that can't
  // be printed changes nothing once the file is in place: the command succeeded.
  struct TProduct {
    const char* Name;
    std::vector<std::string> Args;
    bool Fails;
    std::vector<TCaseFile> After;
  };
  const TProduct products[] = {
      {"AListing", {"--list", "verdata.mul"}, true, authorKept},
      {"TheHelp", {"--help"}, true, authorKept},
      {"TheVersion", {"--version"}, true, authorKept},
      {"ADryRun", {"--dry-run"}, true, authorKept},
      {"ARun", {}, false, {Kept("new.mul"), Kept("old.mul"), patched[0], patched[1]}},
      {"AMadePatch",
       {"--make-patch", "old.mul", "new.mul", "mine.mul"},
       false,
       with(authorKept, {File("mine.mul", SampleMadePatch)})},
  };
  struct TSink {
    const char* Name;
    TStdout Stdout;
    std::string Reason;
  };
  // (Windows has no device that is always full: those cases skip there.)
  const TSink sinks[] = {{"ToAClosedPipe", TStdout::ClosedPipe, w.ClosedPipe},
                         {"ToAFullDevice", TStdout::FullDevice, w.FullDevice}};
  for (const TSink& sink : sinks) {
    for (const TProduct& p : products) {
      cases.push_back({.Name = std::string(p.Name) + sink.Name + (p.Fails ? "Fails" : "Succeeds"),
                       .Before = author,
                       .Args = p.Args,
                       .Stdout = sink.Stdout,
                       .Status = p.Fails ? 1u : 0u,
                       .Err = p.Fails ? "orbinel: write error: " + sink.Reason + "\n" : "",
                       .After = p.After});
    }
  }

  // A usage error says what it did not take, then how to use the command, as --help does;
  // nothing is touched.
  struct TUsage {
    const char* Name;
    std::vector<std::string> Args;
    std::string Says;
  };
  const TUsage usageErrors[] = {
      {"AnUnknownLongOption", {"--bogus"}, "unknown option '--bogus'"},
      {"AnUnknownShortOption", {"-x"}, "unknown option '-x'"},
      {"AnArgument", {"extra"}, "unexpected argument 'extra'"},
      {"TwoArguments", {"-q", "one", "two"}, "unexpected argument 'one'"},
      {"AnOptionWithoutItsArgument", {"-C"}, "option '-C' needs an argument"},
      {"AnOptionWithoutItsLongArgument", {"--directory"}, "option '--directory' needs an argument"},
      {"ALongOptionWithAnArgument", {"--quiet=x"}, "option '--quiet' takes no argument"},
      {"ALongOnlyOptionWithAnArgument", {"--force=yes"}, "option '--force' takes no argument"},
      {"AListingWithADryRun",
       {"--list", "a", "--dry-run"},
       "--list takes no --dry-run, --backup or --quiet"},
      {"AListingWithQuiet",
       {"--list", "a", "-q"},
       "--list takes no --dry-run, --backup or --quiet"},
      {"AMadePatchWithTwoFiles",
       {"--make-patch", "a", "b"},
       "--make-patch needs OLD, NEW and PATCH"},
      {"AMadePatchWithFourFiles", {"--make-patch", "a", "b", "c", "d"}, "unexpected argument 'd'"},
      {"AMadePatchWithADryRun",
       {"-m", "--dry-run", "a", "b", "c"},
       "--make-patch takes no --list, --dry-run or --backup"},
      {"AMadePatchWithABackup",
       {"--make-patch", "a", "b", "c", "--backup"},
       "--make-patch takes no --list, --dry-run or --backup"},
      {"ForceWithoutAMadePatch", {"--force"}, "--force goes only with --make-patch"},
  };
  for (const TUsage& u : usageErrors) {
    cases.push_back({.Name = std::string("RefusesAsUsage") + u.Name,
                     .Args = u.Args,
                     .Status = 2,
                     .Err = TText(M::Usage, "orbinel: " + u.Says + "\n")});
  }
  return cases;
}

#pragma GCC diagnostic pop

// What each system brings: its test program defines these.

/// The words and numbers of this system.
TSystemWords ThisSystem();

/// Makes the file at `path` in the case's folder `folder` read-only, as this system makes a file
/// so, once the folder holds all the case's files.
void MakeReadOnly(const std::filesystem::path& folder, const std::filesystem::path& path);

/// What tells the file at `path` (not followed if it is a link) from every other, and changes
/// when it is written: where it lies, its size and times of change, its identity.
std::string FileStamp(const std::filesystem::path& path);

/// What a rewrite of the file at `path` keeps of the old file: its mode and owner, or its
/// attributes.
std::string FileIdentity(const std::filesystem::path& path);

/// How a case's run ended.
struct TCaseRun {
  uint32_t Status = 0;
  std::string Out, Err;  ///< what it printed, its lines ending in LF
  std::string Skipped;   ///< if this system can't make the case's run, why
};

/// Runs the program as `c` says, in the case's folder `folder` that holds its files already:
/// with its files held by another program, its output where it says, its arguments with the
/// folder in place of CaseFolderArgument.
TCaseRun RunCase(const TCommandLineCase& c, const std::filesystem::path& folder);

// Running a case, the same on every system.

/// `c`'s arguments, with the whole name of the case's `folder` in place of CaseFolderArgument.
inline std::vector<std::string> CaseArguments(const TCommandLineCase& c,
                                              const std::filesystem::path& folder) {
  std::vector<std::string> args = c.Args;
  for (std::string& arg : args) {
    if (arg == CaseFolderArgument) arg = folder.string();
  }
  return args;
}

/// The bytes of the file `path` (followed if it is a link); none if it is no file or can't be
/// read.
inline std::optional<std::string> ReadCaseFile(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(std::filesystem::status(path, error))) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// Makes `files` in `folder`. False if this system can't, with why in `whyNot`.
inline bool MakeCaseFiles(const std::vector<TCaseFile>& files, const std::filesystem::path& folder,
                          std::string& whyNot) {
  namespace fs = std::filesystem;
  for (const TCaseFile& file : files) {
    const fs::path path = folder / fs::path(file.Name).make_preferred();
    fs::create_directories(path.parent_path());
    std::error_code error;
    switch (file.Kind) {
      case TFileKind::Bytes:
        std::ofstream(path, std::ios::binary | std::ios::trunc) << file.Bytes;
        // A mode of their own (rw-r-----, not what a new file gets), so that a rewrite that
        // keeps the mode can be told from one that makes the file anew.
        fs::permissions(
            path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read, error);
        break;
      case TFileKind::Folder:
        fs::create_directories(path);
        break;
      case TFileKind::HardLink:
        fs::create_hard_link(folder / fs::path(file.Bytes).make_preferred(), path, error);
        break;
      case TFileKind::SymbolicLink:
        fs::create_symlink(fs::path(file.Bytes).make_preferred(), path, error);
        if (!error && !fs::is_symlink(fs::symlink_status(path))) {
          error = std::make_error_code(std::errc::operation_not_supported);
        }
        break;
      case TFileKind::Kept:
        ADD_FAILURE() << file.Name << ": a file kept is a file after the run";
        break;
    }
    if (error) {
      whyNot = "can't make " + file.Name + " here: " + error.message();
      return false;
    }
  }
  // Once every file is there: making one read-only may concern the others (who owns them).
  for (const TCaseFile& file : files) {
    if (file.ReadOnly) MakeReadOnly(folder, folder / fs::path(file.Name).make_preferred());
  }
  return true;
}

/// What a name of a case's folder was before the run.
struct TCaseFileBefore {
  std::optional<std::string> Bytes;
  std::string Stamp, Identity;
  bool IsFile = false;  ///< a file, not a folder or a symbolic link
};

/// The names that `folder` holds, at any depth, relative and with '/' between their parts.
inline std::set<std::string> CaseFolderNames(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    names.insert(entry.path().lexically_relative(folder).generic_string());
  }
  return names;
}

/// What each name of `folder` is before the run.
inline std::map<std::string, TCaseFileBefore> CaseFilesBefore(const std::filesystem::path& folder) {
  std::map<std::string, TCaseFileBefore> before;
  for (const std::string& name : CaseFolderNames(folder)) {
    const std::filesystem::path path = folder / std::filesystem::path(name).make_preferred();
    const auto status = std::filesystem::symlink_status(path);
    before[name] = {ReadCaseFile(path), FileStamp(path), FileIdentity(path),
                    std::filesystem::is_regular_file(status)};
  }
  return before;
}

/// Expects `text` to be as `expected` says; `status` is the run's, for its fatal report, and
/// `usage` the program's, for a usage error.
inline void ExpectCaseText(const std::string& text, const TText& expected, uint32_t status,
                           const std::string& usage, const char* stream) {
  SCOPED_TRACE(stream);
  switch (expected.Match) {
    case TText::Whole:
      EXPECT_EQ(text, expected.Text);
      break;
    case TText::Start:
      EXPECT_TRUE(text.starts_with(expected.Text)) << text;
      break;
    case TText::End:
      EXPECT_TRUE(text.ends_with(expected.Text)) << text;
      break;
    case TText::Fatal: {
      EXPECT_TRUE(text.starts_with(expected.Text)) << text;
      const std::string report = text.substr(std::min(expected.Text.size(), text.size()));
      EXPECT_TRUE(std::regex_match(
          report, std::regex("Runtime error +" + std::to_string(status) + " at [0-9A-F]{8}\n")))
          << text;
      break;
    }
    case TText::Usage:
      EXPECT_EQ(text, expected.Text + usage);
      break;
  }
  for (const std::string& piece : expected.Holds) {
    EXPECT_NE(text.find(piece), std::string::npos) << "lacks '" << piece << "': " << text;
  }
  for (const std::string& piece : expected.Lacks) {
    EXPECT_EQ(text.find(piece), std::string::npos) << "holds '" << piece << "': " << text;
  }
}

/// Expects `folder` to hold what `c` says it holds after the run, and nothing else; `before` is
/// what it held before.
inline void ExpectCaseFilesAfter(const TCommandLineCase& c, const std::filesystem::path& folder,
                                 const std::map<std::string, TCaseFileBefore>& before) {
  namespace fs = std::filesystem;
  std::vector<TCaseFile> after;
  if (c.After) {
    after = *c.After;
  } else {
    for (const auto& [name, was] : before) {
      after.push_back(fs::is_directory(fs::symlink_status(folder / fs::path(name).make_preferred()))
                          ? Folder(name)
                          : Kept(name));
    }
  }
  std::set<std::string> expected;
  for (const TCaseFile& file : after) {
    for (fs::path name = file.Name; !name.empty(); name = name.parent_path()) {
      expected.insert(name.generic_string());
    }
  }
  EXPECT_EQ(CaseFolderNames(folder), expected);
  for (const TCaseFile& file : after) {
    SCOPED_TRACE(file.Name);
    const fs::path path = folder / fs::path(file.Name).make_preferred();
    const auto status = fs::symlink_status(path);
    const auto was = before.find(file.Kind == TFileKind::Kept ? file.Bytes : file.Name);
    switch (file.Kind) {
      case TFileKind::Bytes:
        EXPECT_TRUE(fs::is_regular_file(status));
        EXPECT_EQ(ReadCaseFile(path), file.Bytes);
        if (was != before.end() && was->second.IsFile) {
          EXPECT_EQ(FileIdentity(path), was->second.Identity) << "the rewrite lost the identity";
        }
        break;
      case TFileKind::Folder:
        EXPECT_TRUE(fs::is_directory(status));
        break;
      case TFileKind::HardLink:
        EXPECT_EQ(FileStamp(path), FileStamp(folder / fs::path(file.Bytes).make_preferred()));
        break;
      case TFileKind::SymbolicLink:
        EXPECT_TRUE(fs::is_symlink(status));
        EXPECT_EQ(fs::read_symlink(path).generic_string(), file.Bytes);
        break;
      case TFileKind::Kept:
        if (was == before.end()) {
          ADD_FAILURE() << "nothing was named " << file.Bytes << " before the run";
          break;
        }
        EXPECT_EQ(FileStamp(path), was->second.Stamp) << "not the file " << file.Bytes << " was";
        EXPECT_EQ(ReadCaseFile(path), was->second.Bytes);
        break;
    }
  }
}

/// The usage that the program's help begins with: its first line, "usage: ...", and those
/// that follow it indented. It is asked for once, in the empty folder `folder`.
inline const std::string& ProgramUsage(const std::filesystem::path& folder) {
  static const std::string usage = [&] {
    TCommandLineCase help;
    help.Args = {"--help"};
    const TCaseRun run = RunCase(help, folder);
    std::string lines;
    for (size_t start = 0, end; (end = run.Out.find('\n', start)) != std::string::npos;
         start = end + 1) {
      const std::string line = run.Out.substr(start, end + 1 - start);
      if (!line.starts_with(lines.empty() ? "usage: " : "       ")) break;
      lines += line;
    }
    EXPECT_FALSE(lines.empty()) << "--help shows no usage: " << run.Out;
    return lines;
  }();
  return usage;
}

/// Runs the case `c` in the empty folder `folder` and checks what it printed and left.
inline void CheckCommandLineCase(const TCommandLineCase& c, const std::filesystem::path& folder) {
  const bool usage = c.Out.Match == TText::Usage || c.Err.Match == TText::Usage;
  const std::string& programUsage = usage ? ProgramUsage(folder) : std::string();
  std::string whyNot;
  if (!MakeCaseFiles(c.Before, folder, whyNot)) GTEST_SKIP() << whyNot;
  const std::map<std::string, TCaseFileBefore> before = CaseFilesBefore(folder);
  const TCaseRun run = RunCase(c, folder);
  if (!run.Skipped.empty()) GTEST_SKIP() << run.Skipped;
  EXPECT_EQ(run.Status, c.Status) << run.Err;
  ExpectCaseText(run.Out, c.Out, c.Status, programUsage, "standard output");
  ExpectCaseText(run.Err, c.Err, c.Status, programUsage, "standard error");
  ExpectCaseFilesAfter(c, folder, before);
}
