// orbinel: the patch run from the command line, making a patch from two index files, and a
// listing of an index file's records.

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/orbinel_main.h"
#include "index/index_file.h"
#include "patch/make_patch.h"
#include "patch/patch_run.h"
#include "platform/platform.h"

namespace {

constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;

// What a command does, and the options it takes: the table from which the options are read
// and the usage and help are made (cli/options.h).

/// A patch run: verdata.mul patched with patchdata.mul.
constexpr TModes Run = PlainMode;
/// --make-patch: a patch made from two index files.
constexpr TModes MadePatch = 1u << 1;
/// --list: the listing of an index file.
constexpr TModes Listing = 1u << 2;

/// The options, in the order the help lists them.
constexpr TOption Options[] = {
    {
        .Long = "directory",
        .Short = 'C',
        .Argument = "DIR",
        .Goes = Run | MadePatch | Listing,
        .Help = "work in DIR instead of the current folder",
    },
    {
        .Long = "dry-run",
        .Short = 'n',
        .Goes = Run,
        .Help = "do everything but the write (verdata.mul is only read), and end as a real "
                "run would where that can be told",
    },
    {
        .Long = "backup",
        .Short = 'b',
        .Goes = Run,
        .Help = "keep the verdata.mul that is replaced as verdata.mul.bak (with --dry-run: "
                "find out whether it could be kept)",
    },
    {
        .Long = "quiet",
        .Short = 'q',
        .Goes = Run | MadePatch,
        .Help = "print nothing on success",
    },
    {
        .Long = "make-patch",
        .Short = 'm',
        .Asks = MadePatch,
        .Operands = "OLD NEW PATCH",
        .Help = "write PATCH: the entries of NEW that OLD lacks or holds otherwise; the keys "
                "that only OLD holds are emptied",
    },
    {
        .Long = "force",
        .Short = 'f',
        .Goes = MadePatch,
        .Help = "with --make-patch, replace an existing PATCH",
    },
    {
        .Long = "list",
        .Short = 'l',
        .Argument = "FILE",
        .Asks = Listing,
        .Help = "list every record of the index file FILE as stored",
    },
    {
        .Long = "help",
        .Short = 'h',
        .Goes = AloneMode,
        .Help = "show this help",
    },
    {
        .Long = "version",
        .Short = 'V',
        .Goes = AloneMode,
        .Help = "show the version",
    },
};
static_assert(IsWellFormed(Options));

/// An option of the table, by its long form; a name that is not there does not compile.
struct TOptionName {
  consteval TOptionName(const char* name) : Index(OptionIndex(Options, name)) {}
  size_t Index;
};

/// What the help says before the options.
constexpr const char* Description =
    "Patches verdata.mul with patchdata.mul, both in the current folder (or in DIR):\n"
    "repeated keys of verdata.mul are dropped, every patch entry takes the place of the\n"
    "entry with its key or is added, and verdata.mul is rewritten sorted and compact.\n"
    "patchdata.mul is only read. verdata.mul is replaced only once its new content is\n"
    "completely on the disk.\n"
    "With --make-patch, writes PATCH, the patch of fewest entries that turns OLD into NEW.\n";

/// What the help says after the options; InterruptStatus ends it.
constexpr const char* ExitStatuses =
    "Exit status (a dry run's is the one a real run would have, where that can be told):\n"
    "0 success, 1 a file can't be opened or written (or PATCH exists or is an input), an\n"
    "input changed during the run, the result can't be laid out, or a listing, this help,\n"
    "the version or a dry run's report can't be written whole, 2 a usage error, 100 a\n"
    "listed file is damaged, N after \"Runtime error N at ...\"";

/// How to use the command, under its name on this system.
std::string Usage() {
  return UsageOf(Options, ProgramName);
}

/// Ends a command whose product is what it prints on standard output (a listing, the help,
/// the version, a dry run's report): output that could not be written whole (a full disk, a
/// reader that has gone away) makes it fail, as it does the system's own tools: "orbinel: write
/// error: REASON" and status 1. It is checked once, when the output is closed. A run and
/// --make-patch don't come here: their product is the file they write, and once it is in place
/// a summary that can't be printed changes nothing.
int CloseOutput(int status) {
  std::string reason;
  if (CloseStandardOutput(reason)) return status;
  ShowNote(reason.empty() ? "write error" : "write error: " + reason);
  return ExitFailed;
}

/// "1 record", "2 records": `count` and `one` or `many`, as the count asks.
std::string Counted(size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

/// Prints what reading the file `name` found.
void PrintRead(const std::string& name, const TReadCounts& counts) {
  std::printf("%s: %s read, %zu discarded (GroupId above %d), %zu made empty\n", name.c_str(),
              Counted(counts.Records, "record", "records").c_str(), counts.Discarded, MaxGroupId,
              counts.MadeEmpty);
}

/// Prints what a run did (or, for a dry run, would do).
void PrintSummary(const TRunSummary& summary, TRunMode mode) {
  PrintRead(VerdataName, summary.Verdata);
  PrintRead(PatchName, summary.Patch);
  std::printf("repeats removed: %zu\n", summary.RepeatsRemoved);
  std::printf("replaced by the patch: %zu\n", summary.Merge.Replaced);
  std::printf("dropped from the patch (key repeated in it): %zu\n", summary.Merge.Dropped);
  std::printf("added from the patch: %zu\n", summary.Merge.Added);
  std::printf("%s: %s, %" PRIu64 " bytes\n", mode == TRunMode::Write ? "written" : "would write",
              Counted(summary.EntriesWritten, "entry", "entries").c_str(), summary.BytesWritten);
  // Where the old file went, when that is not verdata.mul.bak beside verdata.mul.
  if (!summary.Backup.empty()) std::printf("backup: %s\n", summary.Backup.c_str());
}

/// Prints what making a patch found.
void PrintPatchSummary(const TPatchFiles& files, const TPatchSummary& summary) {
  PrintRead(files.Old, summary.Old);
  PrintRead(files.New, summary.New);
  std::printf("repeats removed: %zu in %s, %zu in %s\n", summary.OldRepeats, files.Old.c_str(),
              summary.NewRepeats, files.New.c_str());
  std::printf("added: %zu\n", summary.Added);
  std::printf("changed: %zu\n", summary.Changed);
  std::printf("emptied: %zu\n", summary.Emptied);
  std::printf("unchanged: %zu\n", summary.Unchanged);
  std::printf("only in %s, left empty (a patch can't remove a key): %zu\n", files.Old.c_str(),
              summary.OldOnly);
  std::printf("written: %s, %" PRIu64 " bytes\n",
              Counted(summary.EntriesWritten, "entry", "entries").c_str(), summary.BytesWritten);
}

/// Makes the patch `files` name and, unless `quiet`, says what it found. Quiet, it still says
/// when the patch can't give NEW exactly: a key that only OLD holds stays, empty.
int MakePatchFile(const TPatchFiles& files, bool quiet) {
  TPatchSummary summary;
  if (!MakePatch(files, summary)) return ExitFailed;
  if (quiet) {
    if (summary.OldOnly > 0) {
      ShowNote(files.Patch + ": " + Counted(summary.OldOnly, "key", "keys") + " only in " +
               files.Old + " left empty (a patch can't remove a key)");
    }
    return 0;
  }
  PrintPatchSummary(files, summary);
  ShowMessage("Done.", TMessageIcon::Information);
  return 0;
}

/// Ends a dry run as the real run would end where it can tell: with its report (unless `quiet`),
/// then, where it found that a real run could not replace verdata.mul, the reason as an error
/// ("orbinel: a real run needs write access: REASON") and status 1. `redirected` is where the
/// system would put the new file instead, if it would.
int EndDryRun(const TRunSummary& summary, const std::string& redirected, bool quiet) {
  int status = 0;
  if (!quiet) {
    PrintSummary(summary, TRunMode::DryRun);
    if (redirected.empty()) {
      std::printf("Dry run: %s left as it was.\n", VerdataName);
    } else {
      std::printf(
          "Dry run: %s left as it was; a real run's %s would go to %s (Windows virtualizes "
          "this program's writes here).\n",
          VerdataName, VerdataName, redirected.c_str());
    }
    // The report first, whole, so that the error comes after it where both streams meet.
    status = CloseOutput(0);
  }
  // Where the writes would go elsewhere, a real run would succeed there.
  if (redirected.empty() && summary.Replaceable != TReplaceable::Yes) {
    const char* ending = summary.Replaceable == TReplaceable::NeedsWriteAccess
                             ? "a real run needs write access"
                             : "a real run would fail";
    ShowMessage(ending, TMessageIcon::Error, summary.CantReplace);
    status = ExitFailed;
  }
  return status;
}

int Patch(const TRunOptions& options, bool quiet) {
  TRunSummary summary;
  if (!PatchIndexFiles(options, summary)) return ExitFailed;
  // Where the system puts the writes elsewhere, the user must know where the new file is.
  const std::string redirected = RedirectedWrites(VerdataName);
  if (options.Mode == TRunMode::DryRun) return EndDryRun(summary, redirected, quiet);
  if (!redirected.empty()) {
    ShowNote(std::string(VerdataName) +
             ": Windows virtualizes this program's writes here: the new file is " + redirected +
             ", and this folder keeps the old one");
  }
  // Once verdata.mul is written, a summary that can't be printed (a closed pipe) changes
  // nothing: the run has succeeded.
  if (quiet) return 0;
  PrintSummary(summary, options.Mode);
  ShowMessage("Done.", TMessageIcon::Information);
  return 0;
}

/// How a listing marks a record.
const char* MarkOf(const TIndexEntry& r, TRecordFault fault) {
  if (IsDiscarded(r)) return "  discarded";
  if (IsMadeEmpty(r)) return "  made empty";
  switch (fault) {
    case TRecordFault::BlockOutside:
      return "  block outside the file";
    case TRecordFault::NegativeOffset:
      return "  negative Offset";
    case TRecordFault::None:
      break;
  }
  return "";
}

int List(const char* name) {
  TStoredRecords stored;
  TFailure failure;
  if (!ReadIndexRecords(name, stored, failure)) {
    ShowFailure(failure, name);
    return ExitFailed;
  }
  std::printf("%10s %11s %11s %11s %11s %10s\n", "position", "GroupId", "ItemId", "Offset",
              "Length", "Extra");
  for (size_t i = 0; i < stored.Records.size(); ++i) {
    const TIndexEntry& r = stored.Records[i];
    std::printf("%10zu %11" PRId32 " %11" PRId32 " %11" PRId32 " %11" PRId32 " 0x%08" PRIX32 "%s\n",
                i, r.GroupId, r.ItemId, r.Offset, r.Length, r.Extra, MarkOf(r, stored.Faults[i]));
  }
  std::printf("%s\n", Counted(stored.Records.size(), "record", "records").c_str());
  if (stored.Damage.empty()) return 0;
  std::fflush(stdout);
  ShowNote(std::string(name) + " is damaged: " + stored.Damage);
  return static_cast<int>(ShortReadError);
}

/// A usage error: what was wrong, then how to use the command.
int UsageError(const std::string& what) {
  ShowNote(what);
  std::fputs(Usage().c_str(), stderr);
  return ExitUsage;
}

int Main(int argc, char** argv) {
  const TCommand command = ReadCommand(Options, argc, argv);
  if (!command.Error.empty()) return UsageError(command.Error);
  const auto given = [&](TOptionName name) { return command.Given[name.Index]; };
  if (given("help") != nullptr) {
    const std::string help = Usage() + Description + "\n" + HelpOf(Options) + "\n" + ExitStatuses;
    std::fputs(help.c_str(), stdout);
    std::fputs(InterruptStatus, stdout);
    return CloseOutput(0);
  }
  if (given("version") != nullptr) {
    std::printf("orbinel %s\n", ORBINEL_VERSION);
    return CloseOutput(0);
  }
  const char* directory = given("directory");
  std::string reason;
  if (directory != nullptr && !EnterFolder(directory, reason)) {
    const std::string text = std::string("Error entering ") + directory;
    ShowMessage(text.c_str(), TMessageIcon::Error, reason);
    return ExitFailed;
  }
  const bool quiet = given("quiet") != nullptr;
  if (given("make-patch") != nullptr) {
    const std::vector<const char*>& files = command.Operands;
    return MakePatchFile(TPatchFiles{files[0], files[1], files[2], given("force") != nullptr},
                         quiet);
  }
  if (const char* list = given("list")) return CloseOutput(List(list));
  TRunOptions run;
  if (given("dry-run") != nullptr) run.Mode = TRunMode::DryRun;
  run.Backup = given("backup") != nullptr;
  return Patch(run, quiet);
}

}  // namespace

int RunOrbinel(int argc, char** argv) {
  InstallLastChanceHandler();
  try {
    return Main(argc, argv);
  } catch (...) {
    FatalErrorForCurrentException();
  }
}
