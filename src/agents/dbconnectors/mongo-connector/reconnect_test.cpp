// The back-off before connecting again, on a clock that moves only by hand.
#include "agents/dbconnectors/mongo-connector/reconnect.h"

#include <gtest/gtest.h>

namespace qx::mongoconnector {
namespace {

using std::chrono::milliseconds;

const Error kLost(ErrorKind::kDecode, "invalid reply: responseTo 6 but request 7 awaits its reply");

// Whether a caller may connect now, and whether as the attempt after a wait.
struct May {
  bool connect;
  bool attempt;
};
May Ask(ReconnectBackoff& b) {
  bool attempt = false;
  const bool connect = !b.MayConnect(&attempt).has_value();
  return {connect, attempt};
}

TEST(ReconnectBackoff, NoWaitUntilAConnectionIsLost) {
  runtime::ManualClock clock;
  ReconnectBackoff b(clock);
  for (int i = 0; i < 3; ++i) {
    const May m = Ask(b);
    EXPECT_TRUE(m.connect);
    EXPECT_FALSE(m.attempt);
  }
}

TEST(ReconnectBackoff, TheWaitDoublesAfterEachFailedAttemptUpToFiveSeconds) {
  runtime::ManualClock clock;
  ReconnectBackoff b(clock);
  b.Lost(kLost, false);
  for (int ms : {100, 200, 400, 800, 1600, 3200, 5000, 5000}) {
    SCOPED_TRACE(ms);
    clock.Advance(milliseconds(ms - 1));
    bool attempt = true;
    auto e = b.MayConnect(&attempt);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->message(), kLost.message());
    EXPECT_EQ(e->kind(), kLost.kind());
    EXPECT_FALSE(attempt);
    clock.Advance(milliseconds(1));
    const May m = Ask(b);
    ASSERT_TRUE(m.connect);
    EXPECT_TRUE(m.attempt);
    EXPECT_FALSE(Ask(b).connect) << "a second caller during the attempt";
    b.Lost(kLost, true);
  }
}

TEST(ReconnectBackoff, ASuccessEndsTheWait) {
  runtime::ManualClock clock;
  ReconnectBackoff b(clock);
  b.Lost(kLost, false);
  clock.Advance(milliseconds(100));
  ASSERT_TRUE(Ask(b).attempt);
  b.Lost(kLost, true);  // 200 ms now
  b.Succeeded();        // on a connection that was still open
  EXPECT_TRUE(Ask(b).connect);
  b.Lost(kLost, false);  // 100 ms again
  clock.Advance(milliseconds(100));
  EXPECT_TRUE(Ask(b).attempt);
}

TEST(ReconnectBackoff, ALossWhileWaitingWaitsAsLongFromThenWithoutDoubling) {
  runtime::ManualClock clock;
  ReconnectBackoff b(clock);
  b.Lost(kLost, false);
  clock.Advance(milliseconds(60));
  const Error other(ErrorKind::kOther, "Failed to read 4 bytes: socket error or timeout");
  b.Lost(other, false);
  clock.Advance(milliseconds(99));
  bool attempt = false;
  auto e = b.MayConnect(&attempt);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->message(), other.message());  // the last error
  clock.Advance(milliseconds(1));
  EXPECT_TRUE(Ask(b).attempt);
}

TEST(ReconnectBackoff, AnAttemptThatEndsWithoutAVerdictLetsTheNextCallerTry) {
  runtime::ManualClock clock;
  ReconnectBackoff b(clock);
  b.Lost(kLost, false);
  clock.Advance(milliseconds(100));
  ASSERT_TRUE(Ask(b).attempt);
  EXPECT_FALSE(Ask(b).connect);
  b.Abandoned(true);  // say, the server's error reply on a connection it kept
  EXPECT_TRUE(Ask(b).attempt);
  b.Abandoned(false);  // not the attempt: changes nothing
  EXPECT_FALSE(Ask(b).connect);
}

}  // namespace
}  // namespace qx::mongoconnector
