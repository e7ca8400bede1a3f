// orbinel-run-bench: times the whole command-line run on generated files of several sizes
// against a durable copy of the same bytes, and takes the run's peak memory.
//
// For each size, orbinel-gen writes a pair once (a fixed seed, one entry per 4 KiB of data,
// a patch of about a tenth) into a folder of its own under the work folder, and the untouched
// verdata.mul is kept as pristine.mul. Each run starts from a new copy of it as verdata.mul, a
// file with one name as a user's is (a second link would keep its blocks when the run replaces
// it, and the run would say so). The copy is `cat pristine.mul patchdata.mul > copy.mul`
// followed by `sync copy.mul` (which flushes that file to the disk), the same bytes that the
// run reads, written durably; copy.mul too is a copy of pristine.mul before, so that the copy
// gives back the blocks of the file it overwrites, as the run does.
//
// Before each timing both inputs are read through once, so that the page cache holds them
// for the run and the copy alike, and everything written before is flushed. Runs and copies
// take turns; each figure is the median of its timings, and the peak memory the largest
// that a run took (its maximum resident set).
//
// With --windows, the same pairs are also patched by orbinel-cli.exe under Wine, against a
// durable Win32 copy of the same bytes under the same Wine (CreateFile, ReadFile and WriteFile in
// 1 MiB pieces, FlushFileBuffers, MoveFileEx), both timed inside Wine by orbinel-win32-bench,
// which also takes the run's committed memory (GetProcessMemoryInfo) while it lasts.
//
// Then the entry-dense pairs (orbinel-gen --dense): records only, none with data, every one
// kept, and a patch of keys that the target lacks, close together or spread wide. There the
// tables and the passes' working room are all of a run's memory, which must stay within the
// same bound for each record. --dense-scale divides their counts, for a quick try.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr uint64_t MiB = uint64_t{1} << 20;

/// The figures the run must reach: at this size at most this many times the copy's time, and
/// at every size a peak memory of at most MemoryBase + MemoryPerRecord for each record of both
/// files: the tables and a bounded buffer, whatever the size of the data.
constexpr uint64_t RatioSize = 256 * MiB;
constexpr double MostRatio = 1.3;
constexpr double AimRatio = 1.1;
constexpr uint64_t MemoryBase = 16 * MiB;
constexpr uint64_t MemoryPerRecord = 64;
/// Under Wine, the run takes at most this many times the Win32 copy's time at RatioSize.
constexpr double MostWindowsRatio = 1.2;

/// An entry-dense pair: the records of each file, and whether the keys spread wide.
struct TDenseCase {
  uint64_t Target, Patch;
  bool Wide;
};

/// Many new keys for few records, and the reverse, each with keys close together and spread
/// wide: the passes then take their other ways of looking keys up.
constexpr TDenseCase DenseCases[] = {
    {1000000, 10000000, false}, {1, 20000000, false}, {1000000, 10000000, true},
    {1, 20000000, true},        {10000000, 1, true},
};

struct TOptions {
  std::string Orbinel = ORBINEL_PATH;
  std::string Generator = ORBINEL_GEN_PATH;
  fs::path Work = "bench-data";
  std::vector<uint64_t> Sizes = {1 * MiB, 64 * MiB, 256 * MiB, 1024 * MiB};
  int Runs = 7;
  uint64_t Seed = 1;
  const char* Markdown = nullptr;
  const char* Tsv = nullptr;
  fs::path Windows;     ///< the Windows build, if its figures are wanted
  std::string WineRun;  ///< scripts/wine-run.sh
  const char* WindowsMarkdown = nullptr;
  uint64_t DenseScale = 1;  ///< the entry-dense pairs' counts are divided by this
  int DenseRuns = 3;        ///< timed runs of each entry-dense pair
};

