// orbinel-run-bench: times the whole command-line run on generated files of several sizes
// against a durable copy of the same bytes, in the page cache (a tmpfs) and on the disk, counts
// the run's read requests, and takes its peak memory and the time it takes to start.
//
// For each size, orbinel-gen writes a pair once (a fixed seed, one entry per 4 KiB of data,
// a patch of about a tenth) into a folder of its own under the work folder, and the untouched
// verdata.mul is kept as pristine.mul. For the page cache the pair is copied into a folder of
// the tmpfs for as long as that size is measured. There, each run starts from a new copy of
// pristine.mul as verdata.mul (one name, as a user's file has: a second link would keep its
// blocks when the run replaces it, and the run would say so). The copy is orbinel-bench-copy
// (tools/bench_copy.cc): the same bytes as the run reads, from a new copy of pristine.mul and
// patchdata.mul, written into a new file the fastest way the system copies (copy_file_range, as
// cat does), flushed, renamed over copy.mul (itself a new copy of pristine.mul, so that the
// copy gives back the blocks of the file it replaces, as the run does) and the folder flushed.
// On the disk the run is also held to dd of its own output with conv=fdatasync: the bytes it
// writes, written and flushed, and nothing else.
//
// Before each timing the files that it reads are made anew and read through once, the same for
// the run and the copy, so that the page cache holds them in the same state for both, and
// everything written before is flushed. Runs and copies take turns; each figure is the median
// of its timings, the peak memory the largest that a run took (its maximum resident set), and
// the read requests those of a run (read, pread and copy_file_range, as the kernel counts them
// for the children this program waits for).
//
// With --windows, the same pairs are also patched by orbinel-cli.exe under Wine, in both
// places, against a durable Win32 copy of the same bytes under the same Wine, both timed inside
// Wine by orbinel-win32-bench, which also takes the run's committed memory.
//
// Then the entry-dense pairs (orbinel-gen --dense): records only, none with data, every one
// kept, and a patch of keys that the target lacks, close together or spread wide. There the
// tables and the passes' working room are all of a run's memory, which must stay within the
// same bound for each record. --dense-scale divides their counts, for a quick try.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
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

/// What the run must reach against the copy: in the page cache at most MostRatio times its
/// time (MostSmallRatio at SmallSize and below, where starting a process is most of it), and
/// at most MostReadsRatio times the read requests of a copy that reads in 1 MiB pieces; on the
/// disk, above SmallSize, at most the time of the copy and of dd. At every size, a peak memory
/// of at most MemoryBase + MemoryPerRecord for each record of both files.
constexpr double MostRatio = 1.03;
constexpr double MostSmallRatio = 1.2;
constexpr uint64_t SmallSize = 1 * MiB;
constexpr double MostReadsRatio = 3;
constexpr double MostDiskRatio = 1.0;
constexpr uint64_t MemoryBase = 16 * MiB;
constexpr uint64_t MemoryPerRecord = 64;
/// Under Wine, above SmallSize, the run takes at most this many times the Win32 copy's time, in
/// both places.
constexpr double MostWindowsRatio = 1.1;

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
  std::string Copier = ORBINEL_BENCH_COPY_PATH;
  fs::path Work = "bench-data";
  fs::path Tmpfs = "/dev/shm";  ///< empty: no figures in the page cache
  std::vector<uint64_t> Sizes = {1 * MiB, 30 * MiB, 256 * MiB, 1024 * MiB};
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

/// What one size gave in one place.
struct TTimes {
  double Run = 0, Copy = 0, Dd = 0;        ///< median seconds; Dd only on the disk
  uint64_t Reads = 0, CopyReads = 0;       ///< read requests of a run and of a copy
  double WindowsRun = 0, WindowsCopy = 0;  ///< under Wine: median seconds
};

