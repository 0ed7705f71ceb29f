#include "core/runtime/task.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/runtime/oneshot.h"

namespace qx::runtime {

// Outside the anonymous namespace so that its name is in the dynamic symbol table.
[[noreturn]] __attribute__((noinline)) void PanicTestRaiser() { Panic("boom"); }

namespace {

using namespace std::chrono_literals;

TEST(TaskTest, GoRunsAndRegistersTheTask) {
  OneShot started, release, done;
  Go("probe-task", [&] {
    started.Raise();
    release.Wait();
    done.Raise();
  });
  ASSERT_TRUE(started.WaitFor(5s, RealClock()));
  bool found = false;
  for (const auto& t : RunningTasks()) {
    if (t.name == "probe-task") {
      found = true;
      EXPECT_GT(t.tid, 0);
      EXPECT_FALSE(t.created_by.empty());
    }
  }
  EXPECT_TRUE(found);
  release.Raise();
  ASSERT_TRUE(done.WaitFor(5s, RealClock()));
}

TEST(TaskTest, PanicCarriesMessageAndStackOfTheThrowSite) {
  try {
    PanicTestRaiser();
  } catch (...) {
    std::string stack;
    EXPECT_EQ(DescribeCurrentException(&stack), "boom");
    EXPECT_NE(stack.find("PanicTestRaiser"), std::string::npos) << stack;
  }
}

TEST(TaskTest, EscapingExceptionEndsTheProcessThroughTheHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Thread t("failing", [] { Panic("task failed"); });
        t.Join();
      },
      ::testing::ExitedWithCode(2), "panic in task failing: task failed");
}

}  // namespace
}  // namespace qx::runtime
