#include "index/index_file.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint64_t CountFieldSize = 4;
constexpr uint64_t RecordSize = sizeof(TIndexEntry);

/// Output is gathered into requests of this size.
constexpr size_t OutputBufferSize = size_t{1} << 20;

/// Pieces of output at least this long are written straight from where they lie.
constexpr size_t DirectWrite = OutputBufferSize;

/// The size of a memory page and of the pages in which the system caches a file.
constexpr uint64_t PageSize = 4096;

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
    const size_t ask = static_cast<size_t>(std::min<uint64_t>(count, MaxFileRequest));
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
    const size_t ask = static_cast<size_t>(std::min<uint64_t>(count, MaxFileRequest));
    size_t done = 0;
    CheckOk(FileWrite(file, at, ask, done));
    if (done != ask) FatalError(ShortWriteError);
    at += ask;
    count -= ask;
  }
}

/// Output gathered into large requests. The buffer starts on a memory page and the pending
/// bytes start as far into it as the file position lies into its page, so that a gathered
/// request copies whole pages onto whole pages of the file.
struct TOutput {
  TFile File;
  std::byte* Buffer;      ///< OutputBufferSize bytes
  size_t Start = 0;       ///< where the pending bytes start in the buffer
  size_t Used = 0;        ///< where they end
  uint64_t Position = 0;  ///< the file position of the first pending byte
};

void Drain(TOutput& out) {
  WriteExact(out.File, out.Buffer + out.Start, out.Used - out.Start);
  out.Position += out.Used - out.Start;
  out.Start = out.Used = static_cast<size_t>(out.Position % PageSize);
}

/// Adds `count` bytes to the output: a long piece straight to the file, a short one into the
/// buffer.
void Put(TOutput& out, const void* data, size_t count) {
  if (count == 0) return;  // the records of an empty table: no bytes, and no pointer to them
  const auto* at = static_cast<const std::byte*>(data);
  if (count >= DirectWrite) {
    Drain(out);
    WriteExact(out.File, at, count);
    out.Position += count;
    out.Start = out.Used = static_cast<size_t>(out.Position % PageSize);
    return;
  }
  while (count > 0) {
    const size_t piece = std::min(count, OutputBufferSize - out.Used);
    std::memcpy(out.Buffer + out.Used, at, piece);
    out.Used += piece;
    at += piece;
    count -= piece;
    if (out.Used == OutputBufferSize) Drain(out);
  }
}

/// Opens `name` and reads all its records as stored into `records`, which gets room for
/// `room` more. The file stays open for the blocks.
bool OpenAndReadRecords(const char* name, TFileAccess access, const char* openError, TFile& file,
                        uint64_t& size, std::vector<TIndexEntry>& records, TTableRoom room) {
  if (!OpenFile(name, access, file)) {
    ShowMessage(openError, TMessageIcon::Error);
    return false;
  }
  CheckOk(FileSize(file, size));
  uint32_t count = 0;
  ReadExact(file, &count, CountFieldSize);
  // The records must lie inside the file before memory is taken for them.
  if (CountFieldSize + RecordSize * count > size) FatalError(ShortReadError);
  records.reserve(CapacityFor(count, room));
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
                   TReadCounts* counts, TTableRoom room) {
  TFile file = NoFile;
  uint64_t size = 0;
  TEntryTable read;
  if (!OpenAndReadRecords(name, access, openError, file, size, read.Entries, room)) return false;
  TReadCounts found;
  AcceptRecords(read.Entries, found);

  uint64_t first = 0, end = 0;
  CheckBlocks(file, size, read.Entries, first, end);
  read.Blocks.reserve(read.Entries.capacity());
  read.Blocks.assign(read.Entries.size(), nullptr);
  if (end > first) {
    // One read brings every block in; each entry's block is a view of its own bytes.
    TFileImage image;
    size_t done = 0;
    CheckOk(FileReadImage(file, first, static_cast<size_t>(end - first), image, done));
    if (done != end - first) FatalError(ShortReadError);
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
  if (!OpenAndReadRecords(name, TFileAccess::Read, openError, file, size, stored,
                          TTableRoom::Exact)) {
    return false;
  }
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
  std::vector<std::byte> buffer(OutputBufferSize + PageSize - 1);
  TReplacement replacement;
  if (!BeginReplacement(VerdataName, replacement)) {
    ShowMessage(WriteError, TMessageIcon::Error);
    return false;
  }
  const auto misalignment = reinterpret_cast<uintptr_t>(buffer.data()) & (PageSize - 1);
  TOutput out{replacement.File, buffer.data() + (misalignment == 0 ? 0 : PageSize - misalignment)};
  const auto count = static_cast<uint32_t>(table.Entries.size());
  Put(out, &count, CountFieldSize);
  Put(out, table.Entries.data(), RecordSize * table.Entries.size());
  // Blocks that follow each other in memory (as they do in most files, read in one piece) go
  // out as one piece, so a long run of them is written straight from where it was read.
  const std::byte* run = nullptr;
  size_t runLength = 0;
  for (size_t i = 0; i < table.Entries.size(); ++i) {
    const TIndexEntry& entry = table.Entries[i];
    if (entry.Offset == EmptyOffset) continue;
    const std::byte* block = table.Blocks[i];
    const auto length = static_cast<size_t>(entry.Length);
    if (run != nullptr && block == run + runLength) {
      runLength += length;
      continue;
    }
    if (run != nullptr) Put(out, run, runLength);
    run = block;
    runLength = length;
  }
  if (run != nullptr) Put(out, run, runLength);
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
