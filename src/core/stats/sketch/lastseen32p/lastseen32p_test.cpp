/*
 * Checks the rising values, the handling of 0, the result codes with their counters, and the size
 * limit. Most tests use a 120-key sketch; the undecided case needs the tiny 58-cell one, where
 * other keys soon fill the cells of a key that was never stored.
 */
#include "core/stats/sketch/lastseen32p/lastseen32p.h"

#include <gtest/gtest.h>

namespace qx::lastseen32p {
namespace {

Sketch New(int64_t n) {
  auto s = NewSketch(n);
  EXPECT_TRUE(s.ok());
  return std::move(*s);
}

TEST(LastSeen32p, ValuesNeverDecrease) {
  Sketch s = New(120);
  EXPECT_EQ(s.Update(7, 100), set::kNeverSeen);
  EXPECT_EQ(s.firstValue(), 100u);
  // The 50 is below the latest value, so the cells are rewritten with 100.
  EXPECT_EQ(s.Update(7, 50), set::kDefinitelySeen);
  const Seen got = s.Lookup(7);
  EXPECT_EQ(got.value, 100u);
  EXPECT_EQ(got.result, set::kDefinitelySeen);
  EXPECT_EQ(s.Update(8, 150), set::kNeverSeen);
  EXPECT_EQ(s.lastValue(), 150u);
}

TEST(LastSeen32p, AFirstValueOfZeroIsStoredAsOne) {
  Sketch s = New(120);
  EXPECT_EQ(s.Update(7, 0), set::kNeverSeen);
  EXPECT_EQ(s.Lookup(7).value, 1u);
  EXPECT_EQ(s.firstValue(), 1u);
  // A key whose lower half is 0 still leaves non-empty cells.
  EXPECT_EQ(s.Update(0x500000000ull, 0), set::kNeverSeen);
  EXPECT_EQ(s.Lookup(0x500000000ull).result, set::kDefinitelySeen);
}

TEST(LastSeen32p, LookupAndUpdate) {
  Sketch s = New(120);
  Seen first = s.LookupAndUpdate(9, 10);
  EXPECT_EQ(first.value, 0u);
  EXPECT_EQ(first.result, set::kNeverSeen);
  Seen again = s.LookupAndUpdate(9, 20);
  EXPECT_EQ(again.value, 10u);
  EXPECT_EQ(again.result, set::kDefinitelySeen);
  EXPECT_EQ(s.Lookup(9).value, 20u);
  // The second store found its own fingerprint, so neither counter moved.
  EXPECT_EQ(s.usedLower(), 1u);
  EXPECT_EQ(s.usedUpper(), 1u);
}

TEST(LastSeen32p, UndecidedKeysAnswerTheSmallestValue) {
  Sketch s = New(0);  // rows 2 ... 17
  uint32_t v = 1;
  // Fills the cells of key 3 with other keys. Key 1006 takes the last empty one, in row 17, with v
  // = 8; the smallest value is then 5, left by key 1003 in row 5. No stored key has the
  // fingerprint 3, so the answer is undecided.
  for (uint64_t k = 1000; s.Lookup(3).result == set::kNeverSeen; ++k) (void)s.Update(k, ++v);
  const Seen got = s.Lookup(3);
  ASSERT_EQ(got.result, set::kPerhapsSeen);
  EXPECT_GT(got.value, 1u);
  EXPECT_LE(got.value, v);
  EXPECT_EQ(s.LookupAndUpdate(3, 0).result, set::kPerhapsSeen);
  // A smaller value is taken as the latest one.
  EXPECT_EQ(s.Lookup(3).value, v);
  EXPECT_EQ(s.Lookup(3).result, set::kDefinitelySeen);
}

TEST(LastSeen32p, RefusedSize) {
  // One key above kMaxKeys.
  auto s = NewSketch(1048589);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "NewSketch unsupported size");
}

}  // namespace
}  // namespace qx::lastseen32p
