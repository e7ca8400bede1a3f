// orbinel-passes-bench: the three passes of a patch run (RemoveDuplicates, MergePatches,
// SortEntries) on tables of 1,000 to 500,000 entries in the orders that cost most, against the
// literal scans of passes_reference.h up to 65,535 entries, in one run. Prints a table of the
// times, their ratios and how the time grows with the entries; with --tsv and --markdown it
// also writes them for the plot and the report.
//
// With --large-counts, also the passes at millions of records (see LargeCase): how their time
// grows from one count to the next, up to 64 Mi records, with keys in random, ascending and
// descending order. The largest takes some 7 GB of memory.
//
// Each case is a target table of N entries and a patch of N / 10, built from a fixed seed:
//   descending  distinct keys from the highest down; the patch, also descending, holds half
//               of its keys in the target and half new ones;
//   repeated    every key twice, the second time N / 2 entries after the first; the patch
//               holds every key twice as well, half of them keys of the target;
//   random      keys drawn from N / 4 keys of both signs, so about four times each; the patch
//               draws from twice as many, half of which the target lacks.
// The target's lists have no room beyond its entries, as reading verdata.mul leaves them.
//
// Freed memory is kept for reuse, so that every size is timed with memory in the same state:
// otherwise the allocator gives the memory of large tables back after each run and the next
// one pays for fresh pages, which small tables never do. What fresh memory costs a real run
// is in the figures of the whole run (orbinel-run-bench), which starts a new process each time.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "index/index_file.h"
#include "patch/passes.h"
#include "patch/passes_reference.h"

