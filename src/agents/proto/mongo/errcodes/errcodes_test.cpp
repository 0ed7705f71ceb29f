#include "agents/proto/mongo/errcodes/errcodes.h"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <cstring>

namespace qx::errcodes {
namespace {

using runtime::Error;

TEST(ErrCodesTest, NoError) {
  EXPECT_EQ(getMgoErrCode(static_cast<const Error*>(nullptr)), -1);
  EXPECT_EQ(getMgoErrCode(std::optional<Error>()), -1);
  EXPECT_EQ(getMgoErrCode(runtime::Status()), -1);
  EXPECT_EQ(getMgoErrCode(static_cast<const bson_error_t*>(nullptr)), -1);
  bson_error_t zero;
  std::memset(&zero, 0, sizeof zero);
  EXPECT_EQ(getMgoErrCode(&zero), -1);
}

TEST(ErrCodesTest, CodeNameInParenthesesGives13) {
  Error e("(Unauthorized) not authorized on admin to execute command { top: 1 }");
  EXPECT_EQ(getMgoErrCode(&e), 13);
}

TEST(ErrCodesTest, WordAnywhereAnyCaseGives13) {
  for (const char* text :
       {"unauthorized", "UNAUTHORIZED", "command failed: uNaUtHoRiZeD user", "xxUnauthorizedxx"}) {
    Error e(text);
    EXPECT_EQ(getMgoErrCode(&e), 13) << text;
  }
}

TEST(ErrCodesTest, OtherErrorsGiveMinusOne) {
  for (const char* text :
       {"Failed to read 4 bytes: socket error or timeout",
        "No suitable servers found: `serverSelectionTimeoutMS` expired", "corrupt BSON at offset 7",
        "not authorized on admin to execute command { top: 1 }", "unauthorize", ""}) {
    Error e(text);
    EXPECT_EQ(getMgoErrCode(&e), -1) << text;
  }
}

TEST(ErrCodesTest, ServerCodeGives13WithoutTheWord) {
  // libmongoc writes only the server's message, not its code name.
  Error e("not authorized on admin to execute command { top: 1 }", "13");
  EXPECT_EQ(getMgoErrCode(&e), 13);
  EXPECT_EQ(getMgoErrCode(std::optional<Error>(e)), 13);
  EXPECT_EQ(getMgoErrCode(runtime::Status(e)), 13);
  Error other("no such command: 'top'", "59");
  EXPECT_EQ(getMgoErrCode(&other), -1);
}

TEST(ErrCodesTest, DriverErrors) {
  bson_error_t e;
  bson_set_error(&e, MONGOC_ERROR_SERVER, 13, "not authorized on admin to execute command");
  EXPECT_EQ(getMgoErrCode(&e), 13);
  bson_set_error(&e, MONGOC_ERROR_QUERY, 13, "not authorized on test to execute command");
  EXPECT_EQ(getMgoErrCode(&e), 13) << "error API version 1 reports server codes as QUERY";
  bson_set_error(&e, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET,
                 "Failed to read 4 bytes: socket error or timeout");
  EXPECT_EQ(getMgoErrCode(&e), -1);
  bson_set_error(&e, MONGOC_ERROR_CLIENT, 13, "a client error that happens to be 13");
  EXPECT_EQ(getMgoErrCode(&e), -1) << "only server domains carry server codes";
  bson_set_error(&e, MONGOC_ERROR_SERVER, 8000, "(Unauthorized) user is not allowed");
  EXPECT_EQ(getMgoErrCode(&e), 13) << "the text test applies to driver errors too";
}

}  // namespace
}  // namespace qx::errcodes
