/*
 * Checks which errors are logged, at which level and how often, and what Update returns for each.
 * The fixture captures stderr and supplies a clock that moves only by Advance, so each test feeds
 * errors in at chosen times and then counts the lines.
 */
#include "agents/common/currenterror/currenterror.h"

#include <gtest/gtest.h>

#include "core/runtime/clock.h"
#include "log/log.h"

namespace qx::common {
namespace {

using namespace std::chrono_literals;

class CurrentErrorTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::internal::CaptureStderr(); }
  // Reading the output also ends the capture, so it comes once, after the last Update.
  std::string Out() { return testing::internal::GetCapturedStderr(); }
  static int Count(const std::string& s, const std::string& what) {
    int n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
  }
  runtime::ManualClock clock_;
};

TEST_F(CurrentErrorTest, StickyMemoryLogsTheSameErrorOncePerInterval) {
  CurrentError mem("ConnectToDB: ", 10min, true, clock_);
  runtime::Error e("connection refused", "ECONNREFUSED");
  EXPECT_TRUE(mem.Update(e));
  clock_.Advance(2min);
  EXPECT_FALSE(mem.Update(runtime::OkStatus())) << "a success";
  clock_.Advance(2min);
  // The text differs, but the codes are equal, and the code is what counts when there is one.
  EXPECT_FALSE(mem.Update(runtime::Error("connection refused again", "ECONNREFUSED")))
      << "same code, 4 minutes later: remembered despite the success";
  // This makes 10 minutes since the first line. The silent repeat at 4 minutes did not restart the
  // interval, so the error is logged again.
  clock_.Advance(6min);
  EXPECT_FALSE(mem.Update(e));
  std::string out = Out();
  EXPECT_EQ(Count(out, "[WARN]"), 2) << out;
  EXPECT_EQ(Count(out, "ConnectToDB: connection refused"), 2);
}

TEST_F(CurrentErrorTest, ComparesByTextWithoutCodeAndForgetsWhenNotSticky) {
  CurrentError mem("x: ", 1h, false, clock_);
  EXPECT_TRUE(mem.Update(runtime::Error("a")));
  EXPECT_FALSE(mem.Update(runtime::Error("a")));
  EXPECT_TRUE(mem.Update(runtime::Error("b")));
  // With sticky false the success empties the memory, which makes the next b the third warning.
  EXPECT_FALSE(mem.Update(runtime::OkStatus()));
  EXPECT_TRUE(mem.Update(runtime::Error("b"))) << "forgotten after a success";
  EXPECT_EQ(Count(Out(), "[WARN]"), 3);
}

TEST_F(CurrentErrorTest, ZeroIntervalLogsRepeatsAtDebug) {
  // Repeats with a zero interval go out at DEBUG, so that level must be on for them to be counted.
  log::SetLevel(log::DEBUG);
  CurrentError mem("p: ", 0s, true, clock_);
  EXPECT_TRUE(mem.Update(runtime::Error("e")));
  EXPECT_FALSE(mem.Update(runtime::Error("e")));
  EXPECT_FALSE(mem.Update(runtime::Error("e")));
  log::SetLevel(log::INFO);
  std::string out = Out();
  EXPECT_EQ(Count(out, "[WARN]"), 1);
  EXPECT_EQ(Count(out, "[DEBUG]"), 2);
}

}  // namespace
}  // namespace qx::common
