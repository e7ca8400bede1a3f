// orbinel-gen: writes a verdata.mul and a patchdata.mul of a chosen size, the same for the same
// seed, for the demo, the tests and the benchmark.
//
// The target holds distinct keys in key order with a few repeats and empty entries; the patch,
// about a tenth of its size, replaces some of the target's keys, adds new ones, empties a few,
// and carries records that reading discards.
//
// With --dense, both files hold only records, every entry empty, in random order: the target
// --entries distinct keys, the patch --patch-entries keys that the target lacks, all of which a
// run adds. The keys lie close together, or with --wide-keys spread over every bit of ItemId and
// 32 GroupIds: the inputs that cost a run the most memory for their size.

#include <getopt.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "index/entry_table.h"

namespace {

struct TOptions {
  uint64_t Seed = 1;
  size_t Entries = 1000;         // records of verdata.mul
  uint64_t DataBytes = 1 << 20;  // bytes of verdata.mul's data region
  bool Dense = false;            // only records, none with data
  size_t PatchEntries = 100;     // with Dense: records of patchdata.mul
  bool WideKeys = false;         // with Dense: keys spread wide
  std::filesystem::path Folder = ".";
};

/// A fast generator for block contents.
struct TBytes {
  uint64_t State;
  uint64_t Next() {
    State ^= State << 13;
    State ^= State >> 7;
    State ^= State << 17;
    return State;
  }
};

/// Writes an index file whose blocks lie back to back after the records, in record order.
bool WriteIndex(const std::filesystem::path& path, std::vector<TIndexEntry>& records,
                TBytes& bytes) {
  uint64_t position = 4 + 20 * uint64_t{records.size()};
  for (TIndexEntry& r : records) {
    if (r.Length <= 0) continue;
    r.Offset = static_cast<int32_t>(position);
    position += static_cast<uint64_t>(r.Length);
  }
  if (position > (uint64_t{1} << 31)) {
    std::fprintf(stderr, "orbinel-gen: %s would exceed 2 GB\n", path.c_str());
    return false;
  }
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) {
    std::perror(path.c_str());
    return false;
  }
  const auto count = static_cast<uint32_t>(records.size());
  std::fwrite(&count, 4, 1, out);
  std::fwrite(records.data(), 20, records.size(), out);
  std::vector<uint64_t> chunk(1 << 17);
  for (uint64_t left = position - 4 - 20 * uint64_t{records.size()}; left > 0;) {
    const size_t words = static_cast<size_t>(std::min<uint64_t>(chunk.size(), (left + 7) / 8));
    for (size_t i = 0; i < words; ++i) chunk[i] = bytes.Next();
    const size_t size = static_cast<size_t>(std::min<uint64_t>(left, words * 8));
    std::fwrite(chunk.data(), 1, size, out);
    left -= size;
  }
  const bool written = std::ferror(out) == 0;
  return std::fclose(out) == 0 && written;
}

/// A block length around `mean`, at least 1.
int32_t LengthAround(std::mt19937_64& random, uint64_t mean) {
  std::uniform_int_distribution<uint64_t> length(1, std::max<uint64_t>(1, 2 * mean - 1));
  return static_cast<int32_t>(std::min<uint64_t>(length(random), INT32_MAX / 4));
}

