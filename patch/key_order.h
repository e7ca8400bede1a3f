// Keys packed into as few bits as a table's keys need, and lists put in the order of such keys
// by radix sorts, for the passes over large tables: a radix sort reads and writes its lists in
// order, so its time grows with the items alone, where looking keys up in a table that
// outgrows the processor's caches costs more for each key the larger it grows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "index/entry_table.h"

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

  /// The packed key of `entry`, one whose key the packing holds.
  uint64_t Pack(const TIndexEntry& entry) const { return Pack(KeyOf(entry)); }
};

/// Widens `packing` to hold the keys of `entries` too, found in one look at each.
void PackAlso(TPacking& packing, const std::vector<TIndexEntry>& entries);

/// How the keys of `entries` pack.
TPacking PackingOf(const std::vector<TIndexEntry>& entries);

/// How a radix sort of `count` items by keys of `bits` bits splits the keys into digits.
struct TDigits {
  unsigned Passes = 0;
  unsigned Bits = 0;  ///< bits of a digit
  size_t Count = 1;   ///< digits of a pass: 2 to the power of Bits
  uint64_t Mask = 0;

  /// The digit of `key` in pass `pass`.
  size_t Of(uint64_t key, unsigned pass) const { return (key >> (pass * Bits)) & Mask; }
};

/// The digits of a radix sort of `count` items by keys of `bits` bits: as few passes as digits
/// of at most 8 to 11 bits allow (more bits for more items), the bits spread evenly over them.
TDigits DigitsFor(size_t count, unsigned bits);

/// Turns the counts of the digits of one pass over `count` items into the places where the
/// first item of each digit goes. False if all items have the same digit: the pass would move
/// none of them.
bool StartsFromCounts(size_t* counts, size_t digits, size_t count);

/// Sorts `items` by `bits` of their bits from `shift` up, items alike in those bits in the order
/// they stand: a radix sort, least significant digit first. Items in that order already are left
/// as they are, and items that each stand below the one before are turned round.
void RadixSort(std::vector<uint64_t>& items, unsigned shift, unsigned bits);
void RadixSort(std::vector<uint32_t>& items, unsigned shift, unsigned bits);

/// The bits that the positions of a table of `count` entries take.
unsigned PositionBits(size_t count);

/// The key of each of `entries`, packed by `packing`, above its position, which takes
/// `positionBits` bits, in ascending order: the positions of the entries in the order of their
/// keys, those of equal keys in their own order.
std::vector<uint64_t> KeyOrder(const std::vector<TIndexEntry>& entries, const TPacking& packing,
                               unsigned positionBits);
