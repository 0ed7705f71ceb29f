#include "core/tickwork/tickwork.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

#include "core/runtime/task.h"
#include "support/wait_until.h"

namespace qx::tickwork {
namespace {

using namespace std::chrono_literals;
using runtime::Time;

const Time kStart{std::chrono::seconds(1700000000)};

// The ticks run on the worker; the end runs once,
// with what escaped a tick, after the queue has closed by a nuke or by that failure.
TEST(TickWorkTest, TicksRunOnTheWorkerUntilTheQueueCloses) {
  struct Case {
    std::string name;
    bool fail;  // the second tick throws; else the test nukes after it
  };
  for (const Case& c : {Case{"nuked", false}, Case{"failed", true}}) {
    SCOPED_TRACE(c.name);
    runtime::ManualClock clock(kStart);
    auto ticker = polytick::New(1s, 1s, clock);
    auto sub = ticker->Subscribe("work");
    runtime::WorkQueue worker("tickwork-test", 1, 16);
    runtime::Chan<Time> seen(8);
    runtime::Chan<std::string> ended(2);
    StartOnWorker(
        sub,
        [&](Time t) {
          seen.TrySend(t);
          if (c.fail && t == kStart + 2s) throw std::runtime_error("tick failed");
        },
        [&](std::exception_ptr failure) {
          std::string what = "none";
          if (failure) {
            try {
              std::rethrow_exception(failure);
            } catch (const std::exception& e) {
              what = e.what();
            }
          }
          ended.TrySend(what);
        },
        worker);
    clock.Advance(1s);
    EXPECT_EQ(testsupport::RecvWithin(seen, "the first tick"), kStart + 1s);
    clock.Advance(1s);
    EXPECT_EQ(testsupport::RecvWithin(seen, "the second tick"), kStart + 2s);
    if (!c.fail) sub->Nuke();
    EXPECT_EQ(testsupport::RecvWithin(ended, "the end"), c.fail ? "tick failed" : "none");
    clock.Advance(1s);
    ticker->Stop();
    sub->Unsubscribe();
    worker.Post([] {});  // a job after the end: the end did not run again
    EXPECT_EQ(ended.Len(), 0u);
    EXPECT_EQ(seen.Len(), 0u);
  }
}

// A watched queue's values run on the worker in order, then its end once; an unwatched one
// runs nothing more.
TEST(WorkQueueWatchTest, ValuesThenTheEndOnTheWorker) {
  runtime::WorkQueue worker("watch-test", 1, 16);
  runtime::Chan<int> a(4), b(4);
  runtime::Chan<std::string> got(16);
  const uint64_t wa = worker.Watch<int>(
      a, [&](int v) { got.TrySend("a" + std::to_string(v)); }, [&] { got.TrySend("a closed"); });
  const uint64_t wb = worker.Watch<int>(
      b, [&](int v) { got.TrySend("b" + std::to_string(v)); }, [&] { got.TrySend("b closed"); });
  ASSERT_TRUE(a.Send(1));
  ASSERT_TRUE(a.Send(2));
  a.Close();
  EXPECT_EQ(testsupport::RecvWithin(got, "a1"), "a1");
  EXPECT_EQ(testsupport::RecvWithin(got, "a2"), "a2");
  EXPECT_EQ(testsupport::RecvWithin(got, "a's end"), "a closed");
  ASSERT_TRUE(b.Send(7));
  EXPECT_EQ(testsupport::RecvWithin(got, "b7"), "b7");
  runtime::Chan<runtime::Unit> unwatched(1);
  ASSERT_TRUE(worker.Post([&] {
    worker.Unwatch(wb);
    worker.Unwatch(wa);  // ended already: nothing to do
    unwatched.TrySend({});
  }));
  ASSERT_TRUE(testsupport::RecvWithin(unwatched, "the unwatch"));
  ASSERT_TRUE(b.Send(8));
  b.Close();
  runtime::Chan<runtime::Unit> after(1);
  ASSERT_TRUE(worker.Post([&] { after.TrySend({}); }));
  ASSERT_TRUE(testsupport::RecvWithin(after, "a job after the unwatch"));
  EXPECT_EQ(got.Len(), 0u);
}

TEST(WorkQueueWatchTest, NeedsAQueueOfOneWorker) {
  runtime::WorkQueue pool("watch-pool", 2, 4);
  runtime::Chan<int> c(1);
  EXPECT_THROW(pool.Watch<int>(
                   c, [](int) {}, nullptr),
               runtime::PanicError);
}

}  // namespace
}  // namespace qx::tickwork