int Generate(const TOptions& options) {
  std::mt19937_64 random(options.Seed);
  TBytes bytes{options.Seed * 0x9E3779B97F4A7C15u | 1};
  const uint64_t mean =
      std::max<uint64_t>(1, options.DataBytes / std::max<size_t>(1, options.Entries));
  std::uniform_int_distribution<int> percent(0, 99);

  // The target: keys (g, i) in order, GroupIds 0 to 33; 2 % repeat an earlier key, 3 % empty.
  std::vector<TIndexEntry> target;
  target.reserve(options.Entries);
  const int32_t perGroup = static_cast<int32_t>(options.Entries / 34 + 1);
  for (size_t n = 0; n < options.Entries; ++n) {
    const auto k = static_cast<int32_t>(n);
    TIndexEntry r{k / perGroup, (k % perGroup) * 2, -1, 0, static_cast<uint32_t>(random())};
    if (n > 0 && percent(random) < 2) {
      const TIndexEntry& earlier = target[std::uniform_int_distribution<size_t>(0, n - 1)(random)];
      r.GroupId = earlier.GroupId;
      r.ItemId = earlier.ItemId;
    }
    if (percent(random) >= 3) r.Length = LengthAround(random, mean);
    target.push_back(r);
  }

  // The patch: a tenth as many entries; half replace target keys, the rest are new (odd
  // ItemIds), 2 % empty an entry, 1 % are discarded on reading.
  std::vector<TIndexEntry> patch;
  const size_t patchEntries = std::max<size_t>(1, options.Entries / 10);
  for (size_t n = 0; n < patchEntries; ++n) {
    TIndexEntry r{0, 0, -1, 0, static_cast<uint32_t>(random())};
    if (!target.empty() && percent(random) < 50) {
      const TIndexEntry& old =
          target[std::uniform_int_distribution<size_t>(0, target.size() - 1)(random)];
      r.GroupId = old.GroupId;
      r.ItemId = old.ItemId;
    } else {
      r.GroupId = std::uniform_int_distribution<int32_t>(0, 33)(random);
      r.ItemId = std::uniform_int_distribution<int32_t>(0, perGroup)(random) * 2 + 1;
    }
    const int kind = percent(random);
    if (kind == 0) r.GroupId = 40;
    if (kind >= 3) r.Length = LengthAround(random, mean);
    patch.push_back(r);
  }

  std::error_code error;
  std::filesystem::create_directories(options.Folder, error);
  return WriteIndex(options.Folder / "verdata.mul", target, bytes) &&
                 WriteIndex(options.Folder / "patchdata.mul", patch, bytes)
             ? 0
             : 1;
}

/// Spreads the bits of `x` over all 32, a different result for every `x` (lowbias32).
uint32_t Spread(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return x;
}

/// The key numbered `k` of the target (`patch` false) or of the patch: different for every `k`
/// and `patch`, so that the patch's keys are all new.
TIndexEntry DenseKey(size_t k, bool patch, bool wide, uint32_t extra) {
  const int odd = patch ? 1 : 0;
  if (wide) {
    // GroupIds -16 to 15 and ItemIds anywhere in their 32 bits.
    const auto item = Spread(static_cast<uint32_t>(k / 32 * 2 + static_cast<size_t>(odd)));
    return TIndexEntry{static_cast<int32_t>(k % 32) - 16, static_cast<int32_t>(item), -1, 0, extra};
  }
  // GroupIds 0 up, 2^20 keys each, ItemIds next to each other.
  const auto item = static_cast<int32_t>(k % (size_t{1} << 20)) * 2 + odd;
  return TIndexEntry{static_cast<int32_t>(k >> 20), item, -1, 0, extra};
}

int GenerateDense(const TOptions& options) {
  if ((options.Entries >> 20) > 33 || (options.PatchEntries >> 20) > 33) {
    std::fputs("orbinel-gen: --dense takes at most 34 Mi entries a file\n", stderr);
    return 1;
  }
  std::mt19937_64 random(options.Seed);
  std::error_code error;
  std::filesystem::create_directories(options.Folder, error);
  const auto write = [&](const char* name, size_t count, bool patch) {
    std::vector<TIndexEntry> records;
    records.reserve(count);
    for (size_t k = 0; k < count; ++k) {
      records.push_back(DenseKey(k, patch, options.WideKeys, static_cast<uint32_t>(random())));
    }
    std::shuffle(records.begin(), records.end(), random);
    TBytes none{1};  // the entries are empty: there are no blocks to fill
    return WriteIndex(options.Folder / name, records, none);
  };
  return write("verdata.mul", options.Entries, false) &&
                 write("patchdata.mul", options.PatchEntries, true)
             ? 0
             : 1;
}

/// A record and the text of its block (none for an empty entry).
struct TSampleEntry {
  TIndexEntry Record;
  const char* Text;
};

