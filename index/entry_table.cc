#include "index/entry_table.h"

void CloseSources(TEntryTable& table) {
  for (TSourceFile& source : table.Sources) {
    const TFileError error = FileClose(source.File);
    source.File = NoFile;
    if (error != 0) FatalError(error);
  }
  table.Sources.clear();
}

void ReleaseTable(TEntryTable& table) {
  for (const TSourceFile& source : table.Sources) {
    if (source.File != NoFile) FileClose(source.File);
  }
  table = TEntryTable{};
}
