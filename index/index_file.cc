#include "index/index_file.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint64_t CountFieldSize = 4;
constexpr uint64_t RecordSize = sizeof(TIndexEntry);

/// The most bytes asked of the system in one read or write request.
constexpr size_t MaxRequest = size_t{1} << 30;

/// Small pieces of output are gathered into requests of this size; larger ones go straight out.
constexpr size_t OutputBufferSize = size_t{1} << 20;

constexpr const char* WriteError = "Error writing Verdata.mul";
constexpr const char* TooLargeError = "Verdata.mul would exceed 2 GB";

// These helpers are inlined so that a fatal report names the place of the call that failed.

/// Ends the process with a fatal report if `error` is set.
[[gnu::always_inline]] inline void CheckOk(TFileError error) {
  if (error != 0) FatalError(error);
}

/// Reads exactly `count` bytes; anything less is a short read.
[[gnu::always_inline]] inline void ReadExact(TFile file, void* buffer, uint64_t count) {
  auto* at = static_cast<std::byte*>(buffer);
  while (count > 0) {
    const size_t ask = static_cast<size_t>(std::min<uint64_t>(count, MaxRequest));
    size_t done = 0;
    CheckOk(FileRead(file, at, ask, done));
    if (done != ask) FatalError(ShortReadError);
    at += ask;
    count -= ask;
  }
}

/// Writes exactly `count` bytes; anything less is a short write.
[[gnu::always_inline]] inline void WriteExact(TFile file, const void* buffer, uint64_t count) {
  const auto* at = static_cast<const std::byte*>(buffer);
  while (count > 0) {
    const size_t ask = static_cast<size_t>(std::min<uint64_t>(count, MaxRequest));
    size_t done = 0;
    CheckOk(FileWrite(file, at, ask, done));
    if (done != ask) FatalError(ShortWriteError);
    at += ask;
    count -= ask;
  }
}

/// Output gathered into large requests.
struct TOutput {
  TFile File;
  std::vector<std::byte> Buffer;
  size_t Used = 0;
};

void Drain(TOutput& out) {
  WriteExact(out.File, out.Buffer.data(), out.Used);
  out.Used = 0;
}

void Put(TOutput& out, const void* data, size_t count) {
  if (count == 0) return;  // the records of an empty table: no bytes, and no pointer to them
  if (out.Used + count > out.Buffer.size()) Drain(out);
  if (count >= out.Buffer.size()) {
    WriteExact(out.File, data, count);
    return;
  }
  std::memcpy(out.Buffer.data() + out.Used, data, count);
  out.Used += count;
}

/// Opens `name` and reads all its records as stored. The file stays open for the blocks.
bool OpenAndReadRecords(const char* name, TFileAccess access, const char* openError, TFile& file,
                        uint64_t& size, std::vector<TIndexEntry>& records) {
  if (!OpenFile(name, access, file)) {
    ShowMessage(openError, TMessageIcon::Error);
    return false;
  }
  CheckOk(FileSize(file, size));
  uint32_t count = 0;
  ReadExact(file, &count, CountFieldSize);
  // The records must lie inside the file before memory is taken for them.
  if (CountFieldSize + RecordSize * count > size) FatalError(ShortReadError);
  records.resize(count);
  ReadExact(file, records.data(), RecordSize * count);
  return true;
}

/// Drops the discarded records and makes the entries without data empty.
void AcceptRecords(std::vector<TIndexEntry>& records, TReadCounts& counts) {
  counts.Records = records.size();
  counts.Discarded = std::erase_if(records, IsDiscarded);
  for (TIndexEntry& entry : records) {
    if (!HasNoData(entry)) continue;
    if (entry.Offset != EmptyOffset || entry.Length != 0) ++counts.MadeEmpty;
    entry.Offset = EmptyOffset;
    entry.Length = 0;
  }
}

