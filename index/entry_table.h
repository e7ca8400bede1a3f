// Index records and the in-memory table that holds them with references to their data blocks.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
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

/// The Source of an empty entry's block: there is none.
constexpr uint32_t NoSource = 0;

/// Where an entry's data block lies: in which of the table's source files, and from which
/// position on (the Offset it was read with; the entry's own Offset changes when it is laid
/// out anew). The bytes themselves stay in the file until they are written.
struct TBlockRef {
  uint32_t Source;  ///< the Id of a TSourceFile of the table; NoSource for an empty entry
  uint32_t Position;

  bool operator==(const TBlockRef&) const = default;
};
static_assert(sizeof(TBlockRef) == 8 && std::is_trivial_v<TBlockRef>);

/// The block of an empty entry: none.
constexpr TBlockRef NoBlock{};

/// A file that blocks of a table lie in, held open from its reading until the blocks have been
/// written, so that what is written is what was read: no one may write it meanwhile, and its
/// stamp shows whether anyone did all the same.
struct TSourceFile {
  uint32_t Id = NoSource;  ///< what the blocks in this file name as their Source
  TFile File = NoFile;
  std::string Name;  ///< the file's name as it was opened
  TFileStamp Stamp;  ///< the file as it was when it was read
};

/// Entries and references to their data blocks, paired by position: Blocks[i] belongs to
/// Entries[i] and names no source for an empty entry, otherwise Entries[i].Length bytes of one
/// of Sources. Entries whose blocks overlap in a file refer to the same bytes.
struct TEntryTable {
  std::vector<TIndexEntry> Entries;
  std::vector<TBlockRef> Blocks;
  std::vector<TSourceFile> Sources;  ///< the open files that Blocks refer to
};

/// A key (GroupId, ItemId) as one number whose unsigned order is the keys' signed order.
inline uint64_t KeyOf(const TIndexEntry& entry) {
  return (uint64_t{static_cast<uint32_t>(entry.GroupId) ^ 0x80000000u} << 32) |
         (static_cast<uint32_t>(entry.ItemId) ^ 0x80000000u);
}

/// Moves the source files of `from` to the end of those of `to`, for blocks that have moved (or
/// are to move) from the one table to the other.
void TakeSources(TEntryTable& to, TEntryTable& from);

/// Closes the source files of `table`; a close that fails ends the process with the fatal
/// report. The table's blocks can't be written afterwards.
void CloseSources(TEntryTable& table);

/// Gives back everything `table` holds; its source files are closed whatever that gives.
void ReleaseTable(TEntryTable& table);
