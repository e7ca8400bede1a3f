#include "patch/make_patch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>

#include "index/index_file_testing.h"
#include "patch/passes_reference.h"
#include "platform/fake_platform.h"

namespace {

using Events = std::vector<std::string>;

// ---- A model of reading, running and writing, from the rules alone ----------------------------

/// Tables of the model: blocks name their bytes by number in Bytes (Source 1).
struct TModel {
  std::vector<std::string> Bytes;

  /// `file` as a run reads it: records above GroupId 33 dropped, entries without data empty.
  TEntryTable Read(const std::string& file) {
    const TStoredIndex stored = ParseIndexFile(file);
    TEntryTable table;
    for (size_t i = 0; i < stored.Records.size(); ++i) {
      TIndexEntry r = stored.Records[i];
      if (r.GroupId > 33) continue;
      if (r.Offset == -1 || r.Offset == 0 || r.Length <= 0) {
        r.Offset = -1;
        r.Length = 0;
        table.Blocks.push_back(NoBlock);
      } else {
        table.Blocks.push_back(TBlockRef{1, static_cast<uint32_t>(Bytes.size())});
        Bytes.push_back(stored.Blocks[i]);
      }
      table.Entries.push_back(r);
    }
    return table;
  }

  /// The bytes of `table` written compact: the blocks back to back after the records.
  std::string Write(TEntryTable table) const {
    std::string data;
    const size_t start = 4 + 20 * table.Entries.size();
    for (size_t i = 0; i < table.Entries.size(); ++i) {
      TIndexEntry& e = table.Entries[i];
      if (e.Offset == -1) continue;
      e.Offset = static_cast<int32_t>(start + data.size());
      data += Bytes[table.Blocks[i].Position];
    }
    return IndexFileBytes(table.Entries, data);
  }

  /// The data of entry `i` of `table`; empty for an empty entry.
  const std::string& DataOf(const TEntryTable& table, size_t i) const {
    static const std::string none;
    return table.Blocks[i] == NoBlock ? none : Bytes[table.Blocks[i].Position];
  }

