#include "core/uptime/uptime.h"

#include <gtest/gtest.h>

namespace qx::uptime {
namespace {

using namespace std::chrono_literals;

TEST(UptimeTest, ReadsAsAOneSecondCounterWhoseFirstTickPasses) {
  struct Case {
    runtime::Duration elapsed;
    int32_t want;
  };
  for (const Case& c :
       {Case{0s, 1}, Case{999ms, 1}, Case{1s, 1}, Case{1999ms, 1}, Case{2s, 2}, Case{5s, 5},
        Case{5999ms, 5}, Case{-3s, 1}, Case{std::chrono::hours(24 * 365 * 100), INT32_MAX}}) {
    EXPECT_EQ(AtElapsed(c.elapsed), c.want) << c.elapsed.count() << " ns";
  }
}

// One process-wide start: the first Start counts, before it the counter reads 1.
TEST(UptimeTest, CountsOnTheClockItWasStartedOn) {
  EXPECT_EQ(Get(), 1);
  static auto& clock = *new runtime::ManualClock();  // the counter keeps it for the run
  Start(clock);
  EXPECT_EQ(Get(), 1);
  clock.Advance(1500ms);
  EXPECT_EQ(Get(), 1);
  clock.Advance(500ms);
  EXPECT_EQ(Get(), 2);
  runtime::ManualClock other;
  Start(other);  // a second start changes nothing
  clock.Advance(3s);
  EXPECT_EQ(Get(), 5);
  other.Advance(10s);
  EXPECT_EQ(Get(), 5);
}

}  // namespace
}  // namespace qx::uptime
