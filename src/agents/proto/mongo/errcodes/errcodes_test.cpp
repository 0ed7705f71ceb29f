#include "agents/proto/mongo/errcodes/errcodes.h"

#include <gtest/gtest.h>

namespace qx::errcodes {
namespace {

using runtime::Error;

// The shapes of the errors the pollers, the size collectors, the profiler-settings reader, the
// server-info sender, the balancer tracker and the explain see: the driver layer's texts with
// and without the code name, its decimal codes, and errors of their own.
TEST(ErrCodesTest, OnePredicateForEveryCaller) {
  struct Case {
    Error error;
    bool unauthorized;   // IsMgoErrUnauthorized, and getMgoErrCode 13
    bool authorization;  // the explain's wider reading
  } cases[] = {
      {Error("(Unauthorized) not authorized on admin to execute command { top: 1 }", "13"), true,
       true},
      // The code name in the text is enough, and so is the code without it.
      {Error("(Unauthorized) not authorized on admin to execute command { top: 1 }"), true, true},
      {Error("not authorized on admin to execute command { top: 1 }", "13"), true, true},
      {Error("UNAUTHORIZED"), true, true},
      {Error("command failed: uNaUtHoRiZeD user"), true, true},
      {Error("xxUnauthorizedxx"), true, true},
      // A hosted server's refusal under another code.
      {Error("(AtlasError) user is not allowed to do action [top]: Unauthorized", "8000"), true,
       true},
      // Other words for the same refusal: only the explain takes them.
      {Error("not authorized on admin to execute command { top: 1 }"), false, true},
      {Error("command find requires authorization", "8000"), false, true},
      // Anything else.
      {Error("Failed to read 4 bytes: socket error or timeout"), false, false},
      {Error("No suitable servers found: `serverSelectionTimeoutMS` expired"), false, false},
      {Error("invalid reply: corrupt BSON at offset 7"), false, false},
      {Error("(CommandNotFound) no such command: 'top'", "59"), false, false},
      {Error("code 130 is not 13", "130"), false, false},
      {Error("x", "1"), false, false},
      {Error("unauthorize"), false, true},
      {Error(""), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message() + " code " + c.error.code());
    EXPECT_EQ(IsMgoErrUnauthorized(c.error), c.unauthorized);
    EXPECT_EQ(getMgoErrCode(&c.error), c.unauthorized ? kUnauthorized : -1);
    EXPECT_EQ(IsMgoErrUnauthorized(c.error, kAuthorizationText), c.authorization);
  }
}

TEST(ErrCodesTest, NoErrorGivesMinusOne) { EXPECT_EQ(getMgoErrCode(nullptr), -1); }

}  // namespace
}  // namespace qx::errcodes
