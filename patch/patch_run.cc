#include "patch/patch_run.h"

#include "platform/platform.h"

bool PatchIndexFiles(const TRunOptions& options, TRunSummary& summary) {
  summary = TRunSummary{};
  const bool write = options.Mode == TRunMode::Write;
  // The patch entries that match nothing are appended to the target's table. Both files stay
  // open until the new verdata.mul has taken the old one's place.
  if (!ReadIndexFile(VerdataFile, write ? TFileAccess::ReadWrite : TFileAccess::Read, VerdataTable,
                     &summary.Verdata, TTableRoom::ToGrow)) {
    return false;
  }
  const TFile verdata = VerdataTable.Sources.front().File;
  if (!ReadIndexFile(PatchFile, TFileAccess::Read, PatchTable, &summary.Patch)) {
    ReleaseTable(VerdataTable);
    return false;
  }
  summary.VerdataEntries = VerdataTable.Entries.size();
  summary.PatchEntries = PatchTable.Entries.size();

  summary.RepeatsRemoved = RemoveDuplicates();
  summary.Merge = MergePatches();
  SortEntries();

  bool done = AssignOffsets(VerdataTable);
  if (done && write) {
    TIndexTarget target;
    target.Original = verdata;
    if (options.Backup) target.Backup = BackupName;
    done = WriteIndexFile(VerdataTable, target);
  }
  if (done) {
    summary.EntriesWritten = VerdataTable.Entries.size();
    summary.BytesWritten = LaidOutSize(VerdataTable);
    if (!write) {
      summary.Replaceable = CanReplace(VerdataName, verdata);
      if (summary.Replaceable != TReplaceable::Yes) summary.CantReplace = FailureReason();
      CloseSources(VerdataTable);
    }
  }
  // Once the new verdata.mul is in place the run has succeeded: its inputs, only read, are let
  // go whatever their close says.
  ReleaseTable(VerdataTable);
  return done;
}

void RunPatch() {
  TRunSummary summary;
  if (!PatchIndexFiles(TRunOptions{}, summary)) return;
  Pause(DoneDelayMs);
  ShowMessage("Done.", TMessageIcon::Information);
  RequestClose();
}