/// What one size gave.
struct TResult {
  uint64_t Size = 0;         ///< bytes of verdata.mul's data region asked of the generator
  uint64_t Entries = 0;      ///< records of verdata.mul
  uint64_t Input = 0;        ///< bytes of both files
  uint64_t Output = 0;       ///< bytes of the rewritten verdata.mul
  uint64_t PieceReads = 0;   ///< the read requests of a copy that reads in 1 MiB pieces
  TTimes Cache, Disk;        ///< in the page cache (tmpfs) and on the disk
  uint64_t Peak = 0;         ///< the largest resident set of a run, bytes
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

/// The read requests that this process and the children it has waited for have made.
uint64_t ReadRequests() {
  FILE* in = std::fopen("/proc/self/io", "r");
  unsigned long long requests = 0;
  char line[128];
  while (in != nullptr && std::fgets(line, sizeof line, in) != nullptr) {
    if (std::sscanf(line, "syscr: %llu", &requests) == 1) break;
  }
  if (in != nullptr) std::fclose(in);
  return requests;
}

/// What a child did.
struct TSpawned {
  double Seconds = 0;
  uint64_t Reads = 0;  ///< its read requests
  uint64_t Peak = 0;   ///< its largest resident set, bytes
};

/// Runs `args` with standard output to `output` (unless empty) and waits for it; fails unless
/// it exits with 0.
TSpawned Spawn(const std::vector<std::string>& args, const std::string& output = "") {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO,
                                   output.empty() ? "/dev/null" : output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const uint64_t readsBefore = ReadRequests();
  const auto start = std::chrono::steady_clock::now();
  pid_t child = 0;
  const int error = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) Fail(args[0] + ": " + std::strerror(error));
  int status = 0;
  rusage usage{};
  while (wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) Fail(std::string("wait: ") + std::strerror(errno));
  }
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail(args[0] + " failed");
  return {std::chrono::duration<double>(end - start).count(), ReadRequests() - readsBefore,
          static_cast<uint64_t>(usage.ru_maxrss) * 1024};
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

