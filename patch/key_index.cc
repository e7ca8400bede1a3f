#include "patch/key_index.h"

#include <bit>

namespace {

/// Spreads the bits of a key over the whole word (the finaliser of SplitMix64).
uint64_t Mix(uint64_t key) {
  key ^= key >> 30;
  key *= 0xBF58476D1CE4E5B9u;
  key ^= key >> 27;
  key *= 0x94D049BB133111EBu;
  key ^= key >> 31;
  return key;
}

/// The slot where the search for `key` starts: the high bits of its mix, scaled to the number
/// of slots. The mix keeps only as many bits as the number of slots leaves free in 64, so the
/// product never overflows, whatever that number is.
size_t HomeOf(const TKeyIndex& index, uint64_t key) {
  const uint64_t size = index.Slots.size();
  return static_cast<size_t>(((Mix(key) >> index.SizeBits) * size) >> (64 - index.SizeBits));
}

/// The slot after `at`, back to the first after the last.
size_t NextSlot(const TKeyIndex& index, size_t at) {
  return at + 1 == index.Slots.size() ? 0 : at + 1;
}

}  // namespace

TKeyIndex MakeKeyIndex(size_t keys) {
  // At most half full, so that probe runs stay short; a slot more keeps one free even then.
  const size_t size = keys * 2 + 2;
  TKeyIndex index;
  index.Slots.assign(size, TKeyIndex::TSlot{0, NoPosition});
  index.SizeBits = static_cast<unsigned>(std::bit_width(uint64_t{size}));
  return index;
}

size_t FindOrAdd(TKeyIndex& index, uint64_t key, size_t position) {
  for (size_t at = HomeOf(index, key);; at = NextSlot(index, at)) {
    TKeyIndex::TSlot& slot = index.Slots[at];
    if (slot.Position == NoPosition) {
      slot = {key, position};
      return position;
    }
    if (slot.Key == key) return slot.Position;
  }
}

size_t Find(const TKeyIndex& index, uint64_t key) {
  for (size_t at = HomeOf(index, key);; at = NextSlot(index, at)) {
    const TKeyIndex::TSlot& slot = index.Slots[at];
    if (slot.Position == NoPosition || slot.Key == key) return slot.Position;
  }
}
