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
  auto [child, cancel_child] = Context::WithCancel(parent);
  EXPECT_TRUE(child.IsDone());
}

TEST(ContextTest, DeadlineExceeded) {
  ManualClock clock;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 2s, clock);
  clock.Advance(1s);
  EXPECT_FALSE(ctx.IsDone());
  clock.Advance(1s);
  EXPECT_TRUE(ctx.IsDone());
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
  cancel();  // harmless afterwards
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
}

TEST(ContextTest, DoneIsSelectable) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Chan<int> never(1);
  cancel();
  EXPECT_EQ(Select().Recv(never).Recv(ctx.Done()).WaitFor(1s), 1);
}

TEST(ContextTest, SleepReturnsEarlyWhenCancelled) {
  ManualClock clock;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(ctx.SleepFor(1h, clock));
}

}  // namespace
}  // namespace qx::runtime
