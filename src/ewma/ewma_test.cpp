/*
 * Checks both averages against short hand-worked runs: the first sample, the warm-up, and Set
 * cutting in early.
 */
#include "ewma/ewma.h"

#include <gtest/gtest.h>

namespace qx::ewma {
namespace {

TEST(EwmaTest, SimpleStartsAtFirstSampleThenDecays) {
  SimpleEWMA e;
  e.Add(10);
  EXPECT_EQ(e.Value(), 10);
  e.Add(40);
  EXPECT_DOUBLE_EQ(e.Value(), 10.0 * 29 / 31 + 40.0 * 2 / 31);
  e.Set(3);
  EXPECT_EQ(e.Value(), 3);
}

TEST(EwmaTest, VariableWarmsUpOverTenSamples) {
  VariableEWMA e(1.0 / 3);
  for (int i = 0; i < 10; ++i) e.Add(2);
  EXPECT_EQ(e.Value(), 0);
  // The eleventh sample ends the warm-up: the mean 2 blends with 5 at decay 1/3, giving 3.
  e.Add(5);
  EXPECT_DOUBLE_EQ(e.Value(), 2.0 * 2 / 3 + 5.0 / 3);
  e.Add(3);
  EXPECT_DOUBLE_EQ(e.Value(), 3.0 * 2 / 3 + 3.0 / 3);
}

TEST(EwmaTest, VariableSetEndsWarmUp) {
  VariableEWMA e(0.5);
  e.Set(4);
  EXPECT_EQ(e.Value(), 4);
  e.Add(8);
  EXPECT_EQ(e.Value(), 6);
}

}  // namespace
}  // namespace qx::ewma
