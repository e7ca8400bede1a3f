// Reading an index file into a table, laying out its data region anew, and writing it back.
//
// An index file is a 4-byte count N, N records of 20 bytes, and a data region holding the
// blocks the records point at. Reading accepts records with GroupId up to MaxGroupId and
// makes entries without data empty; a file this program writes is compact: the blocks of the
// non-empty entries back to back, in table order, right after the records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "index/entry_table.h"
#include "platform/platform.h"

/// The target of a patch run, read and then rewritten.
constexpr const char* VerdataName = "verdata.mul";
/// The patch, only read.
constexpr const char* PatchName = "patchdata.mul";

/// What a read found besides the entries it kept.
struct TReadCounts {
  size_t Records = 0;    ///< the count field: records in the file
  size_t Discarded = 0;  ///< records with GroupId above MaxGroupId
  size_t MadeEmpty = 0;  ///< entries stored with data fields that reading turned into -1 and 0
};

/// True if reading discards `record` (its GroupId is above MaxGroupId).
inline bool IsDiscarded(const TIndexEntry& record) {
  return record.GroupId > MaxGroupId;
}

/// True if reading makes `record` an empty entry: an Offset of -1 or 0, or a Length of 0 or
/// less. A negative Offset other than -1 still points at data (and fails to be read).
inline bool HasNoData(const TIndexEntry& record) {
  return record.Offset == EmptyOffset || record.Offset == 0 || record.Length <= 0;
}

/// How much room reading leaves in a table's lists beyond the entries it read.
enum class TTableRoom {
  Exact,   ///< none: a table that entries are only taken from
  ToGrow,  ///< RoomToGrow more: a table that entries are appended to, in place
};

/// The entries that a table read for growth has room for beyond its `count` records: half as
/// many again. Room that is never filled is address space only; its memory is never touched.
constexpr size_t RoomToGrow(size_t count) {
  return count / 2;
}

/// The entries that the lists of a table of `count` records, read with `room`, have room for.
constexpr size_t CapacityFor(size_t count, TTableRoom room) {
  return count + (room == TTableRoom::ToGrow ? RoomToGrow(count) : 0);
}

/// Reads the file `name` into `table`, with `room` in its lists. Returns false, after showing
/// `openError`, if the file can't be opened; a file that is shorter than its records and blocks
/// claim ends the process with a fatal report (100) before memory is taken for them.
bool ReadIndexFile(const char* name, TFileAccess access, const char* openError, TEntryTable& table,
                   TReadCounts* counts = nullptr, TTableRoom room = TTableRoom::Exact);

/// Reads the records of `name` as stored, every one of them, with the same checks and the same
/// failures as ReadIndexFile, but without reading any block.
bool ReadIndexRecords(const char* name, const char* openError, std::vector<TIndexEntry>& records);

/// The size of the file that `table` lays out to: 4 + 20 × N + the Length of every entry.
uint64_t LaidOutSize(const TEntryTable& table);

/// The largest file that Offset can address.
constexpr uint64_t MaxIndexFileSize = uint64_t{1} << 31;

/// Gives every non-empty entry its new Offset, the blocks back to back after the records.
/// Returns false, after showing "Verdata.mul would exceed 2 GB", if the layout would not fit.
bool AssignOffsets(TEntryTable& table);

/// Rewrites verdata.mul from `table`, laid out by AssignOffsets. The new content is written to a
/// new file that takes the old one's place only once complete. Returns false, after showing
/// "Error writing Verdata.mul", if the new file can't be created or can't take the old one's place.
bool WriteIndexFile(const TEntryTable& table);
