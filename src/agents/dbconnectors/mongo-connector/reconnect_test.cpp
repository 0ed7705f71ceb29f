// The back-off before connecting again, on a clock that moves only by hand.
#include "agents/dbconnectors/mongo-connector/reconnect.h"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <string>

#include "core/gofmt/gofmt.h"

namespace qx::mongoconnector {
namespace {

using std::chrono::milliseconds;

const DriverError kLost(ErrorKind::kDecode,
                        "invalid reply: responseTo 6 but request 7 awaits its reply");

// Whether a caller may connect now, and whether as the attempt after a wait.
struct May {
  bool connect;
  bool attempt;
};
May Ask(ReconnectBackoff& b) {
  auto may = b.MayConnect("serverStatus", "admin");
  return {may.ok(), may.ok() && *may};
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
    auto may = b.MayConnect("currentOp", "admin");
    ASSERT_FALSE(may.ok());
    const DriverError& e = may.error();
    EXPECT_EQ(e.message(),
              "Failed to send \"currentOp\" command with database \"admin\": not "
              "connecting again for " +
                  gofmt::FormatDuration(milliseconds(ms)) + " after: " + kLost.message());
    EXPECT_EQ(e.kind(), kLost.kind());
    EXPECT_TRUE(e.NotSent());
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

// A connection opened before the wait and lost during it extends the wait; the error of the
// commands not sent still names the failure that began the wait: a server found unreachable by
// the attempt is not reported as a read that failed on an old connection.
TEST(ReconnectBackoff, ALossWhileWaitingWaitsAsLongFromThenAndKeepsTheCause) {
  runtime::ManualClock clock;
  ReconnectBackoff b(clock);
  const DriverError read(ErrorKind::kOther, "Failed to read 4 bytes: socket error or timeout");
  const DriverError unreachable(ErrorKind::kServerSelection,
                                "No suitable servers found: [connection refused calling hello on "
                                "'127.0.0.1:27017']: no reachable servers");
  b.Lost(read, false);
  clock.Advance(milliseconds(100));
  ASSERT_TRUE(Ask(b).attempt);
  b.Lost(unreachable, true);  // 200 ms now
  clock.Advance(milliseconds(60));
  b.Lost(read, false);
  clock.Advance(milliseconds(199));
  auto may = b.MayConnect("serverStatus", "admin");
  ASSERT_FALSE(may.ok());
  EXPECT_EQ(may.error().message(),
            "Failed to send \"serverStatus\" command with database \"admin\": not connecting "
            "again for 200ms after: " +
                unreachable.message());
  EXPECT_EQ(may.error().kind(), ErrorKind::kServerSelection);
  clock.Advance(milliseconds(1));
  EXPECT_TRUE(Ask(b).attempt);
}

// The error of a command not sent has the kind, the server code and name and the driver's
// domain of the failure that began the wait, so that callers classify it as they would that
// failure; its own text names its own command.
TEST(ReconnectBackoff, ACommandNotSentKeepsTheKindOfTheCause) {
  auto driver = [](uint32_t domain, uint32_t code, const char* msg) {
    bson_error_t e{};
    e.domain = domain;
    e.code = code;
    bson_strncpy(e.message, msg, sizeof e.message);
    return DriverError::FromDriver(e, nullptr);
  };
  const DriverError causes[] = {
      driver(MONGOC_ERROR_SERVER_SELECTION, MONGOC_ERROR_SERVER_SELECTION_FAILURE,
             "No suitable servers found: [connection refused calling hello on '127.0.0.1:1']"),
      driver(MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT, "connection refused"),
      driver(MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET,
             "Failed to read 4 bytes: socket error or timeout"),
      DriverError(ErrorKind::kAuthentication, "Authentication failed.", 18, "AuthenticationFailed"),
      kLost,
  };
  for (const DriverError& cause : causes) {
    SCOPED_TRACE(cause.message());
    runtime::ManualClock clock;
    ReconnectBackoff b(clock);
    b.Lost(cause, false);
    auto may = b.MayConnect("listCollections", "shop");
    ASSERT_FALSE(may.ok());
    const DriverError& e = may.error();
    EXPECT_TRUE(e.NotSent());
    EXPECT_FALSE(cause.NotSent());
    EXPECT_EQ(e.message(),
              "Failed to send \"listCollections\" command with database \"shop\": not "
              "connecting again for 100ms after: " +
                  cause.message());
    EXPECT_EQ(e.kind(), cause.kind());
    EXPECT_EQ(e.TypeName(), cause.TypeName());
    EXPECT_EQ(e.server_code(), cause.server_code());
    EXPECT_EQ(e.code(), cause.code());
    EXPECT_EQ(e.code_name(), cause.code_name());
    EXPECT_EQ(e.driver_domain(), cause.driver_domain());
    EXPECT_EQ(e.driver_code(), cause.driver_code());
    EXPECT_EQ(e.PruneCause(), cause.PruneCause());
  }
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
