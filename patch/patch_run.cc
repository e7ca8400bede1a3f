#include "patch/patch_run.h"

#include "platform/platform.h"

namespace {

/// The run's files as its messages name them, as the window always has: "Verdata.mul".
std::string ShownName(const std::string& name) {
  return name == VerdataName ? "Verdata.mul" : "Patchdata.mul";
}

/// The steps of a run up to its result, in VerdataTable, which the caller releases. Returns
/// false, with what failed in `failure`, when the run can't go on.
bool PatchTables(const TRunOptions& options, TRunSummary& summary, TFailure& failure) {
  const bool write = options.Mode == TRunMode::Write;
  // Both files stay open until the new verdata.mul has taken the old one's place.
  if (!ReadIndexFile(VerdataName, write ? TFileAccess::ReadWrite : TFileAccess::Read, VerdataTable,
                     failure, &summary.Verdata)) {
    return false;
  }
  const TFile verdata = VerdataTable.Sources.front().File;
  // One file under both names: a real run can't open it a second time beside the first (a
  // target open for writing lets no one else write it, nor read it as an input that must stay
  // as it is), and a patch applied to itself means nothing. Say what it is, in a dry run too,
  // rather than "held by another process".
  if (NamesOpenFile(PatchName, verdata)) {
    failure = {TFailureKind::CantOpen, PatchName,
               std::string("it is the same file as ") + VerdataName};
    return false;
  }
  if (!ReadIndexFile(PatchName, TFileAccess::Read, PatchTable, failure, &summary.Patch)) {
    return false;
  }
  summary.VerdataEntries = VerdataTable.Entries.size();
  summary.PatchEntries = PatchTable.Entries.size();

  summary.RepeatsRemoved = RemoveDuplicates();
  summary.Merge = MergePatches();
  SortEntries();

  if (!AssignOffsets(VerdataTable)) {
    failure = {TFailureKind::TooLarge, VerdataName, {}};
    return false;
  }
  if (write) {
    TIndexTarget target;
    target.Original = verdata;
    target.Backup = options.Backup;
    if (!WriteIndexFile(VerdataTable, target, failure, &summary.Backup)) return false;
  }
  summary.EntriesWritten = VerdataTable.Entries.size();
  summary.BytesWritten = LaidOutSize(VerdataTable);
  if (!write) {
    const TBackupWanted backup = BackupFrom(VerdataTable);
    summary.Replaceable =
        CanReplace(VerdataName, verdata, summary.BytesWritten, options.Backup ? &backup : nullptr);
    if (summary.Replaceable != TReplaceable::Yes) summary.CantReplace = FailureReason();
    CloseSources(VerdataTable);
  }
  return true;
}

}  // namespace

void ShowFailure(const TFailure& failure, const std::string& shown) {
  std::string text;
  switch (failure.Kind) {
    case TFailureKind::None:
      return;
    case TFailureKind::CantOpen:
      text = "Error opening " + shown;
      break;
    case TFailureKind::Changed:
      text = "Error reading " + shown;
      break;
    case TFailureKind::CantWrite:
      text = "Error writing " + shown;
      break;
    case TFailureKind::TooLarge:
      text = shown + " would exceed 2 GB";
      break;
  }
  ShowMessage(text.c_str(), TMessageIcon::Error, failure.Reason);
}

bool PatchIndexFiles(const TRunOptions& options, TRunSummary& summary) {
  summary = TRunSummary{};
  TFailure failure;
  const bool done = PatchTables(options, summary, failure);
  if (!done) ShowFailure(failure, ShownName(failure.File));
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
