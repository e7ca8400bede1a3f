#include "index/index_file.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

namespace {

constexpr uint64_t CountFieldSize = 4;
constexpr uint64_t RecordSize = sizeof(TIndexEntry);

/// The size of a memory page and of the pages in which the system caches a file.
constexpr uint64_t PageSize = 4096;

/// The Id that the next source file gets.
uint32_t NextSourceId = NoSource + 1;

// These helpers are inlined so that a fatal report names the place of the call that failed.

/// Reads exactly `count` bytes; anything less is a short read.
[[gnu::always_inline]] inline void ReadExact(TFile file, void* buffer, uint64_t count) {
  auto* at = static_cast<std::byte*>(buffer);
  while (count > 0) {
    const size_t ask = static_cast<size_t>(std::min<uint64_t>(count, MaxFileRequest));
    size_t done = 0;
    CheckOk(FileRead(file, at, ask, done));
    if (done != ask) FatalError(ShortReadError);
    at += ask;
    count -= ask;
  }
}

/// Writes exactly `count` bytes. A request that writes less than asked (the disk filled up,
/// a file size limit was reached) is followed by one for the rest, so that the system says
/// why it stops: a full disk ends with its own error, wherever a request's boundary falls.
/// Only a request that writes nothing and gives no error is a short write.
[[gnu::always_inline]] inline void WriteExact(TFile file, const void* buffer, uint64_t count) {
  const auto* at = static_cast<const std::byte*>(buffer);
  while (count > 0) {
    const size_t ask = static_cast<size_t>(std::min<uint64_t>(count, MaxFileRequest));
    size_t done = 0;
    CheckOk(FileWrite(file, at, ask, done));
    if (done == 0) FatalError(ShortWriteError);
    at += done;
    count -= done;
  }
}

/// Text of a number, for notes.
std::string Number(int64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%" PRId64, value);
  return text;
}

/// What is wrong with the records of a file of `size` bytes whose count field says `count`,
/// in words; empty if they fit.
std::string RecordsDamage(uint64_t size, uint64_t count) {
  if (size < CountFieldSize) {
    return "the file is " + Number(static_cast<int64_t>(size)) + (size == 1 ? " byte" : " bytes") +
           " long, too short for its count field";
  }
  if (CountFieldSize + RecordSize * count <= size) return {};
  return "its count field says " + Number(static_cast<int64_t>(count)) +
         (count == 1 ? " record" : " records") + ", more than its " +
         Number(static_cast<int64_t>(size)) + " bytes hold";
}

/// What is wrong with the block of `record`, the `position`th of a file of `size` bytes that
/// reading keeps with data; None if its block lies inside the file.
TRecordFault BlockFault(const TIndexEntry& record, uint64_t size) {
  if (record.Offset < 0) return TRecordFault::NegativeOffset;
  const auto offset = static_cast<uint64_t>(record.Offset);
  const auto length = static_cast<uint64_t>(record.Length);
  return offset >= size || length > size - offset ? TRecordFault::BlockOutside : TRecordFault::None;
}

/// The fault of `record`, which the reader would read a block for, in words.
std::string BlockDamage(size_t position, const TIndexEntry& record, uint64_t size) {
  const std::string block = "record " + Number(static_cast<int64_t>(position)) +
                            "'s block (Offset " + Number(record.Offset) + ", Length " +
                            Number(record.Length) + ")";
  if (record.Offset < 0) return block + " has a negative Offset";
  const bool starts = static_cast<uint64_t>(record.Offset) < size;
  return block + (starts ? " runs past" : " starts past") + " the end of the file at " +
         Number(static_cast<int64_t>(size));
}

/// True if reading reads a block for `record`: it is kept and has data.
bool HasBlock(const TIndexEntry& record) {
  return !IsDiscarded(record) && !HasNoData(record);
}

/// Ends the run on damage that `name` has: the fatal report, after the line that says what.
[[noreturn, gnu::always_inline]] inline void FailOnDamage(const std::string& name,
                                                          const std::string& damage,
                                                          TFileError number) {
  FatalError(number, name + ": " + damage);
}

/// Opens the file `name`; false, with CantOpen in `failure`, if it can't be opened.
bool OpenIndexFile(const std::string& name, TFileAccess access, TFile& handle, TFailure& failure) {
  if (OpenFile(name.c_str(), access, handle)) return true;
  failure = {TFailureKind::CantOpen, name, FailureReason()};
  return false;
}

/// Opens the file `name` and reads all its records as stored into `records`, after checking
/// that the file holds them. The file stays open for the blocks.
bool OpenAndReadRecords(const std::string& name, TFileAccess access, TFile& handle,
                        TFileStamp& stamp, std::vector<TIndexEntry>& records, TFailure& failure) {
  if (!OpenIndexFile(name, access, handle, failure)) return false;
  CheckOk(FileStamp(handle, stamp));
  uint32_t count = 0;
  if (stamp.Size < CountFieldSize) {
    FailOnDamage(name, RecordsDamage(stamp.Size, count), ShortReadError);
  }
  ReadExact(handle, &count, CountFieldSize);
  // The records must lie inside the file before memory is taken for them.
  if (const std::string damage = RecordsDamage(stamp.Size, count); !damage.empty()) {
    FailOnDamage(name, damage, ShortReadError);
  }
  records.resize(count);
  ReadExact(handle, records.data(), RecordSize * count);
  return true;
}

/// Checks, in file order, that the block of every record that has one lies inside the file.
void CheckBlocks(const std::string& name, TFile handle, uint64_t size,
                 const std::vector<TIndexEntry>& records) {
  for (size_t i = 0; i < records.size(); ++i) {
    const TIndexEntry& record = records[i];
    if (!HasBlock(record)) continue;
    switch (BlockFault(record, size)) {
      case TRecordFault::None:
        break;
      case TRecordFault::NegativeOffset: {
        // The system refuses a negative position; its error is the report's number.
        const TFileError error = FileSeek(handle, record.Offset);
        FailOnDamage(name, BlockDamage(i, record, size), error != 0 ? error : ShortReadError);
      }
      case TRecordFault::BlockOutside:
        FailOnDamage(name, BlockDamage(i, record, size), ShortReadError);
    }
  }
}

/// Drops the discarded records and makes the entries without data empty.
void AcceptRecords(std::vector<TIndexEntry>& records, TReadCounts& counts) {
  counts.Records = records.size();
  counts.Discarded = std::erase_if(records, IsDiscarded);
  for (TIndexEntry& entry : records) {
    if (!HasNoData(entry)) continue;
    counts.MadeEmpty += IsMadeEmpty(entry);
    entry.Offset = EmptyOffset;
    entry.Length = 0;
  }
}

/// Output gathered into large requests. The buffer starts on a memory page and the pending
/// bytes start as far into it as the file position lies into its page, so that a gathered
/// request copies whole pages onto whole pages of the file.
struct TOutput {
  TFile File = NoFile;
  std::byte* Buffer = nullptr;      ///< OutputBufferSize bytes
  size_t Start = 0;                 ///< where the pending bytes start in the buffer
  size_t Used = 0;                  ///< where they end
  uint64_t Position = 0;            ///< the file position of the first pending byte
  std::vector<uint32_t> NotCopied;  ///< the sources that the system can't copy from to File
};

void Drain(TOutput& out) {
  WriteExact(out.File, out.Buffer + out.Start, out.Used - out.Start);
  out.Position += out.Used - out.Start;
  out.Start = out.Used = static_cast<size_t>(out.Position % PageSize);
}

/// Adds `count` bytes from memory to the output.
void Put(TOutput& out, const void* data, size_t count) {
  const auto* at = static_cast<const std::byte*>(data);
  while (count > 0) {
    const size_t piece = std::min(count, OutputBufferSize - out.Used);
    std::memcpy(out.Buffer + out.Used, at, piece);
    out.Used += piece;
    at += piece;
    count -= piece;
    if (out.Used == OutputBufferSize) Drain(out);
  }
}

/// Adds `count` bytes of the file `source` from `position` on to the output, read straight into
/// the buffer. False if the file came up short: it is shorter now than when it was read.
bool PutFromFile(TOutput& out, TFile source, uint64_t position, uint64_t count) {
  while (count > 0) {
    const size_t piece =
        static_cast<size_t>(std::min<uint64_t>(count, OutputBufferSize - out.Used));
    size_t done = 0;
    CheckOk(FileReadAt(source, position, out.Buffer + out.Used, piece, done));
    if (done != piece) return false;
    out.Used += piece;
    position += piece;
    count -= piece;
    if (out.Used == OutputBufferSize) Drain(out);
  }
  return true;
}

/// Copies bytes of the file `source` from `position` on to the output file by the system, after
/// the drained buffer, `count` of them or until the system says it can't copy between the two
/// files (`copied` false); `position` and `count` move on past what went. False if the file came
/// up short.
bool CopyFromFile(TOutput& out, TFile source, uint64_t& position, uint64_t& count, bool& copied) {
  Drain(out);
  while (count > 0) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(count, MaxFileRequest));
    size_t done = 0;
    CheckOk(FileCopyRange(source, position, out.File, piece, done, copied));
    if (!copied) break;
    if (done == 0) return false;
    out.Position += done;
    position += done;
    count -= done;
  }
  out.Start = out.Used = static_cast<size_t>(out.Position % PageSize);
  return true;
}

