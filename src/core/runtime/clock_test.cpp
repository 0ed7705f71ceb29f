#include "core/runtime/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "core/runtime/oneshot.h"
#include "core/runtime/task.h"
#include "support/wait_until.h"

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

TEST(RuntimeTimerTest, FiresOnceAndStopReportsPending) {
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
  ASSERT_TRUE(testsupport::PendingWithin(clock, 1, "the sleeper"));
  clock.Advance(10s);
  t.Join();
  EXPECT_TRUE(finished);

  Thread u("sleeper", [&] { finished = SleepFor(clock, 10s, stop.C()); });
  ASSERT_TRUE(testsupport::PendingWithin(clock, 1, "the second sleeper"));
  stop.Raise();
  u.Join();
  EXPECT_FALSE(finished);
}

TEST(ManualClockTest, StepWallMovesOnlyTheWallClock) {
  ManualClock clock;
  const Time wall = clock.Now();
  const SteadyTime mono = clock.Monotonic();
  bool ran = false;
  clock.Schedule(1s, [&](Time) { ran = true; });
  clock.StepWall(1h);
  EXPECT_EQ(clock.Now(), wall + 1h);
  EXPECT_EQ(clock.Monotonic(), mono);
  EXPECT_FALSE(ran) << "a step of the wall clock fires nothing";
  clock.StepWall(-2h);
  EXPECT_EQ(clock.Now(), wall - 1h);
  clock.Advance(1s);
  EXPECT_TRUE(ran);
  EXPECT_EQ(clock.Now(), wall - 1h + 1s);
  EXPECT_EQ(clock.Monotonic(), mono + 1s);
  clock.AdvanceTo(wall - 1h);  // in the past: nothing moves
  EXPECT_EQ(clock.Monotonic(), mono + 1s);
}

TEST(ManualClockTest, SameDueTimeRunsInScheduleOrder) {
  ManualClock clock;
  std::vector<int> order;
  for (int i = 0; i < 20; ++i) clock.Schedule(1s, [&order, i](Time) { order.push_back(i); });
  clock.Schedule(-5s, [&order](Time) { order.push_back(-1); });  // due now: before the others
  clock.Advance(1s);
  std::vector<int> want = {-1};
  for (int i = 0; i < 20; ++i) want.push_back(i);
  EXPECT_EQ(order, want);
}

