#include "patch/passes.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "patch/key_index.h"

TEntryTable VerdataTable;
TEntryTable PatchTable;

namespace {

/// Room for `count` items that are written before they are read, and so are not cleared first.
template <typename T>
std::unique_ptr<T[]> RoomFor(size_t count) {
  return std::make_unique_for_overwrite<T[]>(count);
}

/// The keys of a table packed into as few bits as they need: each half of the key (see KeyOf)
/// less its least value, the high half above the low one. Packed keys are in the keys' order.
struct TPacking {
  uint32_t LeastHigh = UINT32_MAX, MostHigh = 0;
  uint32_t LeastLow = UINT32_MAX, MostLow = 0;
  unsigned LowBits = 0;  ///< bits of the low half
  unsigned Bits = 0;     ///< bits of a packed key

  /// Whether both halves of `key` lie within those of the table's keys, so that it packs.
  bool Holds(uint64_t key) const {
    const auto high = static_cast<uint32_t>(key >> 32);
    const auto low = static_cast<uint32_t>(key);
    return LeastHigh <= high && high <= MostHigh && LeastLow <= low && low <= MostLow;
  }

  /// The packed key of `key`, which the packing holds.
  uint64_t Pack(uint64_t key) const {
    return (((key >> 32) - LeastHigh) << LowBits) | (static_cast<uint32_t>(key) - LeastLow);
  }

  /// The packed key of `entry`, one of the table's.
  uint64_t Pack(const TIndexEntry& entry) const { return Pack(KeyOf(entry)); }
};

/// How the keys of `entries` pack, found in one look at each.
TPacking PackingOf(const std::vector<TIndexEntry>& entries) {
  TPacking packing;
  for (const TIndexEntry& entry : entries) {
    const uint64_t key = KeyOf(entry);
    const auto high = static_cast<uint32_t>(key >> 32);
    const auto low = static_cast<uint32_t>(key);
    packing.LeastHigh = std::min(packing.LeastHigh, high);
    packing.MostHigh = std::max(packing.MostHigh, high);
    packing.LeastLow = std::min(packing.LeastLow, low);
    packing.MostLow = std::max(packing.MostLow, low);
  }
  if (entries.empty()) return packing;
  packing.LowBits = static_cast<unsigned>(std::bit_width(packing.MostLow - packing.LeastLow));
  packing.Bits = static_cast<unsigned>(
      std::bit_width(uint64_t{packing.MostHigh - packing.LeastHigh} << packing.LowBits |
                     (packing.MostLow - packing.LeastLow)));
  return packing;
}

/// A bit for each packed key of a table.
struct TKeyBits {
  std::vector<uint64_t> Words;