/// Adds `count` bytes of `source` from `position` on to the output: copied by the system if
/// they are at least CopyRangeThreshold and it can copy them, otherwise read into the buffer.
/// False if the file came up short.
bool PutFromSource(TOutput& out, const TSourceFile& source, uint64_t position, uint64_t count) {
  const auto& notCopied = out.NotCopied;
  if (count >= CopyRangeThreshold &&
      std::find(notCopied.begin(), notCopied.end(), source.Id) == notCopied.end()) {
    bool copied = true;
    if (!CopyFromFile(out, source.File, position, count, copied)) return false;
    if (!copied) out.NotCopied.push_back(source.Id);
  }
  return PutFromFile(out, source.File, position, count);
}

/// The source file of `table` with the Id `id`.
const TSourceFile& SourceOf(const TEntryTable& table, uint32_t id) {
  for (const TSourceFile& source : table.Sources) {
    if (source.Id == id) return source;
  }
  FatalError(UnhandledError);  // a block of a file the table does not hold: never made
}

/// Writes the count field, the records and the blocks of `table` to `out`. Returns the source
/// that came up short, or null.
const TSourceFile* PutTable(TOutput& out, const TEntryTable& table) {
  const auto count = static_cast<uint32_t>(table.Entries.size());
  Put(out, &count, CountFieldSize);
  Put(out, table.Entries.data(), RecordSize * table.Entries.size());
  // Blocks that follow each other in one file (as they do in most files, where the records
  // stand in the order of their blocks) are read as one piece.
  TBlockRef run{};
  uint64_t runLength = 0;
  const auto putRun = [&]() -> const TSourceFile* {
    if (runLength == 0) return nullptr;
    const TSourceFile& source = SourceOf(table, run.Source);
    return PutFromSource(out, source, run.Position, runLength) ? nullptr : &source;
  };
  for (size_t i = 0; i < table.Entries.size(); ++i) {
    const TIndexEntry& entry = table.Entries[i];
    if (entry.Offset == EmptyOffset) continue;
    const TBlockRef block = table.Blocks[i];
    const auto length = static_cast<uint64_t>(entry.Length);
    if (runLength > 0 && block.Source == run.Source && block.Position == run.Position + runLength) {
      runLength += length;
      continue;
    }
    if (const TSourceFile* shortSource = putRun()) return shortSource;
    run = block;
    runLength = length;
  }
  return putRun();
}

