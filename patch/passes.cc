#include "patch/passes.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <iterator>

#include "patch/key_index.h"

TEntryTable VerdataTable;
TEntryTable PatchTable;

namespace {

/// Moves position `from` of `source` to the end of `target`, entry and block together.
void AppendFrom(TEntryTable& target, const TEntryTable& source, size_t from) {
  target.Entries.push_back(source.Entries[from]);
  target.Blocks.push_back(source.Blocks[from]);
}

/// Moves the images of `source`, which the blocks moved out of it point into, to `target`.
void TakeImages(TEntryTable& target, TEntryTable& source) {
  std::move(source.Images.begin(), source.Images.end(), std::back_inserter(target.Images));
  source.Images.clear();
}

/// The keys of a table packed into as few bits as they need: each half of the key (see KeyOf)
/// less its least value, the high half above the low one. Packed keys are in the keys' order.
struct TPacking {
  uint32_t LeastHigh = UINT32_MAX;
  uint32_t LeastLow = UINT32_MAX;
  unsigned LowBits = 0;  ///< bits of the low half
  unsigned Bits = 0;     ///< bits of a packed key
  bool Ordered = true;   ///< whether the keys are in order already

  /// The packed key of `entry`.
  uint64_t Pack(const TIndexEntry& entry) const {
    const uint64_t key = KeyOf(entry);
    return (((key >> 32) - LeastHigh) << LowBits) | (static_cast<uint32_t>(key) - LeastLow);
  }
};

/// How the keys of `entries` pack, found in one look at each.
TPacking PackingOf(const std::vector<TIndexEntry>& entries) {
  TPacking packing;
  uint32_t mostHigh = 0, mostLow = 0;
  uint64_t before = 0;
  for (const TIndexEntry& entry : entries) {
    const uint64_t key = KeyOf(entry);
    const auto high = static_cast<uint32_t>(key >> 32);
    const auto low = static_cast<uint32_t>(key);
    packing.LeastHigh = std::min(packing.LeastHigh, high);
    packing.LeastLow = std::min(packing.LeastLow, low);
    mostHigh = std::max(mostHigh, high);
    mostLow = std::max(mostLow, low);
    packing.Ordered = packing.Ordered && before <= key;
    before = key;
  }
  if (entries.empty()) return packing;
  packing.LowBits = static_cast<unsigned>(std::bit_width(mostLow - packing.LeastLow));
  packing.Bits = static_cast<unsigned>(std::bit_width(
      uint64_t{mostHigh - packing.LeastHigh} << packing.LowBits | (mostLow - packing.LeastLow)));
  return packing;
}

/// The most bits that one pass of RadixSorted sorts by for `count` items: about half the bits
/// of the count and 3, from 8 to 11. Each pass clears and sums a counter for every digit; a
/// wider digit saves passes only where there are many more items than digits, and past 11 bits
/// the items of one pass scatter over more places than the caches hold.
unsigned MostDigitBits(size_t count) {
  return std::clamp(static_cast<unsigned>(std::bit_width(count)) / 2 + 3, 8u, 11u);
}

/// How a radix sort of `count` items by keys of `bits` bits splits the keys into digits.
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

/// The items `make(0)` to `make(count - 1)` ordered by `keyOf(item)`, a number of `bits` bits;
/// items of equal keys in the order they were made. A radix sort, least significant digit
/// first: each pass moves every item once, in order, so the time grows with the number of
/// items alone. The digits of all passes are counted while the items are made, and a digit in
/// which all keys agree takes no pass.
template <typename TItem, typename TMake, typename TKeyOf>
std::vector<TItem> RadixSorted(size_t count, unsigned bits, TMake make, TKeyOf keyOf) {
  const TDigits digits = DigitsFor(count, bits);
  std::vector<TItem> items(count);
  std::vector<size_t> starts(digits.Passes * digits.Count);
  for (size_t i = 0; i < count; ++i) {
    items[i] = make(i);
    const uint64_t key = keyOf(items[i]);
    for (unsigned p = 0; p < digits.Passes; ++p) ++starts[p * digits.Count + digits.Of(key, p)];
  }
  if (count < 2) return items;

  std::vector<TItem> moved;
  for (unsigned p = 0; p < digits.Passes; ++p) {
    size_t* const start = &starts[p * digits.Count];
    if (!StartsFromCounts(start, digits.Count, count)) continue;
    moved.resize(count);
    for (const TItem& item : items) moved[start[digits.Of(keyOf(item), p)]++] = item;
    items.swap(moved);
  }
  return items;
}

/// The positions of `entries` in key order, entries of equal keys in the order they stand;
/// none at all if the entries are in key order already. If `lastOfKey` is given, it tells for
/// each place of that order whether the entry there is the last one of its key.
std::vector<uint64_t> KeyOrder(const std::vector<TIndexEntry>& entries,
                               std::vector<uint8_t>* lastOfKey = nullptr) {
  const size_t count = entries.size();
  if (lastOfKey != nullptr) lastOfKey->assign(count, 1);
  const auto markLast = [&](size_t i, uint64_t key, uint64_t next) {
    if (lastOfKey != nullptr && i + 1 < count) (*lastOfKey)[i] = key != next ? 1 : 0;
  };

  const TPacking packing = PackingOf(entries);
  if (packing.Ordered) {
    for (size_t i = 0; i + 1 < count; ++i) markLast(i, KeyOf(entries[i]), KeyOf(entries[i + 1]));
    return {};
  }

  const auto positionBits = static_cast<unsigned>(std::bit_width(count - 1));
  if (packing.Bits + positionBits <= 64) {
    // Packed key and position in one word: half the memory to move of a pair.
    std::vector<uint64_t> order = RadixSorted<uint64_t>(
        count, packing.Bits, [&](size_t i) { return packing.Pack(entries[i]) << positionBits | i; },
        [positionBits](uint64_t word) { return word >> positionBits; });
    const uint64_t mask = (uint64_t{1} << positionBits) - 1;
    for (size_t i = 0; i < count; ++i) {
      if (i + 1 < count) markLast(i, order[i] >> positionBits, order[i + 1] >> positionBits);
      order[i] &= mask;
    }
    return order;
  }

  struct TKeyed {
    uint64_t Key;
    uint64_t Position;
  };
  const std::vector<TKeyed> keyed = RadixSorted<TKeyed>(
      count, packing.Bits,
      [&](size_t i) {
        return TKeyed{packing.Pack(entries[i]), i};
      },
      [](const TKeyed& item) { return item.Key; });
  std::vector<uint64_t> order(count);
  for (size_t i = 0; i < count; ++i) {
    if (i + 1 < count) markLast(i, keyed[i].Key, keyed[i + 1].Key);
    order[i] = keyed[i].Position;
  }
  return order;
}

/// Two bits of one word for each key added: a key with either of its bits clear was never
/// added. It is small enough to stay in the cache while a large index does not, so most lookups
/// of a target's keys in its patch never touch the index.
struct TKeyFilter {
  std::vector<uint64_t> Words;
  unsigned Shift = 61;  ///< the top 64 - Shift bits of a key's hash choose its word
};

/// An empty filter for `keys` keys: 16 bits for each, so that about one key in 60 that was not
/// added gets through.
TKeyFilter MakeKeyFilter(size_t keys) {
  const size_t words = std::bit_ceil(std::max<size_t>(8, keys / 4));
  return {std::vector<uint64_t>(words), 64 - static_cast<unsigned>(std::countr_zero(words))};
}

/// The hash of `key`: its high bits choose a word, its low bits two bits in it.
uint64_t FilterHash(uint64_t key) {
  const uint64_t hash = key * 0x9E3779B97F4A7C15u;
  return hash ^ (hash >> 32);
}

/// The two bits of a hash.
uint64_t BitsOf(uint64_t hash) {
  return uint64_t{1} << (hash & 63) | uint64_t{1} << ((hash >> 6) & 63);
}

/// Sets the bits of `key`.
void AddKey(TKeyFilter& filter, uint64_t key) {
  const uint64_t hash = FilterHash(key);
  filter.Words[hash >> filter.Shift] |= BitsOf(hash);
}

/// False if `key` was never added.
bool MayHold(const TKeyFilter& filter, uint64_t key) {
  const uint64_t hash = FilterHash(key);
  const uint64_t bits = BitsOf(hash);
  return (filter.Words[hash >> filter.Shift] & bits) == bits;
}

}  // namespace

