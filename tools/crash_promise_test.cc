// The judge of the crash promise on states made by hand: each part of the promise, kept and
// broken, in the words that the power-cut model, the real power cuts and the kill test report.

#include "tools/crash_promise.h"

#include <gtest/gtest.h>

namespace {

// With every flag false this serves both for verdata.mul gone and for a folder without a backup.
constexpr TCrashContent Missing{};
constexpr TCrashContent Old{.Exists = true, .Old = true};
constexpr TCrashContent New{.Exists = true, .New = true};
constexpr TCrashContent Older{.Exists = true, .Older = true};
// A file that is there but matches none of the known contents, such as one written in part.
constexpr TCrashContent Other{.Exists = true};
/// An older backup that is a second link to verdata.mul: the old bytes and the older backup's.
constexpr TCrashContent OldAndOlder{.Exists = true, .Old = true, .Older = true};

// The cases below fill this by position, so the order of the fields matters. The last three have
// defaults that suit most cases; a case that gives NewNames must write out the two before it.
struct TJudgeCase {
  const char* What;
  TCrashRun Run;
  TCrashContent Verdata, Backup;
  // The order counts as well, since the whole list is compared with what the judge returns.
  std::vector<std::string> Expected;  ///< what the judge says, one finding a line
  bool PatchAsItWas = true;
  bool OldElsewhere = false;
  std::vector<std::string> NewNames = {};
};

// No backup asked for, none there before, and nothing said yet.
constexpr TCrashRun Plain{};
// The usual run with a backup: verdata.mul.bak was already there, so until verdata.mul is new it
// must keep the older bytes.
constexpr TCrashRun Backup{.Backup = true, .OlderBackup = true};
// With no backup there before, a missing verdata.mul.bak is itself the state before the run and is
// no breach while verdata.mul is old.
constexpr TCrashRun BackupFirst{.Backup = true};
constexpr TCrashRun PlainSucceeded{.Said = TCrashSaid::Succeeded};
// Having said that it succeeded, the run is held to more: the older backup may no longer stand at
// verdata.mul.bak, even if the old file survives under another name.
constexpr TCrashRun BackupSucceeded{
    .Backup = true, .OlderBackup = true, .Said = TCrashSaid::Succeeded};
// Here verdata.mul must hold the old bytes; the new file, otherwise a good outcome, becomes a
// breach.
constexpr TCrashRun Interrupted{.Said = TCrashSaid::EndedWithOld};

TEST(CrashPromiseTest, NamesEachPartOfThePromiseThatAStateBreaks) {
  // One state can break several parts. With an older backup before the run, verdata.mul old and
  // verdata.mul.bak missing, the backup is neither of the allowed contents and also not as it was,
  // so two sentences are expected, in the order of the judge's checks.
  const TJudgeCase cases[] = {
      {"the old file", Plain, Old, Missing, {}},
      {"the new file", Plain, New, Missing, {}},
      {"verdata.mul gone", Plain, Missing, Missing, {"verdata.mul is missing"}},
      {"verdata.mul in part",
       Plain,
       Other,
       Missing,
       {"verdata.mul is neither the old file nor the new one"}},
      {"patchdata.mul changed", Plain, New, Missing, {"patchdata.mul is not as it was"}, false},
      {"a backup where none was asked for, verdata.mul new",
       Plain,
       New,
       Old,
       {"a run that keeps no backup changed verdata.mul.bak"}},
      {"a backup where none was asked for, verdata.mul old",
       Plain,
       Old,
       Old,
       {"verdata.mul is not the new file, but verdata.mul.bak is not as it was"}},
      {"the older backup while verdata.mul is old", Backup, Old, Older, {}},
      {"the older backup gone while verdata.mul is old",
       Backup,
       Old,
       Old,
       {"verdata.mul is not the new file, but verdata.mul.bak is not as it was"}},
      {"the older backup missing while verdata.mul is old",
       Backup,
       Old,
       Missing,
       {"verdata.mul.bak is neither the old verdata.mul nor the older backup",
        "verdata.mul is not the new file, but verdata.mul.bak is not as it was"}},
      {"the older backup a link to the old file", Backup, Old, OldAndOlder, {}},
      {"the new file and the old one as the backup", Backup, New, Old, {}},
      {"the new file, the older backup, the old file under the backup's new name",
       Backup,
       New,
       Older,
       {},
       true,
       true},
      {"the new file, the older backup, the old file nowhere",
       Backup,
       New,
       Older,
       {"the old verdata.mul has no name left"}},
      {"the new file, the backup in part",
       Backup,
       New,
       Other,
       {"verdata.mul.bak is neither the old verdata.mul nor the older backup",
        "the old verdata.mul has no name left"}},
      {"the first backup not yet named, the old file under its new name",
       BackupFirst,
       New,
       Missing,
       {},
       true,
       true},
      {"a success with the old file",
       PlainSucceeded,
       Old,
       Missing,
       {"the run said it succeeded, but verdata.mul is not the new file"}},
      {"a success without the backup",
       BackupSucceeded,
       New,
       Older,
       {"the run said it succeeded, but verdata.mul.bak is not the old file"},
       true,
       true},
      {"a success with its backup", BackupSucceeded, New, Old, {}},
      {"an interrupt with the old file", Interrupted, Old, Missing, {}},
      {"an interrupt with the new file",
       Interrupted,
       New,
       Missing,
       {"the run said it ended with the old file, but verdata.mul is not the old file"}},
      {"an unfinished new file", Plain, Old, Missing, {}, true, false, {"verdata.mul.Ab3dE9"}},
      {"an unfinished backup", Backup, New, Old, {}, true, false, {"verdata.mul.bak.Ab3dE9"}},
      {"an unfinished backup where none was asked for",
       Plain,
       Old,
       Missing,
       {"a name that should not be there: verdata.mul.bak.Ab3dE9"},
       true,
       false,
       {"verdata.mul.bak.Ab3dE9"}},
      {"a name of another length",
       Plain,
       Old,
       Missing,
       {"a name that should not be there: verdata.mul.tmp"},
       true,
       false,
       {"verdata.mul.tmp"}},
      {"an unfinished file after a success",
       PlainSucceeded,
       New,
       Missing,
       {},
       true,
       false,
       {"verdata.mul.Ab3dE9"}},
  };
  for (const TJudgeCase& c : cases) {
    // Names the case in a failure's message, as all cases share the same expectations.
    SCOPED_TRACE(c.What);
    TCrashLeft left;
    left.Verdata = c.Verdata;
    left.Backup = c.Backup;
    left.PatchAsItWas = c.PatchAsItWas;
    // Declared anew for each case, so that a call made for one case can't count for the next.
    bool asked = false;
    // Stands in for a search of the folder: it gives the case's answer and records that the judge
    // asked for it.
    left.OldUnderAnotherName = [&] {
      asked = true;
      return c.OldElsewhere;
    };
    left.NewNames = c.NewNames;
    std::vector<std::string> said;
    // Only the sentences are kept; the TCrashBreach value of each finding is not compared.
    for (const TCrashFinding& finding : JudgeCrash(c.Run, left)) said.push_back(finding.Words);
    // Equality of the whole lists also fails on a finding too many, so the cases with an empty
    // list show that the judge stays silent on states that keep the promise.
    EXPECT_EQ(said, c.Expected);
    // The other names are looked at only where verdata.mul.bak can't hold the old file.
    if (c.Verdata.Old || c.Backup.Old) {
      // With verdata.mul new and the old file as its backup, for example, backup.Old already
      // settles the check, and a call here would mean a needless look through the folder. That the
      // judge does ask in the other cases is not checked here; the cases with OldElsewhere set
      // show it, as they would otherwise report the old file as unnamed.
      EXPECT_FALSE(asked);
    }
  }
}

}  // namespace