/// The stamps that the source files of `table` must still have, in the order of its Sources.
std::vector<TFileStamp> StampsAsRead(const TEntryTable& table) {
  std::vector<TFileStamp> stamps;
  for (const TSourceFile& source : table.Sources) stamps.push_back(source.Stamp);
  return stamps;
}

/// The first source file of `table` whose stamp is not the one in `expected`, or null.
const TSourceFile* ChangedSource(const TEntryTable& table,
                                 const std::vector<TFileStamp>& expected) {
  for (size_t i = 0; i < table.Sources.size(); ++i) {
    TFileStamp now;
    CheckOk(FileStamp(table.Sources[i].File, now));
    if (now != expected[i]) return &table.Sources[i];
  }
  return nullptr;
}

/// Takes the stamp of the source of `table` open as `file` anew into `expected`, after a second
/// link to it that the run made itself, which changes its change time and nothing else. Returns
/// that source if anything else differs from what `expected` holds, or null.
const TSourceFile* RestampAfterLink(const TEntryTable& table, TFile file,
                                    std::vector<TFileStamp>& expected) {
  for (size_t i = 0; i < table.Sources.size(); ++i) {
    if (table.Sources[i].File != file) continue;
    TFileStamp now;
    CheckOk(FileStamp(file, now));
    TFileStamp relinked = expected[i];
    relinked.Changed = now.Changed;
    if (now != relinked) return &table.Sources[i];
    expected[i] = now;
  }
  return nullptr;
}

