// The three passes of a patch run over its two tables.
//
// Each pass works on the tables it is given. A call without them works on the run's own tables,
// VerdataTable and PatchTable, as the patch run makes them.
#pragma once

#include <cstddef>

#include "index/entry_table.h"

/// The target's table: read from verdata.mul, then merged, sorted and written back.
extern TEntryTable VerdataTable;

/// The patch's table: read from patchdata.mul and emptied into VerdataTable by MergePatches.
extern TEntryTable PatchTable;

/// Leaves only the last entry of each key in `table`, the rest in their order. Returns how many
/// entries it removed.
size_t RemoveDuplicates(TEntryTable& table = VerdataTable);

/// What MergePatches did.
struct TMergeCounts {
  size_t Replaced = 0;  ///< entries of the target that a patch entry took the place of
  size_t Dropped = 0;   ///< patch entries that a patch entry earlier in the file took over from
  size_t Added = 0;     ///< patch entries appended, their key not being in the target
};

/// Puts every entry of `patch` in place of the first `target` entry with its key; of several
/// patch entries for one such key the first in the file stays. The patch entries that match
/// nothing are appended, last one first. Empties and releases `patch`; its source files go to
/// `target`, whose blocks now lie in them too.
TMergeCounts MergePatches(TEntryTable& target = VerdataTable, TEntryTable& patch = PatchTable);

/// Orders `table` by key (GroupId, then ItemId, both signed); entries with equal keys keep
/// their order.
void SortEntries(TEntryTable& table = VerdataTable);
