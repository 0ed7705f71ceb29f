#include "core/polytick/polytick.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/runtime/context.h"
#include "core/runtime/task.h"
#include "core/runtime/taskgroup.h"
#include "support/wait_until.h"

namespace qx::polytick {
namespace {

using namespace std::chrono_literals;
using runtime::Chan;
using runtime::Duration;
using runtime::ManualClock;
using runtime::RecvStatus;
using runtime::Time;

// Upper bound for waiting on the ticker's task; never reached when things work.
constexpr Duration kWait = 10s;

const Time kStart{std::chrono::seconds(1700000000)};

// Runs a one-second ticker aligned to whole seconds on a manual clock. A probe subscription
// reads every tick, so that a test knows when a tick has been handed out.
class TickerTest : public ::testing::Test {
 protected:
  TickerTest() : clock_(kStart), ticker_(New(1s, 1s, clock_)) {}
  ~TickerTest() override { ticker_->Stop(); }

  // Ends the alignment wait; subscriptions started before get this first tick.
  Time Begin() {
    probe_ = ticker_->Subscribe("probe");
    probe_ch_ = probe_->C();
    clock_.Advance(1s);
    return AwaitProbe();
  }

  // One more tick, handed to every subscription when this returns.
  Time Step() {
    clock_.Advance(1s);
    return AwaitProbe();
  }

  Time AwaitProbe() {
    Time t;
    EXPECT_EQ(probe_ch_.RecvFor(t, kWait, runtime::RealClock()), RecvStatus::kValue);
    (void)ticker_->Dropped();  // takes the lock: the delivery pass is over
    return t;
  }

  int64_t DroppedOf(const std::string& name) { return ticker_->DroppedDetails().at(name); }

