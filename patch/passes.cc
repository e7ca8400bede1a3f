#include "patch/passes.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "patch/key_index.h"
#include "patch/key_order.h"

TEntryTable VerdataTable;
TEntryTable PatchTable;

namespace {

/// Room for `count` items that are written before they are read, and so are not cleared first.
template <typename T>
std::unique_ptr<T[]> RoomFor(size_t count) {
  return std::make_unique_for_overwrite<T[]>(count);
}

/// A bit for each packed key of a table.
struct TKeyBits {
  std::vector<uint64_t> Words;

  bool Has(uint64_t key) const { return (Words[key / 64] >> (key % 64)) & 1; }
  void Add(uint64_t key) { Words[key / 64] |= uint64_t{1} << (key % 64); }
};

/// The most bits that TKeyBits holds: 512 KiB, which stays in the processor's caches while a
/// pass looks keys up in it in any order. Past that, the lookups in a table in no order cost
/// more for each key the more keys there are, and a pass puts the keys in order instead.
constexpr uint64_t MostKeyBits = uint64_t{1} << 22;

/// Whether `count` entries, whose keys `packing` packs, have so few keys that a bit for each
/// takes no more room than a list of their keys would (64 bits for each entry) and stays within
/// MostKeyBits.
bool FitsKeyBits(const TPacking& packing, size_t count) {
  return packing.Bits < 64 &&
         (uint64_t{1} << packing.Bits) <= std::min(uint64_t{64} * count, MostKeyBits);
}

/// The bits of FitsKeyBits, none set, where they fit.
std::optional<TKeyBits> KeyBitsFor(const TPacking& packing, size_t count) {
  if (!FitsKeyBits(packing, count)) return std::nullopt;
  return TKeyBits{std::vector<uint64_t>(((uint64_t{1} << packing.Bits) + 63) / 64)};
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

/// The keys of the patch `entries`, whose keys `packing` packs.
TPatchKeys PatchKeysOf(const std::vector<TIndexEntry>& entries, const TPacking& packing) {
  TPatchKeys keys;
  keys.Packing = packing;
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

/// A patch entry on its way to its place in the target.
struct TPlaced {
  uint32_t Position;  ///< in the target
  TIndexEntry Entry;
  TBlockRef Block;
};

/// PutIntoPlaces puts the patch entries into the target a bucket of this many target positions
/// (as a power of 2) at a time: their lists, 1.75 MB, stay in the processor's caches meanwhile.
constexpr unsigned BucketBits = 16;

/// Puts the patch entries that `places` names (each a target position above a patch position of
/// `positionBits` bits, in ascending order of the patch positions) into their places in `target`.
/// They are gathered from the patch in its order into buckets of nearby target positions, and
/// then put in place a bucket at a time, so that neither table is gone through out of order
/// further than a bucket, wherever the places lie.
void PutIntoPlaces(TEntryTable& target, const TEntryTable& patch,
                   const std::vector<uint64_t>& places, unsigned positionBits) {
  const uint64_t position = (uint64_t{1} << positionBits) - 1;
  std::vector<size_t> starts((target.Entries.size() >> BucketBits) + 2);
  for (const uint64_t place : places) ++starts[(place >> positionBits >> BucketBits) + 1];
  for (size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
  const auto placed = RoomFor<TPlaced>(places.size());
  for (const uint64_t place : places) {
    const auto v = static_cast<uint32_t>(place >> positionBits);
    const size_t a = place & position;
    placed[starts[v >> BucketBits]++] = {v, patch.Entries[a], patch.Blocks[a]};
  }
  for (size_t i = 0; i < places.size(); ++i) {
    target.Entries[placed[i].Position] = placed[i].Entry;
    target.Blocks[placed[i].Position] = placed[i].Block;
  }
}

/// Puts, for each key of `patch` that `target` holds, the first patch entry of the key in place
/// of the first target entry of the key, and marks in `appended` the patch entries whose key the
/// target lacks. Both tables are gone through in key order (KeyOrder, with `packing`, which
/// holds the keys of both) side by side; what that finds, the places and the patch entries to
/// append, is sorted back into the tables' order before it is used, so that no table is gone
/// through out of order. Returns how many target entries were replaced.
size_t MergeInKeyOrder(TEntryTable& target, const TEntryTable& patch, const TPacking& packing,
                       unsigned positionBits, std::vector<bool>& appended) {
  const uint64_t position = (uint64_t{1} << positionBits) - 1;
  std::vector<uint64_t> places;  // the target's position above the patch's, for each replaced
  std::vector<uint32_t> added;   // the positions of the patch entries to append
  {
    const std::vector<uint64_t> patchOrder = KeyOrder(patch.Entries, packing, positionBits);
    const std::vector<uint64_t> targetOrder = KeyOrder(target.Entries, packing, positionBits);
    size_t t = 0;
    for (size_t p = 0; p < patchOrder.size();) {
      const uint64_t key = patchOrder[p] >> positionBits;
      while (t < targetOrder.size() && targetOrder[t] >> positionBits < key) ++t;
      const bool held = t < targetOrder.size() && targetOrder[t] >> positionBits == key;
      if (held) {
        places.push_back((targetOrder[t] & position) << positionBits | (patchOrder[p] & position));
      }
      for (; p < patchOrder.size() && patchOrder[p] >> positionBits == key; ++p) {
        if (!held) added.push_back(static_cast<uint32_t>(patchOrder[p] & position));
      }
    }
  }
  RadixSort(places, 0, positionBits);
  PutIntoPlaces(target, patch, places, positionBits);
  RadixSort(added, 0, positionBits);
  for (const uint32_t a : added) appended[a] = true;
  return places.size();
}

/// The most patch entries that MergePatches looks up by a hash index (MergeByLookUp), whatever
/// their order: the index, 2 MiB, stays in the processor's caches. A larger patch whose keys
/// pack, but are too many for a bit each, is merged in key order (MergeInKeyOrder).
constexpr size_t MostIndexedKeys = size_t{1} << 16;

/// What MergeInKeyOrder does, by looking the key of each target entry up among the patch's
/// keys (PatchKeysOf, with `packing`, which packs the patch's keys): `taken` marks the keys
/// whose first entry found its place. The lookups go through the keys in the target's order.
size_t MergeByLookUp(TEntryTable& target, const TEntryTable& patch, const TPacking& packing,
                     std::vector<bool>& appended) {
  const TPatchKeys keys = PatchKeysOf(patch.Entries, packing);
  std::vector<uint8_t> taken(keys.Count);
  size_t replaced = 0;
  for (size_t v = 0; v < target.Entries.size(); ++v) {
    const size_t number = keys.NumberOf(KeyOf(target.Entries[v]));
    if (number == NoPosition || taken[number] != 0) continue;
    taken[number] = 1;
    const size_t a = keys.FirstOf(number);
    target.Entries[v] = patch.Entries[a];
    target.Blocks[v] = patch.Blocks[a];
    ++replaced;
  }
  for (size_t a = 0; a < patch.Entries.size(); ++a) {
    appended[a] = taken[keys.NumberOf(KeyOf(patch.Entries[a]))] == 0;
  }
  return replaced;
}

/// Whether the passes go through a table of keys that `packing` packs, and positions of
/// `positionBits` bits, in key order (KeyOrder): its keys and positions fit in 64 bits
/// together, and a position in 32.
bool InKeyOrder(const TPacking& packing, unsigned positionBits) {
  return packing.Bits + positionBits <= 64 && positionBits <= 32;
}

/// What RemoveDuplicates does, for a table that it goes through in key order: there, an entry
/// goes if the next one has its key. The positions of those that go are then sorted, and the
/// table gone through from the back.
size_t RemoveInKeyOrder(TEntryTable& table, const TPacking& packing, unsigned positionBits) {
  const uint64_t position = (uint64_t{1} << positionBits) - 1;
  std::vector<uint32_t> goes;
  {
    const std::vector<uint64_t> order = KeyOrder(table.Entries, packing, positionBits);
    for (size_t i = 0; i + 1 < order.size(); ++i) {
      if ((order[i] ^ order[i + 1]) >> positionBits == 0) {
        goes.push_back(static_cast<uint32_t>(order[i] & position));
      }
    }
  }
  RadixSort(goes, 0, positionBits);
  size_t at = table.Entries.size(), next = goes.size();
  return KeepFromBack(table, [&](const TIndexEntry&) {
    const bool go = next > 0 && goes[next - 1] == --at;
    next -= go;
    return !go;
  });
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
  const unsigned positionBits = PositionBits(count);
  if (InKeyOrder(packing, positionBits)) return RemoveInKeyOrder(table, packing, positionBits);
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
  std::vector<bool> appended(patchCount);  // whether each patch entry goes to the end
  if (patchCount > 0) {
    // The first patch entry of each key takes the place of the first target entry with that
    // key. A patch entry whose key the target lacks is appended; of a key that the target
    // holds, the first patch entry has taken its place and the later ones are dropped.
    // A small patch, or one of few keys, is merged by looking up the key of each target entry;
    // a larger one in key order, where the keys and positions of both tables pack.
    const TPacking packing = PackingOf(patch.Entries);
    TPacking both = packing;
    const bool large = patchCount > MostIndexedKeys && !FitsKeyBits(packing, patchCount);
    if (large) PackAlso(both, target.Entries);
    const unsigned positionBits = PositionBits(std::max(targetCount, patchCount));
    counts.Replaced = large && InKeyOrder(both, positionBits)
                          ? MergeInKeyOrder(target, patch, both, positionBits, appended)
                          : MergeByLookUp(target, patch, packing, appended);
    counts.Added = static_cast<size_t>(std::count(appended.begin(), appended.end(), true));
  }
  counts.Dropped = patchCount - counts.Added - counts.Replaced;

  // The lists of the target grow only now, once the work above has given its memory back,
  // and exactly as far as the appended entries need. The appended entries go last one first.
  target.Entries.reserve(targetCount + counts.Added);
  target.Blocks.reserve(targetCount + counts.Added);
  for (size_t a = patchCount; a-- > 0;) {
    if (!appended[a]) continue;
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
