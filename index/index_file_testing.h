// Building and taking apart index files in tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "index/entry_table.h"
#include "index/index_file.h"

/// A record, for short test tables.
inline TIndexEntry Record(int32_t groupId, int32_t itemId, int32_t offset, int32_t length,
                          uint32_t extra = 0) {
  return TIndexEntry{groupId, itemId, offset, length, extra};
}

/// The bytes of an index file: the count field, `records`, then `rest`.
inline std::string IndexFileBytes(const std::vector<TIndexEntry>& records,
                                  const std::string& rest = "") {
  std::string bytes(4 + 20 * records.size(), '\0');
  const auto count = static_cast<uint32_t>(records.size());
  std::memcpy(bytes.data(), &count, 4);
  if (!records.empty()) std::memcpy(bytes.data() + 4, records.data(), 20 * records.size());
  return bytes + rest;
}

/// `bytes` with `piece` written at `position`, grown as needed.
inline std::string Place(std::string bytes, size_t position, const std::string& piece) {
  if (bytes.size() < position + piece.size()) bytes.resize(position + piece.size(), '\0');
  bytes.replace(position, piece.size(), piece);
  return bytes;
}

/// An index file as stored: its records and, for each, the bytes its Offset and Length name
/// (empty for -1 and 0).
struct TStoredIndex {
  std::vector<TIndexEntry> Records;
  std::vector<std::string> Blocks;
};

/// Takes a file apart. The file must hold all its records and blocks.
inline TStoredIndex ParseIndexFile(const std::string& bytes) {
  TStoredIndex stored;
  uint32_t count = 0;
  std::memcpy(&count, bytes.data(), 4);
  stored.Records.resize(count);
  if (count > 0) std::memcpy(stored.Records.data(), bytes.data() + 4, 20 * size_t{count});
  for (const TIndexEntry& r : stored.Records) {
    stored.Blocks.push_back(r.Offset == -1 ? std::string()
                                           : bytes.substr(static_cast<size_t>(r.Offset),
                                                          static_cast<size_t>(r.Length)));
  }
  return stored;
}

/// Shows a record in a test's failure message.
inline void PrintTo(const TIndexEntry& r, std::ostream* out) {
  *out << "{" << r.GroupId << ", " << r.ItemId << ", " << r.Offset << ", " << r.Length << ", "
       << r.Extra << "}";
}

/// Shows a failure in a test's failure message.
inline void PrintTo(const TFailure& failure, std::ostream* out) {
  *out << "{kind " << static_cast<int>(failure.Kind) << ", " << failure.File << ": "
       << failure.Reason << "}";
}
