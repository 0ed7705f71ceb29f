// Errors as values.
//
// `Error` is always an error: a message and an optional code (a text; MongoDB server codes are
// written in decimal). `Result<T>` holds a value or an Error; `Status` (= Result<void>) holds
// nothing or an Error. Both are [[nodiscard]] and have no implicit conversion to bool.
//
//   Result<int> Parse(std::string_view s);
//   auto r = Parse("12");
//   if (!r.ok()) return r.error();
//   use(*r);
//
// A package whose callers tell its failures apart derives its error from Error and names it
// as the second argument (`Result<Reply, mongoconnector::DriverError>`): error() then returns that
// type. Such an error returned from a function of plain Result or Status keeps its text and
// code, and loses the rest.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace qx::runtime {

class Error;

namespace detail {
// Reading the error of a success or the value of a failure is a bug: runtime::Panic (a PanicError).
[[noreturn]] void PanicNoError(const char* type);
[[noreturn]] void PanicNoValue(const Error& error);
}  // namespace detail

class Error {
 public:
  explicit Error(std::string message, std::string code = {})
      : message_(std::move(message)), code_(std::move(code)) {}

  const std::string& message() const { return message_; }
  // Empty when the error carries no code.
  const std::string& code() const { return code_; }
  bool has_code() const { return !code_.empty(); }
  // The text of the error, the form %v prints (core/gofmt's String() hook).
  const std::string& String() const { return message_; }

  // A new error whose message is `prefix` followed by this one's, keeping the code.
  Error Wrap(std::string_view prefix) const { return Error(std::string(prefix) + message_, code_); }

  friend bool operator==(const Error& a, const Error& b) {
    return a.message_ == b.message_ && a.code_ == b.code_;
  }

 private:
  std::string message_;
  std::string code_;
};

namespace detail {
// Error, or a type derived from it: what a result holds on failure.
template <class E>
inline constexpr bool kIsError = std::is_base_of_v<Error, E>;
}  // namespace detail

template <class T, class E = Error>
class [[nodiscard]] Result {
  static_assert(detail::kIsError<E>, "a Result's error type derives from runtime::Error");
  static_assert(!detail::kIsError<std::decay_t<T>>, "Result<Error> is ambiguous");

 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  const E& error() const {
    if (ok()) detail::PanicNoError("Result");
    return *std::get_if<1>(&v_);
  }

  T& value() & {
    if (!ok()) detail::PanicNoValue(*std::get_if<1>(&v_));
    return *std::get_if<0>(&v_);
  }
  const T& value() const& {
    if (!ok()) detail::PanicNoValue(*std::get_if<1>(&v_));
    return *std::get_if<0>(&v_);
  }
  T&& value() && { return std::move(value()); }
  T value_or(T other) const { return ok() ? *std::get_if<0>(&v_) : std::move(other); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
  static_assert(detail::kIsError<E>, "a Status's error type derives from runtime::Error");

 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  const E& error() const {
    if (!error_) detail::PanicNoError("Status");
    return *error_;
  }

 private:
  std::optional<E> error_;
};

using Status = Result<void>;

inline Status OkStatus() { return Status(); }

}  // namespace qx::runtime

// Returns the error of an expression of type Status or Result<T> from the enclosing function
// (a derived error into a function of plain Result or Status: its text and code).
#define QX_RETURN_IF_ERROR(expr)                     \
  do {                                               \
    auto qx_status_ = (expr);                        \
    if (!qx_status_.ok()) return qx_status_.error(); \
  } while (0)

// Evaluates an expression of type Result<T>; on an error returns it from the enclosing
// function, otherwise moves the value into `lhs` (a declaration such as `auto v` or an lvalue).
#define QX_ASSIGN_OR_RETURN(lhs, expr) \
  QX_ASSIGN_OR_RETURN_IMPL_(QX_RESULT_CONCAT_(qx_result_, __LINE__), lhs, expr)
#define QX_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return tmp.error();              \
  lhs = std::move(tmp).value()
#define QX_RESULT_CONCAT_(a, b) QX_RESULT_CONCAT_INNER_(a, b)
#define QX_RESULT_CONCAT_INNER_(a, b) a##b
