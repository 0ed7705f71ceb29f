#include "core/runtime/result.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/runtime/task.h"

namespace qx::runtime {
namespace {

// Reading the wrong side of a result is a bug: a PanicError that says what was read.
TEST(ResultTest, WrongSideAccessPanicsWithAClearMessage) {
  struct Case {
    const char* name;
    std::function<void()> read;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Status::error on a success", [] { (void)OkStatus().error(); },
       "Status::error() called on a success"},
      {"Result::error on a success", [] { (void)Result<int>(1).error(); },
       "Result::error() called on a success"},
      {"Result::value on a failure",
       [] {
         Result<int> r = Error("no such host");
         (void)r.value();
       },
       "Result::value() called on an error: no such host"},
      {"const Result::operator* on a failure",
       [] {
         const Result<std::string> r = Error("bad");
         (void)*r;
       },
       "Result::value() called on an error: bad"},
      {"Result::operator-> on a failure",
       [] {
         Result<std::string> r = Error("bad");
         (void)r->size();
       },
       "Result::value() called on an error: bad"},
      {"moved-from value on a failure",
       [] { (void)std::move(Result<std::string>(Error("gone"))).value(); },
       "Result::value() called on an error: gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.read();
      ADD_FAILURE() << "no panic";
    } catch (const PanicError& e) {
      EXPECT_EQ(e.what(), c.want);
    }
  }
}

TEST(ResultTest, RightSideAccess) {
  Result<std::string> r = std::string("v");
  EXPECT_EQ(r.value(), "v");
  EXPECT_EQ(r->size(), 1u);
  EXPECT_EQ(std::move(r).value(), "v");
  Result<int> e = Error("x", "11");
  EXPECT_EQ(e.error().code(), "11");
  EXPECT_EQ(e.value_or(3), 3);
  Status s = Error("y");
  EXPECT_EQ(s.error().message(), "y");
}

}  // namespace
}  // namespace qx::runtime
