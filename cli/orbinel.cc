// orbinel: the patch run from the command line, and a listing of an index file's records.

#include <getopt.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "index/index_file.h"
#include "patch/patch_run.h"
#include "platform/platform.h"

namespace {

constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;

constexpr const char* Usage =
    "usage: orbinel [-C DIR] [--dry-run] [-q]\n"
    "       orbinel [-C DIR] --list FILE\n"
    "       orbinel --help | --version\n";

constexpr const char* Help =
    "Patches verdata.mul with patchdata.mul, both in the current folder (or in DIR):\n"
    "repeated keys of verdata.mul are dropped, every patch entry takes the place of the\n"
    "entry with its key or is added, and verdata.mul is rewritten sorted and compact.\n"
    "patchdata.mul is only read. verdata.mul is replaced only once its new content is\n"
    "completely on the disk.\n"
    "\n"
    "  -C, --directory DIR  work in DIR instead of the current folder\n"
    "  -n, --dry-run        do everything but the write; verdata.mul is not touched\n"
    "  -q, --quiet          print nothing on success\n"
    "  -l, --list FILE      list every record of the index file FILE as stored\n"
    "  -h, --help           show this help\n"
    "  -V, --version        show the version\n"
    "\n"
    "Exit status: 0 success, 1 a file can't be opened or written or the result can't be\n"
    "laid out, 2 a usage error; after \"Runtime error N at ...\" the status is N.\n";

/// Prints what a run did (or, for a dry run, would do).
void PrintSummary(const TRunSummary& summary, TRunMode mode) {
  const auto read = [](const char* name, const TReadCounts& counts) {
    std::printf("%s: %zu records read, %zu discarded (GroupId above %d), %zu made empty\n", name,
                counts.Records, counts.Discarded, MaxGroupId, counts.MadeEmpty);
  };
  read(VerdataName, summary.Verdata);
  read(PatchName, summary.Patch);
  std::printf("repeats removed: %zu\n", summary.RepeatsRemoved);
  std::printf("replaced by the patch: %zu\n", summary.Merge.Replaced);
  std::printf("dropped from the patch (key repeated in it): %zu\n", summary.Merge.Dropped);
  std::printf("added from the patch: %zu\n", summary.Merge.Added);
  std::printf("%s: %zu entries, %" PRIu64 " bytes\n",
              mode == TRunMode::Write ? "written" : "would write", summary.EntriesWritten,
              summary.BytesWritten);
}

int Patch(TRunMode mode, bool quiet) {
  TRunSummary summary;
  if (!PatchIndexFiles(mode, summary)) return ExitFailed;
  if (quiet) return 0;
  PrintSummary(summary, mode);
  if (mode == TRunMode::Write) {
    ShowMessage("Done.", TMessageIcon::Information);
  } else {
    std::printf("Dry run: %s left as it was.\n", VerdataName);
  }
  return 0;
}

int List(const char* name) {
  std::vector<TIndexEntry> records;
  const std::string openError = std::string("Error opening ") + name;
  if (!ReadIndexRecords(name, openError.c_str(), records)) return ExitFailed;
  std::printf("%10s %11s %11s %11s %11s %10s\n", "position", "GroupId", "ItemId", "Offset",
              "Length", "Extra");
  for (size_t i = 0; i < records.size(); ++i) {
    const TIndexEntry& r = records[i];
    const char* mark = IsDiscarded(r)                                               ? "  discarded"
                       : HasNoData(r) && (r.Offset != EmptyOffset || r.Length != 0) ? "  made empty"
                                                                                    : "";
    std::printf("%10zu %11" PRId32 " %11" PRId32 " %11" PRId32 " %11" PRId32 " 0x%08" PRIX32 "%s\n",
                i, r.GroupId, r.ItemId, r.Offset, r.Length, r.Extra, mark);
  }
  std::printf("%zu record%s\n", records.size(), records.size() == 1 ? "" : "s");
  return 0;
}

int Main(int argc, char** argv) {
  static const option Options[] = {{"directory", required_argument, nullptr, 'C'},
                                   {"dry-run", no_argument, nullptr, 'n'},
                                   {"quiet", no_argument, nullptr, 'q'},
                                   {"list", required_argument, nullptr, 'l'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, 'V'},
                                   {nullptr, 0, nullptr, 0}};
  const char* directory = nullptr;
  const char* list = nullptr;
  TRunMode mode = TRunMode::Write;
  bool quiet = false;
  for (int option; (option = getopt_long(argc, argv, "C:nql:hV", Options, nullptr)) != -1;) {
    switch (option) {
      case 'C':
        directory = optarg;
        break;
      case 'n':
        mode = TRunMode::DryRun;
        break;
      case 'q':
        quiet = true;
        break;
      case 'l':
        list = optarg;
        break;
      case 'h':
        std::fputs(Usage, stdout);
        std::fputs(Help, stdout);
        return 0;
      case 'V':
        std::printf("orbinel %s\n", ORBINEL_VERSION);
        return 0;
      default:
        std::fputs(Usage, stderr);
        return ExitUsage;
    }
  }
  if (optind != argc || (list != nullptr && (mode == TRunMode::DryRun || quiet))) {
    std::fputs(Usage, stderr);
    return ExitUsage;
  }
  if (directory != nullptr && chdir(directory) != 0) {
    const std::string text = std::string("Error entering ") + directory;
    ShowMessage(text.c_str(), TMessageIcon::Error);
    return ExitFailed;
  }
  return list != nullptr ? List(list) : Patch(mode, quiet);
}

}  // namespace

int main(int argc, char** argv) {
  InstallLastChanceHandler();
  try {
    return Main(argc, argv);
  } catch (...) {
    FatalErrorForCurrentException();
  }
}
