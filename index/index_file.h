// Reading an index file into a table, laying out its data region anew, and writing it back.
//
// An index file is a 4-byte count N, N records of 20 bytes, and a data region holding the
// blocks the records point at. Reading accepts records with GroupId up to MaxGroupId and
// makes entries without data empty; a file this program writes is compact: the blocks of the
// non-empty entries back to back, in table order, right after the records.
//
// Reading takes the records into memory and checks every block against the file's size, but
// leaves the blocks in the file, which stays open: writing copies them from there, and fails
// rather than write a mix if the file has changed meanwhile.
//
// Nothing here words a failure that a caller may meet (a file that can't be opened or written,
// an input that changed, a layout that does not fit): it is handed back as a TFailure, and each
// caller says it in its own words. Damage and failing calls end the process with a fatal report
// here, after a note that says what is wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "index/entry_table.h"
#include "platform/platform.h"

/// The target of a patch run, read and then rewritten.
constexpr const char* VerdataName = "verdata.mul";
/// The patch, only read.
constexpr const char* PatchName = "patchdata.mul";

/// What kept an index file from being read or written. The caller words it: the run as
/// "Error opening Verdata.mul", making a patch by the names the user gave.
enum class TFailureKind {
  None,       ///< nothing has failed
  CantOpen,   ///< the file can't be opened
  Changed,    ///< a file whose blocks were still to be copied has changed since it was read
  CantWrite,  ///< the new file can't be made, or kept beside, or put in place of the target
  TooLarge,   ///< the table lays out to more than MaxIndexFileSize (AssignOffsets said false)
};

/// Which file failed, how, and why.
struct TFailure {
  TFailureKind Kind = TFailureKind::None;
  std::string File;    ///< the file as it was named when it was opened, or the target
  std::string Reason;  ///< why, in the system's words (or ChangedReason); empty if unknown

  bool operator==(const TFailure&) const = default;
};

/// The reason of a Changed failure.
constexpr const char* ChangedReason = "it changed during the run";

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

/// True if reading makes `record` empty although it was not stored as -1 and 0.
inline bool IsMadeEmpty(const TIndexEntry& record) {
  return HasNoData(record) && (record.Offset != EmptyOffset || record.Length != 0);
}

/// Reads the records of the file `name` into `table` and keeps the file open as the source of
/// their blocks. Returns false if it can't be opened, with CantOpen in `failure`; a file that is
/// shorter than its records and blocks claim ends the process with a fatal report (100), after
/// a note that says where, before memory is taken for them.
bool ReadIndexFile(const std::string& name, TFileAccess access, TEntryTable& table,
                   TFailure& failure, TReadCounts* counts = nullptr);

/// What is wrong with a record of a file, for a listing.
enum class TRecordFault {
  None,
  BlockOutside,    ///< its block starts or ends past the end of the file
  NegativeOffset,  ///< its Offset is negative (and not -1): no block can lie there
};

/// The records of a file as stored, for a listing: every one that the file holds, whatever
/// else is wrong with it.
struct TStoredRecords {
  uint64_t Count = 0;  ///< the count field
  std::vector<TIndexEntry> Records;
  std::vector<TRecordFault> Faults;  ///< one for each of Records
  std::string Damage;  ///< what keeps the file from being read, in words; empty if nothing
};

/// Reads every record that the file `name` holds, and finds what would keep a run from reading
/// it. Returns false if the file can't be opened, with CantOpen in `failure`.
bool ReadIndexRecords(const std::string& name, TStoredRecords& stored, TFailure& failure);

/// The size of the file that `table` lays out to: 4 + 20 × N + the Length of every entry.
uint64_t LaidOutSize(const TEntryTable& table);

/// The largest file that Offset can address.
constexpr uint64_t MaxIndexFileSize = uint64_t{1} << 31;

/// Gives every non-empty entry its new Offset, the blocks back to back after the records.
/// Returns false, changing nothing, if the layout would not fit in MaxIndexFileSize: the caller
/// says so, naming the file the table is for.
bool AssignOffsets(TEntryTable& table);

/// WriteIndexFile gathers its output into requests of this size. The buffer's pages are new
/// memory that each run pays for as it first writes them (half a millisecond for 1 MiB here),
/// and the longer stretches of blocks go past it (CopyRangeThreshold): 256 KiB keeps requests
/// large and that cost small.
constexpr size_t OutputBufferSize = size_t{256} << 10;

/// WriteIndexFile has the system copy blocks that follow each other in one file straight into
/// the new file (FileCopyRange) where they come to at least this many bytes, and reads the
/// rest into its buffer: a copy by the system moves the bytes once where a read and a write
/// move them twice, but each of its requests costs more.
constexpr uint64_t CopyRangeThreshold = uint64_t{256} << 10;

/// The file that WriteIndexFile writes, and how.
struct TIndexTarget {
  std::string Name = VerdataName;  ///< the file to write
  TFile Original = NoFile;         ///< the file of that name as the caller has it open, if it does
  TReplaceMode Mode = TReplaceMode::Replace;
  bool Backup = false;  ///< whether the replaced file is kept as a backup (KeepBackup)
};

/// The backup that a replacement written from `table` keeps: its name must lead to none of the
/// table's sources (TBackupWanted).
TBackupWanted BackupFrom(const TEntryTable& table);

/// Writes `table`, laid out by AssignOffsets, to a new file that takes the place of the target
/// only once it is complete and on the disk, and only if every source file is still as it was
/// read. Returns false if the new file can't be made or put in place (CantWrite, naming the
/// target, in `failure`) or a source has changed (Changed, naming the source); the target is
/// then as it was. Once the new file is in place, what of the old one's identity could not be
/// kept is noted, and `backupElsewhere` (if given) says where the backup is, where that is not
/// the target's name with ".bak" beside it (TReplacement::BackupElsewhere).
bool WriteIndexFile(const TEntryTable& table, const TIndexTarget& target, TFailure& failure,
                    std::string* backupElsewhere = nullptr);