// Many pending callbacks, half of them cancelled in random order: exactly the others run, in
// order of due time, and every id cancels only its own callback.
TEST(ManualClockTest, CancelAmongManyPending) {
  ManualClock clock;
  std::mt19937 rng(7);
  constexpr int kN = 5000;
  std::vector<Clock::TimerId> ids;
  std::vector<int> due(kN);
  std::vector<int> fired;
  for (int i = 0; i < kN; ++i) {
    due[i] = static_cast<int>(rng() % 1000);
    ids.push_back(clock.Schedule(std::chrono::milliseconds(due[i]),
                                 [&fired, i](Time) { fired.push_back(i); }));
  }
  std::vector<int> order(kN);
  for (int i = 0; i < kN; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<bool> cancelled(kN, false);
  for (int i = 0; i < kN / 2; ++i) {
    ASSERT_TRUE(clock.Cancel(ids[order[i]]));
    cancelled[order[i]] = true;
  }
  EXPECT_FALSE(clock.Cancel(ids[order[0]])) << "a second cancel";
  EXPECT_FALSE(clock.Cancel(0));
  EXPECT_EQ(clock.Pending(), static_cast<size_t>(kN / 2));
  // Ids of cancelled callbacks stay dead when their places are reused.
  Clock::TimerId reused = clock.Schedule(2s, [](Time) {});
  for (int i = 0; i < kN; ++i) {
    if (cancelled[i]) {
      EXPECT_NE(ids[i], reused);
    }
  }
  clock.Advance(1s);
  ASSERT_EQ(fired.size(), static_cast<size_t>(kN / 2));
  for (size_t k = 0; k < fired.size(); ++k) {
    EXPECT_FALSE(cancelled[fired[k]]);
    if (k > 0) {
      EXPECT_LE(due[fired[k - 1]], due[fired[k]]);
      if (due[fired[k - 1]] == due[fired[k]]) {
        EXPECT_LT(fired[k - 1], fired[k]);
      }
    }
  }
  EXPECT_EQ(clock.Pending(), 1u);
}

// Waits are measured on the monotonic time: a step of the wall clock neither stalls nor fires
// timers, and ticks carry the wall-clock time.
TEST(PeriodicTimerTest, KeepsTickingWhenTheWallClockIsStepped) {
  for (Duration step : {Duration(-1h), Duration(1h), Duration(-1h - 300ms)}) {
    SCOPED_TRACE(step.count());
    ManualClock clock;
    PeriodicTimer p(clock, 1s);
    Timer once(clock, 3s);
    clock.Advance(1s);
    EXPECT_TRUE(p.C().TryRecv().has_value());
    clock.StepWall(step);
    EXPECT_EQ(once.C().TryRecv(), std::nullopt);
    for (int i = 0; i < 5; ++i) {
      clock.Advance(1s);
      EXPECT_EQ(p.C().TryRecv(), clock.Now()) << "tick " << i;
      EXPECT_EQ(once.C().TryRecv().has_value(), i == 1) << "tick " << i;
    }
  }
}

// An aligned timer ticks at its offset into each period of Unix time, from the period after
// the one it starts in, and finds those moments again after a step of the wall clock.
TEST(PeriodicTimerTest, AlignedTicksFallOnTheirMomentsOfUnixTime) {
  const Time second(std::chrono::seconds(1700000000));
  struct Case {
    const char* name;
    Duration into_second;  // where in its second the timer starts
    Duration offset;
  } cases[] = {
      {"on the whole second", 0ms, 0ms},    {"inside the second", 400ms, 0ms},
      {"just before its offset", 1ms, 2ms}, {"at its offset", 2ms, 2ms},
      {"just past its offset", 3ms, 2ms},   {"at the end of the second", 999ms, 1us},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock(second + c.into_second);
    PeriodicTimer p(clock, 1s, c.offset);
    clock.AdvanceTo(second + 1s + c.offset - 1ns);
    EXPECT_EQ(p.C().TryRecv(), std::nullopt) << "not before its moment";
    clock.Advance(1ns);
    EXPECT_EQ(p.C().TryRecv(), second + 1s + c.offset) << "in the second after the start";
    // The wait armed before a step runs out on the monotonic time; the tick then stands for
    // the moment nearest to it, and the next one falls on its moment again.
    clock.StepWall(-250ms);
    clock.Advance(1s);
    EXPECT_EQ(p.C().TryRecv(), second + 1750ms + c.offset);
    clock.Advance(1250ms - 1ns);
    EXPECT_EQ(p.C().TryRecv(), std::nullopt);
    clock.Advance(1ns);
    EXPECT_EQ(p.C().TryRecv(), second + 3s + c.offset) << "on its moment again";
  }
}

TEST(RuntimeTimerTest, ResetAndStopAmongOthers) {
  ManualClock clock;
  Timer a(clock, 1s), b(clock, 2s);
  a.Reset(3s);
  EXPECT_EQ(clock.Pending(), 2u);
  clock.Advance(2s);
  EXPECT_EQ(a.C().TryRecv(), std::nullopt);
  EXPECT_TRUE(b.C().TryRecv().has_value());
  EXPECT_TRUE(a.Stop());
  EXPECT_EQ(clock.Pending(), 0u);
  clock.Advance(5s);
  EXPECT_EQ(a.C().TryRecv(), std::nullopt);
}

TEST(TimedWaitTest, WaitsRunOnTheInjectedClock) {
  ManualClock clock;
  Chan<int> c(1);
  RecvStatus st = RecvStatus::kEmpty;
  int v = 0;
  Thread t("recv", [&] { st = c.RecvFor(v, 5s, clock); });
  ASSERT_TRUE(testsupport::PendingWithin(clock, 1, "the timed receive"));
  clock.StepWall(1h);  // the wall clock does not end the wait
  clock.Advance(4s);
  EXPECT_EQ(clock.Pending(), 1u) << "still waiting";
  clock.Advance(1s);
  t.Join();
  EXPECT_EQ(st, RecvStatus::kTimeout);
  EXPECT_EQ(clock.Pending(), 0u);

  Thread u("recv", [&] { st = c.RecvFor(v, 5s, clock); });
  ASSERT_TRUE(testsupport::PendingWithin(clock, 1, "the second timed receive"));
  EXPECT_TRUE(c.TrySend(8));
  u.Join();
  EXPECT_EQ(st, RecvStatus::kValue);
  EXPECT_EQ(v, 8);
  EXPECT_EQ(clock.Pending(), 0u) << "the deadline is withdrawn";

  OneShot sig;
  bool raised = true;
  Thread w("wait", [&] { raised = sig.WaitFor(2s, clock); });
  ASSERT_TRUE(testsupport::PendingWithin(clock, 1, "the timed wait on the signal"));
  clock.Advance(2s);
  w.Join();
  EXPECT_FALSE(raised);

  // A deadline that has passed, or no time at all, gives a time-out at once unless a case is
  // ready.
  EXPECT_EQ(Select().Recv(c).WaitFor(0s, clock), kSelectTimeout);
  EXPECT_EQ(Select().Recv(c).WaitUntil(clock.Monotonic() - 1s, clock), kSelectTimeout);
  c.TrySend(1);
  EXPECT_EQ(Select().Recv(c).WaitFor(0s, clock), 0);
  EXPECT_EQ(clock.Pending(), 0u);
}

// A settings record's clock is the caller's to give: a missing one is refused, naming the
// record, instead of being read as some clock of the callee's choosing.
TEST(RequireClockTest, AMissingClockIsRefused) {
  ManualClock clock;
  EXPECT_EQ(&RequireClock(&clock, "size::Settings"), &clock);
  try {
    (void)RequireClock(nullptr, "size::Settings");
    FAIL() << "a null clock was taken";
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(), "size::Settings: no clock given");
  }
}

