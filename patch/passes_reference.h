// The passes exactly as the patch run's rules describe them: plain scans, and inserts and
// deletes at positions. Quadratic, and so only for tests and the benchmark, which hold the
// real passes to these results.
#pragma once

#include <cstddef>
#include <vector>

#include "index/entry_table.h"

namespace reference {

inline bool SameKey(const TIndexEntry& a, const TIndexEntry& b) {
  return a.GroupId == b.GroupId && a.ItemId == b.ItemId;
}

inline bool GreaterKey(const TIndexEntry& a, const TIndexEntry& b) {
  return a.GroupId > b.GroupId || (a.GroupId == b.GroupId && a.ItemId > b.ItemId);
}

inline void DeleteAt(TEntryTable& table, size_t position) {
  table.Entries.erase(table.Entries.begin() + static_cast<ptrdiff_t>(position));
  table.Blocks.erase(table.Blocks.begin() + static_cast<ptrdiff_t>(position));
}

/// Compares each entry with the ones after it and deletes it at the first match.
inline void RemoveDuplicates(TEntryTable& table) {
  size_t p = 0;
  while (p + 1 < table.Entries.size()) {
    bool matched = false;
    for (size_t q = p + 1; q < table.Entries.size() && !matched; ++q) {
      matched = SameKey(table.Entries[p], table.Entries[q]);
    }
    if (matched) {
      DeleteAt(table, p);
    } else {
      ++p;
    }
  }
}

/// From the last patch entry down: replace the first match in the target, or leave it; then
/// append what is left, last one first.
inline void MergePatches(TEntryTable& target, TEntryTable& patch) {
  for (size_t a = patch.Entries.size(); a-- > 0;) {
    for (size_t v = 0; v < target.Entries.size(); ++v) {
      if (!SameKey(target.Entries[v], patch.Entries[a])) continue;
      target.Entries[v] = patch.Entries[a];
      target.Blocks[v] = patch.Blocks[a];
      DeleteAt(patch, a);
      break;
    }
  }
  for (size_t b = patch.Entries.size(); b-- > 0;) {
    target.Blocks.push_back(patch.Blocks[b]);
    target.Entries.push_back(patch.Entries[b]);
  }
  patch.Entries.clear();
  patch.Blocks.clear();
}

/// Takes the first entry each time and inserts it before the first greater key.
inline void SortEntries(TEntryTable& table) {
  TEntryTable sorted;
  while (!table.Entries.empty()) {
    const TIndexEntry entry = table.Entries[0];
    const TBlockRef block = table.Blocks[0];
    DeleteAt(table, 0);
    size_t k = 0;
    while (k < sorted.Entries.size() && !GreaterKey(sorted.Entries[k], entry)) ++k;
    sorted.Entries.insert(sorted.Entries.begin() + static_cast<ptrdiff_t>(k), entry);
    sorted.Blocks.insert(sorted.Blocks.begin() + static_cast<ptrdiff_t>(k), block);
  }
  table.Entries = std::move(sorted.Entries);
  table.Blocks = std::move(sorted.Blocks);
}

}  // namespace reference
