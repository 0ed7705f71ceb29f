/*
 * Exercises the start-up helpers at three levels: plain text functions, task rows run in the
 * process-wide group, and a whole ConfigInit. Each row test builds a ticker on a ManualClock,
 * starts a row under a name of its own, and learns from one-shots or queues how far the task has
 * got before it advances time or stops the ticker. It then waits for the row's Done in Tasks() and
 * only after that reads the final check-in. The last test fills the global configuration registry
 * before it calls ConfigInit.
 */
#include "agents/metricagent/startup/startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "agents/checkin/checkin.h"
#include "agents/dbagent/options/options.h"
#include "config/config.h"
#include "core/runtime/oneshot.h"
#include "core/runtime/task.h"
#include "core/runtime/taskgroup.h"
#include "core/tickwork/tickwork.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace qx::metricagent {
namespace {

// Except at 16 characters, decimal is tried before hexadecimal: "123" stays 123, not 0x123 = 291,
// while "abc" is no decimal and gives 10*256 + 11*16 + 12 = 2748. The text with a comma has 20
// characters and fits neither form.
TEST(StartupTest, ParseQueryID) {
  struct Case {
    std::string in;
    bool ok;
    uint64_t want;
  } cases[] = {
      {"0", true, 0},
      {"123", true, 123},
      {"abc", true, 2748},
      {"0123456789abcdef", true, 0x0123456789abcdefull},
      {"1234567890123456", true, 0x1234567890123456ull},  // 16 digits: hexadecimal
      {"123,0123456789abcdef", false, 0},
      {"", false, 0},
      {"xyz", false, 0},
  };
  for (const auto& c : cases) {
    auto r = parseQueryID(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

TEST(StartupTest, ObjectNameToMetricComponent) {
  dbagent::MutableOpts().digest_metrics = true;
  // The outer blanks go, the capital is lowered and the whole run 2024 becomes a single "?", not
  // four.
  EXPECT_EQ(ObjectNameToMetricComponent("  Orders2024 "), "orders?");
  EXPECT_EQ(ObjectNameToMetricComponent("..."), "_");
  EXPECT_EQ(ObjectNameToMetricComponent(""), "_");
  dbagent::MutableOpts().digest_metrics = false;
  EXPECT_EQ(ObjectNameToMetricComponent("shard12.rs3"), "shard12_rs3");
  dbagent::MutableOpts().digest_metrics = true;
}

using namespace std::chrono_literals;

// CONCURRENCY: rows run as tasks of the process-wide group.
TEST(TaskRowTest, ARestartedRunTakesItsCheckInAndSubscriptionAgain) {
  runtime::ManualClock clock;
  auto ticker = polytick::New(1s, runtime::Duration(-1), clock);
  std::atomic<int> runs{0};
  std::atomic<bool> got_tick{false};
  std::string status_in_first_run;
  runtime::OneShot ready;
  ASSERT_TRUE(StartTask({"row-restart", Start::kRunner, CheckIn::State("row-restart-state"),
                         Subscription::Ticks("row-restart-sub", ticker), [&](TaskEnv& e) {
                           if (++runs == 1) {
                             status_in_first_run = e.state->Get();
                             throw std::runtime_error("the first run fails");
                           }
                           // The subscription is taken before the run is called, so once this is
                           // raised a tick has a queue to land in.
                           ready.Raise();
                           got_tick = e.ticks.Recv().has_value();
                           e.state->Ok();
                         }}));
  ASSERT_TRUE(testsupport::RaisedWithin(ready, "the second run"));
  // Advancing before the ticker has armed its timer could let the second pass without a tick.
  ASSERT_TRUE(testsupport::PendingWithin(clock, 1, "the ticker's timer"));
  clock.Advance(1s);
  (void)testsupport::RecvWithin(Tasks().Done("row-restart"), "the second run's end");
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(status_in_first_run, checkin::kStarted);
  EXPECT_TRUE(got_tick.load()) << "the second run has a subscription of its own";
  EXPECT_EQ(checkin::Lookup("row-restart-state"), checkin::kExitedOK);
  EXPECT_FALSE(ticker->IsSubscribed("row-restart-sub")) << "withdrawn when the task ended";
  // No subscriber is left to hold back the finish signal, so the check below needs no wait.
  ticker->Stop();
  EXPECT_TRUE(ticker->FinishCh().Raised());
}

// A row on the worker is a task of the group with no thread of its own. Its ticks run on the
// worker; a failure under the supervised runner runs it again with a check-in and subscription
// of its own, and its end gives both up.
TEST(TaskRowTest, ARowOnTheWorkerHoldsNoThreadAndRunsAgainAfterAFailure) {
  runtime::ManualClock clock;
  auto ticker = polytick::New(1s, runtime::Duration(-1), clock);
  std::atomic<int> runs{0};
  runtime::Chan<int> ticked(8), started(8);
  ASSERT_TRUE(StartTask({"row-worker", Start::kRunner, CheckIn::State("row-worker-state"),
                         Subscription::Ticks("row-worker-sub", ticker),
                         [&](TaskEnv& e) {
                           const int run = ++runs;
                           // The state and subscription are copied into the callback because it
                           // runs after this function has returned; e.end carries what a tick
                           // throws to the runner, which then starts run 2.
                           tickwork::StartOnWorker(
                               e.sub,
                               [run, state = e.state, sub = e.sub, &ticked](runtime::Time) {
                                 state->Ok();
                                 ticked.TrySend(run);
                                 if (run == 1) throw std::runtime_error("the first run fails");
                                 // Only run 2 gets here; giving up the subscription lets the work
                                 // finish, so that Done arrives.
                                 sub->Nuke();
                               },
                               e.end, runtime::SharedWorker());
                           started.TrySend(run);
                         },
                         /*on_worker=*/true}));
  // The group must list the row although no running thread bears its name.
  const auto running = Tasks().Running();
  EXPECT_NE(std::find(running.begin(), running.end(), "row-worker"), running.end());
  for (const auto& t : runtime::RunningTasks()) EXPECT_NE(t.name, "row-worker");
  // Run 1 has to tick and fail before run 2 can start, so the numbers received are 1, 1, then 2,
  // 2.
  for (int run = 1; run <= 2; ++run) {
    ASSERT_EQ(testsupport::RecvWithin(started, "the run's start"), run);
    clock.Advance(1s);
    EXPECT_EQ(testsupport::RecvWithin(ticked, "a tick of the run"), run);
  }
  (void)testsupport::RecvWithin(Tasks().Done("row-worker"), "the second run's end");
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(checkin::Lookup("row-worker-state"), checkin::kExitedOK);
  EXPECT_FALSE(ticker->IsSubscribed("row-worker-sub")) << "withdrawn when the task ended";
  ticker->Stop();
  EXPECT_TRUE(ticker->FinishCh().Raised());
}

TEST(TaskRowTest, ADrySubscriptionHoldsBackTheFinishUntilTheTaskEnds) {
  runtime::ManualClock clock;
  auto ticker = polytick::New(1s, runtime::Duration(-1), clock);
  runtime::OneShot running, release;
  std::atomic<bool> ticks_closed{false};
  std::string status_while_running;
  ASSERT_TRUE(StartTask({"row-dry", Start::kPlain, CheckIn::Update("row-dry-update"),
                         Subscription::Dry("row-dry-sub", ticker), [&](TaskEnv& e) {
                           status_while_running = checkin::Lookup("row-dry-update");
                           // A dry queue is already closed, so Recv returns without a value; an
                           // open one would block here and `running` would never be raised.
                           ticks_closed = !e.ticks.Recv().has_value();
                           running.Raise();
                           release.Wait();
                         }}));
  // Not an ASSERT: leaving the test here would skip the release and strand the task on references
  // to locals that are gone.
  EXPECT_TRUE(testsupport::RaisedWithin(running, "the task's run past its closed ticks"));
  ticker->Stop();
  EXPECT_FALSE(ticker->FinishCh().Raised()) << "the running task still holds its subscription";
  release.Raise();
  (void)testsupport::RecvWithin(Tasks().Done("row-dry"), "the task's end");
  EXPECT_TRUE(ticker->FinishCh().WaitFor(10s, runtime::RealClock()));
  EXPECT_EQ(status_while_running, checkin::kStarted);
  EXPECT_TRUE(ticks_closed.load());
  EXPECT_EQ(checkin::Lookup("row-dry-update"), checkin::kExitedOK);
}

// CONCURRENCY: the signal handler's task exists before the start-up makes the main ticker, and
// its cleanup reads the ticker's handle; a reader that spins without any other synchronisation
// stands for it, so that ThreadSanitizer sees an unguarded handle as a race.
TEST(StartupTest, TheMainTickerMayBeReadWhileTheStartUpMakesIt) {
  testsupport::TempDir dir("startup-ticker");
  config::Config& registry = config::Global();
  registry.Name = "qx-startup-test";
  // With the environment emptied and the command line fixed below, neither the shell's variables
  // nor the test program's own arguments reach the options.
  registry.SetEnviron({});
  registry.Init();
  registry.SetCommandLine({"--api-token=tok", "--host-id=42", "--fetch-config=false",
                           "--log-type=stderr", "--lock-dir=" + dir.path(),
                           "--run-dir=" + dir.path(), "--api-uri=https://127.0.0.1:1"});
  std::shared_ptr<polytick::Ticker> seen;
  std::atomic<bool> given_up{false};
  runtime::Thread reader("ticker-reader", [&] {
    // Bounds the spin, so that a ticker that never appears fails the test instead of hanging it.
    const auto limit = runtime::SteadyNow() + 120s;
    while (!(seen = MainTicker())) {
      if (runtime::SteadyNow() > limit) {
        given_up = true;
        return;
      }
      std::this_thread::yield();
    }
  });
  ConfigInit();
  // `seen` is a plain handle written by the reader; the join makes its last write visible to the
  // checks below.
  reader.Join();
  EXPECT_FALSE(given_up.load()) << "the reader never saw the main ticker";
  ASSERT_TRUE(MainTicker());
  EXPECT_EQ(seen, MainTicker());
  MainTicker()->Stop();
}

}  // namespace
}  // namespace qx::metricagent
