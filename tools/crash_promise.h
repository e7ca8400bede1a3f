// The judge of the crash promise: what a run of orbinel may leave in the folder of verdata.mul
// when it is stopped at any moment (killed, or cut off by a power cut) and the folder is looked
// at again. The promise, as each of its users holds the program to it (the model of power cuts
// in cli/power_cut_test.cc, the real power cuts of tools/power_cut.cc, the kill test
// cli/kill_test.cc), is:
//   - verdata.mul is there, and exactly the old file or exactly the new one;
//   - patchdata.mul is as it was;
//   - verdata.mul.bak, where there is one or was one, is the old verdata.mul or the older
//     backup; while verdata.mul is not the new file it is as it was (the older backup, or none);
//     and a run that keeps no backup leaves it as it was whatever verdata.mul is;
//   - a run that keeps a backup leaves the old verdata.mul whole under a name once verdata.mul
//     is no longer it: verdata.mul.bak, or a name of the backup's own;
//   - once the run has said that it succeeded, verdata.mul is the new file and, with a backup,
//     verdata.mul.bak the old one; once it has said that it ended with the old file (an
//     interrupt), verdata.mul is the old file;
//   - the folder holds no other names but the unfinished files that a stopped run may leave
//     (verdata.mul. and six characters; with a backup, verdata.mul.bak. and six characters).
//     A file system's log may bring such a name back even after a run that succeeded (btrfs
//     does, the new file then having both names); a later run does not mind them.
// What the users find out (the bytes under each name, what the run said) differs; what they
// make of it is judged here, once.
#pragma once

#include <functional>
#include <string>
#include <vector>

/// What a name of the folder holds: whether it is there, and which of the run's contents its
/// bytes are (more than one where those are the same bytes).
struct TCrashContent {
  bool Exists = false;
  bool Old = false;    ///< the old verdata.mul
  bool New = false;    ///< the new verdata.mul
  bool Older = false;  ///< the older verdata.mul.bak, there before the run
};

/// What the run had said about its end when it was stopped, or when it ended.
enum class TCrashSaid {
  Nothing,       ///< nothing yet: it was stopped, or what it said promises nothing
  Succeeded,     ///< that it succeeded (exit status 0, or "Done." with no note that takes it back)
  EndedWithOld,  ///< that it ended with the old file (the status of the signal that ended it)
};

/// The run that was stopped.
struct TCrashRun {
  bool Backup = false;       ///< it was asked to keep a backup
  bool OlderBackup = false;  ///< verdata.mul.bak was there before it
  TCrashSaid Said = TCrashSaid::Nothing;
};

/// What the run left in the folder.
struct TCrashLeft {
  TCrashContent Verdata, Backup;  ///< verdata.mul and verdata.mul.bak
  bool PatchAsItWas = true;       ///< patchdata.mul holds what it held before the run
  /// Whether another name of the folder holds the old verdata.mul whole; asked only where the
  /// promise needs it.
  std::function<bool()> OldUnderAnotherName = [] { return false; };
  /// The names in the folder that were not there before the run, other than verdata.mul,
  /// patchdata.mul and verdata.mul.bak.
  std::vector<std::string> NewNames;
};

/// A part of the promise that what a run left breaks.
enum class TCrashBreach {
  VerdataMissing,
  VerdataNeither,
  PatchChanged,
  BackupNeither,
  OlderBackupGone,
  BackupWithoutBackup,
  OldUnnamed,
  SucceededNotNew,
  SucceededNoBackup,
  EndedWithOldNotOld,
  StrayName,
};

/// A breach, and the sentence that says it.
struct TCrashFinding {
  TCrashBreach Breach;
  std::string Words;
};

/// Whether `name` is `stem` and six characters: the name of an unfinished file.
bool IsUnfinishedName(const std::string& name, const std::string& stem);

/// The parts of the promise that what `run` left (`left`) breaks, in the order above; none if it
/// kept it.
std::vector<TCrashFinding> JudgeCrash(const TCrashRun& run, const TCrashLeft& left);
