#include "robustly/robustly.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/runtime/task.h"

namespace qx::robustly {
namespace {

using namespace std::chrono_literals;

TEST(RobustlyTest, ReturnsFailureCountOnceTheFunctionReturns) {
  runtime::ManualClock clock;
  int calls = 0;
  std::vector<std::string> lines;
  RunOptions o{
      .RateLimit = 1.0, .Timeout = 5s, .PrintStack = true, .Logger = [&](const std::string& l) {
        lines.push_back(l);
      }};
  int64_t n = robustly::Run(
      [&] {
        ++calls;
        clock.Advance(2s);
        if (calls < 4) throw std::runtime_error("flaky");
      },
      &o, clock);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(calls, 4);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("[robustly] flaky\n", 0), 0u) << lines[0];
  EXPECT_GT(lines[0].size(), std::string("[robustly] flaky\n").size()) << "carries a stack";
}

TEST(RobustlyTest, GivesUpAtTheFirstFailureFiveSecondsIntoTheOverLimitStretch) {
  runtime::ManualClock clock;
  int calls = 0;
  RunOptions o{.RateLimit = 1.0, .Timeout = 5s, .Logger = [](const std::string&) {}};
  try {
    robustly::Run(
        [&] {
          ++calls;
          clock.Advance(100ms);
          throw std::runtime_error("fast");
        },
        &o, clock);
    FAIL() << "should give up";
  } catch (const runtime::PanicError& e) {
    // Ten failures warm the average up; the stretch starts at the 11th (t = 1.1 s) and the
    // runner gives up at the first failure 5 s or more after it: the 61st (t = 6.1 s).
    EXPECT_EQ(calls, 61);
    EXPECT_EQ(std::string(e.what()).rfind("giving up after 61 errors at 10.00/sec since ", 0), 0u)
        << e.what();
  }
}

TEST(RobustlyTest, ThirtySecondTimeoutUsesTheSimpleAverage) {
  runtime::ManualClock clock;
  int calls = 0;
  RunOptions o{.RateLimit = 1.0, .Timeout = 30s, .Logger = [](const std::string&) {}};
  EXPECT_THROW(robustly::Run(
                   [&] {
                     ++calls;
                     clock.Advance(500ms);
                     throw std::runtime_error("x");
                   },
                   &o, clock),
               runtime::PanicError);
  // The simple average yields a rate (2/s) at the first failure (t = 0.5 s), so the runner
  // gives up at t = 30.5 s; a warming-up average would start the stretch ten failures later.
  EXPECT_EQ(calls, 61);
}

TEST(RobustlyTest, FailuresAtTheSameInstantLeaveTheRateAlone) {
  runtime::ManualClock clock;
  int calls = 0;
  // Without time passing no rate is ever computed, so the runner never gives up.
  int64_t n = robustly::Run(
      [&] {
        if (++calls < 100) throw std::runtime_error("same instant");
      },
      nullptr, clock);
  EXPECT_EQ(n, 99);
}

TEST(RobustlyTest, SlowFailuresNeverGiveUp) {
  runtime::ManualClock clock;
  int calls = 0;
  RunOptions o{.RateLimit = 1.0, .Timeout = 5s, .Logger = [](const std::string&) {}};
  int64_t n = robustly::Run(
      [&] {
        clock.Advance(2s);
        if (++calls < 50) throw std::runtime_error("slow");
      },
      &o, clock);
  EXPECT_EQ(n, 49);
}

}  // namespace
}  // namespace qx::robustly
