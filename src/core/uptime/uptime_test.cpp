#include "core/uptime/uptime.h"

#include <gtest/gtest.h>

#include "core/runtime/task.h"

namespace qx::uptime {
namespace {

TEST(UptimeTest, StartsAtOne) { EXPECT_EQ(Get(), 1); }

TEST(UptimeTest, FirstTickPassesThenEachTickAddsOne) {
  for (int ticks : {0, 1, 2, 5}) {
    std::atomic<int32_t> counter{1};
    runtime::Chan<runtime::Time> ch(0);  // unbuffered: each send waits for the counting loop
    runtime::Thread t("uptime", [&] { Count(ch, counter); });
    for (int i = 0; i < ticks; ++i) ASSERT_TRUE(ch.Send(runtime::Time{}));
    ch.Close();
    t.Join();
    EXPECT_EQ(counter.load(), ticks <= 1 ? 1 : ticks) << ticks << " ticks";
  }
}

}  // namespace
}  // namespace qx::uptime
