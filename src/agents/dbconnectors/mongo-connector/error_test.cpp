/*
 * Checks how libmongoc errors become DriverErrors and how those behave once passed on as the
 * runtime's own errors. The inputs are error values and replies built in memory, so no server is
 * needed. Two tests run tables of cases through FromDriver and NotSentFor; the others turn a
 * DriverError into a runtime::Status and read the wrong side of results.
 */
#include "agents/dbconnectors/mongo-connector/error.h"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include "agents/dbconnectors/mongo-connector/handles.h"
#include "agents/proto/mongo/errcodes/errcodes.h"
#include "core/runtime/task.h"

namespace qx::mongoconnector {
namespace {

// Fills the three fields that FromDriver reads; bson_strncpy cuts a text longer than the array and
// still ends it with a NUL.
bson_error_t Err(uint32_t domain, uint32_t code, const char* msg) {
  bson_error_t e{};
  e.domain = domain;
  e.code = code;
  bson_strncpy(e.message, msg, sizeof e.message);
  return e;
}

// A row holds an error, its reply and what the accessors must then say. The two server selection
// rows share domain and code 13053, so only the bracketed text can tell the DNS failure from the
// other.
TEST(MongoError, Classification) {
  // The owners of the replies must outlive `cases`, whose rows hold plain pointers into them.
  const UniqueBson reply(BCON_NEW("ok", BCON_DOUBLE(0), "errmsg", "not running with --replSet",
                                  "code", BCON_INT32(76), "codeName", "NoReplicationEnabled"));
  // There is no codeName here, so the expected "Unauthorized" can only come from code 13.
  const UniqueBson unnamed(
      BCON_NEW("ok", BCON_DOUBLE(0), "errmsg", "not authorized on admin", "code", BCON_INT32(13)));
  struct Case {
    bson_error_t e;
    const bson_t* reply;
    ErrorKind kind;
    std::string text;
    int32_t code;
    std::string code_name;
    std::string type;
    common::FailureCause cause;
  } cases[] = {
      {Err(MONGOC_ERROR_SERVER_SELECTION, 13053,
           "No suitable servers found: `serverSelectionTimeoutMS` expired: [Failed to connect to "
           "target host: 127.0.0.1:1]"),
       nullptr, ErrorKind::kServerSelection,
       "No suitable servers found: `serverSelectionTimeoutMS` expired: [Failed to connect to "
       "target host: 127.0.0.1:1]: no reachable servers",
       0, "", "mongoconnector.ServerSelectionError", common::FailureCause::kOther},
      {Err(MONGOC_ERROR_SERVER_SELECTION, 13053,
           "No suitable servers found: `serverSelectionTimeoutMS` expired: [Failed to resolve "
           "db.invalid]"),
       nullptr, ErrorKind::kDnsLookup,
       "No suitable servers found: `serverSelectionTimeoutMS` expired: [Failed to resolve "
       "db.invalid]",
       0, "", "mongoconnector.DNSError", common::FailureCause::kDnsLookup},
      {Err(MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT, "Failed to connect to target host"),
       nullptr, ErrorKind::kConnectionRefused, "Failed to connect to target host", 0, "",
       "mongoconnector.ConnectionRefusedError", common::FailureCause::kConnectionRefused},
      {Err(MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET,
           "Failed to read 4 bytes: socket error or timeout"),
       nullptr, ErrorKind::kOther, "Failed to read 4 bytes: socket error or timeout", 0, "",
       "mongoconnector.Error", common::FailureCause::kOther},
      {Err(MONGOC_ERROR_CLIENT, MONGOC_ERROR_CLIENT_AUTHENTICATE, "Authentication failed."),
       nullptr, ErrorKind::kAuthentication, "Authentication failed.", 0, "",
       "mongoconnector.AuthenticationError", common::FailureCause::kOther},
      {Err(MONGOC_ERROR_SERVER, 76, "not running with --replSet"), reply.get(), ErrorKind::kCommand,
       "(NoReplicationEnabled) not running with --replSet", 76, "NoReplicationEnabled",
       "mongoconnector.CommandError", common::FailureCause::kOther},
      {Err(MONGOC_ERROR_SERVER, 13, "not authorized on admin"), unnamed.get(), ErrorKind::kCommand,
       "(Unauthorized) not authorized on admin", 13, "Unauthorized", "mongoconnector.CommandError",
       common::FailureCause::kOther},
      {Err(MONGOC_ERROR_SERVER, 59, "no such command: 'x'"), nullptr, ErrorKind::kCommand,
       "no such command: 'x'", 59, "", "mongoconnector.CommandError", common::FailureCause::kOther},
      {Err(MONGOC_ERROR_PROTOCOL, MONGOC_ERROR_PROTOCOL_INVALID_REPLY, "Message size 2147483647"),
       nullptr, ErrorKind::kDecode, "Message size 2147483647", 0, "", "mongoconnector.DecodeError",
       common::FailureCause::kOther},
  };
  for (const auto& c : cases) {
    DriverError e = DriverError::FromDriver(c.e, c.reply);
    // The expected text is streamed into the checks so that a failure names its row.
    EXPECT_EQ(e.kind(), c.kind) << c.text;
    EXPECT_EQ(e.message(), c.text);
    EXPECT_EQ(e.server_code(), c.code) << c.text;
    EXPECT_EQ(e.code_name(), c.code_name) << c.text;
    EXPECT_EQ(e.TypeName(), c.type) << c.text;
    EXPECT_EQ(e.PruneCause(), c.cause) << c.text;
    // code() is text: 76 must read "76", and a missing server code must be empty rather than "0".
    EXPECT_EQ(e.code(), c.code ? std::to_string(c.code) : "") << c.text;
    EXPECT_EQ(e.driver_domain(), c.e.domain);
  }
}

// The errors the collectors classify, as the driver layer makes them: a refusal keeps its code
// (also through a command not sent during the back-off) or names itself in its text.
TEST(MongoError, RefusalsForLackOfPrivileges) {
  const UniqueBson named(BCON_NEW("ok", BCON_DOUBLE(0), "errmsg", "not authorized on admin", "code",
                                  BCON_INT32(13), "codeName", "Unauthorized"));
  const UniqueBson unnamed(
      BCON_NEW("ok", BCON_DOUBLE(0), "errmsg", "not authorized on admin", "code", BCON_INT32(13)));
  // Neither code 8000 nor the name AtlasError says unauthorized, so the word at the end of the
  // errmsg has to be enough.
  const UniqueBson hosted(BCON_NEW("ok", BCON_DOUBLE(0), "errmsg",
                                   "user is not allowed to do action [top]: Unauthorized", "code",
                                   BCON_INT32(8000), "codeName", "AtlasError"));
  // The reply's errmsg takes the place of the error's own message, so the text is "(Unauthorized)
  // not authorized on admin".
  const DriverError refused =
      DriverError::FromDriver(Err(MONGOC_ERROR_SERVER, 13, "not authorized"), unnamed.get());
  // The counterpart of `refused`, with no server code: it shows that NotSentFor does not by itself
  // make an error look like a refusal.
  const DriverError lost = DriverError::FromDriver(
      Err(MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET, "Failed to read 4 bytes"), nullptr);
  // The two NotSentFor rows have the same text but different causes and must give different
  // answers, so the verdict has to follow the copied code 13. A failed login without a server code
  // must not count as a lack of privileges.
  struct Case {
    DriverError e;
    bool unauthorized;
  } cases[] = {
      {DriverError::FromDriver(Err(MONGOC_ERROR_SERVER, 13, "not authorized"), named.get()), true},
      {refused, true},
      {DriverError::FromDriver(Err(MONGOC_ERROR_QUERY, 13, "not authorized"), nullptr), true},
      {DriverError::FromDriver(Err(MONGOC_ERROR_SERVER, 8000, "failed"), hosted.get()), true},
      {DriverError::NotSentFor("Failed to send \"top\" command: not connecting again", refused),
       true},
      {DriverError::FromDriver(Err(MONGOC_ERROR_SERVER, 59, "no such command: 'top'"), nullptr),
       false},
      {DriverError::FromDriver(
           Err(MONGOC_ERROR_CLIENT, MONGOC_ERROR_CLIENT_AUTHENTICATE, "Authentication failed."),
           nullptr),
       false},
      {lost, false},
      {DriverError::NotSentFor("Failed to send \"top\" command: not connecting again", lost),
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errcodes::IsMgoErrUnauthorized(c.e), c.unauthorized) << c.e.message();
  }
}

TEST(MongoError, IsARuntimeError) {
  DriverError e(ErrorKind::kCommand, "(Unauthorized) not authorized", 13, "Unauthorized");
  EXPECT_TRUE(errcodes::IsMgoErrUnauthorized(e));
  // The lambda returns a plain runtime::Status, so the macro has to convert the DriverStatus's
  // error on the way out.
  auto f = [&]() -> runtime::Status {
    DriverStatus st = e;
    QX_RETURN_IF_ERROR(st);
    return {};
  };
  runtime::Status st = f();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "(Unauthorized) not authorized");
  // The kind and the code name are out of reach through this type; the text and the decimal code
  // are what the check below has to work with.
  EXPECT_EQ(st.error().code(), "13");
  EXPECT_TRUE(errcodes::IsMgoErrUnauthorized(st.error()));
  EXPECT_STREQ(KindName(ErrorKind::kDnsLookup), "dns lookup");
}

// Reading the wrong side of a result is a bug reported with a stack, not undefined behaviour.
TEST(MongoError, ReadingTheWrongSideOfAResultPanics) {
  // A successful status has no error to hand out. The cast to void just discards what the call
  // would return.
  EXPECT_THROW((void)DriverStatus().error(), runtime::PanicError);
  EXPECT_THROW((void)DriverResult<int>(1).error(), runtime::PanicError);
  // The opposite case: a result made from an error has no value.
  EXPECT_THROW((void)DriverResult<int>(DriverError(ErrorKind::kOther, "x")).value(),
               runtime::PanicError);
}

}  // namespace
}  // namespace qx::mongoconnector
