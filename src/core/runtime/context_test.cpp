/*
 * Exercises chains of contexts: which of them become done, with what error text, and when a child
 * leaves its parent's table. Deadline tests step a ManualClock by hand and check right after, so
 * they rely on timer callbacks having run by the time Advance returns.
 */
#include "core/runtime/context.h"

#include <gtest/gtest.h>

namespace qx::runtime {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundIsNeverDone) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg.IsDone());
  EXPECT_FALSE(bg.Err().has_value());
}

TEST(ContextTest, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_gc] = Context::WithCancel(child);
  // Cancelling the middle context reaches only its own children, which take over its reason;
  // nothing travels up to the parent.
  cancel_child();
  EXPECT_FALSE(parent.IsDone());
  EXPECT_TRUE(child.IsDone());
  EXPECT_TRUE(grandchild.IsDone());
  EXPECT_EQ(grandchild.Err()->message(), "context canceled");
  cancel_parent();
  EXPECT_TRUE(parent.IsDone());
}

TEST(ContextTest, ChildOfDoneParentIsDone) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // WithCancel finds the parent's error already set, so it cancels the new child at once instead
  // of registering it.
  auto [child, cancel_child] = Context::WithCancel(parent);
  EXPECT_TRUE(child.IsDone());
}

TEST(ContextTest, DeadlineExceeded) {
  ManualClock clock;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 2s, clock);
  clock.Advance(1s);
  EXPECT_FALSE(ctx.IsDone());
  // 1s + 1s lands exactly on the 2s deadline, which already counts as passed.
  clock.Advance(1s);
  EXPECT_TRUE(ctx.IsDone());
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
  cancel();  // harmless afterwards
  // The first reason stays: a cancel returns early once an error is set.
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
}

TEST(ContextTest, DoneIsSelectable) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Chan<int> never(1);
  cancel();
  // Cases count from 0 in the order added, so 1 is the done channel.
  EXPECT_EQ(Select().Recv(never).Recv(ctx.Done()).WaitFor(1s, RealClock()), 1);
}

TEST(ContextTest, SleepReturnsEarlyWhenCancelled) {
  ManualClock clock;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(ctx.SleepFor(1h, clock));
}

// Short-lived children of one live parent, cancelled or simply dropped, leave it: only the live
// ones stay registered.
TEST(ContextTest, EndedChildrenLeaveTheirParent) {
  ManualClock clock;
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  for (int i = 0; i < 20000; ++i) {
    switch (i % 4) {
      case 0: {
        auto [child, cancel] = Context::WithCancel(parent);
        cancel();
        EXPECT_EQ(parent.Children(), 0u);
        break;
      }
      case 1: {
        // The cancel function holds only a weak pointer, so leaving the scope destroys the child's
        // state, and its destructor withdraws it from the parent.
        auto [child, cancel] = Context::WithCancel(parent);  // dropped without a cancel
        break;
      }
      case 2: {
        // The timer callback is weak too; the destructor also cancels the pending timer.
        auto [child, cancel] = Context::WithTimeout(parent, 1s, clock);
        break;
      }
      case 3: {
        auto [child, cancel] = Context::WithTimeout(parent, 1ms, clock);
        auto [grandchild, cancel_gc] = Context::WithCancel(child);
        EXPECT_EQ(child.Children(), 1u);
        clock.Advance(1ms);  // the deadline passes
        EXPECT_TRUE(grandchild.IsDone());
        EXPECT_EQ(parent.Children(), 0u);
        EXPECT_EQ(child.Children(), 0u);
        break;
      }
    }
  }
  EXPECT_EQ(parent.Children(), 0u);
  EXPECT_EQ(clock.Pending(), 0u) << "deadlines of dropped contexts are withdrawn";

  auto [a, cancel_a] = Context::WithCancel(parent);
  auto [b, cancel_b] = Context::WithTimeout(parent, 1h, clock);
  EXPECT_EQ(parent.Children(), 2u);
  cancel_parent();
  EXPECT_TRUE(a.IsDone());
  EXPECT_TRUE(b.IsDone());
  EXPECT_EQ(parent.Children(), 0u);
  EXPECT_EQ(clock.Pending(), 0u);
  // Contexts made directly from Background never register with it.
  EXPECT_EQ(Context::Background().Children(), 0u);
}

TEST(ContextTest, DeadlineRunsOnTheMonotonicTime) {
  ManualClock clock;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 2s, clock);
  clock.StepWall(1h);
  EXPECT_FALSE(ctx.IsDone());
  clock.Advance(2s);
  EXPECT_TRUE(ctx.IsDone());
}

}  // namespace
}  // namespace qx::runtime
