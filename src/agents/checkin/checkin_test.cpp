/*
 * Drives task handles and the process-wide status table and checks which text is stored after a
 * change, an exit or a silence. The table lasts as long as the process, so each test uses task
 * names of its own. Where no watchdog is wanted the timeout is 0 and the clock is the real one;
 * the watchdog tests move a manual clock and wait for checks that run on another thread.
 */
#include "agents/checkin/checkin.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/runtime/task.h"
#include "support/wait_until.h"

namespace qx::checkin {
namespace {

using namespace std::chrono_literals;

// Exit derives the final text from the stored status: Started and OK give ExitedOK, Warn gives
// ExitedWarn, Error and Unfinished give plain Exited. The handle and the table must agree on it.
TEST(CheckinTest, ExitStatusDependsOnTheLastStatus) {
  struct Case {
    std::string name;
    std::function<void(State&)> before;
    std::string want;
  } cases[] = {
      {"t-started", [](State&) {}, kExitedOK},
      {"t-ok", [](State& s) { s.Ok(); }, kExitedOK},
      {"t-warn", [](State& s) { s.Warn("slow"); }, kExitedWarn},
      {"t-error", [](State& s) { s.Error("bad"); }, kExited},
      {"t-unfinished", [](State& s) { s.Unfinished("no credentials"); }, kExited},
      {"t-condok-false", [](State& s) { s.CondOk(false); }, kExited},
      {"t-condok-true", [](State& s) { s.CondOk(true); }, kExitedOK},
  };
  for (const auto& c : cases) {
    auto s = StartWithTimeout(c.name, 0s, runtime::RealClock());
    EXPECT_EQ(s->Get(), kStarted);
    c.before(*s);
    s->Exit();
    EXPECT_EQ(s->Get(), c.want) << c.name;
    EXPECT_EQ(Lookup(c.name), c.want);
  }
}

// The table itself accepts a repeated "Exited", where a handle throws, and keeps the outcome:
// ExitedWarn stays ExitedWarn. A name with nothing stored exits as ExitedOK, so "never-seen" must
// not be used elsewhere.
TEST(CheckinTest, UpdateWithoutHandle) {
  EXPECT_EQ(Update("direct", kStarted, "", runtime::RealClock()), kStarted);
  EXPECT_EQ(Update("direct", kExited, "", runtime::RealClock()), kExitedOK);
  EXPECT_EQ(Update("direct", kExited, "", runtime::RealClock()), kExitedOK) << "after ExitedOK";
  EXPECT_EQ(Update("direct-w", kWarn, "w", runtime::RealClock()), kWarn);
  EXPECT_EQ(Update("direct-w", kExited, "", runtime::RealClock()), kExitedWarn);
  EXPECT_EQ(Update("direct-w", kExited, "", runtime::RealClock()), kExitedWarn);
  EXPECT_EQ(Update("never-seen", kExited, "", runtime::RealClock()), kExitedOK);
  bool found = false;
  for (const auto& r : Snapshot()) {
    if (r.Name == "direct-w") {
      found = true;
      EXPECT_EQ(r.Status, kExitedWarn);
      EXPECT_GT(r.Ts, 0u);
    }
  }
  EXPECT_TRUE(found);
}

TEST(CheckinTest, FailureExitGoesThroughError) {
  auto s = StartWithTimeout("t-failing", 0s, runtime::RealClock());
  s->Ok();
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    // Without the exception being handled here, the stored OK would make this ExitedOK.
    s->Exit();
  }
  EXPECT_EQ(s->Get(), kExited);

  auto u = StartWithTimeout("t-unwinding", 0s, runtime::RealClock());
  try {
    // Unwinding destroys the guard before the catch block is entered, so the guard learns of the
    // exception from its `unwinding` argument.
    ExitOnScopeEnd guard(u);
    throw std::runtime_error("boom");
  } catch (...) {
  }
  EXPECT_EQ(u->Get(), kExited);