/// Makes each of `copies` (a file and the one it is a copy of) anew, reads what the timed
/// command reads through once, and flushes everything written so far.
void Prepare(const std::vector<std::pair<fs::path, fs::path>>& copies,
             const std::vector<fs::path>& read) {
  for (const auto& [from, to] : copies) FreshCopy(from, to);
  Warm(read);
  sync();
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
  Spawn(args);
  fs::rename(folder / "verdata.mul", folder / "pristine.mul");
  if (FILE* marker = std::fopen((folder / "complete").c_str(), "w")) std::fclose(marker);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

uint64_t Median(std::vector<uint64_t> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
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
  Spawn(line, report.string());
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

/// The files of one size in one folder.
struct TPair {
  fs::path Folder, Pristine, Patch, Target, Source, Copy, Output, Dd;

  explicit TPair(const fs::path& folder)
      : Folder(folder),
        Pristine(folder / "pristine.mul"),
        Patch(folder / "patchdata.mul"),
        Target(folder / "verdata.mul"),
        Source(folder / "source.mul"),
        Copy(folder / "copy.mul"),
        Output(folder / "output.mul"),
        Dd(folder / "dd.mul") {}
};

/// Times runs, copies and (if `dd`) dd of the run's output in the folder of `pair`, in turns.
/// Also takes the run's peak memory into `result`, and checks that every run writes the same.
TTimes TimeHere(const TOptions& options, const TPair& p, bool dd, TResult& result) {
  // One run first, for the output that dd writes.
  Prepare({{p.Pristine, p.Target}}, {p.Target, p.Patch});
  Spawn({options.Orbinel, "-q", "-C", p.Folder.string()});
  fs::remove(p.Output);
  fs::rename(p.Target, p.Output);
  result.Output = fs::file_size(p.Output);
  std::vector<double> runs, copies, dds;
  std::vector<uint64_t> reads, copyReads;
  const int turns = dd ? 3 : 2;
  for (int r = 0; r < options.Runs; ++r) {
    for (int turn = 0; turn < turns; ++turn) {
      const int what = (turn + r) % turns;
      if (what == 0) {
        Prepare({{p.Pristine, p.Target}}, {p.Target, p.Patch});
        const TSpawned run = Spawn({options.Orbinel, "-q", "-C", p.Folder.string()});
        runs.push_back(run.Seconds);
        reads.push_back(run.Reads);
        result.Peak = std::max(result.Peak, run.Peak);
        if (fs::file_size(p.Target) != result.Output) Fail("runs wrote different files");
      } else if (what == 1) {
        Prepare({{p.Pristine, p.Source}, {p.Pristine, p.Copy}}, {p.Source, p.Patch});
        const TSpawned copy =
            Spawn({options.Copier, p.Copy.string(), p.Source.string(), p.Patch.string()});
        copies.push_back(copy.Seconds);
        copyReads.push_back(copy.Reads);
      } else {
        Prepare({{p.Pristine, p.Dd}}, {p.Output});
        dds.push_back(Spawn({"dd", "if=" + p.Output.string(), "of=" + p.Dd.string(), "bs=1M",
                             "conv=fdatasync", "status=none"})
                          .Seconds);
      }
    }
  }
  TTimes times;
  times.Run = Median(runs);
  times.Copy = Median(copies);
  if (dd) times.Dd = Median(dds);
  times.Reads = Median(reads);
  times.CopyReads = Median(copyReads);
  return times;
}

/// Times orbinel-cli.exe and the Win32 copy under Wine in the folder of `pair`, in turns.
void TimeUnderWine(const TOptions& options, const TPair& p, TTimes& times, TResult& result) {
  std::vector<double> runs, copies;
  for (int r = 0; r < options.Runs; ++r) {
    for (int turn = 0; turn < 2; ++turn) {
      uint64_t peak = 0;
      if ((turn + r) % 2 == 0) {
        Prepare({{p.Pristine, p.Target}}, {p.Target, p.Patch});
        runs.push_back(WineMeasure(options, {"run", WinePath(p.Folder)}, peak));
        result.WindowsPeak = std::max(result.WindowsPeak, peak);
        if (fs::file_size(p.Target) != result.Output) Fail("orbinel-cli.exe wrote another file");
      } else {
        Prepare({{p.Pristine, p.Source}, {p.Pristine, p.Copy}}, {p.Source, p.Patch});
        copies.push_back(WineMeasure(
            options, {"copy", WinePath(p.Source), WinePath(p.Patch), WinePath(p.Copy)}, peak));
      }
    }
  }
  times.WindowsRun = Median(runs);
  times.WindowsCopy = Median(copies);
}

/// Leaves the folder of `pair` as generated.
void Tidy(const TPair& p) {
  for (const fs::path& path : {p.Target, p.Source, p.Copy, p.Output, p.Dd}) fs::remove(path);
}

TResult Measure(const TOptions& options, uint64_t size) {
  TResult result;
  result.Size = size;
  result.Entries = std::max<uint64_t>(1, size / 4096);
  const std::string name =
      "data-" + std::to_string(size / MiB) + "m-seed" + std::to_string(options.Seed);
  const TPair disk(options.Work / name);
  Generate(options, disk.Folder,
           {"--entries", std::to_string(result.Entries), "--data-bytes", std::to_string(size)});
  result.Input = fs::file_size(disk.Pristine) + fs::file_size(disk.Patch);
  result.PieceReads =
      (fs::file_size(disk.Pristine) + MiB - 1) / MiB + (fs::file_size(disk.Patch) + MiB - 1) / MiB;
  result.Disk = TimeHere(options, disk, true, result);
  if (!options.Windows.empty()) TimeUnderWine(options, disk, result.Disk, result);
  Tidy(disk);
  if (!options.Tmpfs.empty()) {
    // The pair is in the tmpfs only while it is measured there.
    const TPair cache(options.Tmpfs / ("orbinel-run-bench-" + std::to_string(getpid())) / name);
    fs::create_directories(cache.Folder);
    fs::copy_file(disk.Pristine, cache.Pristine);
    fs::copy_file(disk.Patch, cache.Patch);
    result.Cache = TimeHere(options, cache, false, result);
    if (!options.Windows.empty()) TimeUnderWine(options, cache, result.Cache, result);
    fs::remove_all(cache.Folder.parent_path());
  }
  return result;
}

/// Runs orbinel (and, with --windows, orbinel-cli.exe) on the entry-dense pair `c`.
TDenseResult MeasureDense(const TOptions& options, TDenseCase c) {
  c.Target = std::max<uint64_t>(1, c.Target / options.DenseScale);
  c.Patch = std::max<uint64_t>(1, c.Patch / options.DenseScale);
  TDenseResult result;
  result.Case = c;
  const TPair p(options.Work /
                ("dense-" + std::to_string(c.Target) + "-" + std::to_string(c.Patch) +
                 (c.Wide ? "-wide" : "-close") + "-seed" + std::to_string(options.Seed)));
  std::vector<std::string> args = {"--dense", "--entries", std::to_string(c.Target),
                                   "--patch-entries", std::to_string(c.Patch)};
  if (c.Wide) args.push_back("--wide-keys");
  Generate(options, p.Folder, args);
  result.Input = fs::file_size(p.Pristine) + fs::file_size(p.Patch);
  std::vector<double> runs, wineRuns;
  for (int r = 0; r < options.DenseRuns; ++r) {
    Prepare({{p.Pristine, p.Target}}, {p.Target, p.Patch});
    const TSpawned run = Spawn({options.Orbinel, "-q", "-C", p.Folder.string()});
    runs.push_back(run.Seconds);
    result.Peak = std::max(result.Peak, run.Peak);
    if (fs::file_size(p.Target) != 4 + 20 * (c.Target + c.Patch)) Fail("a run dropped entries");
    if (options.Windows.empty()) continue;
    Prepare({{p.Pristine, p.Target}}, {p.Target, p.Patch});
    uint64_t peak = 0;
    wineRuns.push_back(WineMeasure(options, {"run", WinePath(p.Folder)}, peak));
    result.WindowsPeak = std::max(result.WindowsPeak, peak);
    if (fs::file_size(p.Target) != 4 + 20 * (c.Target + c.Patch)) {
      Fail("orbinel-cli.exe dropped entries");
    }
  }
  fs::remove(p.Target);
  result.Run = Median(runs);
  if (!wineRuns.empty()) result.WindowsRun = Median(wineRuns);
  return result;
}

/// The median seconds of `runs` starts of `args`.
double StartTime(const std::vector<std::string>& args, int runs) {
  std::vector<double> seconds;
  for (int r = 0; r < runs; ++r) seconds.push_back(Spawn(args).Seconds);
  return Median(seconds);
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

uint64_t MemoryBound(uint64_t records) {
  return MemoryBase + MemoryPerRecord * records;
}

/// A size of data as the tables show it: "256 MB", "1 GB".
std::string SizeLabel(uint64_t size) {
  return size >= 1024 * MiB ? std::to_string(size / 1024 / MiB) + " GB"
                            : std::to_string(size / MiB) + " MB";
}

/// The sizes of `results` that `chosen` picks, in words ("30 MB, 256 MB and 1 GB").
template <typename TChosen>
std::string SizesLabel(const std::vector<TResult>& results, TChosen chosen) {
  std::vector<std::string> labels;
  for (const TResult& r : results) {
    if (chosen(r)) labels.push_back(SizeLabel(r.Size));
  }
  std::string text;
  for (size_t i = 0; i < labels.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == labels.size() ? " and " : ", ") + labels[i];
  }
  return text;
}

/// Writes to standard output and, if there is one, to a markdown file.
struct TWriter {
  FILE* Markdown = nullptr;

  void operator()(const std::string& text) const {
    std::fputs(text.c_str(), stdout);
    if (Markdown != nullptr) std::fputs(text.c_str(), Markdown);
  }
};

/// `format` filled in, as snprintf fills it.
template <typename... TArgs>
std::string Format(const char* format, TArgs... args) {
  char text[1024];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

/// A list of ratios in words, for the figures: "1.01× (30 MB), 1.02× (256 MB)".
std::string RatiosLabel(const std::vector<std::pair<double, uint64_t>>& ratios) {
  std::string text;
  for (const auto& [ratio, size] : ratios) {
    text += (text.empty() ? "" : ", ") + Format("%.2f×", ratio) + " (" + SizeLabel(size) + ")";
  }
  return text;
}

/// The figure line of a bound on ratios: each ratio and whether all stay within `most`.
std::string RatioLine(const std::string& what,
                      const std::vector<std::pair<double, uint64_t>>& ratios, double most) {
  bool met = !ratios.empty();
  for (const auto& entry : ratios) met = met && entry.first <= most;
  if (ratios.empty()) return "- " + what + ": not measured.\n";
  return "- " + what + ": " + RatiosLabel(ratios) + ", **" + (met ? "met" : "NOT MET") + "**.\n";
}

/// The table of the page cache, and its figures.
void ReportCache(const std::vector<TResult>& results, const TWriter& both) {
  both(
      "| data | entries | input (MB) | run (ms) | copy (ms) | run / copy | read requests of a "
      "run | of the copy | of a copy in 1 MiB pieces | run / 1 MiB pieces |\n"
      "|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|\n");
  std::vector<std::pair<double, uint64_t>> large, small, reads;
  for (const TResult& r : results) {
    const TTimes& t = r.Cache;
    both(Format("| %s | %" PRIu64 " | %.1f | %.1f | %.1f | %.2f× | %" PRIu64 " | %" PRIu64
                " | %" PRIu64 " | %.1f× |\n",
                SizeLabel(r.Size).c_str(), r.Entries, static_cast<double>(r.Input) / MiB,
                t.Run * 1000, t.Copy * 1000, t.Run / t.Copy, t.Reads, t.CopyReads, r.PieceReads,
                static_cast<double>(t.Reads) / static_cast<double>(r.PieceReads)));
    (r.Size <= SmallSize ? small : large).emplace_back(t.Run / t.Copy, r.Size);
    reads.emplace_back(static_cast<double>(t.Reads) / static_cast<double>(r.PieceReads), r.Size);
  }
  both("\n");
  both(
      RatioLine(Format("In the page cache the run takes at most %.2f× the durable copy", MostRatio),
                large, MostRatio));
  both(RatioLine(Format("In the page cache the run takes at most %.1f× the durable copy at %s",
                        MostSmallRatio, SizeLabel(SmallSize).c_str()),
                 small, MostSmallRatio));
  both(RatioLine(Format("In the page cache its read requests are at most %.0f× those of a copy "
                        "that reads in 1 MiB pieces",
                        MostReadsRatio),
                 reads, MostReadsRatio));
}

/// The table of the disk, and its figures.
void ReportDisk(const std::vector<TResult>& results, const TWriter& both) {
  both(
      "| data | entries | input (MB) | output (MB) | run (ms) | copy (ms) | run / copy | dd of "
      "the output (ms) | run / dd |\n|--:|--:|--:|--:|--:|--:|--:|--:|--:|\n");
  std::vector<std::pair<double, uint64_t>> copies, dds;
  for (const TResult& r : results) {
    const TTimes& t = r.Disk;
    both(Format("| %s | %" PRIu64 " | %.1f | %.1f | %.1f | %.1f | %.2f× | %.1f | %.2f× |\n",
                SizeLabel(r.Size).c_str(), r.Entries, static_cast<double>(r.Input) / MiB,
                static_cast<double>(r.Output) / MiB, t.Run * 1000, t.Copy * 1000, t.Run / t.Copy,
                t.Dd * 1000, t.Run / t.Dd));
    if (r.Size <= SmallSize) continue;  // there starting the process is most of it
    copies.emplace_back(t.Run / t.Copy, r.Size);
    dds.emplace_back(t.Run / t.Dd, r.Size);
  }
  both("\n");
  both(RatioLine(Format("On the disk, above %s, the run takes at most the durable copy's time",
                        SizeLabel(SmallSize).c_str()),
                 copies, MostDiskRatio));
  both(RatioLine(Format("On the disk, above %s, the run takes at most the time of dd of its "
                        "output",
                        SizeLabel(SmallSize).c_str()),
                 dds, MostDiskRatio));
}

/// How the keys of an entry-dense pair lie, for the tables.
const char* KeysLabel(const TDenseCase& c) {
  return c.Wide ? "spread wide" : "close together";
}

/// The table of the entry-dense pairs for orbinel or (with `windows`) orbinel-cli.exe. Returns
/// whether every peak stayed within the bound.
bool ReportDense(const std::vector<TDenseResult>& dense, bool windows, const TWriter& both,
                 int runs) {
  both(
      Format("\nEntry-dense pairs (`orbinel-gen --dense`), on the disk: only records, none with "
             "data and every one kept, the patch's keys all new, close together or spread wide. "
             "Their tables and what the passes need besides are all of a run's memory. Each "
             "time is the median of %d runs; the memory the largest of them.\n\n",
             runs));
  both(std::string("| verdata.mul records | patchdata.mul records (new keys) | keys | input (MB) | "
                   "run (ms) | ") +
       (windows ? "committed" : "peak") +
       " memory (MB) | 16 MB + 64 B a record | bytes a record |\n"
       "|--:|--:|---|--:|--:|--:|--:|--:|\n");
  bool met = true;
  for (const TDenseResult& r : dense) {
    const uint64_t records = r.Case.Target + r.Case.Patch;
    const uint64_t peak = windows ? r.WindowsPeak : r.Peak;
    both(Format("| %" PRIu64 " | %" PRIu64 " | %s | %.1f | %.1f | %.1f | %.1f | %.1f |\n",
                r.Case.Target, r.Case.Patch, KeysLabel(r.Case), static_cast<double>(r.Input) / MiB,
                (windows ? r.WindowsRun : r.Run) * 1000, static_cast<double>(peak) / MiB,
                static_cast<double>(MemoryBound(records)) / MiB,
                static_cast<double>(peak) / static_cast<double>(records)));
    met = met && peak <= MemoryBound(records);
  }
  return met;
}

/// The memory of the runs of every size and of the entry-dense pairs, and its figures.
void ReportMemory(const std::vector<TResult>& results, const std::vector<TDenseResult>& dense,
                  bool windows, const TWriter& both, int denseRuns) {
  const char* which = windows ? "committed memory" : "peak memory";
  both(
      Format("\n| data | entries | records of both files | %s (MB) | 16 MB + 64 B a record | "
             "peak / input |\n|--:|--:|--:|--:|--:|--:|\n",
             which));
  bool met = true;
  for (const TResult& r : results) {
    const uint64_t peak = windows ? r.WindowsPeak : r.Peak;
    both(Format("| %s | %" PRIu64 " | %" PRIu64 " | %.1f | %.1f | %.3f |\n",
                SizeLabel(r.Size).c_str(), r.Entries, RecordsOf(r), static_cast<double>(peak) / MiB,
                static_cast<double>(MemoryBound(RecordsOf(r))) / MiB,
                static_cast<double>(peak) / static_cast<double>(r.Input)));
    met = met && peak <= MemoryBound(RecordsOf(r));
  }
  const bool denseMet = ReportDense(dense, windows, both, denseRuns);
  both(
      Format("\n- %s's %s is at most 16 MB + 64 bytes for each record of both files at every "
             "size: **%s**; on entry-dense pairs too (up to %" PRIu64 " records): **%s**.\n",
             windows ? "Under Wine, orbinel-cli.exe" : "A run", which, met ? "met" : "NOT MET",
             MostRecords(dense), denseMet ? "met" : "NOT MET"));
}

/// The Windows figures: a table of both places and what they meet.
void ReportWindows(const std::vector<TResult>& results, const TWriter& both) {
  both(
      "| data | input (MB) | place | run (ms) | Win32 copy (ms) | run / copy |\n"
      "|--:|--:|---|--:|--:|--:|\n");
  std::vector<std::pair<double, uint64_t>> cache, disk;
  for (const TResult& r : results) {
    for (const bool onDisk : {false, true}) {
      const TTimes& t = onDisk ? r.Disk : r.Cache;
      if (t.WindowsCopy == 0) continue;
      both(Format("| %s | %.1f | %s | %.1f | %.1f | %.2f× |\n", SizeLabel(r.Size).c_str(),
                  static_cast<double>(r.Input) / MiB, onDisk ? "disk" : "page cache",
                  t.WindowsRun * 1000, t.WindowsCopy * 1000, t.WindowsRun / t.WindowsCopy));
      // At the smallest size starting a Wine process is most of it.
      if (r.Size > SmallSize) {
        (onDisk ? disk : cache).emplace_back(t.WindowsRun / t.WindowsCopy, r.Size);
      }
    }
  }
  both("\n");
  both(RatioLine(Format("Under Wine, in the page cache, above %s, orbinel-cli.exe takes at most "
                        "%.1f× the durable Win32 copy",
                        SizeLabel(SmallSize).c_str(), MostWindowsRatio),
                 cache, MostWindowsRatio));
  both(RatioLine(Format("Under Wine, on the disk, above %s, orbinel-cli.exe takes at most %.1f× "
                        "the durable Win32 copy",
                        SizeLabel(SmallSize).c_str(), MostWindowsRatio),
                 disk, MostWindowsRatio));
}

void WriteTsv(const std::vector<TResult>& results, FILE* tsv) {
  std::fputs(
      "# data_bytes\tinput_bytes\trun_cache_s\tcopy_cache_s\trun_disk_s\tcopy_disk_s\tdd_disk_s"
      "\tpeak_bytes\tbound_bytes\n",
      tsv);
  for (const TResult& r : results) {
    std::fprintf(
        tsv, "%" PRIu64 "\t%" PRIu64 "\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%" PRIu64 "\t%" PRIu64 "\n",
        r.Size, r.Input, r.Cache.Run, r.Cache.Copy, r.Disk.Run, r.Disk.Copy, r.Disk.Dd, r.Peak,
        MemoryBound(RecordsOf(r)));
  }
}

constexpr const char* Usage =
    "usage: orbinel-run-bench [--work DIR] [--tmpfs DIR|none] [--sizes MB,MB,...] [--runs N]\n"
    "                         [--seed N] [--dense-scale N] [--dense-runs N]\n"
    "                         [--orbinel PATH] [--generator PATH] [--copier PATH]\n"
    "                         [--markdown FILE] [--tsv FILE]\n"
    "                         [--windows BUILD_DIR --wine-run SCRIPT [--windows-markdown FILE]]\n";

/// Reads the sizes of --sizes, in MiB.
std::vector<uint64_t> ParseSizes(const char* value) {
  std::vector<uint64_t> sizes;
  for (const char* at = value; *at != '\0';) {
    char* end = nullptr;
    sizes.push_back(std::strtoull(at, &end, 10) * MiB);
    if (end == at) Fail(std::string("bad --sizes\n") + Usage);
    at = *end == ',' ? end + 1 : end;
  }
  return sizes;
}

TOptions ParseOptions(int argc, char** argv) {
  TOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) Fail(std::string("missing value of ") + flag + "\n" + Usage);
    const char* value = argv[++i];
    if (flag == "--work") {
      options.Work = value;
    } else if (flag == "--tmpfs") {
      options.Tmpfs = std::strcmp(value, "none") == 0 ? fs::path() : fs::path(value);
    } else if (flag == "--sizes") {
      options.Sizes = ParseSizes(value);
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
    } else if (flag == "--copier") {
      options.Copier = value;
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
  if (!options.Windows.empty() && options.WineRun.empty()) {
    Fail(std::string("--windows needs --wine-run\n") + Usage);
  }
  constexpr long TmpfsMagic = 0x01021994;
  struct statfs place {};
  if (!options.Tmpfs.empty() &&
      (statfs(options.Tmpfs.c_str(), &place) != 0 || place.f_type != TmpfsMagic)) {
    std::fprintf(stderr, "orbinel-run-bench: %s is no tmpfs: no figures in the page cache\n",
                 options.Tmpfs.c_str());
    options.Tmpfs.clear();
  }
  return options;
}

FILE* OpenOrFail(const char* path) {
  if (path == nullptr) return nullptr;
  FILE* file = std::fopen(path, "w");
  if (file == nullptr) Fail(std::string("can't write ") + path);
  return file;
}

}  // namespace

int main(int argc, char** argv) {
  const TOptions options = ParseOptions(argc, argv);
  fs::create_directories(options.Work);
  std::vector<TResult> results;
  for (uint64_t size : options.Sizes) {
    results.push_back(Measure(options, size));
    const TResult& r = results.back();
    std::printf("%s: page cache run %.1f ms, copy %.1f ms, %" PRIu64
                " reads; disk run %.1f ms, copy %.1f ms, dd %.1f ms; peak %.1f MB\n",
                SizeLabel(size).c_str(), r.Cache.Run * 1000, r.Cache.Copy * 1000, r.Cache.Reads,
                r.Disk.Run * 1000, r.Disk.Copy * 1000, r.Disk.Dd * 1000,
                static_cast<double>(r.Peak) / MiB);
    if (!options.Windows.empty()) {
      std::printf(
          "%s under Wine: page cache run %.1f ms, copy %.1f ms; disk run %.1f ms, copy "
          "%.1f ms; committed %.1f MB\n",
          SizeLabel(size).c_str(), r.Cache.WindowsRun * 1000, r.Cache.WindowsCopy * 1000,
          r.Disk.WindowsRun * 1000, r.Disk.WindowsCopy * 1000,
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
    std::fflush(stdout);
  }
  const double started = StartTime({options.Orbinel, "--version"}, 21);
  const double startedC = StartTime({"true"}, 21);

  FILE* markdown = OpenOrFail(options.Markdown);
  FILE* tsv = OpenOrFail(options.Tsv);
  const TWriter both{markdown};
  both("\n### In the page cache\n\n");
  if (options.Tmpfs.empty()) {
    both("Not measured: no tmpfs.\n");
  } else {
    ReportCache(results, both);
  }
  both("\n### On the disk\n\n");
  ReportDisk(results, both);
  both("\n### Memory\n");
  ReportMemory(results, dense, false, both, options.DenseRuns);
  both(
      Format("\n### Start-up\n\n- `orbinel --version` takes %.2f ms from its start to its end, "
             "a C program that only exits (`true`) %.2f ms (medians of 21).\n",
             started * 1000, startedC * 1000));
  if (tsv != nullptr) WriteTsv(results, tsv);
  if (!options.Windows.empty()) {
    const TWriter windows{OpenOrFail(options.WindowsMarkdown)};
    std::fputs("\n", stdout);
    ReportWindows(results, windows);
    ReportMemory(results, dense, true, windows, options.DenseRuns);
    if (windows.Markdown != nullptr) std::fclose(windows.Markdown);
  }
  if (markdown != nullptr) std::fclose(markdown);
  if (tsv != nullptr) std::fclose(tsv);
  return 0;
}