// What a cancelled callback held goes once the clock's lock is released: its last holder's
// destructor may use the clock (here it schedules), and must not find the clock locked by the
// Cancel that dropped it.
TEST(ClockTest, ACancelledCallbackIsDroppedOutsideTheClock) {
  static ManualClock manual;  // outlives a Cancel that would never return
  for (Clock* clock : {static_cast<Clock*>(&manual), &RealClock()}) {
    SCOPED_TRACE(clock == &manual ? "manual clock" : "real clock");
    struct SchedulesAsItGoes {
      Clock& clock;
      Chan<Time> fired;
      ~SchedulesAsItGoes() {
        clock.Schedule(0s, [ch = fired](Time t) { ch.TrySend(t); });
      }
    };
    const Chan<Time> fired(1);
    std::shared_ptr<SchedulesAsItGoes> held(new SchedulesAsItGoes{*clock, fired});
    const Clock::TimerId id = clock->Schedule(1h, [held](Time) {});
    held.reset();
    const OneShot cancelled;
    Go("cancel", [clock, id, cancelled] {
      EXPECT_TRUE(clock->Cancel(id));
      cancelled.Raise();
    });
    ASSERT_TRUE(testsupport::RaisedWithin(cancelled, "the Cancel's return", 10000ms));
    if (clock == &manual) manual.Advance(0s);
    EXPECT_TRUE(testsupport::RecvWithin(fired, "the callback the destructor scheduled"));
  }
}

TEST(RealClockTest, AfterFires) {
  auto c = After(RealClock(), 5ms);
  Time t;
  EXPECT_EQ(c.RecvFor(t, 2s, RealClock()), RecvStatus::kValue);
}

// Callbacks scheduled out of order, one cancelled, on the real clock.
TEST(RealClockTest, RunsCallbacksInDueOrder) {
  Chan<int> fired(8);
  Clock& clock = RealClock();
  // Absolute due times, so that the order does not depend on how long scheduling takes.
  const SteadyTime base = clock.Monotonic() + 200ms;
  auto cancelled = clock.ScheduleAt(base + 10ms, [fired](Time) { fired.TrySend(2); });
  EXPECT_TRUE(clock.Cancel(cancelled));
  clock.ScheduleAt(base + 20ms, [fired](Time) { fired.TrySend(3); });
  clock.ScheduleAt(base, [fired](Time) { fired.TrySend(1); });
  EXPECT_EQ(testsupport::RecvWithin(fired, "the first callback"), 1);
  EXPECT_EQ(testsupport::RecvWithin(fired, "the last callback"), 3);
  Timer t(clock, 1h);
  EXPECT_TRUE(t.Stop());
}

}  // namespace
}  // namespace qx::runtime