  ManualClock clock_;
  std::shared_ptr<Ticker> ticker_;
  std::shared_ptr<Subscriber> probe_;
  Chan<Time> probe_ch_;
};

TEST_F(TickerTest, SlowReaderSeesLatestTickAndDropsAreCounted) {
  auto slow = ticker_->Subscribe("slow");
  auto ch = slow->C();
  EXPECT_EQ(Begin(), kStart + 1s);
  EXPECT_EQ(ch.TryRecv(), kStart + 1s);
  for (int read = 1; read <= 3; ++read) {
    Step();
    Step();
    Time last = Step();
    EXPECT_EQ(ch.TryRecv(), last);
    EXPECT_EQ(ch.TryRecv(), std::nullopt);
    EXPECT_EQ(DroppedOf("slow"), 2 * read);
    EXPECT_EQ(ticker_->Dropped(), 2 * read);
  }
  EXPECT_EQ(DroppedOf("probe"), 0);
}

// A tick read before the switch runs on the worker too; a tick that finds the previous one still
// waiting for the worker replaces it and counts as dropped, as an unread tick on the queue does.
TEST_F(TickerTest, WorkerDrivenTicksRunOnTheWorkerAndDropLikeTheQueue) {
  runtime::WorkQueue worker("test-ticks", 1, 8);
  auto sub = ticker_->Subscribe("w");
  (void)sub->C();
  const Time first = Begin();
  Chan<Time> seen(16);
  std::atomic<int> on_runner{0};
  static thread_local bool runner_task = false;
  runtime::OneShot release;
  const std::function<void(Time)> fn = [&](Time t) {
    if (runner_task) ++on_runner;
    seen.TrySend(t);
    if (t == first) release.Wait();
  };
  runtime::OneShot returned;
  runtime::Thread runner("runner", [&] {
    runner_task = true;
    sub->RunOnWorker(fn, worker);
    returned.Raise();
  });
  EXPECT_EQ(testsupport::RecvWithin(seen, "the tick read before the switch"), first);
  Step();
  const Time third = Step();  // replaces the second, which still waits for the worker
  EXPECT_EQ(DroppedOf("w"), 1);
  release.Raise();
  EXPECT_EQ(testsupport::RecvWithin(seen, "the latest tick"), third);
  const Time fourth = Step();
  EXPECT_EQ(testsupport::RecvWithin(seen, "the next tick"), fourth);
  EXPECT_EQ(DroppedOf("w"), 1);
  EXPECT_FALSE(returned.Raised());
  sub->Nuke();
  EXPECT_TRUE(returned.WaitFor(kWait, runtime::RealClock()))
      << "RunOnWorker did not return after Nuke";
  EXPECT_EQ(seen.Len(), 0u);
  EXPECT_EQ(on_runner.load(), 0) << "ran on the waiting task, not on the worker";
  EXPECT_EQ(DroppedOf("probe"), 0);
}

// RunOnWorker returns only once the running call has returned, whether the queue was closed
// first (Stop) or by the call's own failure; the failure is rethrown on the waiting task.
TEST_F(TickerTest, RunOnWorkerWaitsForTheRunningCallAndRethrowsItsFailure) {
  runtime::WorkQueue worker("test-ticks", 1, 8);
  Begin();
  for (const bool stop_first : {false, true}) {
    SCOPED_TRACE(stop_first ? "stopped while the call runs" : "closed by the failure");
    auto sub = ticker_->Subscribe(stop_first ? "stopped" : "failed");
    (void)sub->C();
    const Time tick = Step();
    runtime::OneShot entered, release, returned;
    std::atomic<bool> finished{false};
    std::string what;
    const std::function<void(Time)> fn = [&](Time t) {
      EXPECT_EQ(t, tick);
      entered.Raise();
      release.Wait();
      finished.store(true);
      throw std::runtime_error("tick failed");
    };
    runtime::Thread runner("runner", [&] {
      try {
        sub->RunOnWorker(fn, worker);
      } catch (const std::runtime_error& e) {
        what = e.what();
      }
      returned.Raise();
    });
    ASSERT_TRUE(entered.WaitFor(kWait, runtime::RealClock())) << "the call did not start";
    if (stop_first) ticker_->Stop();
    EXPECT_FALSE(returned.WaitFor(50ms, runtime::RealClock()))
        << "returned while the call still ran";
    release.Raise();
    EXPECT_TRUE(returned.WaitFor(kWait, runtime::RealClock())) << "RunOnWorker did not return";
    runner.Join();
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(what, "tick failed");
    sub->Unsubscribe();
  }
}

TEST_F(TickerTest, NeverStartedSubscriptionGetsNothingAndDropsNothing) {
  auto idle = ticker_->Subscribe("idle");
  Begin();
  Step();
  Step();
  EXPECT_EQ(DroppedOf("idle"), 0);
  EXPECT_EQ(ticker_->Dropped(), 0);
  auto ch = idle->C();
  EXPECT_EQ(ch.Len(), 0u);
  Time t = Step();
  EXPECT_EQ(ch.TryRecv(), t) << "started by C";
}

// Step numbers 1..limit at which a subscription receives: `first`, then every `n`.
std::vector<int> Every(int first, int n, int limit) {
  std::vector<int> out;
  for (int s = first; s <= limit; s += n) out.push_back(s);
  return out;
}

TEST_F(TickerTest, SetPeriod) {
  constexpr int kSteps = 130;
  struct Case {
    std::string name;
    int64_t n;
    int64_t phase;
    bool pending;  // an unread tick is in the queue when SetPeriod is called
    std::vector<int> want;
    bool pending_kept;
  };
  const std::vector<Case> cases = {
      {"every 60th", 60, 0, false, Every(60, 60, kSteps), false},
      {"phase out of range", 5, 7, false, Every(1, 5, kSteps), false},
      {"negative phase", 5, -1, false, Every(1, 5, kSteps), false},
      {"phase in range", 5, 2, false, Every(3, 5, kSteps), false},
      {"never", 0, 0, true, {}, false},
      {"never, negative n", -3, 0, true, {}, false},
      {"taken back tick is one skipped", 60, 0, true, Every(59, 60, kSteps), false},
      {"taken back, nothing to skip", 3, 2, true, Every(1, 3, kSteps), false},
      {"same period keeps the tick", 1, 0, true, Every(1, 1, kSteps), true},
  };
  std::vector<std::shared_ptr<Subscriber>> subs;
  std::vector<Chan<Time>> chans;
  for (const auto& c : cases) {
    subs.push_back(ticker_->Subscribe(c.name));
    chans.push_back(subs.back()->C());
  }
  Begin();  // the first tick is pending in every queue
  for (size_t i = 0; i < cases.size(); ++i) {
    if (!cases[i].pending) (void)chans[i].TryRecv();
    subs[i]->SetPeriod(cases[i].n, cases[i].phase);
    EXPECT_EQ(chans[i].Len(), cases[i].pending_kept ? 1u : 0u) << cases[i].name;
  }
  std::vector<std::vector<int>> got(cases.size());
  for (int s = 1; s <= kSteps; ++s) {
    Time t = Step();
    for (size_t i = 0; i < cases.size(); ++i) {
      if (auto v = chans[i].TryRecv()) {
        EXPECT_EQ(*v, t) << cases[i].name;
        got[i].push_back(s);
      }
    }
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(got[i], cases[i].want) << cases[i].name;
    EXPECT_EQ(DroppedOf(cases[i].name), cases[i].pending_kept ? 1 : 0) << cases[i].name;
  }
}

// An idle subscriber's ticks are counted instead of queued; a tick it has not read yet means it
// is not idle, so that one is still taken back as dropped and the new one queued.
TEST_F(TickerTest, IdleTicksAreCountedNotQueued) {
  auto sub = ticker_->Subscribe("idle");
  auto ch = sub->C();
  std::atomic<bool> idle{true};
  sub->SkipWhileIdle([&] { return idle.load(); });
  Begin();
  Step();
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
  EXPECT_EQ(sub->TakeIdleTicks(), 2);
  EXPECT_EQ(sub->TakeIdleTicks(), 0) << "taken once";
  idle = false;
  const Time queued = Step();
  EXPECT_EQ(ch.Len(), 1u);
  idle = true;
  const Time replaced = Step();
  EXPECT_EQ(ch.TryRecv(), replaced);
  EXPECT_NE(queued, replaced);
  EXPECT_EQ(DroppedOf("idle"), 1);
  EXPECT_EQ(sub->TakeIdleTicks(), 0);
  sub->SkipWhileIdle({});
  const Time last = Step();
  EXPECT_EQ(ch.TryRecv(), last) << "an empty rule queues every tick";
  EXPECT_EQ(sub->TakeIdleTicks(), 0);
  EXPECT_EQ(DroppedOf("idle"), 1);
}

TEST_F(TickerTest, ResubscribeCarriesDropsAndClosesOldQueue) {
  for (bool nuked_first : {false, true}) {
    SCOPED_TRACE(nuked_first ? "old queue nuked first" : "old queue open");
    const std::string name = nuked_first ? "b" : "a";
    auto old = ticker_->Subscribe(name);
    auto old_ch = old->C();
    if (probe_ == nullptr) Begin();
    Step();
    Step();
    const int64_t dropped = DroppedOf(name);
    EXPECT_GE(dropped, 1);
    const int64_t total = ticker_->Dropped();
    if (nuked_first) old->Nuke();

    auto fresh = ticker_->Subscribe(name);
    EXPECT_TRUE(old_ch.Closed());
    EXPECT_EQ(DroppedOf(name), dropped);
    EXPECT_EQ(ticker_->Dropped(), total);
    old->Unsubscribe();
    EXPECT_TRUE(ticker_->IsSubscribed(name)) << "the old holder must not withdraw the new one";

    auto ch = fresh->C();
    Time t = Step();
    EXPECT_EQ(ch.TryRecv(), t);
    Step();
    Step();
    EXPECT_EQ(DroppedOf(name), dropped + 1);
    fresh->Unsubscribe();
    EXPECT_FALSE(ticker_->IsSubscribed(name));
    EXPECT_TRUE(ch.Closed());
  }
}

TEST_F(TickerTest, DroppedDetailsReportsTickerTotalUnderTicker) {
  auto named_ticker = ticker_->Subscribe("ticker");
  auto other = ticker_->Subscribe("other");
  named_ticker->C();
  other->C();
  Begin();
  Step();
  Step();
  const std::map<std::string, int64_t> want = {{"other", 2}, {"probe", 0}, {"ticker", 4}};
  EXPECT_EQ(ticker_->DroppedDetails(), want);
  EXPECT_EQ(ticker_->Dropped(), 4);
}

TEST_F(TickerTest, NukedSubscriptionGetsNoTicksButHoldsBackFinish) {
  auto sub = ticker_->Subscribe("nuked");
  auto ch = sub->C();
  Begin();
  sub->Nuke();
  sub->Nuke();
  Step();
  Time t;
  EXPECT_EQ(ch.TryRecv(t), RecvStatus::kValue) << "a tick read before the nuke is kept";
  EXPECT_EQ(ch.TryRecv(t), RecvStatus::kClosed);
  EXPECT_FALSE(sub->NukedByDroppedRate());
  EXPECT_TRUE(ticker_->IsSubscribed("nuked"));
  ticker_->Stop();
  probe_->Unsubscribe();
  EXPECT_FALSE(ticker_->FinishCh().Raised());
  sub->Unsubscribe();
  EXPECT_TRUE(ticker_->FinishCh().Raised());
}

TEST_F(TickerTest, DrySubscriptionNeverTicksAndHoldsBackFinish) {
  auto dry = ticker_->DrySubscribe("GetMissedMultiticks");
  auto ch = dry->C();
  EXPECT_TRUE(ch.Closed());
  Begin();
  Step();
  Time t;
  EXPECT_EQ(ch.TryRecv(t), RecvStatus::kClosed);
  EXPECT_TRUE(ticker_->IsSubscribed("GetMissedMultiticks"));
  ticker_->Stop();
  probe_->Unsubscribe();
  EXPECT_FALSE(ticker_->FinishCh().Raised());
  dry->Unsubscribe();
  EXPECT_TRUE(ticker_->FinishCh().Raised());
}

TEST_F(TickerTest, StopClosesQueuesAndFinishWaitsForEveryWithdrawal) {
  auto a = ticker_->Subscribe("a");
  auto b = ticker_->Subscribe("b");
  auto a_ch = a->C();
  Begin();
  EXPECT_FALSE(ticker_->Stopped());
  ticker_->Stop();
  ticker_->Stop();
  EXPECT_TRUE(ticker_->Stopped());
  EXPECT_TRUE(ticker_->StopCh().Raised());
  EXPECT_TRUE(a_ch.Closed());
  EXPECT_TRUE(b->C().Closed());
  EXPECT_TRUE(probe_ch_.Closed());
  EXPECT_EQ(a_ch.TryRecv(), kStart + 1s) << "a tick handed out before Stop stays readable";

  // Nothing is delivered after Stop.
  clock_.Advance(5s);
  EXPECT_EQ(clock_.Pending(), 0u);
  Time t;
  EXPECT_EQ(a_ch.TryRecv(t), RecvStatus::kClosed);

  auto late = ticker_->Subscribe("late");
  EXPECT_TRUE(late->C().Closed());
  const runtime::OneShot finish = ticker_->FinishCh();
  for (auto* s : {&a, &b, &probe_}) {
    EXPECT_FALSE(finish.Raised());
    (*s)->Unsubscribe();
    (*s)->Unsubscribe();
  }
  EXPECT_FALSE(finish.Raised()) << "the subscription made after Stop still holds it back";
  late->Unsubscribe();
  EXPECT_TRUE(finish.Raised());
}

// A step of the wall clock neither stalls the ticker nor makes it race: ticks keep coming every
// second, stamped with the wall clock, and fall on whole seconds again from the tick after the
// one that met the step.
TEST_F(TickerTest, WallClockStepsKeepTheTicksComing) {
  struct Case {
    const char* name;
    Duration step;
    // After the step: how far to advance for each tick, and the tick's time from the step's
    // first tick (the tick due one second after the last one before the step).
    std::vector<std::pair<Duration, Duration>> ticks;
  };
  const std::vector<Case> cases = {
      {"back one hour", -1h, {{1s, 0s}, {1s, 1s}, {1s, 2s}}},
      {"forward one hour", 1h, {{1s, 0s}, {1s, 1s}, {1s, 2s}}},
      {"back, off the second", -1h - 300ms, {{1s, 0s}, {1300ms, 1300ms}, {1s, 2300ms}}},
      {"forward, off the second", 1h + 300ms, {{1s, 0s}, {700ms, 700ms}, {1s, 1700ms}}},
      {"forward by most of a second", 800ms, {{1s, 0s}, {1200ms, 1200ms}, {1s, 2200ms}}},
  };
  Begin();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Step();
    clock_.StepWall(c.step);
    const Time first = clock_.Now() + 1s;
    for (const auto& [advance, at] : c.ticks) {
      clock_.Advance(advance);
      const Time t = AwaitProbe();
      EXPECT_EQ(t, first + at);
      EXPECT_EQ(t, clock_.Now());
    }
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch());
    EXPECT_EQ(ns % 1s, 0ns) << "aligned to the second again";
  }
  EXPECT_EQ(ticker_->Dropped(), 0);
}