  /// What a run over `target` with `patch` writes, by the literal rules.
  std::string Run(const std::string& target, const std::string& patch) {
    TEntryTable t = Read(target), p = Read(patch);
    reference::RemoveDuplicates(t);
    reference::MergePatches(t, p);
    reference::SortEntries(t);
    return Write(std::move(t));
  }
};

/// The position in `table` of the entry with the key of `entry`, or SIZE_MAX.
size_t Find(const TEntryTable& table, const TIndexEntry& entry) {
  for (size_t i = 0; i < table.Entries.size(); ++i) {
    if (reference::SameKey(table.Entries[i], entry)) return i;
  }
  return SIZE_MAX;
}

/// What making a patch from `oldFile` to `newFile` should give: the patch, its counts, and what
/// a run over `newFile` writes with an empty entry for each key that only `oldFile` holds.
struct TExpected {
  std::string Patch;
  std::string Result;
  TPatchSummary Summary;
};

TExpected Expect(const std::string& oldFile, const std::string& newFile) {
  TModel model;
  TExpected expected;
  TEntryTable old = model.Read(oldFile), now = model.Read(newFile), patch;
  TPatchSummary& s = expected.Summary;
  s.OldRepeats = old.Entries.size();
  s.NewRepeats = now.Entries.size();
  reference::RemoveDuplicates(old);
  reference::RemoveDuplicates(now);
  s.OldRepeats -= old.Entries.size();
  s.NewRepeats -= now.Entries.size();
  TEntryTable result = now;
  for (size_t j = 0; j < now.Entries.size(); ++j) {
    const TIndexEntry& is = now.Entries[j];
    const size_t i = Find(old, is);
    bool alike = false;
    if (i == SIZE_MAX) {
      ++s.Added;
    } else {
      const TIndexEntry& was = old.Entries[i];
      alike = was.Extra == is.Extra && (was.Offset == -1) == (is.Offset == -1) &&
              model.DataOf(old, i) == model.DataOf(now, j);
      ++(alike ? s.Unchanged : is.Offset == -1 && was.Offset != -1 ? s.Emptied : s.Changed);
    }
    if (alike) continue;
    patch.Entries.push_back(is);
    patch.Blocks.push_back(now.Blocks[j]);
  }
  for (size_t i = 0; i < old.Entries.size(); ++i) {
    const TIndexEntry& was = old.Entries[i];
    if (Find(now, was) != SIZE_MAX) continue;
    ++s.OldOnly;
    const TIndexEntry empty{was.GroupId, was.ItemId, -1, 0, was.Extra};
    result.Entries.push_back(empty);
    result.Blocks.push_back(NoBlock);
    if (was.Offset == -1) continue;
    patch.Entries.push_back(empty);
    patch.Blocks.push_back(NoBlock);
  }
  reference::SortEntries(patch);
  reference::SortEntries(result);
  s.EntriesWritten = patch.Entries.size();
  expected.Patch = model.Write(std::move(patch));
  s.BytesWritten = expected.Patch.size();
  expected.Result = model.Write(std::move(result));
  return expected;
}

void ExpectCounts(const TPatchSummary& actual, const TPatchSummary& expected) {
  EXPECT_EQ(actual.OldRepeats, expected.OldRepeats);
  EXPECT_EQ(actual.NewRepeats, expected.NewRepeats);
  EXPECT_EQ(actual.Added, expected.Added);
  EXPECT_EQ(actual.Changed, expected.Changed);
  EXPECT_EQ(actual.Emptied, expected.Emptied);
  EXPECT_EQ(actual.Unchanged, expected.Unchanged);
  EXPECT_EQ(actual.OldOnly, expected.OldOnly);
  EXPECT_EQ(actual.EntriesWritten, expected.EntriesWritten);
  EXPECT_EQ(actual.BytesWritten, expected.BytesWritten);
}

// ---- Making patches on the platform's stand-in ------------------------------------------------

constexpr const char* OldName = "old.mul";
constexpr const char* NewName = "new.mul";
constexpr const char* PatchFileName = "p.mul";

const TPatchFiles Files = {OldName, NewName, PatchFileName};

class MakePatchTest : public testing::Test {
 protected:
  void SetUp() override { FakeReset(); }
};

/// Makes the patch from `oldFile` to `newFile` and holds it to the model: the fewest entries,
/// the counts, and a run over `oldFile` with it writing what the model's NEW does.
void ExpectPatchOf(const std::string& oldFile, const std::string& newFile) {
  FakeReset();
  FakeSetFile(OldName, oldFile);
  FakeSetFile(NewName, newFile);
  TPatchSummary summary;
  ASSERT_TRUE(MakePatch(Files, summary));
  EXPECT_TRUE(FakeEvents().empty()) << FakeEvents()[0];
  const std::string patch = FakeFile(PatchFileName).value_or("(none)");
  const TExpected expected = Expect(oldFile, newFile);
  EXPECT_EQ(patch, expected.Patch);
  EXPECT_EQ(TModel().Run(oldFile, patch), expected.Result);
  ExpectCounts(summary, expected.Summary);
  EXPECT_EQ(FakeFile(OldName), oldFile);
  EXPECT_EQ(FakeFile(NewName), newFile);
  EXPECT_EQ(FakeFileNames(), (Events{NewName, OldName, PatchFileName}));
}

/// An index file of `records`, with `data` at the start of its data region.
std::string FileOf(const std::vector<TIndexEntry>& records, const std::string& data = "") {
  return IndexFileBytes(records, data);
}

/// Where the data region of a file of `count` records starts.
int32_t DataAt(size_t count) {
  return static_cast<int32_t>(4 + 20 * count);
}

/// The counts of keys in `s` that are not 0, in words: "added 1, unchanged 2".
std::string KeyCounts(const TPatchSummary& s) {
  std::string text;
  const std::pair<const char*, size_t> counts[] = {{"added", s.Added},
                                                   {"changed", s.Changed},
                                                   {"emptied", s.Emptied},
                                                   {"unchanged", s.Unchanged},
                                                   {"old only", s.OldOnly}};
  for (const auto& [name, count] : counts) {
    if (count == 0) continue;
    text += (text.empty() ? "" : ", ") + std::string(name) + " " + std::to_string(count);
  }
  return text;
}

TEST_F(MakePatchTest, FindsWhatChangedInTheTrickyCases) {
  struct TCase {
    const char* What;
    std::string Old, New;
    const char* Counts;              ///< the counts of keys that are not 0
    std::vector<TIndexEntry> Patch;  ///< the patch's records
  };
  const int32_t o1 = DataAt(1), o2 = DataAt(2), o3 = DataAt(3);
  const TCase cases[] = {
      {"alike: the same data at other offsets",
       FileOf({Record(1, 1, o1 + 2, 3, 7)}, "xxabc"),
       FileOf({Record(1, 1, o1, 3, 7)}, "abc"),
       "unchanged 1",
       {}},
      {"equal data under another Extra",
       FileOf({Record(1, 1, o1, 3, 7)}, "abc"),
       FileOf({Record(1, 1, o1, 3, 8)}, "abc"),
       "changed 1",
       {Record(1, 1, o1, 3, 8)}},
      {"other data of the same length",
       FileOf({Record(1, 1, o1, 3)}, "abc"),
       FileOf({Record(1, 1, o1, 3)}, "abd"),
       "changed 1",
       {Record(1, 1, o1, 3)}},
      {"data that only starts alike",
       FileOf({Record(1, 1, o1, 3)}, "abc"),
       FileOf({Record(1, 1, o1, 4)}, "abcd"),
       "changed 1",
       {Record(1, 1, o1, 4)}},
      {"empty against data",
       FileOf({Record(1, 1, -1, 0, 5)}),
       FileOf({Record(1, 1, o1, 2, 5)}, "ab"),
       "changed 1",
       {Record(1, 1, o1, 2, 5)}},
      {"data against empty",
       FileOf({Record(1, 1, o1, 2, 5)}, "ab"),
       FileOf({Record(1, 1, -1, 0, 5)}),
       "emptied 1",
       {Record(1, 1, -1, 0, 5)}},
      {"empty in other forms is alike",
       FileOf({Record(1, 1, 0, 9, 5), Record(1, 2, o2, 0)}),
       FileOf({Record(1, 1, -1, 0, 5), Record(1, 2, o2, -4)}),
       "unchanged 2",
       {}},
      {"empty under another Extra",
       FileOf({Record(1, 1, -1, 0, 5)}),
       FileOf({Record(1, 1, -1, 0, 6)}),
       "changed 1",
       {Record(1, 1, -1, 0, 6)}},
      {"the last of a repeated key counts, in either file",
       FileOf({Record(1, 1, o3, 1), Record(2, 2, o3, 1), Record(1, 1, o3 + 1, 1)}, "ab"),
       FileOf({Record(2, 2, o3 + 1, 1), Record(1, 1, o3 + 1, 1), Record(2, 2, o3, 1)}, "ab"),
       "unchanged 2",
       {}},
      {"a repeat that differs from the last",
       FileOf({Record(1, 1, o1, 1)}, "a"),
       FileOf({Record(1, 1, o2, 1), Record(1, 1, o2 + 1, 1)}, "ab"),
       "changed 1",
       {Record(1, 1, o1, 1)}},
      {"keys above 33 are not there",
       FileOf({Record(34, 1, o2, 1), Record(1, 1, o2, 1)}, "a"),
       FileOf({Record(1, 1, o2, 1), Record(99, 1, o2, 1)}, "a"),
       "unchanged 1",
       {}},
      {"a key only the new file holds is added, empty or not",
       FileOf({}),
       FileOf({Record(3, 3, o2, 1), Record(4, 4, -1, 0, 9)}, "z"),
       "added 2",
       {Record(3, 3, o2, 1), Record(4, 4, -1, 0, 9)}},
      {"two added keys of equal data each have a block of their own, as in every file written",
       FileOf({}),
       FileOf({Record(1, 1, o2, 100), Record(1, 2, o2, 100)}, std::string(100, 'x')),
       "added 2",
       {Record(1, 1, o2, 100), Record(1, 2, o2 + 100, 100)}},
      {"a key only the old file holds is emptied, keeping its Extra",
       FileOf({Record(3, 3, o2, 1, 4), Record(4, 4, -1, 0, 9)}, "z"),
       FileOf({}),
       "old only 2",
       {Record(3, 3, -1, 0, 4)}},
      {"keys in signed order",
       FileOf({}),
       FileOf({Record(0, 0, -1, 0), Record(-1, 5, -1, 0), Record(0, INT_MIN, -1, 0),
               Record(INT_MIN, INT_MAX, -1, 0), Record(0, -1, -1, 0)}),
       "added 5",
       {Record(INT_MIN, INT_MAX, -1, 0), Record(-1, 5, -1, 0), Record(0, INT_MIN, -1, 0),
        Record(0, -1, -1, 0), Record(0, 0, -1, 0)}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    ExpectPatchOf(c.Old, c.New);
    TPatchSummary s;
    FakeReset();
    FakeSetFile(OldName, c.Old);
    FakeSetFile(NewName, c.New);
    ASSERT_TRUE(MakePatch(Files, s));
    EXPECT_EQ(ParseIndexFile(*FakeFile(PatchFileName)).Records, c.Patch);
    EXPECT_EQ(KeyCounts(s), c.Counts);
  }
}

TEST_F(MakePatchTest, SaysWhatItRead) {
  FakeSetFile(OldName, FileOf({Record(1, 1, 0, 4), Record(40, 1, -1, 0), Record(1, 1, -1, 0)}));
  FakeSetFile(NewName, FileOf({Record(2, 2, -1, 0), Record(2, 2, -1, 0), Record(2, 2, -1, 0)}));
  TPatchSummary s;
  ASSERT_TRUE(MakePatch(Files, s));
  EXPECT_EQ(s.Old.Records, 3u);
  EXPECT_EQ(s.Old.Discarded, 1u);
  EXPECT_EQ(s.Old.MadeEmpty, 1u);
  EXPECT_EQ(s.OldRepeats, 1u);
  EXPECT_EQ(s.New.Records, 3u);
  EXPECT_EQ(s.NewRepeats, 2u);
}

/// A random index file: few keys, so many repeats and many alike between two files, of both
/// signs, at the extremes and above 33; a few words and every empty form; blocks anywhere,
/// shared or apart.
struct TRandomFile {
  struct TItem {
    int32_t GroupId, ItemId;
    uint32_t Extra;
    int Word;  ///< a word of Words, or -1 for empty
  };
  std::vector<TItem> Items;

  static constexpr int32_t Groups[] = {INT_MIN, -1, 0, 1, 33, 34, INT_MAX};
  static constexpr int32_t ItemIds[] = {INT_MIN, -1, 0, 1, INT_MAX};
  static constexpr uint32_t Extras[] = {0, 1, 0xFFFFFFFF};
  static constexpr const char* Words[] = {"a", "b", "ab", "ba", "abc", "abd", "tower"};

  static TItem Any(std::mt19937& random) {
    const auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    // Two in nine are empty.
    const size_t word = pick(std::size(Words) + 2);
    return TItem{Groups[pick(std::size(Groups))], ItemIds[pick(std::size(ItemIds))],
                 Extras[pick(std::size(Extras))],
                 word < std::size(Words) ? static_cast<int>(word) : -1};
  }

  /// Changes a few items: another Extra, another word, empty, gone, new, repeated, moved.
  void Edit(std::mt19937& random) {
    for (int n = static_cast<int>(random() % 5); n > 0; --n) {
      const size_t at = Items.empty() ? 0 : random() % Items.size();
      switch (Items.empty() ? 4 : random() % 7) {
        case 0:
          Items[at].Extra = Extras[random() % std::size(Extras)];
          break;
        case 1:
          Items[at].Word = static_cast<int>(random() % std::size(Words));
          break;
        case 2:
          Items[at].Word = -1;
          break;
        case 3:
          Items.erase(Items.begin() + static_cast<ptrdiff_t>(at));
          break;
        case 4:
          Items.insert(Items.begin() + static_cast<ptrdiff_t>(at), Any(random));
          break;
        case 5: {
          const TItem again = Items[at];
          Items.push_back(again);
          if (random() % 2 == 0) Items.back().Word = -1;
          break;
        }
        case 6:
          std::swap(Items[at], Items[random() % Items.size()]);
          break;
      }
    }
  }

  /// The file's bytes, laid out at random: junk before the blocks, a word's block sometimes
  /// shared with an earlier one, the empty entries in any of their forms.
  std::string Bytes(std::mt19937& random) const {
    std::string data(random() % 3, '#');
    std::vector<TIndexEntry> records;
    std::vector<std::pair<int, int32_t>> placed;  // word, offset
    const int32_t start = DataAt(Items.size());
    for (const TItem& item : Items) {
      TIndexEntry r{item.GroupId, item.ItemId, -1, 0, item.Extra};
      if (item.Word < 0) {
        static constexpr std::pair<int32_t, int32_t> Empty[] = {{-1, 0}, {0, 3}, {-1, 5}};
        const auto [offset, length] = Empty[random() % std::size(Empty)];
        r.Offset = offset;
        r.Length = length;
        if (random() % 4 == 0) r = TIndexEntry{r.GroupId, r.ItemId, start, -2, r.Extra};
      } else {
        const std::string word = Words[item.Word];
        r.Length = static_cast<int32_t>(word.size());
        const auto same = std::find_if(placed.begin(), placed.end(),
                                       [&](const auto& p) { return p.first == item.Word; });
        if (same != placed.end() && random() % 2 == 0) {
          r.Offset = same->second;
        } else {
          r.Offset = start + static_cast<int32_t>(data.size());
          data += word;
          placed.emplace_back(item.Word, r.Offset);
        }
      }
      records.push_back(r);
    }
    return FileOf(records, data);
  }
};

TEST_F(MakePatchTest, ARunWithThePatchWritesWhatARunOverTheNewFileWrites) {
  std::mt19937 random(20260114);
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE(round);
    TRandomFile old;
    for (size_t n = random() % 12; n > 0; --n) old.Items.push_back(TRandomFile::Any(random));
    TRandomFile now = old;
    if (random() % 4 == 0) {
      now.Items.clear();
      for (size_t n = random() % 12; n > 0; --n) now.Items.push_back(TRandomFile::Any(random));
    } else {
      now.Edit(random);
    }
    ExpectPatchOf(old.Bytes(random), now.Bytes(random));
    if (HasFailure()) break;
  }
}

/// `count` bytes that tell each of their positions within a piece from the others, and the
/// piece `which` from the others: no two pieces, nor a piece and its shift, hold the same bytes.
std::string Piece(char which, size_t count = ComparePieceSize) {
  std::string piece(count, '\0');
  for (size_t i = 0; i < count; ++i) {
    piece[i] = static_cast<char>((i * 7 + i / 251 + static_cast<size_t>(which) * 31) % 256);
  }
  return piece;
}

// Blocks larger than a piece of the comparison are compared a piece at a time, each piece of
// one block with the piece at the same place of the other, to the last byte of the last piece,
// whichever of the two differs.
TEST_F(MakePatchTest, ComparesLargeBlocksPieceByPiece) {
  const std::string tail = Piece('t', 5), abct = Piece('a') + Piece('b') + Piece('c') + tail;
  const auto with = [](std::string block, size_t at) {
    block[at] = static_cast<char>(block[at] ^ 0x40);
    return block;
  };
  struct TCase {
    const char* What;
    std::string Old, New;
  };
  const TCase cases[] = {
      {"alike", abct, abct},
      {"the new block's first byte", abct, with(abct, 0)},
      {"the new block's last byte of a piece", abct, with(abct, ComparePieceSize - 1)},
      {"the old block's first byte of the next piece", with(abct, ComparePieceSize), abct},
      {"the old block's last byte", with(abct, abct.size() - 1), abct},
      {"a later piece of the new block that is the old one's first", Piece('a') + Piece('b'),
       Piece('a') + Piece('a')},
      {"a later piece of the old block that is the new one's first", Piece('a') + Piece('a'),
       Piece('a') + Piece('b')},
      {"a short last piece that is the start of the first", Piece('a') + tail,
       Piece('a') + Piece('a', tail.size())},
      {"a later piece that is the one before it", Piece('a') + Piece('b') + Piece('c'),
       Piece('a') + Piece('b') + Piece('b')},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    ASSERT_EQ(c.Old.size(), c.New.size());
    const auto length = static_cast<int32_t>(c.Old.size());
    ExpectPatchOf(FileOf({Record(1, 1, DataAt(1), length)}, c.Old),
                  FileOf({Record(1, 1, DataAt(1), length)}, c.New));
    if (c.Old == c.New) {
      // Four pieces of each, and nothing to write.
      EXPECT_EQ(FakeCalls(TFakeOp::ReadAt), 8u);
    }
  }
}

TEST_F(MakePatchTest, ReplacesAnExistingPatchOnlyWithForce) {
  const std::string old = FileOf({Record(1, 1, DataAt(1), 1)}, "a");
  const std::string now = FileOf({Record(1, 1, DataAt(1), 1)}, "b");
  FakeSetFile(OldName, old);
  FakeSetFile(NewName, now);
  FakeSetFile(PatchFileName, "an older patch");
  TPatchSummary s;
  EXPECT_FALSE(MakePatch(Files, s));
  EXPECT_EQ(FakeEvents(), Events{"error: Error writing p.mul: it exists (--force replaces it)"});
  EXPECT_EQ(FakeCalls(TFakeOp::Begin), 0u) << "the patch was begun";
  EXPECT_EQ(FakeFile(PatchFileName), "an older patch");

  FakeReset();
  FakeSetFile(OldName, old);
  FakeSetFile(NewName, now);
  FakeSetFile(PatchFileName, "an older patch");
  TPatchFiles force = Files;
  force.Force = true;
  ASSERT_TRUE(MakePatch(force, s));
  EXPECT_TRUE(FakeEvents().empty());
  EXPECT_EQ(FakeFile(PatchFileName), now);
  EXPECT_EQ(FakeFileNames(), (Events{NewName, OldName, PatchFileName}));
}

TEST_F(MakePatchTest, NeverWritesOverAnInput) {
  const std::string old = FileOf({Record(1, 1, DataAt(1), 1)}, "a");
  const std::string now = FileOf({Record(1, 1, DataAt(1), 1)}, "b");
  struct TCase {
    const char* Patch;
    bool Force;
    const char* Says;
  };
  const TCase cases[] = {
      {OldName, true, "error: Error writing old.mul: it is the same file as old.mul"},
      {NewName, true, "error: Error writing new.mul: it is the same file as new.mul"},
      {OldName, false, "error: Error writing old.mul: it is the same file as old.mul"},
      {NewName, false, "error: Error writing new.mul: it is the same file as new.mul"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Says);
    FakeReset();
    FakeSetFile(OldName, old);
    FakeSetFile(NewName, now);
    TPatchSummary s;
    EXPECT_FALSE(MakePatch(TPatchFiles{OldName, NewName, c.Patch, c.Force}, s));
    EXPECT_EQ(FakeEvents(), Events{c.Says});
    EXPECT_EQ(FakeCalls(TFakeOp::Begin), 0u);
    EXPECT_EQ(FakeFile(OldName), old);
    EXPECT_EQ(FakeFile(NewName), now);
    EXPECT_EQ(FakeFileNames(), (Events{NewName, OldName}));
  }
}

// What comes or changes while the patch is made: a file of the patch's name that comes is kept,
// one that takes the place of the file told apart from the inputs is kept, and an input written
// before the patch is in place fails the write.
TEST_F(MakePatchTest, LeavesWhatChangesMeanwhile) {
  const std::string old = FileOf({Record(1, 1, DataAt(1), 1)}, "a");
  const std::string now = FileOf({Record(1, 1, DataAt(1), 1)}, "b");
  struct TCase {
    const char* What;
    bool Exists, Force;
    std::function<void()> Meanwhile;
    const char* Says;
    std::optional<std::string> Patch;
  };
  const TCase cases[] = {
      {"a patch file comes", false, false, [] { FakeSetFile(PatchFileName, "theirs"); },
       "error: Error writing p.mul: p.mul exists", "theirs"},
      {"the patch file is replaced", true, true, [] { FakeReplaceFile(PatchFileName, "theirs"); },
       "error: Error writing p.mul: p.mul is no longer the file that was read", "theirs"},
      {"the old file is written", false, false, [&] { FakeSetFile(OldName, old + "!"); },
       "error: Error reading old.mul: it changed during the run", std::nullopt},
      {"the new file is written", false, true, [&] { FakeSetFile(NewName, now + "!"); },
       "error: Error reading new.mul: it changed during the run", std::nullopt},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    FakeReset();
    FakeSetFile(OldName, old);
    FakeSetFile(NewName, now);
    if (c.Exists) FakeSetFile(PatchFileName, "mine");
    // The new file is flushed just before it is closed and the inputs are checked.
    FakeBeforeCall(TFakeOp::Flush, 0, c.Meanwhile);
    TPatchSummary s;
    EXPECT_FALSE(MakePatch(TPatchFiles{OldName, NewName, PatchFileName, c.Force}, s));
    EXPECT_EQ(FakeEvents(), Events{c.Says});
    EXPECT_EQ(FakeFile(PatchFileName), c.Patch);
  }
}

TEST_F(MakePatchTest, NamesAnInputThatCantBeOpened) {
  FakeSetFile(NewName, FileOf({}));
  TPatchSummary s;
  EXPECT_FALSE(MakePatch(Files, s));
  FakeSetFile(OldName, FileOf({}));
  FakeHoldFile(NewName);
  EXPECT_FALSE(MakePatch(Files, s));
  EXPECT_EQ(FakeEvents(), (Events{"error: Error opening old.mul: no such file",
                                  "error: Error opening new.mul: held by another process"}));
  EXPECT_EQ(FakeFileNames(), (Events{NewName, OldName}));
}

TEST_F(MakePatchTest, RefusesAPatchPastTwoGigabytes) {
  // 60,000 entries sharing one block of 40,000 bytes lay out to 2.4 GB.
  std::vector<TIndexEntry> records;
  for (int32_t i = 0; i < 60000; ++i) records.push_back(Record(1, i, DataAt(60000), 40000));
  FakeSetFile(OldName, FileOf({}));
  FakeSetFile(NewName, FileOf(records, std::string(40000, 'x')));
  TPatchSummary s;
  EXPECT_FALSE(MakePatch(Files, s));
  EXPECT_EQ(FakeEvents(), Events{"error: p.mul would exceed 2 GB"});
  EXPECT_EQ(FakeCalls(TFakeOp::Begin), 0u);
}

// Every file operation failing or coming up short in turn: the patch is whole or not there, and
// the inputs are as they were.
TEST_F(MakePatchTest, LeavesNoHalfPatchWhicheverFileOperationFails) {
  const int32_t o = DataAt(3);
  const std::string old =
      FileOf({Record(1, 1, o, 3), Record(1, 2, o + 3, 2), Record(1, 3, o, 1)}, "abcde");
  const std::string now =
      FileOf({Record(1, 1, o, 3), Record(1, 2, o + 3, 2), Record(1, 4, o + 5, 1)}, "abcdXY");
  const std::string expected = Expect(old, now).Patch;
  const TFakeOp ops[] = {TFakeOp::Open,     TFakeOp::Stamp,  TFakeOp::Read,       TFakeOp::ReadAt,
                         TFakeOp::Write,    TFakeOp::Flush,  TFakeOp::Close,      TFakeOp::Begin,
                         TFakeOp::Identity, TFakeOp::Commit, TFakeOp::FlushFolder};
  FakeSetFile(OldName, old);
  FakeSetFile(NewName, now);
  TPatchSummary s;
  ASSERT_TRUE(MakePatch(Files, s));
  std::vector<size_t> calls;
  for (const TFakeOp op : ops) calls.push_back(FakeCalls(op));
  size_t tried = 0;
  for (size_t k = 0; k < std::size(ops); ++k) {
    for (size_t nth = 0; nth < calls[k]; ++nth) {
      for (const bool shortCall : {false, true}) {
        const TFakeOp op = ops[k];
        if (shortCall && op != TFakeOp::Read && op != TFakeOp::ReadAt && op != TFakeOp::Write) {
          continue;
        }
        SCOPED_TRACE(testing::Message() << "operation " << static_cast<int>(op) << " #" << nth
                                        << (shortCall ? " short" : ""));
        FakeReset();
        FakeSetFile(OldName, old);
        FakeSetFile(NewName, now);
        FakeInjectFault({op, nth, 5, shortCall});
        bool made = false;
        try {
          made = MakePatch(Files, s);
        } catch (const TFatalExit&) {
        }
        ++tried;
        // The first open looks for a patch file that is there: failing, it finds none. A write
        // that comes up short is followed by one for the rest.
        const bool harmless =
            (op == TFakeOp::Open && nth == 0) || (op == TFakeOp::Write && shortCall);
        // Once the patch is in place the run has succeeded: a flush of its folder that fails is a
        // note, and the close of an input that fails after it changes nothing.
        const bool noted = op == TFakeOp::FlushFolder;
        const bool placed = noted || (op == TFakeOp::Close && nth > 0);
        EXPECT_EQ(made, harmless || placed);
        EXPECT_EQ(FakeEvents().size(), harmless || (placed && !noted) ? 0u : 1u);
        if (noted) {
          EXPECT_TRUE(FakeEvents()[0].starts_with("note: p.mul: its folder could not be flushed"))
              << FakeEvents()[0];
        }
        EXPECT_EQ(FakeFile(PatchFileName),
                  harmless || placed ? std::optional<std::string>(expected) : std::nullopt);
        EXPECT_EQ(FakeFile(OldName), old);
        EXPECT_EQ(FakeFile(NewName), now);
        if (op == TFakeOp::ReadAt && shortCall) {
          ASSERT_EQ(FakeEvents().size(), 1u);
          EXPECT_TRUE(FakeEvents()[0].ends_with(".mul: it changed during the run"))
              << FakeEvents()[0];
        }
      }
    }
  }
  EXPECT_GT(tried, 15u);
}

}  // namespace
