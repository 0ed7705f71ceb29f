/*
 * Exercises the task group, its staged shutdown and the bounded work queue with real tasks, and
 * with a manual clock where the shutdown's time limit matters. Tasks are mostly parked on one-shot
 * events that the test raises, so that a check runs while the task is known to be held. Results
 * come back through atomics or the mutex-guarded trace. Destroying a group or a queue waits for
 * its work, and some tests use an inner scope to check just that.
 */
#include "core/runtime/taskgroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "core/runtime/oneshot.h"
#include "support/wait_until.h"

namespace qx::runtime {
namespace {

using namespace std::chrono_literals;

// Records what happens, from any task.
class Trace {
 public:
  void Add(const std::string& what) {
    MutexLock l(mu_);
    events_.push_back(what);
  }
  // Returns a copy made under the lock, so the caller can compare it while tasks still add events.
  std::vector<std::string> Get() {
    MutexLock l(mu_);
    return events_;
  }

 private:
  Mutex mu_;
  std::vector<std::string> events_ QX_GUARDED_BY(mu_);
};

// Runs the body again after each failure, like the supervised runner without its give-up rule.
void Retry(const std::function<void()>& body) {
  // Only std::runtime_error leads to another run; any other exception leaves the loop and reaches
  // the caller.
  for (;;) {
    try {
      body();
      return;
    } catch (const std::runtime_error&) {
    }
  }
}

TEST(TaskGroupTest, CompletionIsClosedWhenTheTaskHasReallyEnded) {
  OneShot release;
  std::atomic<int> runs{0};
  TaskGroup g;  // after what its tasks use: it waits for them when it goes
  ASSERT_TRUE(g.Go("relay", [&] { release.Wait(); }));
  ASSERT_TRUE(g.Go(
      "flaky",
      [&] {
        // Runs 1 and 2 throw and are repeated by Retry; run 3 waits for `release` and then ends
        // normally.
        if (++runs < 3) throw std::runtime_error("again");
        release.Wait();
      },
      Retry));
  EXPECT_EQ(g.Running(), (std::vector<std::string>{"relay", "flaky"}));
  // Both tasks are held by `release`, so neither can have ended. A failed run of "flaky" does not
  // count as its end, because Retry has not returned.
  EXPECT_FALSE(g.Done("relay").Closed());
  EXPECT_FALSE(g.Done("flaky").Closed());
  EXPECT_TRUE(g.Done("never-started").Closed()) << "a task never started counts as ended";

  release.Raise();
  (void)testsupport::RecvWithin(g.Done("relay"), "the relay task's end");
  (void)testsupport::RecvWithin(g.Done("flaky"), "the flaky task's end");
  EXPECT_EQ(runs.load(), 3) << "failed runs are run again, the completion waits for the last";
  EXPECT_TRUE(g.Running().empty());
}

TEST(TaskGroupTest, ANameRunsOnceAtATime) {
  OneShot release;
  TaskGroup g;
  ASSERT_TRUE(g.Go("once", [&] { release.Wait(); }));
  // The first run is still parked, so the name is taken. This is a panic, unlike a start after
  // shutdown, which returns false.
  EXPECT_THROW(g.Go("once", [] {}), PanicError);
  release.Raise();
  (void)testsupport::RecvWithin(g.Done("once"), "the first run's end");
  std::atomic<bool> again{false};
  ASSERT_TRUE(g.Go("once", [&] { again = true; })) << "an ended task may start again";
  (void)testsupport::RecvWithin(g.Done("once"), "the second run's end");
  EXPECT_TRUE(again.load());
}

TEST(TaskGroupTest, ShutdownRunsItsStepsInOrder) {
  Trace trace;
  Chan<int> in(4), out(4);
  TaskGroup g;
  // The channels are captured by copy, and the copies refer to the same channel: closing `in` from
  // the plan ends this loop once it is drained.
  ASSERT_TRUE(g.Go("stage1", [&, in, out] {
    while (auto v = in.Recv()) out.Send(*v * 10);
    trace.Add("stage1 ended");
  }));
  ASSERT_TRUE(g.Go("stage2", [&, out] {
    int sum = 0;
    while (auto v = out.Recv()) sum += *v;
    trace.Add("stage2 ended with " + std::to_string(sum));
  }));
  // Both values fit in the capacity of 4, so sending does not depend on stage1 running yet. They
  // become 10 and 20, which stage2 adds up to 30.
  ASSERT_TRUE(in.Send(1));
  ASSERT_TRUE(in.Send(2));
  Chan<Unit> token(1);
  ASSERT_TRUE(token.TrySend(Unit{}));  // a completion that holds its value already

  ShutdownPlan plan;
  plan.Stage("first")
      .Do([in] { in.Close(); })
      .AwaitTask("stage1")
      .Do([&, out] {
        // Runs after stage1 has ended, so `out` is closed only when nobody sends on it any more.
        trace.Add("closing out");
        out.Close();
      })
      .Stage("second")
      .AwaitTask("stage2")
      .Await([token] { return token; })
      .Await([] { return Chan<Unit>(); })  // not made: passed over
      .AwaitTask("never-started")
      .Stage("last");
  // Never advanced, so the limit cannot run out: the shutdown has to complete through its steps.
  ManualClock clock;
  std::vector<std::string> stages;
  ShutdownResult r =
      g.Shutdown(plan, 5500ms, clock, [&](const std::string& s) { stages.push_back(s); });
  EXPECT_TRUE(r.completed);
  // A stage without steps is still entered and reported.
  EXPECT_EQ(r.stage, "last");
  EXPECT_EQ(stages, (std::vector<std::string>{"first", "second", "last"}));
  EXPECT_EQ(trace.Get(),
            (std::vector<std::string>{"stage1 ended", "closing out", "stage2 ended with 30"}));
  EXPECT_EQ(token.Len(), 0u) << "the wait took the value";
  EXPECT_TRUE(g.ShuttingDown());
  EXPECT_FALSE(g.Go("late", [] {})) << "nothing starts once the shutdown has begun";
  EXPECT_TRUE(g.Done("late").Closed());
}

TEST(TaskGroupTest, TheLimitEndsTheShutdownAtTheStageItWaitsIn) {
  OneShot release;
  TaskGroup g;
  ASSERT_TRUE(g.Go("stuck", [&] { release.Wait(); }));
  std::atomic<bool> after{false};
  ShutdownPlan plan;
  plan.Stage("sendToAggrExited").AwaitTask("stuck").Stage("handleSamples").Do([&] {
    after = true;
  });
  ManualClock clock;
  // Written by the shutdown thread and read only after the join.
  ShutdownResult r;
  // Shutdown blocks its caller, so it gets a thread of its own while the test moves the clock.
  Thread t("shutdown", [&] { r = g.Shutdown(plan, 5500ms, clock); });
  // The limit must be pending before the clock moves. Otherwise it would be counted from a later
  // time, and 5499 ms + 1 ms would not reach it.
  EXPECT_TRUE(testsupport::PendingWithin(clock, 1, "the shutdown's time limit"));
  clock.Advance(5499ms);
  EXPECT_TRUE(g.Running() == std::vector<std::string>{"stuck"});
  clock.Advance(1ms);
  t.Join();
  EXPECT_FALSE(r.completed);
  EXPECT_EQ(r.stage, "sendToAggrExited");
  EXPECT_FALSE(after.load()) << "the steps after the time-out are skipped";
  // The time-out leaves "stuck" running. Without this the group's destructor would wait for it for
  // ever.
  release.Raise();
}

TEST(TaskGroupTest, TheGroupWaitsForItsTasksWhenItGoes) {
  std::atomic<bool> finished{false};
  OneShot release;
  {
    TaskGroup g;
    ASSERT_TRUE(g.Go("worker", [&] {
      release.Wait();
      finished = true;
    }));
    // Raised just before the scope ends, so the worker may still be running when the destructor
    // starts.
    release.Raise();
  }
  EXPECT_TRUE(finished.load());
}

TEST(WorkQueueTest, RunsJobsInOrderAndRefusesWhenFull) {
  Trace trace;
  OneShot started, release;
  {
    WorkQueue q("worker", 1, 2);
    ASSERT_TRUE(q.Post([&] {
      started.Raise();
      release.Wait();
      trace.Add("first");
    }));
    // the worker is busy: what follows waits in the queue
    EXPECT_TRUE(testsupport::RaisedWithin(started, "the first job's start"));
    EXPECT_TRUE(q.Post([&] { trace.Add("second"); }));
    EXPECT_TRUE(q.Post([&] { trace.Add("third"); }));
    // One job is running and two are waiting, which is the queue's limit; the fourth is turned
    // away instead of blocking the poster.
    EXPECT_FALSE(q.Post([&] { trace.Add("refused"); })) << "two jobs wait already";
    release.Raise();
  }  // the waiting jobs still run before the queue goes
  EXPECT_EQ(trace.Get(), (std::vector<std::string>{"first", "second", "third"}));
}

// Jobs are posted from clock callbacks, which must not wait: the workers are there before the
// first job, so that no Post starts a task.
TEST(WorkQueueTest, WorkersStartWithTheQueue) {
  WorkQueue q("eager-workers", 2, 4);
  auto workers = [] {
    size_t n = 0;
    // The task list covers the whole process, hence the name of its own; each match adds 1.
    for (const auto& t : RunningTasks()) n += t.name == "eager-workers";
    return n;
  };
  // No job is posted, so the count can reach 2 only if the queue starts its workers itself.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return workers() == 2; })) << workers();
}

TEST(WorkQueueTest, SeveralWorkersRunJobsSideBySide) {
  OneShot a_started, b_started;
  WorkQueue q("workers", 2, 4);
  ASSERT_TRUE(q.Post([&] {
    a_started.Raise();
    b_started.Wait();
  }));
  ASSERT_TRUE(q.Post([&] {
    b_started.Raise();
    a_started.Wait();
  }));
  // Each job waits for the other: only two workers let both finish.
  EXPECT_TRUE(a_started.WaitFor(10s, RealClock()));
  // This is the telling check: a single worker would stay in the first job, and the second, which
  // raises `b_started`, would never begin.
  EXPECT_TRUE(b_started.WaitFor(10s, RealClock()));
}

}  // namespace
}  // namespace qx::runtime