size_t RemoveDuplicates() {
  TEntryTable& table = VerdataTable;
  std::vector<TIndexEntry>& entries = table.Entries;
  const size_t count = entries.size();
  if (count < 2) return 0;

  // In key order the entries of one key stand together, in table order: the last one stays.
  std::vector<uint8_t> last;
  const std::vector<uint64_t> order = KeyOrder(entries, &last);
  std::vector<uint8_t> keep(count);
  size_t removed = 0;
  for (size_t i = 0; i < count; ++i) {
    keep[order.empty() ? i : order[i]] = last[i];
    removed += 1 - last[i];
  }
  if (removed == 0) return 0;

  // Every entry is moved down to the next free place, which only a kept one then holds on to.
  size_t kept = 0;
  for (size_t i = 0; i < count; ++i) {
    entries[kept] = entries[i];
    table.Blocks[kept] = table.Blocks[i];
    kept += keep[i];
  }
  entries.resize(kept);
  table.Blocks.resize(kept);
  return count - kept;
}
TMergeCounts MergePatches() {
  TEntryTable& target = VerdataTable;
  TEntryTable& patch = PatchTable;
  const size_t patchCount = patch.Entries.size();
  TMergeCounts counts;

  // The first patch entry of each key: where the target holds the key, that one stays.
  TKeyIndex firstOfKey = MakeKeyIndex(patchCount);
  TKeyFilter filter = MakeKeyFilter(patchCount);
  std::vector<size_t> first(patchCount);
  for (size_t a = 0; a < patchCount; ++a) {
    const uint64_t key = KeyOf(patch.Entries[a]);
    first[a] = FindOrAdd(firstOfKey, key, a);
    AddKey(filter, key);
  }

  // It takes the place of the first target entry of its key.
  std::vector<bool> placed(patchCount);
  for (size_t v = 0; patchCount > 0 && v < target.Entries.size(); ++v) {
    const uint64_t key = KeyOf(target.Entries[v]);
    if (!MayHold(filter, key)) continue;
    const size_t a = Find(firstOfKey, key);
    if (a == NoPosition || placed[a]) continue;
    placed[a] = true;
    target.Entries[v] = patch.Entries[a];
    target.Blocks[v] = patch.Blocks[a];
    ++counts.Replaced;
  }

  // The patch entries of keys that the target lacks are appended, last one first; of the
  // others only the first of each key was placed.
  for (size_t a = 0; a < patchCount; ++a) {
    if (!placed[first[a]]) {
      ++counts.Added;
    } else if (first[a] != a) {
      ++counts.Dropped;
    }
  }
  target.Entries.reserve(target.Entries.size() + counts.Added);
  target.Blocks.reserve(target.Blocks.size() + counts.Added);
  for (size_t a = patchCount; a-- > 0;) {
    if (!placed[first[a]]) AppendFrom(target, patch, a);
  }

  TakeImages(target, patch);
  ReleaseTable(patch);
  return counts;
}