/// The failure of a target that can't be written, for the reason the system gave last.
TFailure WriteFailure(const TIndexTarget& target) {
  return {TFailureKind::CantWrite, target.Name, FailureReason()};
}

/// The failure of a source file that has changed since it was read.
TFailure ChangeFailure(const TSourceFile& source) {
  return {TFailureKind::Changed, source.Name, ChangedReason};
}

}  // namespace

bool ReadIndexFile(const std::string& name, TFileAccess access, TEntryTable& table,
                   TFailure& failure, TReadCounts* counts) {
  TFile handle = NoFile;
  TFileStamp stamp;
  TEntryTable read;
  if (!OpenAndReadRecords(name, access, handle, stamp, read.Entries, failure)) return false;
  CheckBlocks(name, handle, stamp.Size, read.Entries);
  TReadCounts found;
  AcceptRecords(read.Entries, found);

  const uint32_t id = NextSourceId++;
  read.Blocks.reserve(read.Entries.size());
  for (const TIndexEntry& entry : read.Entries) {
    read.Blocks.push_back(
        entry.Offset == EmptyOffset ? NoBlock : TBlockRef{id, static_cast<uint32_t>(entry.Offset)});
  }
  read.Sources.push_back(TSourceFile{id, handle, name, stamp});

  table = std::move(read);
  if (counts != nullptr) *counts = found;
  return true;
}

bool ReadIndexRecords(const std::string& name, TStoredRecords& stored, TFailure& failure) {
  TFile handle = NoFile;
  if (!OpenIndexFile(name, TFileAccess::Read, handle, failure)) return false;
  TStoredRecords found;
  TFileStamp stamp;
  CheckOk(FileStamp(handle, stamp));
  if (stamp.Size < CountFieldSize) {
    found.Damage = RecordsDamage(stamp.Size, 0);
  } else {
    uint32_t count = 0;
    ReadExact(handle, &count, CountFieldSize);
    found.Count = count;
    found.Damage = RecordsDamage(stamp.Size, count);
    const uint64_t held = std::min<uint64_t>(count, (stamp.Size - CountFieldSize) / RecordSize);
    found.Records.resize(static_cast<size_t>(held));
    ReadExact(handle, found.Records.data(), RecordSize * held);
    found.Faults.assign(found.Records.size(), TRecordFault::None);
    for (size_t i = 0; i < found.Records.size(); ++i) {
      const TIndexEntry& record = found.Records[i];
      if (!HasBlock(record)) continue;
      found.Faults[i] = BlockFault(record, stamp.Size);
      if (found.Faults[i] != TRecordFault::None && found.Damage.empty()) {
        found.Damage = BlockDamage(i, record, stamp.Size);
      }
    }
  }
  CheckOk(FileClose(handle));
  stored = std::move(found);
  return true;
}

