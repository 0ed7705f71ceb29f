/*
 * Pins both edges of the detector's run count: the observation at which a fault first appears, and
 * the values that end a run.
 */
#include "afd/detector/pile_up/pile_up.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qx::afd::pile_up {
namespace {

TEST(PileUp, FaultFromTheSixtiethObservationAtOrAboveOneHundred) {
  Detector d;
  for (int i = 1; i <= 59; ++i) ASSERT_FALSE(d.Update(0, 150)) << i;
  auto f = d.Update(0, 150);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Detector, "pile-up");
  EXPECT_EQ(f->Duration, 0);
  EXPECT_EQ(f->Severity, 15);
  EXPECT_EQ(f->Diagnostics, "pile-up {c: 150.000000}");
  // Every further observation at or above the threshold is a fault too.
  auto g = d.Update(1e6, 100);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Severity, 10);
  EXPECT_EQ(g->Diagnostics, "pile-up {c: 100.000000}");
}

TEST(PileUp, ADropBelowResetsTheCount) {
  // 99.999 lies just under the threshold; NaN compares false with everything, so a plain "< 100"
  // test would miss it.
  for (double drop : {99.0, 99.999, std::nan("")}) {
    Detector d;
    // 70 observations put the detector past its first fault before the drop.
    for (int i = 0; i < 70; ++i) (void)d.Update(0, 150);
    ASSERT_FALSE(d.Update(0, drop)) << drop;
    for (int i = 1; i <= 59; ++i) ASSERT_FALSE(d.Update(0, 100)) << drop << " " << i;
    EXPECT_TRUE(d.Update(0, 100)) << drop;
  }
}

}  // namespace
}  // namespace qx::afd::pile_up
