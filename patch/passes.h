// The three passes of a patch run over its two tables.
#pragma once

#include <cstddef>

#include "index/entry_table.h"

/// The target's table: read from verdata.mul, then merged, sorted and written back.
extern TEntryTable VerdataTable;

/// The patch's table: read from patchdata.mul and emptied into VerdataTable by MergePatches.
extern TEntryTable PatchTable;

/// Leaves only the last entry of each key in VerdataTable, the rest in their order. Returns how
/// many entries it removed.
size_t RemoveDuplicates();

/// What MergePatches did.
struct TMergeCounts {
  size_t Replaced = 0;  ///< entries of VerdataTable that a patch entry took the place of
  size_t Dropped = 0;   ///< patch entries that a patch entry earlier in the file took over from
  size_t Added = 0;     ///< patch entries appended, their key not being in VerdataTable
};

/// Puts every entry of PatchTable in place of the first VerdataTable entry with its key; of
/// several patch entries for one such key the first in the file stays. The patch entries that
/// match nothing are appended, last one first. Empties and releases PatchTable.
TMergeCounts MergePatches();

/// Orders VerdataTable by key (GroupId, then ItemId, both signed); entries with equal keys keep
/// their order.
void SortEntries();
