#include "core/runtime/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "core/runtime/oneshot.h"

namespace qx::runtime {
namespace {

using namespace std::chrono_literals;

TEST(WorkerTest, RunsCallsInPostingOrderOnItsOwnTask) {
  std::vector<int> order;  // written only by the worker, read after its end
  std::vector<bool> on_worker;
  {
    Worker w("test-worker", 8);
    EXPECT_FALSE(w.OnWorker());
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(w.TryPost([&, i] {
        order.push_back(i);
        on_worker.push_back(w.OnWorker());
      }));
    }
  }  // the destructor runs what was posted
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(on_worker, std::vector<bool>(5, true));
}

TEST(WorkerTest, AFullQueueRefusesTheCall) {
  OneShot running, release;
  std::atomic<int> ran{0};
  Worker w("test-worker", 2);
  ASSERT_TRUE(w.TryPost([&] {
    running.Raise();
    release.Wait();
  }));
  ASSERT_TRUE(running.WaitFor(60s)) << "the first call did not start";
  EXPECT_TRUE(w.TryPost([&] { ++ran; }));
  EXPECT_TRUE(w.TryPost([&] { ++ran; }));
  EXPECT_FALSE(w.TryPost([&] { ran += 100; }));
  release.Raise();
  OneShot drained;
  while (!w.TryPost([&] { drained.Raise(); })) {
    SleepFor(RealClock(), 1ms);  // the queue frees up as the calls run
  }
  ASSERT_TRUE(drained.WaitFor(60s)) << "the queued calls did not run";
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace
}  // namespace qx::runtime