/// Checks, in table order, that every block lies inside the file, and finds the span of the
/// file that the blocks cover: [first, end), empty when no entry has data.
void CheckBlocks(TFile file, uint64_t size, const std::vector<TIndexEntry>& entries,
                 uint64_t& first, uint64_t& end) {
  first = size;
  end = 0;
  for (const TIndexEntry& entry : entries) {
    if (entry.Offset == EmptyOffset) continue;
    if (entry.Offset < 0) {
      // The system refuses a negative position; its error is the report's number.
      const TFileError error = FileSeek(file, entry.Offset);
      FatalError(error != 0 ? error : ShortReadError);
    }
    const auto offset = static_cast<uint64_t>(entry.Offset);
    const auto length = static_cast<uint64_t>(entry.Length);
    if (offset >= size || length > size - offset) FatalError(ShortReadError);
    first = std::min(first, offset);
    end = std::max(end, offset + length);
  }
}

}  // namespace

bool ReadIndexFile(const char* name, TFileAccess access, const char* openError, TEntryTable& table,
                   TReadCounts* counts) {
  TFile file = NoFile;
  uint64_t size = 0;
  TEntryTable read;
  if (!OpenAndReadRecords(name, access, openError, file, size, read.Entries)) return false;
  TReadCounts found;
  AcceptRecords(read.Entries, found);

  uint64_t first = 0, end = 0;
  CheckBlocks(file, size, read.Entries, first, end);
  read.Blocks.assign(read.Entries.size(), nullptr);
  if (end > first) {
    // One read brings every block in; each entry's block is a view of its own bytes.
    TFileImage image = std::make_unique_for_overwrite<std::byte[]>(end - first);
    CheckOk(FileSeek(file, static_cast<int64_t>(first)));
    ReadExact(file, image.get(), end - first);
    for (size_t i = 0; i < read.Entries.size(); ++i) {
      const TIndexEntry& entry = read.Entries[i];
      if (entry.Offset != EmptyOffset) read.Blocks[i] = image.get() + (entry.Offset - first);
    }
    read.Images.push_back(std::move(image));
  }
  CheckOk(FileClose(file));

  table = std::move(read);
  if (counts != nullptr) *counts = found;
  return true;
}

bool ReadIndexRecords(const char* name, const char* openError, std::vector<TIndexEntry>& records) {
  TFile file = NoFile;
  uint64_t size = 0;
  std::vector<TIndexEntry> stored;
  if (!OpenAndReadRecords(name, TFileAccess::Read, openError, file, size, stored)) return false;
  std::vector<TIndexEntry> accepted = stored;
  TReadCounts counts;
  AcceptRecords(accepted, counts);
  uint64_t first = 0, end = 0;
  CheckBlocks(file, size, accepted, first, end);
  CheckOk(FileClose(file));
  records = std::move(stored);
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
  if (LaidOutSize(table) > MaxIndexFileSize) {
    ShowMessage(TooLargeError, TMessageIcon::Error);
    return false;
  }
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

bool WriteIndexFile(const TEntryTable& table) {
  std::vector<std::byte> buffer(OutputBufferSize);
  TReplacement replacement;
  if (!BeginReplacement(VerdataName, replacement)) {
    ShowMessage(WriteError, TMessageIcon::Error);
    return false;
  }
  TOutput out{replacement.File, std::move(buffer)};
  const auto count = static_cast<uint32_t>(table.Entries.size());
  Put(out, &count, CountFieldSize);
  Put(out, table.Entries.data(), RecordSize * table.Entries.size());
  for (size_t i = 0; i < table.Entries.size(); ++i) {
    const TIndexEntry& entry = table.Entries[i];
    if (entry.Offset != EmptyOffset) Put(out, table.Blocks[i], static_cast<size_t>(entry.Length));
  }
  Drain(out);
  CheckOk(FileFlush(replacement.File));
  const TFileError closed = FileClose(replacement.File);
  replacement.File = NoFile;
  CheckOk(closed);

  if (!CommitReplacement(replacement)) {
    ShowMessage(WriteError, TMessageIcon::Error);
    return false;
  }
  CheckOk(FlushFolder(replacement));
  return true;
}
