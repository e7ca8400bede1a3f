#include "patch/key_order.h"

#include <algorithm>
#include <bit>

namespace {

/// The most items of a radix sort whose digits may have more than 8 bits.
constexpr size_t MostItemsOfWideDigits = size_t{1} << 20;

/// The most bits that one pass of a radix sort of `count` items sorts by: half the bits of the
/// count plus 3, kept between 8 and 11, and 8 for more than MostItemsOfWideDigits. Each pass
/// clears and sums a counter for every digit; a wider digit saves passes only where there are
/// many more items than digits, and past 11 bits the items of one pass scatter over more places
/// than the caches hold. Past a million items each of those places is a page of its own, and
/// past 256 of them the pass costs more than one more pass with fewer.
unsigned MostDigitBits(size_t count) {
  if (count > MostItemsOfWideDigits) return 8;
  return std::clamp(static_cast<unsigned>(std::bit_width(count)) / 2 + 3, 8u, 11u);
}

template <typename T>
void SortBy(std::vector<T>& items, unsigned shift, unsigned bits) {
  const uint64_t mask = bits >= 64 ? ~0ULL : ~(~0ULL << bits);
  const auto key = [&](T item) { return static_cast<uint64_t>(item >> shift) & mask; };
  const auto below = [&](T a, T b) { return key(a) < key(b); };
  if (std::is_sorted(items.begin(), items.end(), below)) return;
  const auto notAbove = [&](T a, T b) { return !below(b, a); };
  if (std::adjacent_find(items.begin(), items.end(), notAbove) == items.end()) {
    std::reverse(items.begin(), items.end());
    return;
  }
  const size_t count = items.size();
  const TDigits digits = DigitsFor(count, bits);
  std::vector<size_t> starts(digits.Passes * digits.Count);
  for (const T item : items) {
    for (unsigned p = 0; p < digits.Passes; ++p)
      ++starts[p * digits.Count + digits.Of(key(item), p)];
  }
  std::vector<T> other(count);
  for (unsigned p = 0; p < digits.Passes; ++p) {
    size_t* const start = &starts[p * digits.Count];
    if (!StartsFromCounts(start, digits.Count, count)) continue;
    for (const T item : items) other[start[digits.Of(key(item), p)]++] = item;
    items.swap(other);
  }
}

}  // namespace

void PackAlso(TPacking& packing, const std::vector<TIndexEntry>& entries) {
  for (const TIndexEntry& entry : entries) {
    const uint64_t key = KeyOf(entry);
    const auto high = static_cast<uint32_t>(key >> 32);
    const auto low = static_cast<uint32_t>(key);
    packing.LeastHigh = std::min(packing.LeastHigh, high);
    packing.MostHigh = std::max(packing.MostHigh, high);
    packing.LeastLow = std::min(packing.LeastLow, low);
    packing.MostLow = std::max(packing.MostLow, low);
  }
  if (packing.LeastHigh > packing.MostHigh) return;  // no keys at all
  packing.LowBits = static_cast<unsigned>(std::bit_width(packing.MostLow - packing.LeastLow));
  packing.Bits = static_cast<unsigned>(
      std::bit_width(uint64_t{packing.MostHigh - packing.LeastHigh} << packing.LowBits |
                     (packing.MostLow - packing.LeastLow)));
}

TPacking PackingOf(const std::vector<TIndexEntry>& entries) {
  TPacking packing;
  PackAlso(packing, entries);
  return packing;
}

TDigits DigitsFor(size_t count, unsigned bits) {
  TDigits digits;
  const unsigned most = MostDigitBits(count);
  digits.Passes = (bits + most - 1) / most;
  digits.Bits = digits.Passes == 0 ? 0 : (bits + digits.Passes - 1) / digits.Passes;
  digits.Count = size_t{1} << digits.Bits;
  digits.Mask = digits.Count - 1;
  return digits;
}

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

void RadixSort(std::vector<uint64_t>& items, unsigned shift, unsigned bits) {
  SortBy(items, shift, bits);
}

void RadixSort(std::vector<uint32_t>& items, unsigned shift, unsigned bits) {
  SortBy(items, shift, bits);
}

unsigned PositionBits(size_t count) {
  return static_cast<unsigned>(std::bit_width(count));
}

std::vector<uint64_t> KeyOrder(const std::vector<TIndexEntry>& entries, const TPacking& packing,
                               unsigned positionBits) {
  std::vector<uint64_t> order(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    order[i] = packing.Pack(entries[i]) << positionBits | i;
  }
  RadixSort(order, positionBits, packing.Bits);
  return order;
}
