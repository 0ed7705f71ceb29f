/*
 * Checks Status and Result when they are read from the right side and from the wrong side, and
 * when a failure with a derived error type leaves a function that returns a plain one. The
 * wrong-side reads sit in one table and run through a single loop, which holds plain and derived
 * error types to the same panic texts. The derived-error test goes through the two early-return
 * macros, where the conversion happens.
 */
#include "core/runtime/result.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/runtime/task.h"

namespace qx::runtime {
namespace {

// An error type of a package's own, derived from Error.
class KindError : public Error {
 public:
  KindError(int kind, std::string message) : Error(std::move(message), "7"), kind_(kind) {}
  int kind() const { return kind_; }

 private:
  int kind_;
};

// Reading the wrong side of a result is a bug: a PanicError that says what was read, whatever
// the error type.
TEST(ResultTest, WrongSideAccessPanicsWithAClearMessage) {
  struct Case {
    const char* name;
    // Wrapped in a function so that the panic rises inside the loop's try block, not while the
    // table is being built.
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
      {"Status::error of a derived type on a success",
       [] { (void)Result<void, KindError>().error(); }, "Status::error() called on a success"},
      {"Result::error of a derived type on a success",
       [] { (void)Result<int, KindError>(1).error(); }, "Result::error() called on a success"},
      {"Result::value of a derived type on a failure",
       [] { (void)Result<int, KindError>(KindError(2, "refused")).value(); },
       "Result::value() called on an error: refused"},
      {"Result::operator-> of a derived type on a failure",
       [] {
         Result<std::string, KindError> r = KindError(2, "bad");
         (void)r->size();
       },
       "Result::value() called on an error: bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.read();
      // Reached when the read returned without a panic. ADD_FAILURE records the failure and goes
      // on, so the remaining cases still run.
      ADD_FAILURE() << "no panic";
    } catch (const PanicError& e) {
      EXPECT_EQ(e.what(), c.want);
    }
  }
}

// The error of a derived type, returned from a function of plain Status or Result: its text
// and code.
TEST(ResultTest, ADerivedErrorReturnsAsAnError) {
  Result<int, KindError> failed = KindError(3, "no such host");
  EXPECT_EQ(failed.error().kind(), 3);
  auto status = [&]() -> Status {
    // The lambda's declared return type makes the KindError become a plain Error on its way out;
    // the message and the code "7" are what is left to compare.
    QX_RETURN_IF_ERROR(failed);
    return {};
  };
  auto result = [&]() -> Result<int> {
    QX_ASSIGN_OR_RETURN(int v, failed);
    return v;
  };
  EXPECT_EQ(status().error(), Error("no such host", "7"));
  EXPECT_EQ(result().error(), Error("no such host", "7"));
  Result<int, KindError> fine = 5;
  auto passed = [&]() -> Result<int> {
    // A success takes the other path through the macro: v becomes 5 and the lambda goes on to
    // return 6.
    QX_ASSIGN_OR_RETURN(int v, fine);
    return v + 1;
  };
  EXPECT_EQ(passed().value(), 6);
}

TEST(ResultTest, RightSideAccess) {
  Result<std::string> r = std::string("v");
  EXPECT_EQ(r.value(), "v");
  EXPECT_EQ(r->size(), 1u);
  // Moving out may leave the string in r empty, so this stands after the other reads of r.
  EXPECT_EQ(std::move(r).value(), "v");
  Result<int> e = Error("x", "11");
  EXPECT_EQ(e.error().code(), "11");
  EXPECT_EQ(e.value_or(3), 3);
  Status s = Error("y");
  EXPECT_EQ(s.error().message(), "y");
}

}  // namespace
}  // namespace qx::runtime