/// What one size gave.
struct TResult {
  uint64_t Size = 0;     ///< bytes of verdata.mul's data region asked of the generator
  uint64_t Entries = 0;  ///< records of verdata.mul
  uint64_t Input = 0;    ///< bytes of both files
  uint64_t Output = 0;   ///< bytes of the rewritten verdata.mul
  double Run = 0;        ///< median seconds of a run
  double Copy = 0;       ///< median seconds of a copy
  uint64_t Peak = 0;     ///< the largest resident set of a run, bytes
  int Runs = 0;
  double WindowsRun = 0, WindowsCopy = 0;  ///< under Wine: median seconds
  uint64_t WindowsPeak = 0;  ///< under Wine: the largest committed memory of a run, bytes
};

/// What an entry-dense pair gave.
struct TDenseResult {
  TDenseCase Case;           ///< with the counts as run
  uint64_t Input = 0;        ///< bytes of both files
  double Run = 0;            ///< median seconds of a run
  uint64_t Peak = 0;         ///< the largest resident set of a run, bytes
  double WindowsRun = 0;     ///< under Wine: median seconds
  uint64_t WindowsPeak = 0;  ///< under Wine: the largest committed memory of a run, bytes
};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "orbinel-run-bench: %s\n", what.c_str());
  std::exit(1);
}

/// Runs `args` with standard output to `output` (unless empty) and waits for it. Returns how
/// long it took, and its usage of resources in `usage`; fails unless it exits with 0.
double Spawn(const std::vector<std::string>& args, const std::string& output, rusage& usage) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!output.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  const auto start = std::chrono::steady_clock::now();
  pid_t child = 0;
  const int error = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) Fail(args[0] + ": " + std::strerror(error));
  int status = 0;
  while (wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) Fail(std::string("wait: ") + std::strerror(errno));
  }
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail(args[0] + " failed");
  return std::chrono::duration<double>(end - start).count();
}

/// Makes `path` a new copy of `from`, one name to its own blocks.
void FreshCopy(const fs::path& from, const fs::path& path) {
  fs::remove(path);
  fs::copy_file(from, path);
}

/// Reads `paths` through once, so that the page cache holds them.
void Warm(const std::vector<fs::path>& paths) {
  std::vector<char> buffer(MiB);
  for (const fs::path& path : paths) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Fail(path.string() + ": " + std::strerror(errno));
    while (read(fd, buffer.data(), buffer.size()) > 0) {
    }
    close(fd);
  }
}

