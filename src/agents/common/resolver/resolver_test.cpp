#include "agents/common/resolver/resolver.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/runtime/clock.h"

namespace qx::common {
namespace {

using namespace std::chrono_literals;

TEST(ResolverTest, ResolvesLoopbackAndCachesFailures) {
  Resolver r;
  r.Start(runtime::RealClock());
  EXPECT_TRUE(r.Queue("localhost"));
  EXPECT_TRUE(r.Queue(""));  // fails at once, without a name server
  for (int i = 0; i < 500 && !(r.Lookup("localhost") && r.Lookup("")); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  auto local = r.Lookup("localhost");
  ASSERT_TRUE(local.has_value());
  ASSERT_TRUE(local->has_value());
  if ((*local)->size() == 4) {
    EXPECT_EQ(**local, (Resolver::Address{127, 0, 0, 1}));
  }
  auto bad = r.Lookup("");
  ASSERT_TRUE(bad.has_value());
  EXPECT_FALSE(bad->has_value());
  EXPECT_FALSE(r.Lookup("never-asked").has_value());
  r.Stop();
}

// CONCURRENCY: the resolver's task uses the resolver and its clock until Stop.
TEST(ResolverTest, StopEndsTheTaskAfterWhatWasQueued) {
  runtime::ManualClock clock;
  Resolver r;
  r.Start(clock);
  EXPECT_TRUE(r.Queue(""));
  r.Stop();  // the task drains the queue, then ends; the clock and the resolver may go
  auto bad = r.Lookup("");
  ASSERT_TRUE(bad.has_value());
  EXPECT_FALSE(bad->has_value());
  EXPECT_EQ(clock.Pending(), 0u) << "the flush timer went with the task";
}

}  // namespace
}  // namespace qx::common
