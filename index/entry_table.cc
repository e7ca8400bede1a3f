/*
 * Moves open source files between tables and closes them, one table at a time owning a handle.
 */
#include "index/entry_table.h"

#include <algorithm>
#include <iterator>

void TakeSources(TEntryTable& to, TEntryTable& from) {
  std::move(from.Sources.begin(), from.Sources.end(), std::back_inserter(to.Sources));
  // Moved-from elements may still hold their handles, which must not be closed twice.
  from.Sources.clear();
}

void CloseSources(TEntryTable& table) {
  for (TSourceFile& source : table.Sources) {
    const TFileError error = FileClose(source.File);
    // Set before the check, since ReleaseTable skips NoFile.
    source.File = NoFile;
    CheckOk(error);
  }
  table.Sources.clear();
}

void ReleaseTable(TEntryTable& table) {
  for (const TSourceFile& source : table.Sources) {
    if (source.File != NoFile) FileClose(source.File);
  }
  table = TEntryTable{};
}
