#include "patch/key_index.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace {

TEST(KeyIndexTest, FindsWhatWasAddedFirst) {
  std::mt19937_64 random(1);
  TKeyIndex index = MakeKeyIndex(5000);
  std::map<uint64_t, size_t> expected;
  for (size_t i = 0; i < 5000; ++i) {
    // Few distinct values in the low bits and the extremes, so that many keys repeat.
    const uint64_t key = i % 3 == 0 ? random() : (random() % 50) << (i % 64);
    const auto [at, added] = expected.emplace(key, i);
    EXPECT_EQ(FindOrAdd(index, key, i), at->second);
  }
  for (const auto& [key, position] : expected) EXPECT_EQ(Find(index, key), position);
  EXPECT_EQ(Find(index, 0xFFFF'FFFF'FFFF'FFFFu), NoPosition);
  EXPECT_EQ(Find(MakeKeyIndex(0), 0), NoPosition);
}

}  // namespace