TEST(PolytickTest, UnalignedTickerKeepsItsPeriodAcrossWallClockSteps) {
  ManualClock clock(kStart + 300ms);
  auto ticker = New(1s, -1ns, clock);
  auto ch = ticker->Subscribe("s")->C();
  Time t;
  for (Duration step : {Duration(-1h), Duration(2h + 450ms), Duration(0)}) {
    clock.StepWall(step);
    clock.Advance(1s);
    ASSERT_EQ(ch.RecvFor(t, kWait, runtime::RealClock()), RecvStatus::kValue);
    EXPECT_EQ(t, clock.Now());
  }
  ticker->Stop();
}

TEST(PolytickTest, StopWithoutSubscriptionsFinishesAtOnce) {
  ManualClock clock(kStart);
  auto ticker = New(1s, 1s, clock);
  EXPECT_FALSE(ticker->FinishCh().Raised());
  ticker->Stop();
  EXPECT_TRUE(ticker->FinishCh().Raised());
  EXPECT_TRUE(ticker->StopCh().Raised());
}

TEST(PolytickTest, StopDuringAlignmentTakesEffectAtOnce) {
  ManualClock clock(kStart);
  auto ticker = New(47s, 1s, clock);
  auto sub = ticker->Subscribe("size");
  auto ch = sub->C();
  EXPECT_EQ(clock.Pending(), 1u) << "the alignment wait";
  ticker->Stop();
  EXPECT_TRUE(ch.Closed());
  EXPECT_EQ(clock.Pending(), 0u) << "the alignment wait is cancelled";
  clock.Advance(200s);
  Time t;
  EXPECT_EQ(ch.TryRecv(t), RecvStatus::kClosed);
  EXPECT_EQ(clock.Pending(), 0u) << "no periodic timer after Stop";
  EXPECT_FALSE(ticker->FinishCh().Raised());
  sub->Unsubscribe();
  EXPECT_TRUE(ticker->FinishCh().Raised());
}

