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

}  // namespace

TKeyIndex MakeKeyIndex(size_t keys) {
  // At most half full, so that probe runs stay short.
  const size_t size = std::bit_ceil(keys * 2 + 2);
  TKeyIndex index;
  index.Slots.assign(size, TKeyIndex::TSlot{0, NoPosition});
  index.Mask = size - 1;
  return index;
}

size_t FindOrAdd(TKeyIndex& index, uint64_t key, size_t position) {
  for (size_t at = Mix(key) & index.Mask;; at = (at + 1) & index.Mask) {
    TKeyIndex::TSlot& slot = index.Slots[at];
    if (slot.Position == NoPosition) {
      slot = {key, position};
      return position;
    }
    if (slot.Key == key) return slot.Position;
  }
}

size_t Find(const TKeyIndex& index, uint64_t key) {
  for (size_t at = Mix(key) & index.Mask;; at = (at + 1) & index.Mask) {
    const TKeyIndex::TSlot& slot = index.Slots[at];
    if (slot.Position == NoPosition || slot.Key == key) return slot.Position;
  }
}
