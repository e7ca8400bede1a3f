#include "patch/passes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <numeric>
#include <random>

#include "index/index_file.h"
#include "index/index_file_testing.h"
#include "patch/passes_reference.h"

namespace {

/// The block that stands for number `n`: the passes only move block references, never read
/// what they name.
TBlockRef Block(size_t n) {
  return TBlockRef{1, static_cast<uint32_t>(n)};
}

/// Entries named by their Extra; `keys` are (GroupId, ItemId) pairs, Extra counts from `first`.
TEntryTable Keys(const std::vector<std::pair<int32_t, int32_t>>& keys, uint32_t first) {
  TEntryTable table;
  for (const auto& [group, item] : keys) {
    const uint32_t extra = first + static_cast<uint32_t>(table.Entries.size());
    table.Entries.push_back(Record(group, item, 1, 1, extra));
    table.Blocks.push_back(Block(extra));
  }
  return table;
}

std::vector<uint32_t> Extras(const TEntryTable& table) {
  std::vector<uint32_t> extras;
  for (size_t i = 0; i < table.Entries.size(); ++i) {
    extras.push_back(table.Entries[i].Extra);
    EXPECT_EQ(table.Blocks[i], Block(table.Entries[i].Extra)) << "block moved apart";
  }
  return extras;
}

/// The three passes one after the other, as in a run; gives the target's table.
TEntryTable RunPasses(TEntryTable target, TEntryTable patch) {
  RemoveDuplicates(target);
  MergePatches(target, patch);
  EXPECT_TRUE(patch.Entries.empty());
  SortEntries(target);
  return target;
}

TEST(PassesTest, GiveTheResultsOfTheRules) {
  // Target entries are named 0, 1, 2 ... and patch entries 100, 101 ... in file order.
  struct TCase {
    const char* What;
    std::vector<std::pair<int32_t, int32_t>> Target, Patch;
    std::vector<uint32_t> Result;
  };
  const TCase cases[] = {
      {"nothing at all", {}, {}, {}},
      {"an empty patch sorts the target", {{2, 1}, {1, 1}}, {}, {1, 0}},
      {"an empty target takes the patch in order", {}, {{3, 3}, {1, 1}}, {101, 100}},
      {"a single entry", {{7, 7}}, {}, {0}},
      {"the last of a repeated key stays",
       {{9, 9}, {5, 5}, {1, 0}, {1, 1}, {5, 5}, {1, 2}, {1, 3}, {1, 4}, {5, 5}},
       {},
       {2, 3, 5, 6, 7, 8, 0}},
      {"the last two entries share a key", {{1, 1}, {2, 2}, {2, 2}}, {}, {0, 2}},
      {"a patch entry takes the place of its key", {{1, 1}, {1, 2}}, {{1, 2}}, {0, 100}},
      {"a patch entry of a new key is added", {{1, 1}}, {{1, 0}}, {100, 0}},
      {"of a key the target holds, the first patch entry wins",
       {{1, 1}},
       {{1, 1}, {1, 1}, {1, 1}},
       {100}},
      {"a new key twice is added twice, the later one first", {}, {{4, 4}, {4, 4}}, {101, 100}},
      {"the same ItemId under two GroupIds is two keys", {{1, 5}, {2, 5}}, {{3, 5}}, {0, 1, 100}},
      {"keys are signed",
       {{0, 0}, {-1, 0}, {0, INT_MIN}, {0, INT_MAX}, {INT_MIN, -1}},
       {},
       {4, 1, 2, 0, 3}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(Extras(RunPasses(Keys(c.Target, 0), Keys(c.Patch, 100))), c.Result);
  }
}

TEST(PassesTest, ReportWhatTheyDid) {
  TEntryTable target = Keys({{1, 1}, {1, 1}, {2, 2}, {3, 3}}, 0);
  TEntryTable patch = Keys({{2, 2}, {2, 2}, {9, 9}, {3, 3}}, 100);
  EXPECT_EQ(RemoveDuplicates(target), 1u);
  const TMergeCounts merge = MergePatches(target, patch);
  EXPECT_EQ(merge.Replaced, 2u);
  EXPECT_EQ(merge.Dropped, 1u);
  EXPECT_EQ(merge.Added, 1u);
}

TEST(PassesTest, MergePatchesAppendsInPlaceWhereTheTargetHasRoom) {
  TEntryTable target = Keys({{1, 1}, {1, 3}, {1, 5}}, 0);
  target.Entries.reserve(5);
  target.Blocks.reserve(5);
  const TIndexEntry* const entries = target.Entries.data();
  const TBlockRef* const blocks = target.Blocks.data();
  TEntryTable patch = Keys({{1, 2}, {1, 3}, {1, 4}}, 100);
  const TMergeCounts merge = MergePatches(target, patch);
  EXPECT_EQ(merge.Added, 2u);
  EXPECT_EQ(Extras(target), (std::vector<uint32_t>{0, 101, 2, 102, 100}));
  EXPECT_EQ(target.Entries.data(), entries) << "the entries were moved";
  EXPECT_EQ(target.Blocks.data(), blocks) << "the blocks were moved";
}

/// A random table: few distinct keys, so many repeats, of both signs and at the extremes.
TEntryTable RandomTable(std::mt19937& random, uint32_t& next, size_t maxCount) {
  static constexpr int32_t Values[] = {INT_MIN, -2, -1, 0, 1, 2, 33, INT_MAX};
  std::uniform_int_distribution<size_t> count(0, maxCount);
  std::uniform_int_distribution<size_t> value(0, std::size(Values) - 1);
  TEntryTable table;
  for (size_t n = count(random); n > 0; --n) {
    table.Entries.push_back(Record(Values[value(random)], Values[value(random)], 1, 1, next));
    table.Blocks.push_back(random() % 5 == 0 ? NoBlock : Block(next));
    ++next;
  }
  return table;
}

/// A copy of the entries and blocks of `table` (its images stay with it).
TEntryTable Copy(const TEntryTable& table) {
  return {table.Entries, table.Blocks, {}};
}

void ExpectSame(const TEntryTable& actual, const TEntryTable& expected) {
  EXPECT_EQ(actual.Entries, expected.Entries);
  EXPECT_EQ(actual.Blocks, expected.Blocks);
}

/// Runs the three passes one after the other, as in a run, on copies of `target` and `patch`,
/// and expects the literal rules' result.
void ExpectPassesMatchTheLiteralRules(const TEntryTable& target, const TEntryTable& patch) {
  TEntryTable expected = Copy(target), expectedPatch = Copy(patch);
  reference::RemoveDuplicates(expected);
  reference::MergePatches(expected, expectedPatch);
  reference::SortEntries(expected);
  ExpectSame(RunPasses(Copy(target), Copy(patch)), expected);
}

TEST(PassesTest, MatchTheLiteralRulesOnRandomTables) {
  std::mt19937 random(20261221);
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE(round);
    uint32_t next = 0;
    TEntryTable target = RandomTable(random, next, 40);
    TEntryTable patch = RandomTable(random, next, 20);

    // Each pass on its own, on tables that may hold repeats anywhere.
    TEntryTable expected = Copy(target), actual = Copy(target);
    reference::RemoveDuplicates(expected);
    RemoveDuplicates(actual);
    ExpectSame(actual, expected);

    expected = Copy(target);
    actual = Copy(target);
    TEntryTable expectedPatch = Copy(patch), actualPatch = Copy(patch);
    reference::MergePatches(expected, expectedPatch);
    MergePatches(actual, actualPatch);
    ExpectSame(actual, expected);

    expected = Copy(target);
    actual = Copy(target);
    reference::SortEntries(expected);
    SortEntries(actual);
    ExpectSame(actual, expected);

    // And one after the other, as in a run.
    ExpectPassesMatchTheLiteralRules(target, patch);
  }
}

TEST(PassesTest, MatchTheLiteralRulesOnLargeTables) {
  std::mt19937 random(7);
  uint32_t next = 0;
  TEntryTable target, patch;
  std::uniform_int_distribution<int32_t> key(-3000, 3000);
  for (int i = 0; i < 20000; ++i) {
    TEntryTable& table = i % 4 == 0 ? patch : target;
    table.Entries.push_back(Record(key(random) / 1000, key(random), 1, 1, next));
    table.Blocks.push_back(Block(next % (1 << 16)));
    ++next;
  }
  ExpectPassesMatchTheLiteralRules(target, patch);
}

// A patch too large to be looked up by a hash index is merged in key order, and its entries put
// into the target a bucket of positions at a time: a target of several buckets in no order, and
// a patch whose keys fall on target entries all over it, most of them many times, some new. (Most
// fall on the first entries, where the literal rules' search for them ends soon.)
TEST(PassesTest, MergePatchesMatchesTheLiteralRulesForALargePatchAndTarget) {
  std::mt19937 random(11);
  std::vector<int32_t> items(140000);
  std::iota(items.begin(), items.end(), -70000);
  std::shuffle(items.begin(), items.end(), random);
  uint32_t next = 0;
  TEntryTable target, patch;
  for (const int32_t item : items) {
    target.Entries.push_back(Record(3, item * 2, 1, 1, next));
    target.Blocks.push_back(Block(next++));
  }
  std::uniform_int_distribution<size_t> first(0, 999), any(0, items.size() - 1);
  for (int i = 0; i < 70000; ++i) {
    const int32_t item =
        i % 140 == 0 ? items[any(random)] * 2 + (i % 280 == 0 ? 1 : 0) : items[first(random)] * 2;
    patch.Entries.push_back(Record(3, item, 1, 1, next));
    patch.Blocks.push_back(Block(next++));
  }
  TEntryTable expected = Copy(target), expectedPatch = Copy(patch);
  reference::MergePatches(expected, expectedPatch);
  MergePatches(target, patch);
  ExpectSame(target, expected);
}

TEST(PassesTest, RemoveDuplicatesKeepsTheRightEntriesHoweverManyGo) {
  // The kept entries are moved down by as many places as entries went: by fewer places than
  // are moved at a time, by exactly that many, by more, and by most of the table.
  for (const size_t went : {1, 2, 101, 102, 103, 255, 256, 257, 1024, 4000}) {
    SCOPED_TRACE(went);
    std::mt19937 random(static_cast<uint32_t>(went));
    std::vector<int32_t> items(5000);
    std::iota(items.begin(), items.end(), -2500);
    std::shuffle(items.begin(), items.end(), random);
    TEntryTable table;
    uint32_t next = 0;
    // The first `went` keys come twice, the second time at once, so the first of each goes.
    for (size_t i = 0; i < items.size(); ++i) {
      for (int twice = 0; twice < (i < went ? 2 : 1); ++twice) {
        table.Entries.push_back(Record(1, items[i], 1, 1, next));
        table.Blocks.push_back(Block(next++));
      }
    }
    TEntryTable expected = Copy(table);
    reference::RemoveDuplicates(expected);
    EXPECT_EQ(RemoveDuplicates(table), went);
    ExpectSame(table, expected);
  }
}

// The sort behind the passes takes a pass for each digit in which the keys differ, and none
// for keys in order: tables whose keys spread over every bit, over a few high and low bits
// only, or come in order or against it.
TEST(PassesTest, MatchTheLiteralRulesWhateverTheSpreadOfTheKeys) {
  struct TSpread {
    const char* What;
    std::function<std::pair<int32_t, int32_t>(size_t i, std::mt19937& random)> Key;
  };
  const auto any = [](std::mt19937& random) { return static_cast<int32_t>(random()); };
  const TSpread spreads[] = {
      {"every bit of both halves",
       [&](size_t, std::mt19937& r) {
         return std::pair{any(r), any(r)};
       }},
      {"the extremes only",
       [](size_t, std::mt19937& r) {
         return std::pair{r() % 2 ? INT_MIN : INT_MAX, r() % 2 ? INT_MIN : INT_MAX};
       }},
      {"the top and bottom bits, the middle ones alike",
       [](size_t, std::mt19937& r) {
         const auto spread = [&] {
           return static_cast<int32_t>((r() & 0xC0000003u) | 0x00ABC000u);
         };
         return std::pair{spread(), spread()};
       }},
      {"in order, each key thrice",
       [](size_t i, std::mt19937&) {
         return std::pair{static_cast<int32_t>(i / 900) - 1, static_cast<int32_t>(i / 3)};
       }},
      {"against the order",
       [](size_t i, std::mt19937&) {
         return std::pair{-static_cast<int32_t>(i / 500), -static_cast<int32_t>(i)};
       }},
      {"over more keys than a bit each would hold",
       [](size_t, std::mt19937& r) {
         return std::pair{static_cast<int32_t>(r() % 4), static_cast<int32_t>(r() % (1 << 24))};
       }},
  };
  for (const TSpread& spread : spreads) {
    SCOPED_TRACE(spread.What);
    std::mt19937 random(5);
    uint32_t next = 0;
    TEntryTable target, patch;
    std::vector<std::pair<int32_t, int32_t>> keys;
    for (size_t i = 0; i < 3000; ++i) {
      TEntryTable& table = i % 5 == 0 ? patch : target;
      // Some keys come twice in a row (in or against the order still), so that there are
      // repeats to remove and patch entries to place.
      keys.push_back(i % 7 == 6 ? keys[i - 1] : spread.Key(i, random));
      const auto [group, item] = keys.back();
      table.Entries.push_back(Record(group, item, 1, 1, next));
      table.Blocks.push_back(Block(next % (1 << 16)));
      ++next;
    }
    ExpectPassesMatchTheLiteralRules(target, patch);
  }
}

// A table in no order is radix sorted by its keys packed into the fewest bits, a digit of at
// most 9 bits a pass for some 3,000 entries: keys that span 3 to 64 bits take each number of
// passes from one to eight (3 and 9 bits fit one digit). After an odd number of passes the
// sorted entries stand in the second pair of lists, and must come back.
TEST(PassesTest, SortEntriesMatchesTheLiteralRulesAtEveryNumberOfPasses) {
  for (const unsigned bits : {3u, 9u, 14u, 23u, 32u, 41u, 50u, 59u, 64u}) {
    SCOPED_TRACE(testing::Message() << "keys of " << bits << " bits");
    const unsigned lowBits = std::min(bits, 32u), highBits = bits - lowBits;
    const uint64_t lowMost = (uint64_t{1} << lowBits) - 1, highMost = (uint64_t{1} << highBits) - 1;
    std::mt19937_64 random(bits);
    TEntryTable table;
    for (uint32_t i = 0; i < 3000; ++i) {
      // Each half of the key counts up from its least value; the first two entries hold the
      // least and the most of both, so that the keys span all the bits. Every fourth entry
      // repeats the key of one before it, so that equal keys must keep their order.
      uint64_t high = i == 1 ? highMost : random() & highMost;
      uint64_t low = i == 1 ? lowMost : random() & lowMost;
      if (i == 0) high = low = 0;
      TIndexEntry entry{static_cast<int32_t>(static_cast<uint32_t>(high) ^ 0x80000000u),
                        static_cast<int32_t>(static_cast<uint32_t>(low) ^ 0x80000000u), 1, 1, i};
      if (i % 4 == 3) {
        const TIndexEntry& earlier = table.Entries[random() % i];
        entry.GroupId = earlier.GroupId;
        entry.ItemId = earlier.ItemId;
      }
      table.Entries.push_back(entry);
      table.Blocks.push_back(Block(i));
    }
    TEntryTable expected = Copy(table);
    reference::SortEntries(expected);
    SortEntries(table);
    ExpectSame(table, expected);
  }
}

}  // namespace
