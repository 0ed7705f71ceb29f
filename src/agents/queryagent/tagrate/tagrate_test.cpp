#include "agents/queryagent/tagrate/tagrate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "core/crc64/crc64.h"
#include "support/captured_log.h"

namespace qx::tagrate {
namespace {

using std::chrono::seconds;

constexpr uint32_t kStart = 1700000010;  // the start of a 90-second bucket

TEST(TagRate, KeyIsTheCrcOfNameEqualsValue) {
  EXPECT_EQ(TagKey("reqid", "42"), crc64::Checksum("reqid=42"));
  EXPECT_EQ(TagKey("", ""), crc64::Checksum("="));
}

TEST(TagRate, SketchSize) {
  runtime::ManualClock clock;
  struct Case {
    int64_t size;
    double rate;
    uint64_t first_row;  // the smallest prime at or above ceil(10·n / 7)
    bool warns;
  } cases[] = {
      {7500, 10, 10723, false},      // the defaults: 7500 > 2 · 10 · 60
      {100, 10, 1721, false},        // 1200 keys by rate: ceil(12000 / 7) = 1715 -> 1721
      {-5, std::nan(""), 2, false},  // nothing: the rows of 0 keys
      {-5, -10, 2, false},          {5000000, 10, 1497983, true},  // capped at the largest sketch
      {100, 1e12, 1497983, true},
  };
  for (const auto& c : cases) {
    testsupport::CapturedLog log;
    auto d = NewDetector(c.size, 60, c.rate, clock);
    EXPECT_EQ(d->sketch().capacity(), (7 * c.first_row + 9) / 10) << c.size << " " << c.rate;
    EXPECT_EQ(log.Text().find(
                  "] tag-rate detector (max-sample-slots, max-avg-digest-rate): a sketch for") !=
                  std::string::npos,
              c.warns)
        << log.Text();
    EXPECT_EQ(d->timeThreshold(), ts::Ts(60));
    if (!std::isnan(c.rate)) {
      EXPECT_EQ(d->RateDetector().threshold(), c.rate);
    }
  }
}

// A tag counts when it is new, or last seen 60 s or more before (all within one bucket of the
// rate detector, whose current sum is what counted).
TEST(TagRate, ATagCountsAgainAfterTheThreshold) {
  runtime::ManualClock clock{runtime::Time(seconds(kStart))};
  auto d = NewDetector(7500, 60, 10, clock);
  auto counted = [&] { return d->RateDetector().currentValue(); };
  d->AddTag("reqid", "1", ts::Ts(kStart));
  d->AddTag("reqid", "2", ts::Ts(kStart));
  EXPECT_EQ(counted(), 2);
  d->AddTag("reqid", "1", ts::Ts(kStart + 59));
  EXPECT_EQ(counted(), 2);
  d->AddTag("reqid", "2", ts::Ts(kStart + 60));
  EXPECT_EQ(counted(), 3);
  d->AddTag("reqid", "1", ts::Ts(kStart + 60));  // last seen 1 s ago
  EXPECT_EQ(counted(), 3);
  d->AddTag("other", "1", ts::Ts(kStart + 61));
  d->AddTag("reqid", "3", ts::Ts(kStart + 61));
  EXPECT_EQ(counted(), 5);
  EXPECT_EQ(d->RateDetector().numSeconds(), 3);
}

}  // namespace
}  // namespace qx::tagrate
