// Index records and the in-memory table that holds them with their data blocks.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/platform.h"

/// One 20-byte index record, laid out the same way on disk (little-endian) and in memory.
struct TIndexEntry {
  int32_t GroupId;  ///< first half of the key; records above MaxGroupId are discarded on reading
  int32_t ItemId;   ///< second half of the key
  int32_t Offset;   ///< position of the data block in the file; -1 for an empty entry
  int32_t Length;   ///< size of the data block in bytes; 0 for an empty entry
  uint32_t Extra;   ///< never interpreted; carried from reading to writing unchanged

  bool operator==(const TIndexEntry&) const = default;
};
static_assert(sizeof(TIndexEntry) == 20, "TIndexEntry is the 20-byte record of the file");
static_assert(std::endian::native == std::endian::little, "records are read and written as is");

/// The highest GroupId that reading accepts (compared as a signed value).
constexpr int32_t MaxGroupId = 33;

/// The Offset of an empty entry.
constexpr int32_t EmptyOffset = -1;

/// Entries and their data blocks, paired by position: Blocks[i] belongs to Entries[i] and is
/// either null (an empty entry) or Entries[i].Length bytes inside one of Images. A block is a
/// view, so entries whose blocks overlap in a file share those bytes instead of copying them.
struct TEntryTable {
  std::vector<TIndexEntry> Entries;
  std::vector<const std::byte*> Blocks;
  std::vector<TFileImage> Images;  ///< the bytes of the files that Blocks point into
};

/// A key (GroupId, ItemId) as one number whose unsigned order is the keys' signed order.
inline uint64_t KeyOf(const TIndexEntry& entry) {
  return (uint64_t{static_cast<uint32_t>(entry.GroupId) ^ 0x80000000u} << 32) |
         (static_cast<uint32_t>(entry.ItemId) ^ 0x80000000u);
}

/// Gives back everything `table` holds.
inline void ReleaseTable(TEntryTable& table) {
  table = TEntryTable{};
}