  auto v = StartWithTimeout("t-clean-scope", 0s, runtime::RealClock());
  { ExitOnScopeEnd guard(v); }
  EXPECT_EQ(v->Get(), kExitedOK);
}

TEST(CheckinTest, ChangeAfterExitIsAProgrammingError) {
  auto s = StartWithTimeout("t-twice", 0s, runtime::RealClock());
  s->Exit();
  try {
    s->Exit();
    FAIL();
  } catch (const runtime::PanicError& e) {
    EXPECT_STREQ(e.what(), "checkin Exited for exited t-twice");
  }
  EXPECT_THROW(s->Ok(), runtime::PanicError);
}

TEST(CheckinTest, CallbackSeesTheStoredStatus) {
  auto s = StartWithTimeout("t-cb", 0s, runtime::RealClock());
  std::vector<std::string> seen;
  s->Subscribe([&](const std::string& st) { seen.push_back(st); });
  s->Warn("x");
  s->Exit();
  // Started is missing because the handle stored it before Subscribe, and the exit arrives as
  // ExitedWarn, the text stored, not as the "Exited" asked for.
  EXPECT_EQ(seen, (std::vector<std::string>{kWarn, kExitedWarn}));
}

TEST(CheckinTest, RestartedTaskStartsAgain) {
  auto a = StartWithTimeout("t-restart", 0s, runtime::RealClock());
  a->Error("");
  auto b = StartWithTimeout("t-restart", 0s, runtime::RealClock());
  EXPECT_EQ(b->Get(), kStarted);
}

TEST(CheckinTest, WatchdogReportsSilenceOnce) {
  // Static, so the clock still exists if the shared worker finishes a check after the test
  // returns.
  static runtime::ManualClock clock;
  auto s = StartWithTimeout("t-watch", 10s, clock);
  std::vector<std::string> seen;
  runtime::Mutex mu;
  s->Subscribe([&](const std::string& st) {
    runtime::MutexLock l(mu);
    seen.push_back(st);
  });
  for (int i = 0; i < 3; ++i) {
    // A check arms the next one when it runs on the worker, so the clock must not move until one
    // is pending. The three rounds make 30 s of silence against a timeout of 10 s.
    ASSERT_TRUE(testsupport::PendingWithin(clock, 1, "watchdog check " + std::to_string(i + 1)));
    clock.Advance(10s);
  }
  ASSERT_TRUE(testsupport::PendingWithin(clock, 1, "the watchdog check after the time-out"));
  EXPECT_EQ(s->Get(), kTimeout);
  s->Ok();
  s->Exit();
  clock.Advance(10s);
  // Timeout reaches the callback on the worker's thread, Ok and Exit on this one, hence the lock
  // around `seen`.
  runtime::MutexLock l(mu);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), std::string(kTimeout)), 1);
}

// CONCURRENCY: the checks run on the shared worker.
TEST(CheckinTest, WatchdogsShareOneWorker) {
  static runtime::ManualClock clock;
  std::vector<std::shared_ptr<State>> handles;
  for (int i = 0; i < 50; ++i) {
    handles.push_back(StartWithTimeout("t-many-" + std::to_string(i), 10s, clock));
  }
  ASSERT_TRUE(testsupport::PendingWithin(clock, 50, "the 50 watchdogs' first checks"));
  clock.Advance(10s);
  // every check ran and armed the next one
  ASSERT_TRUE(testsupport::PendingWithin(clock, 50, "the 50 watchdogs' second checks"));
  size_t workers = 0;
  for (const auto& t : runtime::RunningTasks()) workers += t.name == "checkin-watchdog";
  EXPECT_LE(workers, 1u);
  for (auto& h : handles) {
    EXPECT_EQ(h->Get(), kTimeout) << h->Name();
    h->Exit();
  }
  EXPECT_EQ(clock.Pending(), 0u) << "an exited handle's watch is over";
}

// The clock's callback never waits for a handle's lock: with every watchdog worker behind, a
// check that falls due while its handle reports (under its lock) is tried again later, and the
// clock moves on.
TEST(CheckinTest, AFullWatchdogQueueHoldsUpNoClock) {
  static runtime::ManualClock clock;
  const runtime::OneShot release, worker_held, reporting;
  // Makes a callback that raises `entered` and then parks its thread, still holding the handle's
  // lock, until `release`.
  auto block = [&](const runtime::OneShot& entered) {
    return [&release, entered](const std::string&) {
      entered.Raise();
      release.Wait();
    };
  };
  // Its timeout report holds up the one worker; the fillers' checks fill the queue behind it
  // (one more than it holds, as the worker may have taken the first check off it).
  auto stuck = StartWithTimeout("t-stuck-worker", 10s, clock);
  stuck->Subscribe(block(worker_held));
  std::vector<std::shared_ptr<State>> fillers;
  for (int i = 0; i < 257; ++i) {
    fillers.push_back(StartWithTimeout("t-filler-" + std::to_string(i), 10s, clock));
  }
  // This handle reports, under its lock, when its check falls due.
  auto busy = StartWithTimeout("t-busy", 10s, clock);
  busy->Subscribe(block(reporting));
  runtime::Thread reporter("reporter", [&] { busy->Ok(); });
  ASSERT_TRUE(testsupport::RaisedWithin(reporting, "the report under the handle's lock"));
  const runtime::OneShot advanced;
  runtime::Thread time("time", [&] {
    clock.Advance(10s);
    advanced.Raise();
  });
  // EXPECT, not ASSERT: an early return here would skip the Raise and the joins while both threads
  // still use this test's locals.
  EXPECT_TRUE(testsupport::RaisedWithin(advanced, "the clock's pass over the due checks"));
  EXPECT_TRUE(testsupport::RaisedWithin(worker_held, "the report on the worker"));
  for (auto& f : fillers) f->Exit();  // their checks, once the worker is free, find them exited
  // Must come before the last two Exit calls: each runs the blocking callback again and would wait
  // forever on an unraised `release`.
  release.Raise();
  reporter.Join();
  time.Join();
  stuck->Exit();
  busy->Exit();
}

}  // namespace
}  // namespace qx::checkin
