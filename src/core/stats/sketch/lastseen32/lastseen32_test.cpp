#include "core/stats/sketch/lastseen32/lastseen32.h"

#include <gtest/gtest.h>

#include <random>

namespace qx::lastseen32 {
namespace {

Sketch New(int64_t n) {
  auto s = NewSketch(n);
  EXPECT_TRUE(s.ok());
  return *s;
}

TEST(LastSeen32, MinimumOverTheRows) {
  Sketch s = New(120);  // rows 173 ... 199
  const uint64_t k = 1000;
  EXPECT_EQ(s.Lookup(k), 0u);
  EXPECT_FALSE(s.Update(k, 500));
  EXPECT_EQ(s.Lookup(k), 500u);
  EXPECT_TRUE(s.Update(k, 600));
  EXPECT_EQ(s.Lookup(k), 600u);
  // A second key sharing only row 0's cell with k (k + 173) overwrites that one cell with a
  // later value; k still reads its own, the minimum over the rows.
  EXPECT_FALSE(s.Update(k + 173, 700));
  EXPECT_EQ(s.Lookup(k), 600u);
  // With an older value in the shared cell, k reads the older one.
  (void)s.Update(k + 173, 100);
  EXPECT_EQ(s.Lookup(k), 100u);
}

TEST(LastSeen32, LookupAndUpdateAnswersTheOldCells) {
  Sketch s = New(120);
  EXPECT_EQ(s.LookupAndUpdate(5, 10), 0u);
  EXPECT_EQ(s.LookupAndUpdate(5, 20), 10u);
  EXPECT_EQ(s.Lookup(5), 20u);
}

TEST(LastSeen32, CopiesShareTheCellsAndResetEmptiesThem) {
  Sketch s = New(120);
  Sketch copy = s;
  (void)copy.Update(9, 33);
  EXPECT_EQ(s.Lookup(9), 33u);
  s.Reset();
  EXPECT_EQ(copy.Lookup(9), 0u);
}

TEST(LastSeen32, CapacityAndString) {
  Sketch s = New(0);  // 2 + 3 + 5 + 7 + 11 + 13 + 17 = 58 cells
  EXPECT_EQ(s.Capacity(), 5);
  (void)s.Update(1, 4);
  EXPECT_EQ(s.String(),
            "Modulus 2: [0 4]\n"
            "Modulus 3: [0 4 0]\n"
            "Modulus 5: [0 4 0 0 0]\n"
            "Modulus 7: [0 4 0 0 0 0 0]\n"
            "Modulus 11: [0 4 0 0 0 0 0 0 0 0 0]\n"
            "Modulus 13: [0 4 0 0 0 0 0 0 0 0 0 0 0]\n"
            "Modulus 17: [0 4 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0]\n");
  EXPECT_EQ(New(7500).Capacity(), (10723 + 10729 + 10733 + 10739 + 10753 + 10771 + 10781) / 10);
}

TEST(LastSeen32, CountDistinct) {
  Sketch s = New(120);
  EXPECT_EQ(s.CountDistinct(0), 0);
  for (uint64_t k : {1, 2, 3}) (void)s.Update(k, 10);
  EXPECT_EQ(s.CountDistinct(9), 3);
  EXPECT_EQ(s.CountDistinct(10), 0);
  (void)s.Update(4, 20);
  EXPECT_EQ(s.CountDistinct(9), 4);
  EXPECT_EQ(s.CountDistinct(10), 1);
  // Two keys sharing a cell in row 0 (4 and 4 + 173): the later value wins that cell, but the
  // other rows still count both.
  (void)s.Update(4 + 173, 20);
  EXPECT_EQ(s.CountDistinct(10), 2);
}

// After Reset a used sketch answers as a new one, for cells held in an ordinary allocation
// (120 keys) and in a mapping whose pages Reset gives back (7500 and 100000 keys).
TEST(LastSeen32, ResetAnswersAsANewSketch) {
  for (int64_t n : {120, 7500, 100000}) {
    SCOPED_TRACE(n);
    Sketch used = New(n);
    std::mt19937_64 g(static_cast<uint64_t>(n));
    for (int i = 0; i < 3 * n; ++i) (void)used.Update(g(), static_cast<uint32_t>(1 + g() % 50));
    ASSERT_GT(used.CountDistinct(0), 0);
    used.Reset();
    Sketch fresh = New(n);
    EXPECT_EQ(used.CountDistinct(0), 0);
    std::mt19937_64 h(1);
    for (int i = 0; i < 2000; ++i) {
      const uint64_t k = h() % (2 * static_cast<uint64_t>(n));
      const auto v = static_cast<uint32_t>(1 + h() % 1000);
      ASSERT_EQ(used.LookupAndUpdate(k, v), fresh.LookupAndUpdate(k, v)) << i;
    }
    EXPECT_EQ(used.CountDistinct(0), fresh.CountDistinct(0));
    EXPECT_EQ(used.String(), fresh.String());
  }
}

}  // namespace
}  // namespace qx::lastseen32
