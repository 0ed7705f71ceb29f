#include "robustly/robustly.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/gofmt/gofmt.h"
#include "core/runtime/oneshot.h"
#include "core/runtime/task.h"
#include "support/wait_until.h"

namespace qx::robustly {
namespace {

using namespace std::chrono_literals;

// Runs the runner on a task of its own with a manual clock, and ends each of its pauses by
// moving the clock forward 1 ms at a time until the pause is over, so that a pause lasts exactly
// as long as the runner asked for (to the millisecond). `fn` may move the clock itself.
struct Driven {
  std::optional<int64_t> failures;  // absent: the runner gave up
  std::string gave_up;
  // Monotonic time at the start of each call.
  std::vector<runtime::SteadyTime> calls;
};

Driven RunDriven(runtime::ManualClock& clock, const std::function<void()>& fn,
                 const RunOptions* o) {
  Driven d;
  runtime::OneShot done;
  runtime::Thread runner("robustly", [&] {
    try {
      d.failures = robustly::Run(
          [&] {
            d.calls.push_back(clock.Monotonic());
            fn();
          },
          o, clock);
    } catch (const runtime::PanicError& e) {
      d.gave_up = e.what();
    }
    done.Raise();
    clock.Schedule(0ns, [](runtime::Time) {});  // releases the driver below
  });
  while (!done.Raised()) {
    if (!testsupport::PendingWithin(clock, 1, "the runner's next pause or its end")) break;
    while (!done.Raised() && clock.Pending() > 0) clock.Advance(1ms);
  }
  return d;
}

// The gaps between the end of a call and the start of the next.
std::vector<runtime::Duration> Pauses(const Driven& d, runtime::Duration call_length) {
  std::vector<runtime::Duration> out;
  for (size_t i = 1; i < d.calls.size(); ++i)
    out.push_back(d.calls[i] - d.calls[i - 1] - call_length);
  return out;
}

TEST(RobustlyTest, PausesAtLeast100msBeforeEachRetry) {
  struct Case {
    const char* name;
    bool with_options;
    runtime::Duration retry_delay;
    runtime::Duration want;
  };
  const std::vector<Case> cases = {
      {"no options", false, 0s, 100ms},     {"no delay", true, 0s, 100ms},
      {"negative delay", true, -1s, 100ms}, {"shorter delay", true, 30ms, 100ms},
      {"longer delay", true, 250ms, 250ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::ManualClock clock;
    RunOptions o{
        .RateLimit = 100, .RetryDelay = c.retry_delay, .Logger = [](const std::string&) {}};
    int calls = 0;
    Driven d = RunDriven(
        clock,
        [&] {
          if (++calls < 6) throw std::runtime_error("fails at once");
        },
        c.with_options ? &o : nullptr);
    EXPECT_EQ(d.failures, 5);
    EXPECT_EQ(Pauses(d, 0s), std::vector<runtime::Duration>(5, c.want));
  }
}

TEST(RobustlyTest, ReturnsFailureCountOnceTheFunctionReturns) {
  runtime::ManualClock clock;
  int calls = 0;
  std::vector<std::string> lines;
  RunOptions o{
      .RateLimit = 1.0, .Timeout = 5s, .PrintStack = true, .Logger = [&](const std::string& l) {
        lines.push_back(l);
      }};
  Driven d = RunDriven(
      clock,
      [&] {
        ++calls;
        clock.Advance(2s);
        if (calls < 4) throw std::runtime_error("flaky");
      },
      &o);
  EXPECT_EQ(d.failures, 3);
  EXPECT_EQ(calls, 4);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("[robustly] flaky\n", 0), 0u) << lines[0];
  EXPECT_GT(lines[0].size(), std::string("[robustly] flaky\n").size()) << "carries a stack";
}

// A task that fails at once fails ten times a second, paced by the pause.
TEST(RobustlyTest, GivesUpAtTheFirstFailureFiveSecondsIntoTheOverLimitStretch) {
  runtime::ManualClock clock;
  RunOptions o{.RateLimit = 1.0, .Timeout = 5s, .Logger = [](const std::string&) {}};
  Driven d = RunDriven(
      clock, [] { throw std::runtime_error("fast"); }, &o);
  // The first failure comes at the instant the runner starts and yields no rate; the next ten
  // warm the average up, the stretch starts at the 12th (t = 1.1 s) and the runner gives up at
  // the first failure 5 s or more after it: the 62nd (t = 6.1 s).
  EXPECT_FALSE(d.failures.has_value());
  EXPECT_EQ(d.calls.size(), 62u);
  EXPECT_EQ(d.gave_up.rfind("giving up after 62 errors at 10.00/sec since ", 0), 0u) << d.gave_up;
}

TEST(RobustlyTest, ThirtySecondTimeoutUsesTheSimpleAverage) {
  runtime::ManualClock clock;
  RunOptions o{.RateLimit = 1.0, .Timeout = 30s, .Logger = [](const std::string&) {}};
  Driven d = RunDriven(
      clock,
      [&] {
        clock.Advance(400ms);  // with the pause, one failure every 500 ms
        throw std::runtime_error("x");
      },
      &o);
  // The simple average yields a rate at the first failure (t = 0.4 s), so the runner gives up
  // at the first failure 30 s later, the 61st; a warming-up average would start the stretch ten
  // failures later.
  EXPECT_FALSE(d.failures.has_value());
  EXPECT_EQ(d.calls.size(), 61u);
}

// Failures are timed on the monotonic clock: an administrator or a time daemon stepping the
// wall clock during a failure storm neither holds the rate at zero nor restarts the over-limit
// stretch. The stretch's start in the message is still a wall-clock time.
TEST(RobustlyTest, WallClockStepsChangeNothingButTheStampInTheMessage) {
  struct Case {
    const char* name;
    std::function<void(runtime::ManualClock&, int call)> step;
  };
  const std::vector<Case> cases = {
      {"no step", [](runtime::ManualClock&, int) {}},
      {"back by each pause (the wall clock stands still)",
       [](runtime::ManualClock& c, int call) {
         if (call > 1) c.StepWall(-100ms);
       }},
      {"back an hour at every failure",
       [](runtime::ManualClock& c, int) { c.StepWall(-std::chrono::hours(1)); }},
      {"forward an hour at every failure",
       [](runtime::ManualClock& c, int) { c.StepWall(std::chrono::hours(1)); }},
      {"back an hour once, inside the stretch",
       [](runtime::ManualClock& c, int call) {
         if (call == 30) c.StepWall(-std::chrono::hours(1));
       }},
      {"forward an hour once, inside the stretch",
       [](runtime::ManualClock& c, int call) {
         if (call == 30) c.StepWall(std::chrono::hours(1));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::ManualClock clock;
    RunOptions o{.RateLimit = 1.0, .Timeout = 5s, .Logger = [](const std::string&) {}};
    std::vector<runtime::Time> walls;  // the wall-clock time of each failure
    Driven d = RunDriven(
        clock,
        [&] {
          if (walls.size() == 200) return;  // a runner that never gives up ends here
          c.step(clock, static_cast<int>(walls.size()) + 1);
          walls.push_back(clock.Now());
          throw std::runtime_error("storm");
        },
        &o);
    // As without a step: the stretch starts at the 12th failure, the runner gives up at the
    // 62nd.
    EXPECT_FALSE(d.failures.has_value());
    EXPECT_EQ(d.calls.size(), 62u);
    if (walls.size() > 11) {
      EXPECT_EQ(d.gave_up,
                "giving up after 62 errors at 10.00/sec since " + gofmt::FormatTime(walls[11]));
    }
  }
}

TEST(RobustlyTest, SlowFailuresNeverGiveUp) {
  runtime::ManualClock clock;
  int calls = 0;
  RunOptions o{.RateLimit = 1.0, .Timeout = 5s, .Logger = [](const std::string&) {}};
  Driven d = RunDriven(
      clock,
      [&] {
        clock.Advance(2s);
        if (++calls < 50) throw std::runtime_error("slow");
      },
      &o);
  EXPECT_EQ(d.failures, 49);
}

}  // namespace
}  // namespace qx::robustly
