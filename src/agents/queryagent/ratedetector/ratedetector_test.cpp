#include "agents/queryagent/ratedetector/ratedetector.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qx::ratedetector {
namespace {

using std::chrono::seconds;

// A clock at the start of a 90-second bucket.
constexpr int64_t kBucketStart = 1700000010;  // 18888889 * 90
static_assert(kBucketStart % 90 == 0);

runtime::Time At(int64_t s) { return runtime::Time(seconds(s)); }

TEST(RateDetector, NewDetector) {
  runtime::ManualClock clock(At(kBucketStart + 5));
  Detector d = New(10, clock);
  EXPECT_EQ(d.bucketWidth(), 90);
  EXPECT_EQ(d.startingTime(), kBucketStart + 5);
  EXPECT_EQ(d.currentTime(), 0);
  EXPECT_FALSE(d.HighRate());
}

TEST(RateDetector, AverageIsPerAdvancingSecond) {
  runtime::ManualClock clock(At(kBucketStart));
  Detector d = New(10, clock);
  d.Inc(At(kBucketStart), 3);
  d.Inc(At(kBucketStart), 3);      // the same second
  d.Inc(At(kBucketStart + 7), 4);  // a second that advances
  EXPECT_EQ(d.currentValue(), 10);
  EXPECT_EQ(d.numSeconds(), 2);
  d.Inc(At(kBucketStart + 5), 1);  // an earlier second does not advance
  EXPECT_EQ(d.numSeconds(), 2);
  EXPECT_EQ(d.currentTime(), kBucketStart + 5);
  d.Inc(At(kBucketStart + 90), 1);  // the next bucket closes this one: 11 / 2
  EXPECT_EQ(d.previousAvgRate(), 5.5);
  EXPECT_EQ(d.decay(), 5.5);
  EXPECT_EQ(d.currentValue(), 1);
  EXPECT_EQ(d.numSeconds(), 1);
}

// Twelve new tags in every second through successive buckets, threshold 10.
TEST(RateDetector, RunOfHighBucketsCountsOneBucketLate) {
  runtime::ManualClock clock(At(kBucketStart));
  Detector d = New(10, clock);
  auto second = [&](int64_t s, int tags) {
    for (int i = 0; i < tags; ++i) d.Inc(At(s), 1);
  };
  for (int64_t s = kBucketStart; s < kBucketStart + 270; ++s) second(s, 12);
  EXPECT_EQ(d.iterationsOverThreshold(), 1);
  second(kBucketStart + 270, 12);  // the fourth bucket's first tag
  EXPECT_EQ(d.iterationsOverThreshold(), 2);
  EXPECT_FALSE(d.HighRate());
  for (int64_t s = kBucketStart + 271; s < kBucketStart + 360; ++s) second(s, 12);
  second(kBucketStart + 360, 12);  // the fifth bucket opens
  EXPECT_EQ(d.iterationsOverThreshold(), 3);
  EXPECT_EQ(d.previousAvgRate(), 12);
  EXPECT_TRUE(d.HighRate());

  // The fifth bucket averages 11.6 (a fall of 0.4): still high when the sixth opens.
  for (int64_t s = kBucketStart + 361; s < kBucketStart + 450; ++s) second(s, 12);
  // 89 seconds of 12 and one of 12 so far; make the sum 90 · 11.6 = 1044.
  d.Inc(At(kBucketStart + 449), 1044 - 1080);
  second(kBucketStart + 450, 12);
  EXPECT_DOUBLE_EQ(d.previousAvgRate(), 11.6);
  EXPECT_TRUE(d.HighRate());
  // The sixth averages 11.0 (a fall of 0.6): no longer high, though the run goes on.
  for (int64_t s = kBucketStart + 451; s < kBucketStart + 540; ++s) second(s, 11);
  d.Inc(At(kBucketStart + 539), -1);  // 12 + 89 · 11 - 1 = 990 = 90 · 11
  second(kBucketStart + 540, 12);
  EXPECT_DOUBLE_EQ(d.previousAvgRate(), 11);
  EXPECT_EQ(d.iterationsOverThreshold(), 5);
  EXPECT_FALSE(d.HighRate());
  // A bucket below the threshold ends the run when the bucket after it closes.
  second(kBucketStart + 630, 1);  // closes the seventh (12 in 1 second): the run goes on
  EXPECT_EQ(d.iterationsOverThreshold(), 6);
  second(kBucketStart + 720, 1);  // closes the eighth (1 in 1 second), judged on the seventh
  EXPECT_EQ(d.iterationsOverThreshold(), 7);
  second(kBucketStart + 810, 1);  // judged on the eighth
  EXPECT_EQ(d.iterationsOverThreshold(), 0);
}

TEST(RateDetector, Primed) {
  struct Case {
    int64_t age;
    int64_t run;
    bool primed;
  } cases[] = {
      {0, 0, false},   {179, 0, false}, {180, 0, true},  {180, 1, false},
      {359, 2, false}, {360, 2, true},  {1000, 7, true},
  };
  for (const auto& c : cases) {
    runtime::ManualClock clock(At(kBucketStart));
    Detector d = New(0, clock);  // every bucket is at or above 0
    // With a threshold of 0 every bucket that closes, the empty one of the start too, adds one
    // to the run.
    for (int64_t b = 0; b < c.run; ++b) d.Inc(At(kBucketStart - 90 * c.run + 90 * b), 1);
    ASSERT_EQ(d.iterationsOverThreshold(), c.run);
    clock.Advance(seconds(c.age));
    EXPECT_EQ(d.Primed(), c.primed) << "age " << c.age << " run " << c.run;
  }
}

}  // namespace
}  // namespace qx::ratedetector
