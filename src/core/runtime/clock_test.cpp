#include "core/runtime/clock.h"

#include <gtest/gtest.h>

#include "core/runtime/oneshot.h"
#include "core/runtime/task.h"

namespace qx::runtime {
namespace {

using namespace std::chrono_literals;

TEST(ManualClockTest, RunsCallbacksInDueOrder) {
  ManualClock clock;
  std::vector<int> order;
  clock.Schedule(3s, [&](Time) { order.push_back(3); });
  clock.Schedule(1s, [&](Time) { order.push_back(1); });
  clock.Schedule(2s, [&](Time) { order.push_back(2); });
  clock.Advance(1500ms);
  EXPECT_EQ(order, (std::vector<int>{1}));
  clock.Advance(10s);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(ManualClockTest, CallbackSeesItsDueTime) {
  ManualClock clock;
  Time start = clock.Now();
  Time seen;
  clock.Schedule(2s, [&](Time t) { seen = t; });
  clock.Advance(5s);
  EXPECT_EQ(seen, start + 2s);
  EXPECT_EQ(clock.Now(), start + 5s);
}

TEST(ManualClockTest, CancelPreventsTheCallback) {
  ManualClock clock;
  bool ran = false;
  auto id = clock.Schedule(1s, [&](Time) { ran = true; });
  EXPECT_TRUE(clock.Cancel(id));
  EXPECT_FALSE(clock.Cancel(id));
  clock.Advance(2s);
  EXPECT_FALSE(ran);
}

TEST(TimerTest, FiresOnceAndStopReportsPending) {
  ManualClock clock;
  Timer t(clock, 1s);
  EXPECT_EQ(t.C().TryRecv(), std::nullopt);
  clock.Advance(1s);
  EXPECT_TRUE(t.C().TryRecv().has_value());
  EXPECT_FALSE(t.Stop());
  Timer u(clock, 1s);
  EXPECT_TRUE(u.Stop());
  clock.Advance(2s);
  EXPECT_EQ(u.C().TryRecv(), std::nullopt);
}

TEST(PeriodicTimerTest, KeepsPhaseAndDropsUnreadTicks) {
  ManualClock clock;
  Time start = clock.Now();
  PeriodicTimer p(clock, 1s);
  clock.Advance(1s);
  EXPECT_EQ(p.C().TryRecv(), start + 1s);
  clock.Advance(3s);  // three ticks, one slot
  EXPECT_EQ(p.C().TryRecv(), start + 2s) << "the slot keeps the first unread tick";
  EXPECT_EQ(p.C().TryRecv(), std::nullopt);
  clock.Advance(1s);
  EXPECT_EQ(p.C().TryRecv(), start + 5s);
  p.Stop();
  clock.Advance(5s);
  EXPECT_EQ(p.C().TryRecv(), std::nullopt);
}

TEST(SleepTest, SleepWakesOnAdvanceOrStop) {
  ManualClock clock;
  OneShot stop;
  bool finished = false;
  Thread t("sleeper", [&] { finished = SleepFor(clock, 10s, stop.C()); });
  clock.WaitForPending(1);
  clock.Advance(10s);
  t.Join();
  EXPECT_TRUE(finished);

  Thread u("sleeper", [&] { finished = SleepFor(clock, 10s, stop.C()); });
  clock.WaitForPending(1);
  stop.Raise();
  u.Join();
  EXPECT_FALSE(finished);
}

TEST(RealClockTest, AfterFires) {
  auto c = After(RealClock(), 5ms);
  Time t;
  EXPECT_EQ(c.RecvFor(t, 2s), RecvStatus::kValue);
}

}  // namespace
}  // namespace qx::runtime
