/*
 * Checks the three comparisons at, just outside and without usable bounds, and the text form. The
 * detector and the coverage both depend on how bounds and NaN compare.
 */
#include "afd/model/interval/interval.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qx::afd::interval {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Interval, BoundsBelongToIt) {
  struct Case {
    double x;
    bool contains, above, below;
  };
  const Interval i(2, 5);
  for (const Case& c :
       {Case{2, true, false, false}, Case{5, true, false, false}, Case{1.999, false, false, true},
        Case{5.001, false, true, false}, Case{kNaN, false, false, false}}) {
    // For NaN all three answers are false, so Contains cannot be replaced by "neither above nor
    // below".
    EXPECT_EQ(i.Contains(c.x), c.contains) << c.x;
    EXPECT_EQ(i.Above(c.x), c.above) << c.x;
    EXPECT_EQ(i.Below(c.x), c.below) << c.x;
  }
}

TEST(Interval, WithoutBoundsNothingCompares) {
  const Interval i(kNaN, kNaN);
  EXPECT_FALSE(i.Contains(0));
  EXPECT_FALSE(i.Above(0));
  EXPECT_FALSE(i.Below(0));
}

TEST(Interval, TextHasSixDecimals) {
  EXPECT_EQ(Interval(2, 5).String(), "(2.000000, 5.000000)");
  EXPECT_EQ(Interval(-0.25, 1e7 / 3).String(), "(-0.250000, 3333333.333333)");
  EXPECT_EQ(Interval(kNaN, kNaN).String(), "(NaN, NaN)");
  // Infinite bounds carry a sign in the text, NaN does not.
  EXPECT_EQ(Interval(-INFINITY, INFINITY).String(), "(-Inf, +Inf)");
}

}  // namespace
}  // namespace qx::afd::interval
