// The judge of the crash promise (see crash_promise.h).

#include "tools/crash_promise.h"

namespace {

/// Whether verdata.mul.bak is as it was before the run: the older backup, or none.
bool BackupAsItWas(const TCrashRun& run, const TCrashContent& backup) {
  // Contents decide, not the name alone: an older backup must still be there with its own bytes,
  // and where there was none, a file of any content counts as a change.
  return run.OlderBackup ? backup.Exists && backup.Older : !backup.Exists;
}

/// Whether `name` is one that a stopped run may leave.
bool MayBeLeft(const TCrashRun& run, const std::string& name) {
  // The stem of 12 characters admits names of exactly 18, so verdata.mul.bak.Ab3dE9 (22) fails the
  // first test and passes only through the second, for a run that keeps a backup.
  return IsUnfinishedName(name, "verdata.mul.") ||
         (run.Backup && IsUnfinishedName(name, "verdata.mul.bak."));
}

}  // namespace

bool IsUnfinishedName(const std::string& name, const std::string& stem) {
  // Only the length and the start are compared; the six characters may be anything.
  // verdata.mul.tmp has 15 characters, not 18, and is refused.
  return name.size() == stem.size() + 6 && name.starts_with(stem);
}

std::vector<TCrashFinding> JudgeCrash(const TCrashRun& run, const TCrashLeft& left) {
  std::vector<TCrashFinding> found;
  // Findings are appended as the checks run, so the order of the checks below is the order of the
  // result.
  const auto breach = [&](TCrashBreach what, const std::string& words) {
    found.push_back({what, words});
  };
  const TCrashContent &verdata = left.Verdata, &backup = left.Backup;
  if (!verdata.Exists) {
    breach(TCrashBreach::VerdataMissing, "verdata.mul is missing");
  } else if (!verdata.Old && !verdata.New) {
    breach(TCrashBreach::VerdataNeither, "verdata.mul is neither the old file nor the new one");
  }
  if (!left.PatchAsItWas) breach(TCrashBreach::PatchChanged, "patchdata.mul is not as it was");
  // No backup before and none now is skipped. A backup that was there and has vanished has every
  // flag false, so it is reported here.
  if ((backup.Exists || run.OlderBackup) && !backup.Old && !(run.OlderBackup && backup.Older)) {
    breach(TCrashBreach::BackupNeither,
           "verdata.mul.bak is neither the old verdata.mul nor the older backup");
  }
  if (!verdata.New && !BackupAsItWas(run, backup)) {
    breach(TCrashBreach::OlderBackupGone,
           "verdata.mul is not the new file, but verdata.mul.bak is not as it was");
  }
  // This needs verdata.New and the check above needs its opposite, so one changed backup is never
  // reported by both.
  if (!run.Backup && verdata.New && !BackupAsItWas(run, backup)) {
    breach(TCrashBreach::BackupWithoutBackup, "a run that keeps no backup changed verdata.mul.bak");
  }
  // The callback stands last, so it runs only when neither verdata.mul nor its backup holds the
  // old bytes.
  if (run.Backup && !verdata.Old && !backup.Old && !left.OldUnderAnotherName()) {
    breach(TCrashBreach::OldUnnamed, "the old verdata.mul has no name left");
  }
  if (run.Said == TCrashSaid::Succeeded && !verdata.New) {
    breach(TCrashBreach::SucceededNotNew,
           "the run said it succeeded, but verdata.mul is not the new file");
  }
  if (run.Said == TCrashSaid::Succeeded && run.Backup && !backup.Old) {
    breach(TCrashBreach::SucceededNoBackup,
           "the run said it succeeded, but verdata.mul.bak is not the old file");
  }
  if (run.Said == TCrashSaid::EndedWithOld && !verdata.Old) {
    breach(TCrashBreach::EndedWithOldNotOld,
           "the run said it ended with the old file, but verdata.mul is not the old file");
  }
  for (const std::string& name : left.NewNames) {
    if (!MayBeLeft(run, name)) {
      breach(TCrashBreach::StrayName, "a name that should not be there: " + name);
    }
  }
  return found;
}
