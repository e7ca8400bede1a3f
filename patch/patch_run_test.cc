/*
 * Runs the whole patch on the in-memory platform: a test puts verdata.mul and patchdata.mul into
 * the fake, calls RunPatch or PatchIndexFiles, then compares the files, the events shown, the
 * summary or the counts of file operations. The fake keeps its files, events, counts and injected
 * fault between calls, so a test with several cases resets it before each one and sets the files
 * after that. Offsets in the expected bytes follow from the layout: with n records the blocks of a
 * written file start at 4 + 20n. The last test first counts the operations of a good run, then
 * makes them fail one at a time.
 */
#include "patch/patch_run.h"

#include <gtest/gtest.h>

#include "index/index_file_testing.h"
#include "patch/sample_files_testing.h"
#include "platform/fake_platform.h"

namespace {

using Events = std::vector<std::string>;

// The events of a run that succeeds, in this order. A run that stops with an error shows that one
// event instead, without the pause or the close.
const Events Success = {"pause 2500", "info: Done.", "close"};

class PatchRunTest : public testing::Test {
 protected:
  // The fake's state outlives a test, so without this the files, events and call counts of one
  // test would show up in the next.
  void SetUp() override { FakeReset(); }
};

const std::string& Target = SampleTarget;
const std::string& Patch = SamplePatch;
// Four entries put the first block at 4 + 4 * 20 = 84; the blocks add 2 + 5 + 4 = 11 bytes, so the
// file has 95. Entries are in key order: (-3, 7), (1, 1), (1, 5), (2, 1).
const std::string& Result = SampleResult;

TEST_F(PatchRunTest, RewritesTheTargetAndSaysDone) {
  FakeSetFile(VerdataName, Target);
  // The patch is only read, so a read-only one must not stop the run.
  FakeSetFile(PatchName, Patch, /*readOnly=*/true);
  RunPatch();
  EXPECT_EQ(FakeFile(VerdataName), Result);
  EXPECT_EQ(FakeFile(PatchName), Patch);
  EXPECT_EQ(FakeEvents(), Success);
  // Also shows that the new file, made beside the target, took its name and left no extra file
  // behind.
  EXPECT_EQ(FakeFileNames(), (Events{PatchName, VerdataName}));
}

TEST_F(PatchRunTest, SummarisesTheRun) {
  FakeSetFile(VerdataName, Target);
  FakeSetFile(PatchName, Patch);
  TRunSummary s;
  ASSERT_TRUE(PatchIndexFiles(TRunOptions{}, s));
  EXPECT_EQ(s.Verdata.Records, 5u);
  // The record of group 40 is above the highest group that reading accepts.
  EXPECT_EQ(s.Verdata.Discarded, 1u);
  // The patch's entry (1, 5) is stored as empty already, with offset -1 and length 0, so reading
  // had nothing to change.
  EXPECT_EQ(s.Patch.MadeEmpty, 0u);
  // Counted after the discard but before repeats are removed: 5 - 1 = 4.
  EXPECT_EQ(s.VerdataEntries, 4u);
  EXPECT_EQ(s.PatchEntries, 4u);
  // Of the target's two entries (2, 1) the later one stays: its block "new!" is in the result,
  // "old" is not.
  EXPECT_EQ(s.RepeatsRemoved, 1u);
  // The keys (1, 1) and (1, 5); being replaced by an empty entry counts too.
  EXPECT_EQ(s.Merge.Replaced, 2u);
  // The patch's second (1, 1), marked 0xB4: the first has already replaced the target's entry.
  EXPECT_EQ(s.Merge.Dropped, 1u);
  EXPECT_EQ(s.Merge.Added, 1u);
  // The 4 target entries, less 1 repeat, plus 1 added; replacing leaves the number as it is.
  EXPECT_EQ(s.EntriesWritten, 4u);
  EXPECT_EQ(s.BytesWritten, Result.size());
}

TEST_F(PatchRunTest, ADryRunOnlyReadsAndSaysWhetherARealRunCouldWrite) {
  for (const bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "a read-only verdata.mul" : "a verdata.mul that may be written");
    FakeReset();
    FakeSetFile(VerdataName, Target, readOnly);
    FakeSetFile(PatchName, Patch);
    TRunSummary s;
    // A dry run succeeds even when the target is read-only: the obstacle goes into CantReplace,
    // and no event is shown. A real run stops with an error instead.
    ASSERT_TRUE(PatchIndexFiles(TRunOptions{TRunMode::DryRun}, s));
    EXPECT_EQ(s.BytesWritten, Result.size());
    EXPECT_EQ(s.CantReplace, readOnly ? "no write access to verdata.mul: read-only" : "");
    EXPECT_EQ(FakeFile(VerdataName), Target);
    EXPECT_EQ(FakeCalls(TFakeOp::Begin), 0u);
    EXPECT_TRUE(FakeEvents().empty());
  }
}