  bool Has(uint64_t key) const { return (Words[key / 64] >> (key % 64)) & 1; }
  void Add(uint64_t key) { Words[key / 64] |= uint64_t{1} << (key % 64); }
};

/// A bit for each packed key of `packing` if `count` entries have so few keys that these bits
/// take no more room than a list of their keys would (64 bits for each entry); none otherwise.
/// The bits stand in key order, so the lookups of a table in key order (or in reverse) go
/// through them from one end to the other.
std::optional<TKeyBits> KeyBitsFor(const TPacking& packing, size_t count) {
  if (packing.Bits >= 64 || (uint64_t{1} << packing.Bits) > 64 * count) return std::nullopt;
  return TKeyBits{std::vector<uint64_t>(((uint64_t{1} << packing.Bits) + 63) / 64)};
}

/// The most runs that SortEntries merges; a table of more is radix sorted.
constexpr size_t MostRuns = 8;

/// Entries First to Last (not included) of a table whose keys rise (equal ones allowed) or,
/// Falling, each fall below the one before.
struct TRun {
  size_t First, Last;
  bool Falling;
};

/// The runs that `entries` form, from the first entry on, or none if they form more than
/// MostRuns. A table in random order forms that many within a few entries.
std::vector<TRun> RunsOf(const std::vector<TIndexEntry>& entries) {
  std::vector<TRun> runs;
  for (size_t i = 0; i < entries.size();) {
    if (runs.size() == MostRuns) return {};
    size_t j = i + 1;
    const bool falling = j < entries.size() && KeyOf(entries[j]) < KeyOf(entries[i]);
    while (j < entries.size() && (KeyOf(entries[j]) < KeyOf(entries[j - 1])) == falling) ++j;
    runs.push_back({i, j, falling});
    i = j;
  }
  return runs;
}

/// Sorts `table`, whose entries form `runs`, in place: each falling run is turned round (its
/// keys are all different, so no equal keys change places), then neighbouring runs are merged
/// until one is left. A merge copies the later run aside and fills the place of both runs from
/// the back, taking the later run's entry where keys are equal; every place it writes to has
/// been read already.
void MergeRuns(TEntryTable& table, std::vector<TRun> runs) {
  TIndexEntry* const entries = table.Entries.data();
  TBlockRef* const blocks = table.Blocks.data();
  for (const TRun& run : runs) {
    if (!run.Falling) continue;
    std::reverse(entries + run.First, entries + run.Last);
    std::reverse(blocks + run.First, blocks + run.Last);
  }
  std::vector<TIndexEntry> asideEntries;
  std::vector<TBlockRef> asideBlocks;
  while (runs.size() > 1) {
    std::vector<TRun> merged;
    for (size_t r = 0; r + 1 < runs.size(); r += 2) {
      const size_t first = runs[r].First, middle = runs[r + 1].First, last = runs[r + 1].Last;
      asideEntries.assign(entries + middle, entries + last);
      asideBlocks.assign(blocks + middle, blocks + last);
      size_t a = middle, b = last - middle;
      for (size_t to = last; b > 0;) {
        --to;
        if (a > first && KeyOf(asideEntries[b - 1]) < KeyOf(entries[a - 1])) {
          --a;
          entries[to] = entries[a];
          blocks[to] = blocks[a];
        } else {
          --b;
          entries[to] = asideEntries[b];
          blocks[to] = asideBlocks[b];
        }
      }
      merged.push_back({first, last, false});
    }
    if (runs.size() % 2 == 1) merged.push_back(runs.back());
    runs.swap(merged);
  }
}

/// The most bits that one pass of RadixSortTable sorts by for `count` entries: half the bits of
/// the count plus 3, kept between 8 and 11. Each pass clears and sums a counter for every digit;
/// a wider digit saves passes only where there are many more entries than digits, and past 11
/// bits the entries of one pass scatter over more places than the caches hold.
unsigned MostDigitBits(size_t count) {
  return std::clamp(static_cast<unsigned>(std::bit_width(count)) / 2 + 3, 8u, 11u);
}

/// How a radix sort of `count` entries by keys of `bits` bits splits the keys into digits.
struct TDigits {
  unsigned Passes = 0;
  unsigned Bits = 0;  ///< bits of a digit
  size_t Count = 1;   ///< digits of a pass: 2 to the power of Bits
  uint64_t Mask = 0;

