/*
 * Checks the prime table, the rows built from it and the clamping of requested sizes. The table is
 * compared with trial division over its whole range, the row tests expect fixed primes for sizes
 * from negative to kMaxKeys, and the last tests feed fractions, NaN and out-of-range values to the
 * conversions.
 */
#include "core/stats/sketch/lastseen/lastseen.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "support/captured_log.h"

namespace qx::lastseen {
namespace {

using V = std::vector<uint64_t>;

// Stopping at the square root is enough, since a composite n has a divisor d with d·d <= n. It
// shares no code with the sieve, which makes it an independent reference.
bool IsPrime(uint64_t n) {
  if (n < 2) return false;
  for (uint64_t d = 2; d * d <= n; ++d) {
    if (n % d == 0) return false;
  }
  return true;
}

TEST(GetPrimesFrom, Cases) {
  struct Case {
    uint64_t start;
    size_t count;
    V want;
  } cases[] = {
      {0, 3, {2, 3, 5}},
      {2, 2, {2, 3}},
      {3, 2, {3, 5}},
      {4, 1, {5}},
      {172, 7, {173, 179, 181, 191, 193, 197, 199}},
      {5, 0, {}},
      // The table runs out: only six primes from 1,497,990.
      {1497990, 7, {1497997, 1498001, 1498009, 1498027, 1498073, 1498097}},
      {1498098, 7, {}},
      {std::numeric_limits<uint64_t>::max(), 3, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(GetPrimesFrom(c.start, c.count), c.want) << c.start;
}

// The bitmap agrees with trial division over the whole table.
TEST(GetPrimesFrom, TableHoldsExactlyThePrimes) {
  // The count of 1,048,576 exceeds the 749,056 odd numbers in the table, so the scan ends at the
  // table's bound and not at the count.
  const V all = GetPrimesFrom(0, 1u << 20);
  size_t at = 0;
  for (uint64_t n = 0; n < kPrimeTableLimit; ++n) {
    // Walks the list and the integers together: `at` moves on only when its entry is met, so a
    // missing prime or an extra composite fails at that very n.
    const bool listed = at < all.size() && all[at] == n;
    ASSERT_EQ(listed, IsPrime(n)) << n;
    if (listed) ++at;
  }
  // An entry left over here would be a duplicate, out of order or beyond the table.
  EXPECT_EQ(at, all.size());
  EXPECT_EQ(all.back(), 1498097u);
}

V Moduli(const Rows& r) {
  V out;
  for (size_t i = 0; i < kRows; ++i) out.push_back(r.Modulus(i));
  return out;
}

TEST(NewRows, Sizes) {
  struct Case {
    int64_t n;
    V want;
  } cases[] = {
      {0, {2, 3, 5, 7, 11, 13, 17}},
      {-5, {2, 3, 5, 7, 11, 13, 17}},
      {7500, {10723, 10729, 10733, 10739, 10753, 10771, 10781}},
      {120, {173, 179, 181, 191, 193, 197, 199}},
      {1000000, {1428587, 1428593, 1428601, 1428613, 1428631, 1428649, 1428671}},
      {kMaxKeys, {1497983, 1497997, 1498001, 1498009, 1498027, 1498073, 1498097}},
  };
  for (const auto& c : cases) {
    auto r = NewRows(c.n);
    ASSERT_TRUE(r.ok()) << c.n;
    EXPECT_EQ(Moduli(*r), c.want) << c.n;
    // The running sum is where the next row must start, so the rows neither overlap nor leave
    // gaps.
    uint64_t total = 0;
    for (size_t i = 0; i < kRows; ++i) {
      EXPECT_EQ(r->RowStart(i), total);
      total += r->Modulus(i);
    }
    EXPECT_EQ(r->Total(), total);
  }
}

TEST(NewRows, RefusesSizesBeyondTheTable) {
  // The first size starts its search at 1,497,985, from where the table has six primes, one too
  // few. The last would overflow if multiplied by 10 before the size check.
  for (int64_t n : {kMaxKeys + 1, int64_t{2000000}, std::numeric_limits<int64_t>::max()}) {
    auto r = NewRows(n);
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_EQ(r.error().message(), "NewSketch unsupported size");
  }
}

TEST(NewRows, CellIsTheKeyModuloTheRow) {
  auto r = NewRows(120);
  ASSERT_TRUE(r.ok());
  // The top bit is set, so the key exceeds the signed 64-bit range.
  const uint64_t k = 0xfedcba9876543210ull;
  for (size_t i = 0; i < kRows; ++i) EXPECT_EQ(r->Cell(i, k), r->RowStart(i) + k % r->Modulus(i));
}

TEST(SketchSize, SaturatesAndCapsWithAWarning) {
  struct Case {
    double requested;
    int64_t want;
    bool warns;
  } cases[] = {
      {7500, 7500, false},
      {1200.9, 1200, false},
      {0, 0, false},
      {-3, 0, false},
      {std::nan(""), 0, false},
      {-std::numeric_limits<double>::infinity(), 0, false},
      {static_cast<double>(kMaxKeys), kMaxKeys, false},
      {static_cast<double>(kMaxKeys + 1), kMaxKeys, true},
      {1e300, kMaxKeys, true},
      {std::numeric_limits<double>::infinity(), kMaxKeys, true},
  };
  // The limit itself must stay silent and one more key must warn. Infinity is first saturated to
  // the 64-bit maximum, so the warning names that number as the requested size.
  for (const auto& c : cases) {
    testsupport::CapturedLog log;
    EXPECT_EQ(SketchSize(c.requested, "max-tag-slots"), c.want) << c.requested;
    const std::string text = log.Text();
    EXPECT_EQ(text.find("[WARN]") != std::string::npos, c.warns) << c.requested << text;
    if (c.warns) {
      EXPECT_NE(text.find("max-tag-slots: a sketch for "), std::string::npos) << text;
      EXPECT_NE(text.find("using 1048588 keys"), std::string::npos) << text;
    }
  }
}

TEST(SaturatingCount, Cases) {
  EXPECT_EQ(SaturatingCount(2.0 * 10.0 * 60), 1200);
  EXPECT_EQ(SaturatingCount(0.99), 0);
  EXPECT_EQ(SaturatingCount(1e19), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(SaturatingCount(std::nan("")), 0);
}

}  // namespace
}  // namespace qx::lastseen