namespace {

constexpr size_t Sizes[] = {1000, 8192, 65535, 500000};
/// The reference scans are quadratic: past this it takes minutes.
constexpr size_t LargestReference = 65535;
constexpr const char* Orders[] = {"descending", "repeated", "random"};

/// The speed-up the passes must reach at LargestReference entries. (How their time grows is
/// held to a bound at large counts, MostLargeGrowth: up to 500,000 entries the tables outgrow
/// one level of the processor's caches after the other, and the growth says more of those.)
constexpr double LeastSpeedUp = 1000;

/// The passes run this many times in each case, a round of all cases at a time; their figure is
/// the median.
constexpr int Rounds = 11;

/// The records of both files at large counts, in Mi (2^20), that --large-counts runs if it is
/// given no list; the growth from 8 Mi to 64 Mi may be at most MostLargeGrowth, about what
/// n log n gives (9.05).
constexpr const char* LargeCounts = "1,8,64";
constexpr double MostLargeGrowth = 9.5;
constexpr const char* LargeOrders[] = {"random", "sorted", "reversed"};
/// The passes run this many times on each case at large counts; their figure is the median.
constexpr int LargeRounds = 3;

/// Stands in for data blocks: the passes move block references and never read what they name.
constexpr TBlockRef Block{1, 1};

/// The key of number `k`: GroupIds from -16 up, ItemIds of both signs, ascending with `k`.
/// Even ItemIds for k; `k`'s odd neighbour (ItemId + 1) is a key that no k has.
TIndexEntry KeyEntry(size_t k, bool odd, uint32_t extra) {
  const auto group = static_cast<int32_t>(k / 16384) - 16;
  const auto item = static_cast<int32_t>(k % 16384) * 2 - 16384 + (odd ? 1 : 0);
  return TIndexEntry{group, item, 1, 1, extra};
}

struct TCase {
  TEntryTable Target;
  TEntryTable Patch;
};

/// A table with the same entries and blocks as `table` (whose blocks lie in no file), with no
/// more room in its lists than reading a file leaves.
TEntryTable CopyOf(const TEntryTable& table) {
  TEntryTable copy;
  copy.Entries.reserve(table.Entries.size());
  copy.Blocks.reserve(table.Entries.size());
  copy.Entries.assign(table.Entries.begin(), table.Entries.end());
  copy.Blocks.assign(table.Blocks.begin(), table.Blocks.end());
  return copy;
}

void Add(TEntryTable& table, const TIndexEntry& entry) {
  table.Entries.push_back(entry);
  table.Blocks.push_back(Block);
}

TCase MakeCase(const std::string& order, size_t n) {
  std::mt19937_64 random(n * 31 + order.size());
  const size_t patchSize = n / 10;
  TCase c;
  uint32_t extra = 0;
  if (order == "descending") {
    for (size_t k = n; k-- > 0;) Add(c.Target, KeyEntry(k, false, extra++));
    for (size_t p = 0; p < patchSize; ++p) {
      Add(c.Patch, KeyEntry(n - 1 - p * 10, p % 2 == 1, extra++));
    }
  } else if (order == "repeated") {
    std::vector<size_t> keys(n / 2);
    for (size_t k = 0; k < keys.size(); ++k) keys[k] = k;
    std::shuffle(keys.begin(), keys.end(), random);
    for (int twice = 0; twice < 2; ++twice) {
      for (size_t k : keys) Add(c.Target, KeyEntry(k, false, extra++));
    }
    for (size_t p = 0; p + 1 < patchSize; p += 2) {
      const size_t k = keys[(p * 7) % keys.size()];
      for (int twice = 0; twice < 2; ++twice) Add(c.Patch, KeyEntry(k, p % 4 == 2, extra++));
    }
  } else {
    const size_t pool = std::max<size_t>(1, n / 4);
    std::uniform_int_distribution<size_t> key(0, pool - 1);
    std::uniform_int_distribution<int> coin(0, 1);
    for (size_t i = 0; i < n; ++i) Add(c.Target, KeyEntry(key(random), false, extra++));
    for (size_t p = 0; p < patchSize; ++p) {
      Add(c.Patch, KeyEntry(key(random), coin(random) == 1, extra++));
    }
  }
  return c;
}

/// The cases, made once each.
const TCase& CaseOf(const std::string& order, size_t n) {
  static std::map<std::pair<std::string, size_t>, TCase> cases;
  auto found = cases.find({order, n});
  if (found == cases.end()) found = cases.emplace(std::pair{order, n}, MakeCase(order, n)).first;
  return found->second;
}

/// The result of each case by the reference, to hold the passes to.
std::map<std::pair<std::string, size_t>, std::vector<TIndexEntry>> ReferenceResults;
/// Cases where the passes gave another result than the reference.
std::set<std::string> Mismatches;

void Ours(benchmark::State& state, const std::string& order, size_t n) {
  const TCase& c = CaseOf(order, n);
  TEntryTable target;
  for (auto _ : state) {
    target = CopyOf(c.Target);
    TEntryTable patch = CopyOf(c.Patch);
    const auto start = std::chrono::steady_clock::now();
    RemoveDuplicates(target);
    MergePatches(target, patch);
    SortEntries(target);
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  const auto reference = ReferenceResults.find({order, n});
  if (reference != ReferenceResults.end() && reference->second != target.Entries) {
    Mismatches.insert(order + "/" + std::to_string(n));
  }
}

void Reference(benchmark::State& state, const std::string& order, size_t n) {
  const TCase& c = CaseOf(order, n);
  TEntryTable target;
  for (auto _ : state) {
    target = CopyOf(c.Target);
    TEntryTable patch = CopyOf(c.Patch);
    const auto start = std::chrono::steady_clock::now();
    reference::RemoveDuplicates(target);
    reference::MergePatches(target, patch);
    reference::SortEntries(target);
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  ReferenceResults[{order, n}] = target.Entries;
}

/// Keeps the times of each benchmark, by name, besides showing the usual report.
class TCollector : public benchmark::ConsoleReporter {
 public:
  TCollector() : ConsoleReporter(OO_Tabular) {}

  std::map<std::string, std::vector<double>> Seconds;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      Seconds[run.run_name.function_name].push_back(
          run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit));
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

std::string Name(const char* who, const std::string& order, size_t n) {
  return std::string(who) + "/" + order + "/" + std::to_string(n);
}

/// "1,234,567" for 1234567.
std::string Grouped(size_t n) {
  const std::string digits = std::to_string(n);
  std::string grouped;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped;
}

/// A time in milliseconds with three significant digits or more.
std::string Milliseconds(double seconds) {
  char text[32];
  const double ms = seconds * 1000;
  std::snprintf(text, sizeof text,
                ms < 1     ? "%.4f"
                : ms < 10  ? "%.3f"
                : ms < 100 ? "%.2f"
                           : "%.1f",
                ms);
  return text;
}

std::string Times(double ratio) {
  char text[32];
  std::snprintf(text, sizeof text, ratio < 10 ? "%.2f×" : ratio < 100 ? "%.1f×" : "%.0f×", ratio);
  return text;
}

/// The median of `values`, which are not empty.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

/// Writes the table, the checks and the data of the plot.
int Report(const std::map<std::string, std::vector<double>>& seconds, FILE* markdown, FILE* tsv) {
  const auto time = [&](const char* who, const std::string& order, size_t n) {
    const auto found = seconds.find(Name(who, order, n));
    return found == seconds.end() ? 0.0 : Median(found->second);
  };
  // How much longer `n` entries take than `before`: the ratio of the two medians, as the table
  // shows them. (The median of the rounds' ratios, each of two times taken a fraction of a
  // second apart, is no steadier: on a shared machine the work elsewhere comes and goes within
  // a round, so each ratio carries the noise of both its times.)
  const auto growthOf = [&](const std::string& order, size_t before, size_t n) {
    return time("ours", order, n) / time("ours", order, before);
  };
  const auto both = [&](const char* text) {
    std::fputs(text, stdout);
    if (markdown != nullptr) std::fputs(text, markdown);
  };
  both(
      "| order | entries | ours (ms) | reference (ms) | reference / ours | ns per entry | "
      "time × vs the size before |\n|---|--:|--:|--:|--:|--:|--:|\n");
  if (tsv != nullptr) std::fputs("# order\tentries\tours_s\treference_s\n", tsv);

  double leastSpeedUp = 0;
  std::string leastAt;
  for (const char* order : Orders) {
    size_t before = 0;
    for (size_t n : Sizes) {
      const double ours = time("ours", order, n);
      const double reference = time("reference", order, n);
      if (ours == 0 && reference == 0) continue;  // not run
      std::string growth = "";
      if (before != 0 && time("ours", order, before) > 0) {
        growth =
            Times(growthOf(order, before, n)) + " for " + Times(static_cast<double>(n) / before);
      }
      std::string speedUp = "";
      if (reference > 0 && ours > 0) {
        speedUp = Times(reference / ours);
        if (n == LargestReference && (leastAt.empty() || reference / ours < leastSpeedUp)) {
          leastSpeedUp = reference / ours;
          leastAt = order;
        }
      }
      char line[256];
      std::snprintf(line, sizeof line, "| %s | %s | %s | %s | %s | %.1f | %s |\n", order,
                    Grouped(n).c_str(), Milliseconds(ours).c_str(),
                    reference > 0 ? Milliseconds(reference).c_str() : "–", speedUp.c_str(),
                    ours * 1e9 / static_cast<double>(n), growth.c_str());
      both(line);
      if (tsv != nullptr) {
        std::fprintf(tsv, "%s\t%zu\t%.9g\t%s\n", order, n, ours,
                     reference > 0 ? std::to_string(reference).c_str() : "NaN");
      }
      before = n;
    }
  }

  const bool exact = Mismatches.empty();
  char line[256];
  if (leastAt.empty()) {
    std::snprintf(line, sizeof line, "\n- The speed-up at %s entries was not measured.\n",
                  Grouped(LargestReference).c_str());
  } else {
    std::snprintf(line, sizeof line,
                  "\n- At %s entries the passes are at least %s faster than the reference for "
                  "every order (least: %s, %s): **%s**.\n",
                  Grouped(LargestReference).c_str(), Times(LeastSpeedUp).c_str(),
                  Times(leastSpeedUp).c_str(), leastAt.c_str(),
                  leastSpeedUp >= LeastSpeedUp ? "met" : "NOT MET");
  }
  both(line);
  std::snprintf(line, sizeof line,
                "- The passes give the reference's result in every case it was run on: **%s**.\n",
                exact ? "yes" : "NO");
  both(line);
  for (const std::string& mismatch : Mismatches) {
    std::fprintf(stderr, "orbinel-passes-bench: other result than the reference: %s\n",
                 mismatch.c_str());
  }
  return exact ? 0 : 1;
}

/// The key of number `k` at large counts, as a real file has them: GroupIds from 0 up, with
/// 2^20 ItemIds each, even ones for the target's keys, the odd one after for a key it lacks.
TIndexEntry LargeKey(size_t k, bool odd, uint32_t extra) {
  const auto group = static_cast<int32_t>(k >> 20);
  const auto item = static_cast<int32_t>((k & 0xFFFFF) * 2 + (odd ? 1 : 0));
  return TIndexEntry{group, item, 1, 1, extra};
}

/// A case of `records` records at large counts: a target of half of them, distinct keys, and a
/// patch of the other half, distinct keys too, half of them the target's (each takes the place
/// of one) and half new (each is appended); both tables in key order (`order` "sorted"),
/// against it ("reversed") or shuffled ("random").
TCase LargeCase(const std::string& order, size_t records) {
  TCase c;
  const size_t targetSize = records / 2, patchSize = records - targetSize;
  c.Target.Entries.reserve(targetSize);
  c.Target.Blocks.assign(targetSize, Block);
  c.Patch.Entries.reserve(patchSize);
  c.Patch.Blocks.assign(patchSize, Block);
  for (size_t k = 0; k < targetSize; ++k) {
    c.Target.Entries.push_back(LargeKey(k, false, static_cast<uint32_t>(k)));
  }
  for (size_t i = 0; i < patchSize; ++i) {
    c.Patch.Entries.push_back(LargeKey(i % targetSize, i % 2 == 1, static_cast<uint32_t>(i)));
  }
  const auto below = [](const TIndexEntry& a, const TIndexEntry& b) { return KeyOf(a) < KeyOf(b); };
  std::mt19937_64 random(records);
  for (std::vector<TIndexEntry>* entries : {&c.Target.Entries, &c.Patch.Entries}) {
    if (order == "random") {
      std::shuffle(entries->begin(), entries->end(), random);
    } else {
      std::sort(entries->begin(), entries->end(), below);
      if (order == "reversed") std::reverse(entries->begin(), entries->end());
    }
  }
  return c;
}

/// The seconds that the three passes take on a copy of `c`, the median of LargeRounds; fails
/// if the merged table has not as many entries as it must (the tests hold the passes to the
/// literal rules; this only shows that the case is the one meant).
double TimeLarge(const TCase& c) {
  std::vector<double> seconds;
  for (int round = 0; round < LargeRounds; ++round) {
    TEntryTable target = CopyOf(c.Target), patch = CopyOf(c.Patch);
    const auto start = std::chrono::steady_clock::now();
    RemoveDuplicates(target);
    MergePatches(target, patch);
    SortEntries(target);
    seconds.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (target.Entries.size() != c.Target.Entries.size() + c.Patch.Entries.size() / 2) {
      std::fprintf(stderr, "orbinel-passes-bench: the large case lost entries\n");
      std::exit(1);
    }
  }
  return Median(seconds);
}

/// Runs the cases at the large counts of `list` (Mi records, comma-separated) and writes their
/// table and what they meet to standard output and `markdown`. Returns whether the growth to
/// the largest count stayed within MostLargeGrowth in every order.
bool ReportLarge(const std::string& list, FILE* markdown) {
  std::vector<size_t> counts;
  for (size_t at = 0; at < list.size();) {
    const size_t comma = std::min(list.find(',', at), list.size());
    counts.push_back(std::stoul(list.substr(at, comma - at)) << 20);
    at = comma + 1;
  }
  const auto both = [&](const char* text) {
    std::fputs(text, stdout);
    if (markdown != nullptr) std::fputs(text, markdown);
  };
  both(
      "\n| order | records of both files | time (ms) | ns per record | time × vs the count "
      "before |\n|---|--:|--:|--:|--:|\n");
  double mostGrowth = 0;
  std::string mostAt;
  for (const char* order : LargeOrders) {
    double before = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
      const double seconds = TimeLarge(LargeCase(order, counts[i]));
      std::string growth;
      if (i > 0) {
        growth = Times(seconds / before) + " for " +
                 Times(static_cast<double>(counts[i]) / static_cast<double>(counts[i - 1]));
        if (i + 1 == counts.size() && seconds / before > mostGrowth) {
          mostGrowth = seconds / before;
          mostAt = order;
        }
      }
      char line[256];
      std::snprintf(line, sizeof line, "| %s | %s | %s | %.1f | %s |\n", order,
                    Grouped(counts[i]).c_str(), Milliseconds(seconds).c_str(),
                    seconds * 1e9 / static_cast<double>(counts[i]), growth.c_str());
      both(line);
      std::fflush(stdout);
      before = seconds;
    }
  }
  char line[256];
  const bool held = counts.size() >= 2 && counts[counts.size() - 2] == (size_t{8} << 20) &&
                    counts.back() == (size_t{64} << 20);
  if (!held) {
    std::snprintf(line, sizeof line,
                  "\n- The growth from 8 Mi to 64 Mi records was not measured.\n");
  } else {
    std::snprintf(line, sizeof line,
                  "\n- From %s to %s records the passes take at most %s the time in every order "
                  "(most: %s, %s): **%s**.\n",
                  Grouped(counts[counts.size() - 2]).c_str(), Grouped(counts.back()).c_str(),
                  Times(MostLargeGrowth).c_str(), Times(mostGrowth).c_str(), mostAt.c_str(),
                  mostGrowth <= MostLargeGrowth ? "met" : "NOT MET");
  }
  both(line);
  return held && mostGrowth <= MostLargeGrowth;
}

FILE* OpenOutput(const char* path) {
  FILE* file = std::fopen(path, "w");
  if (file == nullptr) std::perror(path);
  return file;
}

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
  benchmark::Initialize(&argc, argv);
  const char* markdownPath = nullptr;
  const char* tsvPath = nullptr;
  std::string large;  // the large counts to run, none if empty
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--markdown") == 0 && i + 1 < argc) {
      markdownPath = argv[++i];
    } else if (std::strcmp(argv[i], "--tsv") == 0 && i + 1 < argc) {
      tsvPath = argv[++i];
    } else if (std::strcmp(argv[i], "--large-counts") == 0) {
      large = i + 1 < argc && argv[i + 1][0] != '-' ? argv[++i] : LargeCounts;
    } else {
      std::fprintf(stderr,
                   "usage: orbinel-passes-bench [--markdown FILE] [--tsv FILE] "
                   "[--large-counts [MI,MI,...]] [--benchmark_...]\n");
      return 2;
    }
  }

  // The reference runs first, so that each run of the passes can be held to its result.
  for (const char* order : Orders) {
    for (size_t n : Sizes) {
      if (n > LargestReference) continue;
      auto* b = benchmark::RegisterBenchmark(Name("reference", order, n).c_str(), Reference,
                                             std::string(order), n);
      b->UseManualTime()->Unit(benchmark::kMillisecond);
      if (n == LargestReference) b->Iterations(1);
    }
  }
  // The passes in rounds, each case once in each, so that work of other processes on the machine
  // falls on all sizes alike rather than on the few that run while it lasts.
  for (int round = 0; round < Rounds; ++round) {
    for (const char* order : Orders) {
      for (size_t n : Sizes) {
        benchmark::RegisterBenchmark(Name("ours", order, n).c_str(), Ours, std::string(order), n)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.1);
      }
    }
  }

  TCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  std::fputs("\n", stdout);

  FILE* markdown = markdownPath != nullptr ? OpenOutput(markdownPath) : nullptr;
  FILE* tsv = tsvPath != nullptr ? OpenOutput(tsvPath) : nullptr;
  if ((markdownPath != nullptr && markdown == nullptr) || (tsvPath != nullptr && tsv == nullptr)) {
    return 1;
  }
  const int result = Report(collector.Seconds, markdown, tsv);
  if (!large.empty()) ReportLarge(large, markdown);
  if (markdown != nullptr) std::fclose(markdown);
  if (tsv != nullptr) std::fclose(tsv);
  return result;
}