TEST_F(PatchRunTest, HandlesFilesWithoutEntries) {
  // The file counts one record, but its group 34 is discarded on reading, so the table ends up
  // empty.
  const std::string none = IndexFileBytes({Record(34, 1, 5, 5)});
  struct TCase {
    const char* What;
    std::string Target, Patch, Result;
  };
  // Without patch entries the target is still rewritten: the repeat goes, the rest is sorted, and
  // three entries start the blocks at 4 + 60 = 64. Without target entries there is nothing to
  // replace, so both of the patch's (1, 1) entries are added, the later one (0xB4) first; their
  // overlapping blocks are written separately, "P" at 86 and "PATCH" at 87.
  const TCase cases[] = {
      {"no patch entries", Target, none,
       IndexFileBytes(
           {Record(1, 1, 64, 2, 0xA2), Record(1, 5, 66, 1, 0xA4), Record(2, 1, 67, 4, 0xA3)},
           "XYKnew!")},
      {"no target entries", none, Patch,
       IndexFileBytes({Record(-3, 7, 84, 2, 0xB3), Record(1, 1, 86, 1, 0xB4),
                       Record(1, 1, 87, 5, 0xB1), Record(1, 5, -1, 0, 0xB2)},
                      "pqPPATCH")},
      {"neither", none, none, IndexFileBytes({})},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    FakeReset();
    FakeSetFile(VerdataName, c.Target);
    FakeSetFile(PatchName, c.Patch);
    RunPatch();
    EXPECT_EQ(FakeFile(VerdataName), c.Result);
    EXPECT_EQ(FakeEvents(), Success);
  }
}

// Blocks that follow each other in one file are copied in one piece. Here the patch's block
// starts where the target's ends, but in the other file: verdata.mul holds other bytes there.
TEST_F(PatchRunTest, CopiesEachBlockFromItsOwnFile) {
  // The target's block fills bytes 24 to 27, so the next would start at 28, just where the patch's
  // does. Joining the two by position alone would give "AAAAvvvv".
  FakeSetFile(VerdataName, IndexFileBytes({Record(1, 1, 24, 4)}, "AAAAvvvv"));
  FakeSetFile(PatchName, IndexFileBytes({Record(1, 2, 28, 4)}, "ppppBBBB"));
  RunPatch();
  EXPECT_EQ(FakeEvents(), Success);
  EXPECT_EQ(FakeFile(VerdataName),
            IndexFileBytes({Record(1, 1, 44, 4), Record(1, 2, 48, 4)}, "AAAABBBB"));
}

TEST_F(PatchRunTest, KeepsMoreThanSixteenBitsOfEntries) {
  std::vector<TIndexEntry> target, patch;
  // Even ids here and odd ones in the patch keep the keys apart, so nothing is replaced and 65537
  // + 3 = 65540 entries remain. A 16-bit count would wrap to 4.
  for (int32_t i = 0; i < 65537; ++i) target.push_back(Record(1, 2 * i, -1, 0));
  for (int32_t i = 0; i < 3; ++i) patch.push_back(Record(1, 2 * i + 1, -1, 0));
  FakeSetFile(VerdataName, IndexFileBytes(target));
  FakeSetFile(PatchName, IndexFileBytes(patch));
  RunPatch();
  EXPECT_EQ(ParseIndexFile(*FakeFile(VerdataName)).Records.size(), 65540u);
}

