#include "patch/passes.h"

#include <algorithm>
#include <iterator>

#include "patch/key_index.h"

TEntryTable VerdataTable;
TEntryTable PatchTable;

namespace {

/// Moves position `from` of `source` to the end of `target`, entry and block together.
void AppendFrom(TEntryTable& target, const TEntryTable& source, size_t from) {
  target.Entries.push_back(source.Entries[from]);
  target.Blocks.push_back(source.Blocks[from]);
}

/// Moves the images of `source`, which the blocks moved out of it point into, to `target`.
void TakeImages(TEntryTable& target, TEntryTable& source) {
  std::move(source.Images.begin(), source.Images.end(), std::back_inserter(target.Images));
  source.Images.clear();
}

}  // namespace

size_t RemoveDuplicates() {
  TEntryTable& table = VerdataTable;
  const size_t count = table.Entries.size();
  if (count < 2) return 0;

  // Walking from the end, the first time a key is seen is its last entry.
  TKeyIndex seen = MakeKeyIndex(count);
  std::vector<bool> keep(count);
  for (size_t i = count; i-- > 0;) keep[i] = FindOrAdd(seen, KeyOf(table.Entries[i]), i) == i;

  size_t kept = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!keep[i]) continue;
    table.Entries[kept] = table.Entries[i];
    table.Blocks[kept] = table.Blocks[i];
    ++kept;
  }
  table.Entries.resize(kept);
  table.Blocks.resize(kept);
  return count - kept;
}

TMergeCounts MergePatches() {
  TEntryTable& target = VerdataTable;
  TEntryTable& patch = PatchTable;
  TMergeCounts counts;

  // The first position of each key in the target; a replacement keeps the key, so these stay.
  TKeyIndex first = MakeKeyIndex(target.Entries.size());
  for (size_t v = 0; v < target.Entries.size(); ++v) FindOrAdd(first, KeyOf(target.Entries[v]), v);

  // Patch entries are dealt with from the last to the first, so the first of a key wins.
  std::vector<bool> replaced(target.Entries.size());
  std::vector<size_t> unmatched;
  for (size_t a = patch.Entries.size(); a-- > 0;) {
    const size_t v = Find(first, KeyOf(patch.Entries[a]));
    if (v == NoPosition) {
      unmatched.push_back(a);
      continue;
    }
    target.Entries[v] = patch.Entries[a];
    target.Blocks[v] = patch.Blocks[a];
    if (replaced[v]) {
      ++counts.Dropped;
    } else {
      replaced[v] = true;
      ++counts.Replaced;
    }
  }
  // `unmatched` already runs from the last patch entry to the first.
  for (size_t a : unmatched) AppendFrom(target, patch, a);
  counts.Added = unmatched.size();

  TakeImages(target, patch);
  ReleaseTable(patch);
  return counts;
}

void SortEntries() {
  TEntryTable& table = VerdataTable;
  struct TItem {
    uint64_t Key;
    size_t Position;
  };
  std::vector<TItem> order(table.Entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = {KeyOf(table.Entries[i]), i};
  const auto byKey = [](const TItem& a, const TItem& b) { return a.Key < b.Key; };
  if (!std::is_sorted(order.begin(), order.end(), byKey)) {
    // Positions break ties, which keeps equal keys in their order.
    std::sort(order.begin(), order.end(), [](const TItem& a, const TItem& b) {
      return a.Key != b.Key ? a.Key < b.Key : a.Position < b.Position;
    });
  }

  TEntryTable sorted;
  sorted.Entries.reserve(order.size());
  sorted.Blocks.reserve(order.size());
  for (const TItem& item : order) AppendFrom(sorted, table, item.Position);
  TakeImages(sorted, table);
  ReleaseTable(table);
  table = std::move(sorted);
}
