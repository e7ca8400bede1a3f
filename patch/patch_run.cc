#include "patch/patch_run.h"

#include "platform/platform.h"

bool PatchIndexFiles(TRunMode mode, TRunSummary& summary) {
  summary = TRunSummary{};
  // The patch entries that match nothing are appended to the target's table.
  if (!ReadIndexFile(VerdataName, TFileAccess::ReadWrite, "Error opening Verdata.mul", VerdataTable,
                     &summary.Verdata, TTableRoom::ToGrow)) {
    return false;
  }
  if (!ReadIndexFile(PatchName, TFileAccess::Read, "Error opening Patchdata.mul", PatchTable,
                     &summary.Patch)) {
    ReleaseTable(VerdataTable);
    return false;
  }
  summary.VerdataEntries = VerdataTable.Entries.size();
  summary.PatchEntries = PatchTable.Entries.size();

  summary.RepeatsRemoved = RemoveDuplicates();
  summary.Merge = MergePatches();
  SortEntries();

  bool done = AssignOffsets(VerdataTable);
  if (done && mode == TRunMode::Write) done = WriteIndexFile(VerdataTable);
  if (done) {
    summary.EntriesWritten = VerdataTable.Entries.size();
    summary.BytesWritten = LaidOutSize(VerdataTable);
  }
  ReleaseTable(VerdataTable);
  return done;
}

void RunPatch() {
  TRunSummary summary;
  if (!PatchIndexFiles(TRunMode::Write, summary)) return;
  Pause(DoneDelayMs);
  ShowMessage("Done.", TMessageIcon::Information);
  RequestClose();
}