TEST_F(PatchRunTest, StopsAtAFileThatCantBeOpened) {
  struct TCase {
    const char* What;
    bool Target, Patch;
    Events Shown;
    // The target is opened first, and a failed open counts as a call: 1 when verdata.mul is
    // missing, whether or not the patch is there, and 2 when just the patch is.
    size_t Opens;
  };
  const TCase cases[] = {
      {"no verdata.mul", false, true, {"error: Error opening Verdata.mul: no such file"}, 1},
      {"no patchdata.mul", true, false, {"error: Error opening Patchdata.mul: no such file"}, 2},
      {"neither", false, false, {"error: Error opening Verdata.mul: no such file"}, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    FakeReset();
    if (c.Target) FakeSetFile(VerdataName, Target);
    if (c.Patch) FakeSetFile(PatchName, Patch);
    RunPatch();
    EXPECT_EQ(FakeEvents(), c.Shown);
    EXPECT_EQ(FakeCalls(TFakeOp::Open), c.Opens);
    if (c.Target) {
      EXPECT_EQ(FakeFile(VerdataName), Target);
    }
  }
}

// One file under both names (a hard link) is said to be one, by a dry run too, and nothing is
// written.
TEST_F(PatchRunTest, SaysThatThePatchIsTheTargetUnderAnotherName) {
  for (const TRunMode mode : {TRunMode::Write, TRunMode::DryRun}) {
    SCOPED_TRACE(mode == TRunMode::Write ? "a run" : "a dry run");
    FakeReset();
    FakeSetFile(VerdataName, Target);
    FakeLinkFile(PatchName, VerdataName);
    TRunSummary s;
    EXPECT_FALSE(PatchIndexFiles(TRunOptions{mode}, s));
    EXPECT_EQ(FakeEvents(),
              Events{"error: Error opening Patchdata.mul: it is the same file as verdata.mul"});
    EXPECT_EQ(FakeFile(VerdataName), Target);
    // The one open is the target's: the run ends without opening the patch.
    EXPECT_EQ(FakeCalls(TFakeOp::Open), 1u);
    EXPECT_EQ(FakeCalls(TFakeOp::Begin), 0u);
  }
}

TEST_F(PatchRunTest, RefusesAReadOnlyTargetUpFront) {
  FakeSetFile(VerdataName, Target, /*readOnly=*/true);
  FakeSetFile(PatchName, Patch);
  RunPatch();
  EXPECT_EQ(FakeEvents(), Events{"error: Error opening Verdata.mul: read-only"});
}

// 60,000 entries that share one block of 40,000 bytes lay out to 2.4 GB: the run says so before
// it makes anything, a dry run too.
TEST_F(PatchRunTest, SaysWhenTheResultWouldExceedTwoGigabytes) {
  std::vector<TIndexEntry> records;
  // The ids differ, so no entry is removed as a repeat, and the layout gives each its own copy of
  // the block: 1,200,004 + 60,000 * 40,000 = 2,401,200,004 bytes, from a target of just 1,240,004.
  for (int32_t i = 0; i < 60000; ++i) records.push_back(Record(1, i, 4 + 20 * 60000, 40000));
  const std::string target = IndexFileBytes(records, std::string(40000, 'x'));
  for (const TRunMode mode : {TRunMode::Write, TRunMode::DryRun}) {
    SCOPED_TRACE(mode == TRunMode::Write ? "a run" : "a dry run");
    FakeReset();
    FakeSetFile(VerdataName, target);
    FakeSetFile(PatchName, IndexFileBytes({}));
    TRunSummary s;
    EXPECT_FALSE(PatchIndexFiles(TRunOptions{mode}, s));
    EXPECT_EQ(FakeEvents(), Events{"error: Verdata.mul would exceed 2 GB"});
    EXPECT_EQ(FakeCalls(TFakeOp::Begin), 0u);
    EXPECT_EQ(FakeFile(VerdataName), target);
  }
}

TEST_F(PatchRunTest, EndsWithoutPauseWhenTheTargetCantBeWritten) {
  FakeSetFile(VerdataName, Target);
  FakeSetFile(PatchName, Patch);
  FakeInjectFault({TFakeOp::Begin});
  RunPatch();
  EXPECT_EQ(FakeEvents(),
            Events{"error: Error writing Verdata.mul: can't create a file in .: injected"});
  EXPECT_EQ(FakeFile(VerdataName), Target);
}

// A run that ends early holds no file, so the next Go! works once the file is there.
TEST_F(PatchRunTest, ThenAnotherRunWorks) {
  struct TCase {
    const char* Missing;
    std::string Content;
    const char* Says;
  };
  const TCase cases[] = {
      {VerdataName, Target, "error: Error opening Verdata.mul: no such file"},
      {PatchName, Patch, "error: Error opening Patchdata.mul: no such file"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Missing);
    FakeReset();
    // Compares addresses, not text, which works because the table above holds these same two
    // constants.
    if (c.Missing != VerdataName) FakeSetFile(VerdataName, Target);
    if (c.Missing != PatchName) FakeSetFile(PatchName, Patch);
    RunPatch();
    FakeSetFile(c.Missing, c.Content);
    // There is no reset between the two runs, so the events of both add up: the error first, then
    // those of the run that succeeds.
    RunPatch();
    EXPECT_EQ(FakeEvents(), (Events{c.Says, "pause 2500", "info: Done.", "close"}));
    EXPECT_EQ(FakeFile(VerdataName), Result);
  }
}

// Every file operation of a run, failing or coming up short in turn: the outcome is the one the
// rules give, and verdata.mul is the old file or (only once it was put in place) the new one.
TEST_F(PatchRunTest, LosesNothingWhicheverFileOperationFails) {
  struct TOpOutcome {
    TFakeOp Op;
    const char* Name;
  };
  const TOpOutcome ops[] = {
      {TFakeOp::Open, "open"},         {TFakeOp::Stamp, "stamp"},
      {TFakeOp::Seek, "seek"},         {TFakeOp::Read, "read"},
      {TFakeOp::ReadAt, "read at"},    {TFakeOp::Write, "write"},
      {TFakeOp::Identity, "identity"}, {TFakeOp::Flush, "flush"},
      {TFakeOp::Close, "close"},       {TFakeOp::Begin, "create"},
      {TFakeOp::Commit, "replace"},    {TFakeOp::FlushFolder, "flush folder"}};

  // Count the calls of a run that succeeds.
  FakeSetFile(VerdataName, Target);
  FakeSetFile(PatchName, Patch);
  RunPatch();
  // Filled in the order of ops, since the loop below pairs the two by index. An operation that the
  // good run doesn't call gets no round.
  std::vector<std::pair<TFakeOp, size_t>> calls;
  for (const TOpOutcome& op : ops) calls.emplace_back(op.Op, FakeCalls(op.Op));

  size_t tried = 0;
  for (size_t k = 0; k < std::size(ops); ++k) {
    const TFakeOp op = ops[k].Op;
    for (size_t nth = 0; nth < calls[k].second; ++nth) {
      for (const bool shortCall : {false, true}) {
        if (shortCall && op != TFakeOp::Read && op != TFakeOp::Write) continue;
        SCOPED_TRACE(testing::Message()
                     << ops[k].Name << " #" << nth << (shortCall ? " short" : ""));
        FakeReset();
        FakeSetFile(VerdataName, Target);
        FakeSetFile(PatchName, Patch);
        // nth counts from 0. The error number 5 comes back as "fatal 5" where the run has no
        // message of its own for the operation; a read that comes up short gives "fatal 100"
        // instead.
        FakeInjectFault({op, nth, 5, shortCall});
        Events expected;
        // Whether verdata.mul must hold the new content at the end; it stays false for a run that
        // ends before the replace.
        bool replaced = false;
        if (op == TFakeOp::Open) {
          expected = {nth == 0 ? "error: Error opening Verdata.mul: injected"
                               : "error: Error opening Patchdata.mul: injected"};
        } else if (op == TFakeOp::Begin) {
          expected = {"error: Error writing Verdata.mul: can't create a file in .: injected"};
        } else if (op == TFakeOp::Commit) {
          expected = {
              "error: Error writing Verdata.mul: can't put the new file in place of "
              "verdata.mul: injected"};
        } else if (op == TFakeOp::FlushFolder) {
          // Once the new file is in place the run has succeeded: a flush that fails is a note.
          expected = {
              "note: verdata.mul: its folder could not be flushed to the disk (injected): "
              "the old file may come back after a power loss",
              "pause 2500", "info: Done.", "close"};
          replaced = true;
        } else if (op == TFakeOp::Close && nth > 0) {
          // The source files are closed once the new file is in place: the run has succeeded.
          expected = {"pause 2500", "info: Done.", "close"};
          // The first close comes before the replace, so its failure goes to the last branch:
          // "fatal 5" and the old content.
          replaced = true;
        } else if (op == TFakeOp::ReadAt && shortCall) {
          // A block that comes up short: its file is shorter than when it was read.
          expected = {"error: Error reading Patchdata.mul: it changed during the run"};
        } else if (op == TFakeOp::Write && shortCall) {
          // A write that comes up short is followed by one for the rest.
          expected = {"pause 2500", "info: Done.", "close"};
          replaced = true;
        } else {
          expected = {shortCall ? (op == TFakeOp::Read ? "fatal 100" : "fatal 101") : "fatal 5"};
        }
        // A fatal report leaves RunPatch by an exception, while an error with a message returns
        // normally. The events are compared after either.
        try {
          RunPatch();
        } catch (const TFatalExit&) {
        }
        ++tried;
        if (op == TFakeOp::ReadAt && shortCall && FakeEvents().size() == 1) {
          // Either file's block may be the one.
          EXPECT_TRUE(FakeEvents()[0] == expected[0] ||
                      FakeEvents()[0] ==
                          "error: Error reading Verdata.mul: it changed during the run")
              << FakeEvents()[0];
        } else {
          EXPECT_EQ(FakeEvents(), expected);
        }
        EXPECT_EQ(FakeFile(VerdataName), replaced ? Result : Target);
        EXPECT_EQ(FakeFile(PatchName), Patch);
        // Whichever step failed, a new file that was begun must not be left beside the two.
        EXPECT_EQ(FakeFileNames(), (Events{PatchName, VerdataName}));
      }
    }
  }
  // Keeps the test from passing emptily: if the counting run had stopped early, the loops above
  // would have tried little or nothing.
  EXPECT_GT(tried, 15u);
}

}  // namespace