uint64_t LaidOutSize(const TEntryTable& table) {
  uint64_t size = CountFieldSize + RecordSize * table.Entries.size();
  for (const TIndexEntry& entry : table.Entries) {
    if (entry.Offset != EmptyOffset) size += static_cast<uint64_t>(entry.Length);
  }
  return size;
}

bool AssignOffsets(TEntryTable& table) {
  if (LaidOutSize(table) > MaxIndexFileSize) return false;
  uint64_t position = CountFieldSize + RecordSize * table.Entries.size();
  for (TIndexEntry& entry : table.Entries) {
    if (entry.Offset == EmptyOffset) {
      entry.Length = 0;
    } else {
      entry.Offset = static_cast<int32_t>(position);
      position += static_cast<uint64_t>(entry.Length);
    }
  }
  return true;
}

TBackupWanted BackupFrom(const TEntryTable& table) {
  TBackupWanted backup;
  for (const TSourceFile& source : table.Sources)
    backup.Inputs.push_back({source.File, source.Name});
  return backup;
}

bool WriteIndexFile(const TEntryTable& table, const TIndexTarget& target, TFailure& failure,
                    std::string* backupElsewhere) {
  // Not cleared: every byte of it is written before it is read.
  const auto buffer = std::make_unique_for_overwrite<std::byte[]>(OutputBufferSize + PageSize - 1);
  TReplacement replacement;
  // Whether the backup may take its name is found out before anything is made.
  const TBackupWanted backup = BackupFrom(table);
  if (!BeginReplacement(target.Name.c_str(), target.Original, target.Mode, replacement,
                        target.Backup ? &backup : nullptr, LaidOutSize(table))) {
    failure = WriteFailure(target);
    return false;
  }
  const auto misalignment = reinterpret_cast<uintptr_t>(buffer.get()) & (PageSize - 1);
  TOutput out;
  out.File = replacement.File;
  out.Buffer = buffer.get() + (misalignment == 0 ? 0 : PageSize - misalignment);
  // A run that fails before the commit leaves the target, and an older backup, as they were.
  const auto abandon = [&](TFailure why) {
    AbandonReplacement(replacement);
    failure = std::move(why);
    return false;
  };
  if (const TSourceFile* shortSource = PutTable(out, table)) {
    return abandon(ChangeFailure(*shortSource));
  }
  Drain(out);
  CheckOk(KeepIdentity(replacement));
  CheckOk(FileFlush(replacement.File));
  const TFileError closed = FileClose(replacement.File);
  replacement.File = NoFile;
  CheckOk(closed);
  std::vector<TFileStamp> expected = StampsAsRead(table);
  if (target.Backup) {
    // A backup that is a second link to the target changes the target's change time: it is
    // checked up to the link, and its stamp taken anew after it.
    if (const TSourceFile* source = ChangedSource(table, expected)) {
      return abandon(ChangeFailure(*source));
    }
    if (!KeepBackup(replacement)) return abandon(WriteFailure(target));
    if (const TSourceFile* source = RestampAfterLink(table, target.Original, expected)) {
      return abandon(ChangeFailure(*source));
    }
  }
  // Everything else is done: what was read must not have changed until now. From here on an
  // interrupt waits, so that a run that puts its file in place ends as having done so.
  HoldInterrupts();
  if (const TSourceFile* source = ChangedSource(table, expected)) {
    return abandon(ChangeFailure(*source));
  }
  if (!CommitReplacement(replacement)) {
    failure = WriteFailure(target);
    return false;
  }
  // The new file is in place: the run has succeeded, and what follows are notes.
  for (const std::string& note : replacement.Notes) ShowNote(target.Name + ": " + note);
  if (backupElsewhere != nullptr) *backupElsewhere = replacement.BackupElsewhere;
  return true;
}