TEST(PolytickTest, Alignment) {
  struct Case {
    const char* name;
    Duration interval;
    Duration offset;
    Time start;
    Time want;  // the first tick
  };
  const Time base = kStart;  // 1700000000 s: 36 s past a multiple of 47 s, 37 s of 53 s
  const std::vector<Case> cases = {
      {"whole seconds", 1s, 1s, base + 300ms, base + 1s},
      {"whole seconds from a whole second", 1s, 1s, base, base + 1s},
      {"offset 0", 1s, 0s, base + 250ms, base + 1s},
      {"47 s past the offset", 47s, 1s, base, base + 12s},
      {"47 s before the offset", 47s, 1s, base - 36s + 500ms, base - 35s},
      {"53 s", 53s, 1s, base, base + 17s},
      {"no alignment", 1s, -1ns, base + 300ms, base + 1s + 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock(c.start);
    auto ticker = New(c.interval, c.offset, clock);
    auto ch = ticker->Subscribe("s")->C();
    ASSERT_TRUE(testsupport::PendingWithin(clock, 1, "the ticker's alignment wait"));
    clock.AdvanceTo(c.want - 1ns);
    EXPECT_EQ(clock.Pending(), 1u);
    EXPECT_EQ(ch.Len(), 0u);
    clock.AdvanceTo(c.want);
    Time t;
    ASSERT_EQ(ch.RecvFor(t, kWait, runtime::RealClock()), RecvStatus::kValue);
    EXPECT_EQ(t, c.want);
    if (c.offset >= 0s) {
      auto unix_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
      EXPECT_EQ(unix_ns % c.interval, c.offset % c.interval);
    }
    clock.Advance(c.interval);
    ASSERT_EQ(ch.RecvFor(t, kWait, runtime::RealClock()), RecvStatus::kValue);
    EXPECT_EQ(t, c.want + c.interval);
    ticker->Stop();
  }
}

TEST(PolytickTest, AlignedAlreadyStartsTheTimerAtOnce) {
  const Time start = kStart + 3s;  // 3 s past a multiple of 10 s
  ManualClock clock(start);
  auto ticker = New(10s, 3s, clock);
  // the periodic timer, without an alignment wait
  ASSERT_TRUE(testsupport::PendingWithin(clock, 1, "the ticker's periodic timer"));
  (void)ticker->Dropped();  // the first tick has been handed out
  auto ch = ticker->Subscribe("s")->C();
  clock.AdvanceTo(start + 10s);
  Time t;
  ASSERT_EQ(ch.RecvFor(t, kWait, runtime::RealClock()), RecvStatus::kValue);
  EXPECT_EQ(t, start + 10s);
  ticker->Stop();
}

TEST_F(TickerTest, NukeOnDroppedRate) {
  constexpr int kSteps = 200;
  enum class Reads { kEverySecondStep, kFirst31Only };
  struct Case {
    std::string name;
    int pct;
    Reads reads;
    std::optional<int> want_closed_at;  // the step at which the rule closes the queue
  };
  // Alternating outcomes fill the window with 16 of 32 successes (50 %). The window is full
  // once 31 outcomes are recorded, so the 16th lost tick (outcome 32) is the first judged.
  const std::vector<Case> cases = {
      {"half lost, 60 % required", 40, Reads::kEverySecondStep, 32},
      {"half lost, 50 % required", 50, Reads::kEverySecondStep, std::nullopt},
      {"a long stall is one outcome", 40, Reads::kFirst31Only, std::nullopt},
      {"rule off (0)", 0, Reads::kEverySecondStep, std::nullopt},
      {"rule off (100)", 100, Reads::kEverySecondStep, std::nullopt},
  };
  Begin();
  std::vector<std::shared_ptr<Subscriber>> subs;
  std::vector<Chan<Time>> chans;
  for (const auto& c : cases) {
    subs.push_back(ticker_->Subscribe(c.name));
    chans.push_back(subs.back()->C());
    subs.back()->NukeOnDroppedRate(c.pct);
  }
  std::vector<std::optional<int>> closed_at(cases.size());
  for (int s = 1; s <= kSteps; ++s) {
    Step();
    for (size_t i = 0; i < cases.size(); ++i) {
      if (!closed_at[i] && chans[i].Closed()) closed_at[i] = s;
      bool read = cases[i].reads == Reads::kEverySecondStep ? s % 2 == 0 : s <= 31;
      if (read) (void)chans[i].TryRecv();
    }
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(closed_at[i], cases[i].want_closed_at);
    EXPECT_EQ(subs[i]->NukedByDroppedRate(), cases[i].want_closed_at.has_value());
    EXPECT_TRUE(ticker_->IsSubscribed(cases[i].name));
  }
  EXPECT_EQ(DroppedOf("half lost, 60 % required"), 16);
  EXPECT_EQ(DroppedOf("a long stall is one outcome"), kSteps - 32);
}

TEST_F(TickerTest, NukeOnDroppedRateStartsAFreshWindow) {
  auto sub = ticker_->Subscribe("flaky");
  auto ch = sub->C();
  Begin();
  sub->NukeOnDroppedRate(40);
  for (int s = 1; s <= 31; ++s) {  // 16 successes and 15 losses: the window is full
    Step();
    if (s % 2 == 0) (void)ch.TryRecv();
  }
  (void)ch.TryRecv();
  sub->NukeOnDroppedRate(40);  // forgets them
  for (int s = 1; s <= 31; ++s) {
    Step();
    if (s % 2 == 0) (void)ch.TryRecv();
  }
  EXPECT_FALSE(ch.Closed()) << "the old outcomes would have closed it at the second step";
  Step();
  EXPECT_TRUE(ch.Closed());
  EXPECT_TRUE(sub->NukedByDroppedRate());
}

TEST(PolytickTest, WithContextStopsWhenTheContextIsDone) {
  ManualClock clock(kStart);
  auto ticker = New(1s, 1s, clock);
  auto sub = ticker->Subscribe("s");
  auto [ctx, cancel] = runtime::Context::WithCancel(runtime::Context::Background());
  EXPECT_EQ(ticker->WithContext(ctx), ticker);
  EXPECT_FALSE(ticker->Stopped());
  cancel();
  ASSERT_TRUE(ticker->StopCh().WaitFor(kWait, runtime::RealClock()));
  EXPECT_TRUE(ticker->Stopped());
  EXPECT_TRUE(sub->C().Closed());
  sub->Unsubscribe();
  EXPECT_TRUE(ticker->FinishCh().Raised());
}

TEST(PolytickTest, NonPositiveIntervalPanics) {
  ManualClock clock(kStart);
  EXPECT_THROW(New(0s, 0s, clock), runtime::PanicError);
  EXPECT_THROW(New(-1s, 0s, clock), runtime::PanicError);
}

// Tick-driven tasks subscribe, read until their queue closes and withdraw, some of them over
// and over, while time runs and other tasks read the ticker; shutdown then stops the ticker and
// waits for the finish signal.
TEST(PolytickTest, ConcurrentSubscribersAndShutdown) {
  ManualClock clock(kStart);
  auto ticker = New(1s, 1s, clock);
  std::atomic<int> received{0};
  std::atomic<bool> done{false};
  std::vector<runtime::Thread> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.emplace_back("reader", [&, i] {
      const std::string name = "reader-" + std::to_string(i);
      while (!ticker->Stopped()) {
        auto sub = ticker->Subscribe(name);
        if (i == 1) sub->SetPeriod(2, 0);
        auto ch = sub->C();
        // Readers 2 and 3 resubscribe after a few ticks.
        for (int n = 0; auto t = ch.Recv(); ++n) {
          received.fetch_add(1);
          if (i >= 2 && n == 3) break;
        }
        sub->Unsubscribe();
      }
    });
  }
  tasks.emplace_back("observer", [&] {
    while (!done.load()) {
      (void)ticker->DroppedDetails();
      (void)ticker->IsSubscribed("reader-0");
    }
  });
  tasks.emplace_back("time", [&] {
    while (!done.load()) {
      clock.Advance(1s);
      std::this_thread::yield();
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (received.load() < 300 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_GE(received.load(), 300);
  ticker->Stop();
  EXPECT_TRUE(ticker->FinishCh().WaitFor(kWait, runtime::RealClock()));
  done.store(true);
  tasks.clear();  // joins
  EXPECT_TRUE(ticker->FinishCh().Raised());
}

// The clock's one thread runs every timer of the process: while a subscriber operation holds the
// ticker's lock, the timers due meanwhile still fire, and the held-back tick comes out with its
// own time once the lock is free.
TEST_F(TickerTest, AHeldTickerLockHoldsUpNoOtherTimer) {
  const Time first = Begin();
  runtime::OneShot held, release, advanced;
  runtime::Thread holder("holder", [&] {
    HoldLockForTest(*ticker_, [&] {
      held.Raise();
      release.Wait();
    });
  });
  ASSERT_TRUE(testsupport::RaisedWithin(held, "the lock taken"));
  const Chan<Time> with_tick = runtime::After(clock_, 1s);
  const Chan<Time> after_tick = runtime::After(clock_, 1500ms);
  runtime::Thread time("time", [&] {
    clock_.Advance(2s);
    advanced.Raise();
  });
  EXPECT_TRUE(testsupport::RaisedWithin(advanced, "the clock's pass over the held tick"));
  Time t;
  EXPECT_EQ(with_tick.TryRecv(t), RecvStatus::kValue) << "a timer due with the tick";
  EXPECT_EQ(after_tick.TryRecv(t), RecvStatus::kValue) << "a timer due after the tick";
  EXPECT_EQ(probe_ch_.TryRecv(t), RecvStatus::kEmpty) << "a tick handed out under a held lock";
  release.Raise();
  holder.Join();
  EXPECT_EQ(AwaitProbe(), first + 1s);
  EXPECT_EQ(Step(), first + 3s);  // the next aligned second
  EXPECT_EQ(DroppedOf("probe"), 0);
}

// The same on the real clock, whose thread the ticker's callback shares with every other timer.
TEST(PolytickTest, AHeldTickerLockHoldsUpNoRealTimer) {
  auto ticker = New(5ms, 0s, runtime::RealClock());
  auto sub = ticker->Subscribe("s");
  auto ch = sub->C();
  Time t;
  ASSERT_EQ(ch.RecvFor(t, kWait, runtime::RealClock()), RecvStatus::kValue);
  HoldLockForTest(*ticker, [&] {
    // Several ticks fall due while the lock is held.
    const Chan<Time> later = runtime::After(runtime::RealClock(), 50ms);
    EXPECT_TRUE(testsupport::RecvWithin(later, "a timer due while the lock is held"));
  });
  ASSERT_EQ(ch.RecvFor(t, kWait, runtime::RealClock()), RecvStatus::kValue);
  ASSERT_EQ(ch.RecvFor(t, kWait, runtime::RealClock()), RecvStatus::kValue);  // and the ticks go on
  ticker->Stop();
  sub->Unsubscribe();
  EXPECT_TRUE(ticker->FinishCh().WaitFor(kWait, runtime::RealClock()));
}

TEST(PolytickTest, RealClockTicks) {
  auto ticker = New(5ms, 0s, runtime::RealClock());
  auto sub = ticker->Subscribe("s");
  auto ch = sub->C();
  Time first, second;
  ASSERT_EQ(ch.RecvFor(first, kWait, runtime::RealClock()), RecvStatus::kValue);
  ASSERT_EQ(ch.RecvFor(second, kWait, runtime::RealClock()), RecvStatus::kValue);
  EXPECT_LT(first, second);
  ticker->Stop();
  sub->Unsubscribe();
  EXPECT_TRUE(ticker->FinishCh().Raised());
}

}  // namespace
}  // namespace qx::polytick
