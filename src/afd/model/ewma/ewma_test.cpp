/*
 * Follows the model through its stages: empty, after one value, after two, and running. Most
 * expected numbers are worked out by hand from factors such as 0.5 and 0.25, whose results are
 * exact in binary, so plain equality can be used. Constant series isolate the coverage, and
 * one-sided or two-value series isolate the errors and the rounding of the interval.
 */
#include "afd/model/ewma/ewma.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qx::afd::ewma {
namespace {

Model Make(double alpha, double beta = 0, double decay = 0.03686635944700463, double m = 2.1) {
  return Model({.alpha = alpha, .beta = beta, .error_decay = decay, .multiplier = m});
}

TEST(Ewma, NewModelKnowsNothing) {
  Model m = Make(0.01);
  EXPECT_TRUE(std::isnan(m.Mean()));
  EXPECT_TRUE(std::isnan(m.SquareError()));
  EXPECT_TRUE(std::isnan(m.PredictionInterval().Lower()));
  EXPECT_TRUE(std::isnan(m.PredictionInterval().Upper()));
  // Coverage starts at 0 rather than NaN, so a new model simply fails a coverage threshold.
  EXPECT_EQ(m.Coverage(), 0);
  EXPECT_EQ(m.String(), "(a=0.0100, b=0.0000, m=2.1000){l=NaN t=NaN e=(NaN, NaN) c=0.0000}");
}

TEST(Ewma, FirstValueSetsLevelSecondSetsTrendAndErrors) {
  Model m = Make(0.5, 0.25, 0.5, 2);
  m.Update(10);
  EXPECT_EQ(m.Mean(), 10);
  // The missing trend is what sends the next value to the second stage of Update.
  EXPECT_TRUE(std::isnan(m.Trend()));
  EXPECT_TRUE(std::isnan(m.PredictionInterval().Upper()));
  m.Update(12);
  EXPECT_EQ(m.Mean(), 11);       // 0.5 * 10 + 0.5 * 12
  EXPECT_EQ(m.Trend(), 0.25);    // beta * (second - new level)
  EXPECT_EQ(m.ErrorBelow(), 4);  // (10 - 12)^2
  EXPECT_EQ(m.ErrorAbove(), 4);
  EXPECT_EQ(m.Coverage(), 0);  // no interval yet: outside
  EXPECT_EQ(m.String(),
            "(a=0.5000, b=0.2500, m=2.0000){l=11.0000 t=0.2500 e=(4.0000, 4.0000) c=0.0000}");
}

TEST(Ewma, LaterValuesAreJudgedAgainstTheStateBefore) {
  Model m = Make(0.5, 0.25, 0.5, 2);
  m.Update(10);
  m.Update(12);
  // F = 11.25; half-widths ceil(sqrt(4)) * 2 = 4 on both sides.
  EXPECT_EQ(m.PredictionInterval().Lower(), 7);
  EXPECT_EQ(m.PredictionInterval().Upper(), 16);

  m.Update(20);  // above the interval and the forecast
  EXPECT_EQ(m.Coverage(), 0);
  // 0.5 * 11.25 + 0.5 * 20. The trend below is 0.75 * 0.25 + 0.25 * (15.625 - 11), measured from
  // the old level and not from the forecast.
  EXPECT_EQ(m.Mean(), 15.625);
  EXPECT_EQ(m.Trend(), 1.34375);
  EXPECT_EQ(m.ErrorAbove(), 40.28125);  // 0.5 * 4 + 0.5 * (11.25 - 20)^2
  EXPECT_EQ(m.ErrorBelow(), 4);
  // F = 16.96875: down by ceil(2) * 2, up by ceil(6.35) * 2.
  EXPECT_EQ(m.PredictionInterval().Lower(), 12);
  EXPECT_EQ(m.PredictionInterval().Upper(), 31);

  m.Update(14);  // inside, below the forecast
  // 14 lies in [12, 31], so the coverage is 0.5 * 0 + 0.5 * 1.
  EXPECT_EQ(m.Coverage(), 0.5);
  EXPECT_EQ(m.Mean(), 15.484375);
  EXPECT_EQ(m.Trend(), 0.97265625);
  // 0.5 * 4 + 0.5 * (16.96875 - 14)^2; the error above keeps its value because 14 is under the
  // forecast.
  EXPECT_EQ(m.ErrorBelow(), 6.40673828125);
  EXPECT_EQ(m.ErrorAbove(), 40.28125);
  EXPECT_EQ(m.SquareError(), 6.40673828125 + 40.28125);
}

TEST(Ewma, ConstantSeriesStaysExactAndCoverageGrows) {
  for (double alpha : {0.0244140625, 0.01, 0.00095367431640625}) {
    for (double c : {0.0, 7.0}) {
      Model m = Make(alpha);
      m.Update(c);
      m.Update(c);
      for (int k = 1; k <= 300; ++k) {
        m.Update(c);
        ASSERT_EQ(m.ErrorBelow(), 0) << alpha << " " << c << " " << k;
        ASSERT_EQ(m.ErrorAbove(), 0);
        ASSERT_EQ(m.Trend(), 0);
        ASSERT_EQ(m.PredictionInterval().Lower(), c);
        ASSERT_EQ(m.PredictionInterval().Upper(), c);
        // k counts from the third value, as the first two add nothing to the coverage. The
        // tolerance absorbs the rounding of up to 300 smoothing steps.
        ASSERT_NEAR(m.Coverage(), 1 - std::pow(1 - alpha, k), 1e-12);
      }
    }
  }
}

// The first value after which a constant series gives a coverage above the threshold.
TEST(Ewma, FirstValueWithEnoughCoverage) {
  struct Case {
    double alpha, threshold;
    int first;
  };
  for (const Case& c :
       {Case{0.0244140625, 0.8, 68}, Case{0.01, 0.8, 163}, Case{0.00095367431640625, 0.85, 1991}}) {
    Model m = Make(c.alpha);
    int n = 0;
    // The cap ends the loop if the threshold is never passed. For 0.01 it takes 161 values inside
    // the interval after the first two, so n stops at 163.
    while (!(m.Coverage() > c.threshold) && n < 10000) {
      m.Update(3);
      ++n;
    }
    EXPECT_EQ(n, c.first) << c.alpha;
  }
}

TEST(Ewma, OnlyTheSideOfTheErrorWidens) {
  Model up = Make(0.1);
  Model down = Make(0.1);
  // Three equal values leave level 100 and both errors 0, so a later error can only come from the
  // ramps.
  for (double x : {100.0, 100.0, 100.0}) {
    up.Update(x);
    down.Update(x);
  }
  for (int i = 1; i <= 5; ++i) {
    up.Update(100 + 10 * i);
    down.Update(100 - 10 * i);
  }
  EXPECT_EQ(up.ErrorBelow(), 0);
  EXPECT_GT(up.ErrorAbove(), 0);
  EXPECT_EQ(down.ErrorAbove(), 0);
  EXPECT_GT(down.ErrorBelow(), 0);
  const double fu = up.Mean() + up.Trend(), fd = down.Mean() + down.Trend();
  // An error of 0 gives that side no width, so its bound is just the forecast rounded outward.
  EXPECT_EQ(up.PredictionInterval().Lower(), std::floor(fu));
  EXPECT_GT(up.PredictionInterval().Upper(), std::ceil(fu));
  EXPECT_EQ(down.PredictionInterval().Upper(), std::ceil(fd));
  EXPECT_LT(down.PredictionInterval().Lower(), std::floor(fd));
}

// The root of each error is rounded up to a whole number before the multiplier.
TEST(Ewma, HalfWidthIsAWholeMultipleOfTheMultiplier) {
  struct Case {
    double second;  // the error is (100 - second)^2
    double lower, upper;
  };
  // The errors are 0, 0.25, 1, 1.01 and 4; their roots round up to 0, 1, 1, 2 and 2, and times 3
  // the half-widths are 0, 3, 3, 6 and 6.
  for (const Case& c : {Case{100, 100, 100}, Case{100.5, 97, 103}, Case{101, 97, 103},
                        Case{100 + std::sqrt(1.01), 94, 106}, Case{102, 94, 106}}) {
    Model m = Make(0, 0, 0.5, 3);  // alpha 0 keeps the level at the first value
    m.Update(100);
    m.Update(c.second);
    EXPECT_EQ(m.PredictionInterval().Lower(), c.lower) << c.second;
    EXPECT_EQ(m.PredictionInterval().Upper(), c.upper) << c.second;
  }
}

TEST(Ewma, ValueThatIsNotANumberCountsAsOutside) {
  Model m = Make(0.5);
  m.Update(1);
  m.Update(1);
  m.Update(1);
  const double before = m.Coverage();
  m.Update(std::nan(""));
  // The third value brought the coverage to 0.5; NaN fails both bound comparisons, so only the
  // decay by 1 - alpha applies.
  EXPECT_EQ(m.Coverage(), before / 2);
}

}  // namespace
}  // namespace qx::afd::ewma