/// Makes sure that `folder` holds a generated pair, pristine.mul and patchdata.mul, made by the
/// generator with `args` (and the seed). A folder that was left half made is made anew.
void Generate(const TOptions& options, const fs::path& folder, std::vector<std::string> args) {
  if (fs::exists(folder / "complete")) return;
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::printf("generating %s\n", folder.c_str());
  std::fflush(stdout);
  args.insert(args.begin(), {options.Generator, "--seed", std::to_string(options.Seed)});
  args.push_back(folder.string());
  rusage usage{};
  Spawn(args, "", usage);
  fs::rename(folder / "verdata.mul", folder / "pristine.mul");
  if (FILE* marker = std::fopen((folder / "complete").c_str(), "w")) std::fclose(marker);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

/// `path` as a Windows program under Wine names it: on the drive Z:, which is the root.
std::string WinePath(const fs::path& path) {
  std::string name = "Z:" + fs::absolute(path).lexically_normal().string();
  std::replace(name.begin(), name.end(), '/', '\\');
  return name;
}

/// Runs orbinel-win32-bench under Wine with `args`; gives its seconds and committed memory.
double WineMeasure(const TOptions& options, const std::vector<std::string>& args, uint64_t& peak) {
  const fs::path report = options.Work / "win32-bench.out";
  std::vector<std::string> line = {options.WineRun, (options.Windows / "wine-prefix").string(),
                                   (options.Windows / "orbinel-win32-bench.exe").string()};
  line.insert(line.end(), args.begin(), args.end());
  rusage usage{};
  Spawn(line, report.string(), usage);
  double seconds = 0;
  unsigned long long privateBytes = 0, committed = 0;
  FILE* in = std::fopen(report.c_str(), "r");
  const bool read =
      in != nullptr && std::fscanf(in, "%lf %llu %llu", &seconds, &privateBytes, &committed) == 3;
  if (in != nullptr) std::fclose(in);
  if (!read) Fail("orbinel-win32-bench said nothing");
  peak = std::max<uint64_t>(privateBytes, committed);
  return seconds;
}

TResult Measure(const TOptions& options, uint64_t size) {
  TResult result;
  result.Size = size;
  result.Entries = std::max<uint64_t>(1, size / 4096);
  result.Runs = options.Runs;
  const fs::path folder = options.Work / ("data-" + std::to_string(size / MiB) + "m-seed" +
                                          std::to_string(options.Seed));
  Generate(options, folder,
           {"--entries", std::to_string(result.Entries), "--data-bytes", std::to_string(size)});
  const fs::path pristine = folder / "pristine.mul";
  const fs::path patch = folder / "patchdata.mul";
  const fs::path target = folder / "verdata.mul";
  const fs::path copy = folder / "copy.mul";
  result.Input = fs::file_size(pristine) + fs::file_size(patch);

  std::vector<double> runs, copies;
  for (int r = 0; r < options.Runs; ++r) {
    for (int turn = 0; turn < 2; ++turn) {
      rusage usage{};
      if ((turn + r) % 2 == 0) {
        FreshCopy(pristine, target);
        Warm({pristine, patch});
        sync();
        runs.push_back(Spawn({options.Orbinel, "-q", "-C", folder.string()}, "", usage));
        result.Peak = std::max(result.Peak, static_cast<uint64_t>(usage.ru_maxrss) * 1024);
        const uint64_t output = fs::file_size(target);
        if (result.Output != 0 && output != result.Output) Fail("runs wrote different files");
        result.Output = output;
      } else {
        FreshCopy(pristine, copy);
        Warm({pristine, patch});
        sync();
        const auto start = std::chrono::steady_clock::now();
        Spawn({"cat", pristine.string(), patch.string()}, copy.string(), usage);
        Spawn({"sync", copy.string()}, "", usage);
        copies.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      }
    }
  }
  if (!options.Windows.empty()) {
    std::vector<double> wineRuns, wineCopies;
    for (int r = 0; r < options.Runs; ++r) {
      for (int turn = 0; turn < 2; ++turn) {
        uint64_t peak = 0;
        if ((turn + r) % 2 == 0) {
          FreshCopy(pristine, target);
          Warm({pristine, patch});
          sync();
          wineRuns.push_back(WineMeasure(options, {"run", WinePath(folder)}, peak));
          result.WindowsPeak = std::max(result.WindowsPeak, peak);
          if (fs::file_size(target) != result.Output) Fail("orbinel-cli.exe wrote another file");
        } else {
          FreshCopy(pristine, copy);
          Warm({pristine, patch});
          sync();
          wineCopies.push_back(WineMeasure(
              options, {"copy", WinePath(pristine), WinePath(patch), WinePath(copy)}, peak));
        }
      }
    }
    result.WindowsRun = Median(wineRuns);
    result.WindowsCopy = Median(wineCopies);
  }
  // Leave the folder as generated.
  fs::remove(copy);
  fs::remove(target);
  result.Run = Median(runs);
  result.Copy = Median(copies);
  return result;
}

/// Runs orbinel (and, with --windows, orbinel-cli.exe) on the entry-dense pair `c`.
TDenseResult MeasureDense(const TOptions& options, TDenseCase c) {
  c.Target = std::max<uint64_t>(1, c.Target / options.DenseScale);
  c.Patch = std::max<uint64_t>(1, c.Patch / options.DenseScale);
  TDenseResult result;
  result.Case = c;
  const fs::path folder =
      options.Work / ("dense-" + std::to_string(c.Target) + "-" + std::to_string(c.Patch) +
                      (c.Wide ? "-wide" : "-close") + "-seed" + std::to_string(options.Seed));
  std::vector<std::string> args = {"--dense", "--entries", std::to_string(c.Target),
                                   "--patch-entries", std::to_string(c.Patch)};
  if (c.Wide) args.push_back("--wide-keys");
  Generate(options, folder, args);
  const fs::path pristine = folder / "pristine.mul";
  const fs::path patch = folder / "patchdata.mul";
  const fs::path target = folder / "verdata.mul";
  result.Input = fs::file_size(pristine) + fs::file_size(patch);
  std::vector<double> runs, wineRuns;
  for (int r = 0; r < options.DenseRuns; ++r) {
    FreshCopy(pristine, target);
    Warm({pristine, patch});
    sync();
    rusage usage{};
    runs.push_back(Spawn({options.Orbinel, "-q", "-C", folder.string()}, "", usage));
    result.Peak = std::max(result.Peak, static_cast<uint64_t>(usage.ru_maxrss) * 1024);
    if (fs::file_size(target) != 4 + 20 * (c.Target + c.Patch)) Fail("a run dropped entries");
    if (options.Windows.empty()) continue;
    FreshCopy(pristine, target);
    Warm({pristine, patch});
    sync();
    uint64_t peak = 0;
    wineRuns.push_back(WineMeasure(options, {"run", WinePath(folder)}, peak));
    result.WindowsPeak = std::max(result.WindowsPeak, peak);
    if (fs::file_size(target) != 4 + 20 * (c.Target + c.Patch)) {
      Fail("orbinel-cli.exe dropped entries");
    }
  }
  fs::remove(target);
  result.Run = Median(runs);
  if (!wineRuns.empty()) result.WindowsRun = Median(wineRuns);
  return result;
}

/// The records of both files of a size: the generator's patch has a tenth as many.
uint64_t RecordsOf(const TResult& r) {
  return r.Entries + std::max<uint64_t>(1, r.Entries / 10);
}

/// The most records of both files of an entry-dense pair.
uint64_t MostRecords(const std::vector<TDenseResult>& dense) {
  uint64_t most = 0;
  for (const TDenseResult& r : dense) most = std::max(most, r.Case.Target + r.Case.Patch);
  return most;
}

/// Writes `text` to standard output and, if there is one, to `markdown`.
void ToBoth(const char* text, FILE* markdown) {
  std::fputs(text, stdout);
  if (markdown != nullptr) std::fputs(text, markdown);
}

uint64_t MemoryBound(uint64_t records) {
  return MemoryBase + MemoryPerRecord * records;
}

uint64_t MemoryBound(const TResult& r) {
  return MemoryBound(RecordsOf(r));
}

/// How the keys of an entry-dense pair lie, for the tables.
const char* KeysLabel(const TDenseCase& c) {
  return c.Wide ? "spread wide" : "close together";
}

/// The table of the entry-dense pairs, to standard output and `markdown`, for orbinel or (with
/// `windows`) orbinel-cli.exe. Returns whether every peak stayed within the bound.
bool ReportDense(const std::vector<TDenseResult>& dense, bool windows, FILE* markdown, int runs) {
  const auto both = [&](const char* text) { ToBoth(text, markdown); };
  char intro[512];
  std::snprintf(intro, sizeof intro,
                "\nEntry-dense pairs (`orbinel-gen --dense`): only records, none with data and "
                "every one kept, the patch's keys all new, close together or spread wide. Their "
                "tables and what the passes need besides are all of a run's memory. Each time "
                "is the median of %d runs; the memory the largest of them.\n",
                runs);
  both(intro);
  both(windows ? "\n| verdata.mul records | patchdata.mul records (new keys) | keys | input (MB) | "
                 "run (ms) | committed memory (MB) | 16 MB + 64 B a record | bytes a record |\n"
                 "|--:|--:|---|--:|--:|--:|--:|--:|\n"
               : "\n| verdata.mul records | patchdata.mul records (new keys) | keys | input (MB) | "
                 "run (ms) | peak memory (MB) | 16 MB + 64 B a record | bytes a record |\n"
                 "|--:|--:|---|--:|--:|--:|--:|--:|\n");
  const double mb = static_cast<double>(MiB);
  bool met = true;
  for (const TDenseResult& r : dense) {
    const uint64_t records = r.Case.Target + r.Case.Patch;
    const uint64_t peak = windows ? r.WindowsPeak : r.Peak;
    char line[256];
    std::snprintf(line, sizeof line,
                  "| %" PRIu64 " | %" PRIu64 " | %s | %.1f | %.1f | %.1f | %.1f | %.1f |\n",
                  r.Case.Target, r.Case.Patch, KeysLabel(r.Case), static_cast<double>(r.Input) / mb,
                  (windows ? r.WindowsRun : r.Run) * 1000, static_cast<double>(peak) / mb,
                  static_cast<double>(MemoryBound(records)) / mb,
                  static_cast<double>(peak) / static_cast<double>(records));
    both(line);
    met = met && peak <= MemoryBound(records);
  }
  return met;
}

/// A size of data as the tables show it: "256 MB", "1 GB".
std::string SizeLabel(uint64_t size) {
  return size >= 1024 * MiB ? std::to_string(size / 1024 / MiB) + " GB"
                            : std::to_string(size / MiB) + " MB";
}

void Report(const std::vector<TResult>& results, const std::vector<TDenseResult>& dense, int runs,
            FILE* markdown, FILE* tsv) {
  const auto both = [&](const char* text) { ToBoth(text, markdown); };
  both(
      "| data | entries | input (MB) | run (ms) | copy (ms) | run / copy | peak memory (MB) | "
      "16 MB + 64 B a record | peak / input |\n|--:|--:|--:|--:|--:|--:|--:|--:|--:|\n");
  if (tsv != nullptr) {
    std::fputs("# data_bytes\tinput_bytes\trun_s\tcopy_s\tpeak_bytes\tbound_bytes\n", tsv);
  }
  const double mb = static_cast<double>(MiB);
  bool memoryMet = true;
  const TResult* atRatio = nullptr;
  for (const TResult& r : results) {
    char line[256];
    const std::string data = SizeLabel(r.Size);
    std::snprintf(line, sizeof line,
                  "| %s | %" PRIu64 " | %.1f | %.1f | %.1f | %.2f× | %.1f | %.1f | %.3f |\n",
                  data.c_str(), r.Entries, static_cast<double>(r.Input) / mb, r.Run * 1000,
                  r.Copy * 1000, r.Run / r.Copy, static_cast<double>(r.Peak) / mb,
                  static_cast<double>(MemoryBound(r)) / mb,
                  static_cast<double>(r.Peak) / static_cast<double>(r.Input));
    both(line);
    if (tsv != nullptr) {
      std::fprintf(tsv, "%" PRIu64 "\t%" PRIu64 "\t%.6f\t%.6f\t%" PRIu64 "\t%" PRIu64 "\n", r.Size,
                   r.Input, r.Run, r.Copy, r.Peak, MemoryBound(r));
    }
    memoryMet = memoryMet && r.Peak <= MemoryBound(r);
    if (r.Size == RatioSize) atRatio = &r;
  }
  const bool denseMet = ReportDense(dense, false, markdown, runs);
  char line[512];
  if (atRatio != nullptr) {
    const double ratio = atRatio->Run / atRatio->Copy;
    std::snprintf(line, sizeof line,
                  "\n- The run at 256 MB takes at most %.1f× the durable copy (aim %.1f×): "
                  "%.2f×, **%s**.\n",
                  MostRatio, AimRatio, ratio,
                  ratio <= AimRatio    ? "met, and the aim too"
                  : ratio <= MostRatio ? "met"
                                       : "NOT MET");
  } else {
    std::snprintf(line, sizeof line, "\n- The run at 256 MB was not measured.\n");
  }
  both(line);
  std::snprintf(line, sizeof line,
                "- Peak memory is at most 16 MB + 64 bytes for each record of both files (the "
                "tables and a bounded buffer) at every size: **%s**.\n",
                memoryMet ? "met" : "NOT MET");
  both(line);
  std::snprintf(line, sizeof line,
                "- Peak memory stays within that bound on entry-dense pairs too (records "
                "without data, up to %" PRIu64 " of them): **%s**.\n",
                MostRecords(dense), denseMet ? "met" : "NOT MET");
  both(line);
}

/// The Windows figures: a table and what they meet, to `markdown` and standard output.
void ReportWindows(const std::vector<TResult>& results, const std::vector<TDenseResult>& dense,
                   int runs, FILE* markdown) {
  const auto both = [&](const char* text) { ToBoth(text, markdown); };
  both(
      "| data | entries | input (MB) | run (ms) | Win32 copy (ms) | run / copy | committed "
      "memory (MB) | 16 MB + 64 B a record |\n|--:|--:|--:|--:|--:|--:|--:|--:|\n");
  const double mb = static_cast<double>(MiB);
  bool memoryMet = true;
  const TResult* atRatio = nullptr;
  for (const TResult& r : results) {
    char line[256];
    const std::string data = SizeLabel(r.Size);
    std::snprintf(
        line, sizeof line, "| %s | %" PRIu64 " | %.1f | %.1f | %.1f | %.2f× | %.1f | %.1f |\n",
        data.c_str(), r.Entries, static_cast<double>(r.Input) / mb, r.WindowsRun * 1000,
        r.WindowsCopy * 1000, r.WindowsRun / r.WindowsCopy, static_cast<double>(r.WindowsPeak) / mb,
        static_cast<double>(MemoryBound(r)) / mb);
    both(line);
    memoryMet = memoryMet && r.WindowsPeak <= MemoryBound(r);
    if (r.Size == RatioSize) atRatio = &r;
  }
  const bool denseMet = ReportDense(dense, true, markdown, runs);
  char line[512];
  if (atRatio != nullptr) {
    const double ratio = atRatio->WindowsRun / atRatio->WindowsCopy;
    std::snprintf(line, sizeof line,
                  "\n- Under Wine, orbinel-cli.exe at 256 MB takes at most %.1f× the durable Win32 "
                  "copy: %.2f×, **%s**.\n",
                  MostWindowsRatio, ratio, ratio <= MostWindowsRatio ? "met" : "NOT MET");
  } else {
    std::snprintf(line, sizeof line, "\n- Under Wine, the run at 256 MB was not measured.\n");
  }
  both(line);
  std::snprintf(line, sizeof line,
                "- Under Wine, orbinel-cli.exe's committed memory is at most 16 MB + 64 bytes for "
                "each record of both files at every size: **%s**.\n",
                memoryMet ? "met" : "NOT MET");
  both(line);
  std::snprintf(line, sizeof line,
                "- Under Wine, committed memory stays within that bound on entry-dense pairs too "
                "(up to %" PRIu64 " records): **%s**.\n",
                MostRecords(dense), denseMet ? "met" : "NOT MET");
  both(line);
}

constexpr const char* Usage =
    "usage: orbinel-run-bench [--work DIR] [--sizes MB,MB,...] [--runs N] [--seed N]\n"
    "                         [--dense-scale N] [--dense-runs N]\n"
    "                         [--orbinel PATH] [--generator PATH] [--markdown FILE] [--tsv FILE]\n"
    "                         [--windows BUILD_DIR --wine-run SCRIPT [--windows-markdown FILE]]\n";

TOptions ParseOptions(int argc, char** argv) {
  TOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) Fail(std::string("missing value of ") + flag + "\n" + Usage);
    const char* value = argv[++i];
    if (flag == "--work") {
      options.Work = value;
    } else if (flag == "--sizes") {
      options.Sizes.clear();
      for (const char* at = value; *at != '\0';) {
        char* end = nullptr;
        options.Sizes.push_back(std::strtoull(at, &end, 10) * MiB);
        at = *end == ',' ? end + 1 : end;
        if (end == at && *at != '\0') Fail(std::string("bad --sizes\n") + Usage);
      }
    } else if (flag == "--runs") {
      options.Runs = std::max(1, std::atoi(value));
    } else if (flag == "--dense-scale") {
      options.DenseScale = std::max<uint64_t>(1, std::strtoull(value, nullptr, 10));
    } else if (flag == "--dense-runs") {
      options.DenseRuns = std::max(1, std::atoi(value));
    } else if (flag == "--seed") {
      options.Seed = std::strtoull(value, nullptr, 10);
    } else if (flag == "--orbinel") {
      options.Orbinel = value;
    } else if (flag == "--generator") {
      options.Generator = value;
    } else if (flag == "--markdown") {
      options.Markdown = value;
    } else if (flag == "--tsv") {
      options.Tsv = value;
    } else if (flag == "--windows") {
      options.Windows = value;
    } else if (flag == "--wine-run") {
      options.WineRun = value;
    } else if (flag == "--windows-markdown") {
      options.WindowsMarkdown = value;
    } else {
      Fail(std::string("unknown option ") + flag + "\n" + Usage);
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const TOptions options = ParseOptions(argc, argv);
  if (!options.Windows.empty() && options.WineRun.empty())
    Fail(std::string("--windows needs --wine-run\n") + Usage);
  fs::create_directories(options.Work);
  std::vector<TResult> results;
  for (uint64_t size : options.Sizes) {
    results.push_back(Measure(options, size));
    const TResult& r = results.back();
    std::printf("%" PRIu64 " MB: run %.1f ms, copy %.1f ms, peak %.1f MB\n", size / MiB,
                r.Run * 1000, r.Copy * 1000, static_cast<double>(r.Peak) / MiB);
    if (!options.Windows.empty()) {
      std::printf("%" PRIu64 " MB under Wine: run %.1f ms, Win32 copy %.1f ms, committed %.1f MB\n",
                  size / MiB, r.WindowsRun * 1000, r.WindowsCopy * 1000,
                  static_cast<double>(r.WindowsPeak) / MiB);
    }
    std::fflush(stdout);
  }
  std::vector<TDenseResult> dense;
  for (const TDenseCase& c : DenseCases) {
    dense.push_back(MeasureDense(options, c));
    const TDenseResult& r = dense.back();
    std::printf("%" PRIu64 " + %" PRIu64 " records, keys %s: run %.1f ms, peak %.1f MB\n",
                r.Case.Target, r.Case.Patch, KeysLabel(r.Case), r.Run * 1000,
                static_cast<double>(r.Peak) / MiB);
    if (!options.Windows.empty()) {
      std::printf("  under Wine: run %.1f ms, committed %.1f MB\n", r.WindowsRun * 1000,
                  static_cast<double>(r.WindowsPeak) / MiB);
    }
    std::fflush(stdout);
  }
  std::fputs("\n", stdout);
  FILE* markdown = options.Markdown != nullptr ? std::fopen(options.Markdown, "w") : nullptr;
  FILE* tsv = options.Tsv != nullptr ? std::fopen(options.Tsv, "w") : nullptr;
  if ((options.Markdown != nullptr && markdown == nullptr) ||
      (options.Tsv != nullptr && tsv == nullptr)) {
    Fail("can't write the report");
  }
  Report(results, dense, options.DenseRuns, markdown, tsv);
  if (!options.Windows.empty()) {
    FILE* windows =
        options.WindowsMarkdown != nullptr ? std::fopen(options.WindowsMarkdown, "w") : nullptr;
    if (options.WindowsMarkdown != nullptr && windows == nullptr) Fail("can't write the report");
    std::fputs("\n", stdout);
    ReportWindows(results, dense, options.DenseRuns, windows);
    if (windows != nullptr) std::fclose(windows);
  }
  if (markdown != nullptr) std::fclose(markdown);
  if (tsv != nullptr) std::fclose(tsv);
  return 0;
}