  /// The digit of `key` in pass `pass`.
  size_t Of(uint64_t key, unsigned pass) const { return (key >> (pass * Bits)) & Mask; }
};

TDigits DigitsFor(size_t count, unsigned bits) {
  TDigits digits;
  const unsigned most = MostDigitBits(count);
  digits.Passes = (bits + most - 1) / most;
  digits.Bits = digits.Passes == 0 ? 0 : (bits + digits.Passes - 1) / digits.Passes;
  digits.Count = size_t{1} << digits.Bits;
  digits.Mask = digits.Count - 1;
  return digits;
}

/// Turns the counts of the digits of one pass over `count` items into the places where the
/// first item of each digit goes. False if all items have the same digit: the pass would move
/// none of them.
bool StartsFromCounts(size_t* counts, size_t digits, size_t count) {
  size_t position = 0;
  for (size_t digit = 0; digit < digits; ++digit) {
    if (counts[digit] == count) return false;
    const size_t here = counts[digit];
    counts[digit] = position;
    position += here;
  }
  return true;
}

/// Orders `table` by the keys packed by `packing`, entries of equal keys in the order they
/// stand. A radix sort, least significant digit first: each pass moves every entry and its
/// block from the table's lists to a second pair, or back, reading both in order, so the time
/// grows with the entries alone. The digits of all passes are counted in one look at the
/// entries, and a digit in which all keys agree takes no pass.
void RadixSortTable(TEntryTable& table, const TPacking& packing) {
  const size_t count = table.Entries.size();
  const TDigits digits = DigitsFor(count, packing.Bits);
  std::vector<size_t> starts(digits.Passes * digits.Count);
  for (const TIndexEntry& entry : table.Entries) {
    const uint64_t key = packing.Pack(entry);
    for (unsigned p = 0; p < digits.Passes; ++p) ++starts[p * digits.Count + digits.Of(key, p)];
  }
  const auto spareEntries = RoomFor<TIndexEntry>(count);
  const auto spareBlocks = RoomFor<TBlockRef>(count);
  TIndexEntry* entries = table.Entries.data();
  TBlockRef* blocks = table.Blocks.data();
  TIndexEntry* otherEntries = spareEntries.get();
  TBlockRef* otherBlocks = spareBlocks.get();
  for (unsigned p = 0; p < digits.Passes; ++p) {
    size_t* const start = &starts[p * digits.Count];
    if (!StartsFromCounts(start, digits.Count, count)) continue;
    for (size_t i = 0; i < count; ++i) {
      const size_t to = start[digits.Of(packing.Pack(entries[i]), p)]++;
      otherEntries[to] = entries[i];
      otherBlocks[to] = blocks[i];
    }
    std::swap(entries, otherEntries);
    std::swap(blocks, otherBlocks);
  }
  if (entries != table.Entries.data()) {
    std::copy(entries, entries + count, table.Entries.data());
    std::copy(blocks, blocks + count, table.Blocks.data());
  }
}

/// Moves `count` items from `from` down to `to`, which lies below it, in pieces of 2 KiB or
/// less. The C library moves a larger piece with the processor's string-move instruction, which
/// on some processors crawls when the two places lie a multiple of 4 KiB apart (as the kept
/// blocks do whenever the entries that went number a multiple of 512); it moves small pieces
/// with vector registers. No piece overwrites items that are still to be moved: each lands
/// below the source of the next.
template <typename T>
void MoveDown(const T* from, size_t count, T* to) {
  constexpr size_t Piece = std::max<size_t>(1, 2048 / sizeof(T));
  for (size_t done = 0; done < count; done += Piece) {
    const size_t now = std::min(Piece, count - done);
    std::copy(from + done, from + done + now, to + done);
  }
}

/// Goes through the entries of `table` from the last up, asking `stays` of each in turn whether
/// it stays, and keeps those that do, in their order; gives the number of entries that went.
/// The kept entries gather at the end of the lists as they are found and are then moved to the
/// front in one piece.
template <typename TStays>
size_t KeepFromBack(TEntryTable& table, TStays stays) {
  TIndexEntry* const entries = table.Entries.data();
  TBlockRef* const blocks = table.Blocks.data();
  const size_t count = table.Entries.size();
  size_t keptFrom = count;  // the kept entries stand from here to the end; as many went
  for (size_t i = count; i-- > 0;) {
    // No branch on the answer, which the processor could not predict: every entry is copied to
    // the next free place at the end (at i or after it), and only a kept one moves that place
    // on, so the next entry overwrites one that goes.
    const bool stay = stays(entries[i]);
    entries[keptFrom - 1] = entries[i];
    blocks[keptFrom - 1] = blocks[i];
    keptFrom -= stay;
  }
  if (keptFrom == 0) return 0;
  MoveDown(entries + keptFrom, count - keptFrom, entries);
  MoveDown(blocks + keptFrom, count - keptFrom, blocks);
  table.Entries.resize(count - keptFrom);
  table.Blocks.resize(count - keptFrom);
  return keptFrom;
}

/// The keys of a patch, each given a number, and where the first entry of each key stands. Where
/// the keys are few enough to have a bit each (see KeyBitsFor), a key's number is its place in
/// key order: the count of the bits below its own. Otherwise a hash index maps each key to the
/// position of its first entry, and that position is the key's number.
struct TPatchKeys {
  size_t Count = 0;  ///< every number is below this
  TPacking Packing;
  std::optional<TKeyBits> Present;    ///< a bit for each key of the patch, if they are that few
  std::vector<size_t> Before;         ///< the bits of Present in all the words before each word
  std::vector<size_t> FirstByNumber;  ///< with Present: the first entry of each key, by number
  TKeyIndex Index;                    ///< without: the first entry of each key, by key

  /// The number of the key packed as `packed`, one of the patch's.
  size_t NumberOfPacked(uint64_t packed) const {
    const uint64_t below = Present->Words[packed / 64] & ((uint64_t{1} << (packed % 64)) - 1);
    return Before[packed / 64] + static_cast<size_t>(std::popcount(below));
  }

  /// The number of `key`, or NoPosition if the patch lacks it.
  size_t NumberOf(uint64_t key) const {
    if (!Present) return Find(Index, key);
    if (!Packing.Holds(key)) return NoPosition;
    const uint64_t packed = Packing.Pack(key);
    return Present->Has(packed) ? NumberOfPacked(packed) : NoPosition;
  }