void SortEntries() {
  // A radix sort as RadixSorted does it, of the table's own two lists: each pass moves every
  // entry and its block from the table to a second pair of lists, or back, reading both in
  // order. Nothing is taken from all over the table, and no third table is needed.
  TEntryTable& table = VerdataTable;
  const size_t count = table.Entries.size();
  const TPacking packing = PackingOf(table.Entries);
  if (packing.Ordered) return;

  const TDigits digits = DigitsFor(count, packing.Bits);
  std::vector<size_t> starts(digits.Passes * digits.Count);
  for (const TIndexEntry& entry : table.Entries) {
    const uint64_t key = packing.Pack(entry);
    for (unsigned p = 0; p < digits.Passes; ++p) ++starts[p * digits.Count + digits.Of(key, p)];
  }
  std::vector<TIndexEntry> entries;
  std::vector<const std::byte*> blocks;
  for (unsigned p = 0; p < digits.Passes; ++p) {
    size_t* const start = &starts[p * digits.Count];
    if (!StartsFromCounts(start, digits.Count, count)) continue;
    entries.resize(count);
    blocks.resize(count);
    for (size_t i = 0; i < count; ++i) {
      const size_t to = start[digits.Of(packing.Pack(table.Entries[i]), p)]++;
      entries[to] = table.Entries[i];
      blocks[to] = table.Blocks[i];
    }
    table.Entries.swap(entries);
    table.Blocks.swap(blocks);
  }
}
