// Table positions looked up by key, for the passes over large tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

/// An open-addressing hash of keys (see KeyOf) to positions, sized once for a known number
/// of keys: twice as many slots as keys, so that it is at most half full and costs 32 bytes a
/// key on a 64-bit system.
struct TKeyIndex {
  struct TSlot {
    uint64_t Key;
    size_t Position;  ///< NoPosition: the slot is free
  };
  std::vector<TSlot> Slots;
  unsigned SizeBits = 0;  ///< the bits that the number of slots takes
};

/// No position: a free slot, or a key that is not there.
constexpr size_t NoPosition = SIZE_MAX;

/// An empty index with room for `keys` keys.
TKeyIndex MakeKeyIndex(size_t keys);

/// The position stored for `key`; if there is none, stores `position` for it and returns that.
size_t FindOrAdd(TKeyIndex& index, uint64_t key, size_t position);

/// The position stored for `key`, or NoPosition.
size_t Find(const TKeyIndex& index, uint64_t key);