  /// The position of the first patch entry of the key numbered `number`.
  size_t FirstOf(size_t number) const { return Present ? FirstByNumber[number] : number; }
};

TPatchKeys PatchKeysOf(const std::vector<TIndexEntry>& entries) {
  TPatchKeys keys;
  keys.Packing = PackingOf(entries);
  keys.Present = KeyBitsFor(keys.Packing, entries.size());
  if (!keys.Present) {
    keys.Count = entries.size();
    keys.Index = MakeKeyIndex(entries.size());
    for (size_t a = 0; a < entries.size(); ++a) FindOrAdd(keys.Index, KeyOf(entries[a]), a);
    return keys;
  }
  for (const TIndexEntry& entry : entries) keys.Present->Add(keys.Packing.Pack(entry));
  keys.Before.resize(keys.Present->Words.size());
  for (size_t w = 0; w < keys.Before.size(); ++w) {
    keys.Before[w] = keys.Count;
    keys.Count += static_cast<size_t>(std::popcount(keys.Present->Words[w]));
  }
  // From the last entry up, so that the first entry of a key is the one that stays.
  keys.FirstByNumber.resize(keys.Count);
  for (size_t a = entries.size(); a-- > 0;) {
    keys.FirstByNumber[keys.NumberOfPacked(keys.Packing.Pack(entries[a]))] = a;
  }
  return keys;
}

}  // namespace

size_t RemoveDuplicates(TEntryTable& table) {
  const std::vector<TIndexEntry>& entries = table.Entries;
  const size_t count = entries.size();
  const std::vector<TRun> runs = RunsOf(entries);
  if (count < 2 || (runs.size() == 1 && runs[0].Falling)) return 0;  // no two keys alike

  // Going from the last entry up, an entry goes if its key has come already.
  if (runs.size() == 1) {
    // In key order the entries of one key stand together: all but the last go. A table without
    // repeats (as every file this program writes) is only read, not changed.
    const auto alike = [](const TIndexEntry& a, const TIndexEntry& b) {
      return KeyOf(a) == KeyOf(b);
    };
    if (std::adjacent_find(entries.begin(), entries.end(), alike) == entries.end()) return 0;
    uint64_t after = ~KeyOf(entries.back());
    return KeepFromBack(table, [&](const TIndexEntry& entry) {
      const uint64_t key = KeyOf(entry);
      return std::exchange(after, key) != key;
    });
  }
  const TPacking packing = PackingOf(entries);
  if (std::optional<TKeyBits> seen = KeyBitsFor(packing, count)) {
    return KeepFromBack(table, [&](const TIndexEntry& entry) {
      const uint64_t key = packing.Pack(entry);
      const bool first = !seen->Has(key);
      seen->Add(key);
      return first;
    });
  }
  TKeyIndex came = MakeKeyIndex(count);
  size_t position = count;
  return KeepFromBack(table, [&](const TIndexEntry& entry) {
    --position;
    return FindOrAdd(came, KeyOf(entry), position) == position;
  });
}

TMergeCounts MergePatches(TEntryTable& target, TEntryTable& patch) {
  const size_t patchCount = patch.Entries.size();
  const size_t targetCount = target.Entries.size();
  TMergeCounts counts;
  std::vector<uint8_t> appended(patchCount);  // whether each patch entry goes to the end
  if (patchCount > 0) {
    // The first patch entry of each key takes the place of the first target entry with that
    // key; `taken` marks the keys whose first entry found such a place.
    const TPatchKeys keys = PatchKeysOf(patch.Entries);
    std::vector<uint8_t> taken(keys.Count);
    for (size_t v = 0; v < targetCount; ++v) {
      const size_t number = keys.NumberOf(KeyOf(target.Entries[v]));
      if (number == NoPosition || taken[number] != 0) continue;
      taken[number] = 1;
      const size_t a = keys.FirstOf(number);
      target.Entries[v] = patch.Entries[a];
      target.Blocks[v] = patch.Blocks[a];
      ++counts.Replaced;
    }
    // A patch entry whose key the target lacks is appended. Of a key that the target holds,
    // the first patch entry has taken its place and the later ones are dropped.
    for (size_t a = 0; a < patchCount; ++a) {
      appended[a] = taken[keys.NumberOf(KeyOf(patch.Entries[a]))] == 0;
      counts.Added += appended[a];
    }
  }
  counts.Dropped = patchCount - counts.Added - counts.Replaced;

  // The lists of the target grow only now, once the work above has given its memory back,
  // and exactly as far as the appended entries need. The appended entries go last one first.
  target.Entries.reserve(targetCount + counts.Added);
  target.Blocks.reserve(targetCount + counts.Added);
  for (size_t a = patchCount; a-- > 0;) {
    if (appended[a] == 0) continue;
    target.Entries.push_back(patch.Entries[a]);
    target.Blocks.push_back(patch.Blocks[a]);
  }
  TakeSources(target, patch);
  ReleaseTable(patch);
  return counts;
}

void SortEntries(TEntryTable& table) {
  std::vector<TRun> runs = RunsOf(table.Entries);
  if (runs.size() == 1 && !runs[0].Falling) return;  // in key order already
  if (!runs.empty()) {
    MergeRuns(table, std::move(runs));
  } else {
    RadixSortTable(table, PackingOf(table.Entries));
  }
}
