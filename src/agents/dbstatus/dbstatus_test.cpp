/*
 * Moves a manual clock across the edge of the window, so nothing sleeps.
 */
#include "agents/dbstatus/dbstatus.h"

#include <gtest/gtest.h>

namespace qx::dbstatus {
namespace {

using namespace std::chrono_literals;

TEST(DbStatusTest, AliveForLessThanFifteenSeconds) {
  runtime::ManualClock clock;
  EXPECT_FALSE(IsAlive(clock)) << "no checkpoint yet";
  SetCheckPoint(clock);
  clock.Advance(14900ms);
  EXPECT_TRUE(IsAlive(clock));
  // 14.9 s plus 0.1 s lands exactly on the limit.
  clock.Advance(100ms);
  EXPECT_FALSE(IsAlive(clock));
}

}  // namespace
}  // namespace qx::dbstatus