/// Writes a small index file whose blocks are words, back to back after the records.
bool WriteSampleFile(const std::filesystem::path& path, std::vector<TSampleEntry> entries) {
  std::string data;
  for (TSampleEntry& e : entries) {
    if (e.Text == nullptr) continue;
    e.Record.Offset = static_cast<int32_t>(4 + 20 * entries.size() + data.size());
    e.Record.Length = static_cast<int32_t>(std::strlen(e.Text));
    data += e.Text;
  }
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) {
    std::perror(path.c_str());
    return false;
  }
  const auto count = static_cast<uint32_t>(entries.size());
  std::fwrite(&count, 4, 1, out);
  for (const TSampleEntry& e : entries) std::fwrite(&e.Record, 20, 1, out);
  std::fwrite(data.data(), 1, data.size(), out);
  return std::fclose(out) == 0;
}

/// A pair that shows each rule once: a repeated key, a discarded record, an entry made empty,
/// a patch entry that replaces, one that empties, one that adds, and a key twice in the patch.
int WriteSample(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  const auto e = [](int32_t g, int32_t i, uint32_t extra, const char* text, int32_t offset = -1) {
    return TSampleEntry{TIndexEntry{g, i, offset, 0, extra}, text};
  };
  return WriteSampleFile(folder / "verdata.mul",
                         {e(1, 1, 0x100, "gate"), e(1, 2, 0x101, "tower"), e(2, 7, 0x102, "river"),
                          e(1, 2, 0x103, "tower, rebuilt"), e(3, 0, 0x104, nullptr),
                          e(40, 1, 0x105, "ghost"), e(0, 5, 0x106, nullptr, 0)}) &&
                 WriteSampleFile(
                     folder / "patchdata.mul",
                     {e(2, 7, 0x200, "bridge"), e(1, 1, 0x201, nullptr), e(5, 5, 0x202, "castle"),
                      e(2, 7, 0x203, "ford"), e(-1, 9, 0x204, "cellar")})
             ? 0
             : 1;
}

constexpr const char* Usage =
    "usage: orbinel-gen [--seed N] [--entries N] [--data-bytes N] [FOLDER]\n"
    "       orbinel-gen --dense [--seed N] [--entries N] [--patch-entries N] [--wide-keys]\n"
    "                   [FOLDER]\n"
    "       orbinel-gen --sample [FOLDER]\n"
    "Writes verdata.mul (N entries, about the given bytes of data) and a patchdata.mul of\n"
    "about a tenth of that into FOLDER (default: the current folder). --dense writes only\n"
    "records, none with data, in random order: N distinct keys, and --patch-entries new\n"
    "ones in the patch (close together, or spread with --wide-keys). --sample writes a\n"
    "small pair that shows each rule of a patch run once.\n";

}  // namespace

int main(int argc, char** argv) {
  static const option Options[] = {{"seed", required_argument, nullptr, 's'},
                                   {"entries", required_argument, nullptr, 'e'},
                                   {"data-bytes", required_argument, nullptr, 'b'},
                                   {"dense", no_argument, nullptr, 'd'},
                                   {"patch-entries", required_argument, nullptr, 'p'},
                                   {"wide-keys", no_argument, nullptr, 'w'},
                                   {"sample", no_argument, nullptr, 'S'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
  TOptions options;
  bool sample = false;
  for (int option; (option = getopt_long(argc, argv, "s:e:b:h", Options, nullptr)) != -1;) {
    switch (option) {
      case 's':
        options.Seed = std::strtoull(optarg, nullptr, 10);
        break;
      case 'e':
        options.Entries = std::strtoull(optarg, nullptr, 10);
        break;
      case 'b':
        options.DataBytes = std::strtoull(optarg, nullptr, 10);
        break;
      case 'd':
        options.Dense = true;
        break;
      case 'p':
        options.PatchEntries = std::strtoull(optarg, nullptr, 10);
        break;
      case 'w':
        options.WideKeys = true;
        break;
      case 'S':
        sample = true;
        break;
      case 'h':
        std::fputs(Usage, stdout);
        return 0;
      default:
        std::fputs(Usage, stderr);
        return 2;
    }
  }
  if (argc - optind > 1) {
    std::fputs(Usage, stderr);
    return 2;
  }
  if (optind < argc) options.Folder = argv[optind];
  if (sample) return WriteSample(options.Folder);
  return options.Dense ? GenerateDense(options) : Generate(options);
}
