/*
 * Decides whether a query text may be sampled, using an optional allow and an optional deny
 * expression. New compiles both once and returns a shared const filter, whose CanSample then
 * matches each text against them. An expression that does not compile ends New with an error built
 * from RE2's code and argument.
 */
#include "agents/queryagent/pattern/pattern.h"

#include <re2/re2.h>

namespace qx::pattern {
namespace {

const char* GoCode(re2::RE2::ErrorCode code) {
  switch (code) {
    case re2::RE2::ErrorBadEscape:
      return "invalid escape sequence";
    case re2::RE2::ErrorBadCharClass:
      return "invalid character class";
    case re2::RE2::ErrorBadCharRange:
      return "invalid character class range";
    case re2::RE2::ErrorMissingBracket:
      return "missing closing ]";
    case re2::RE2::ErrorMissingParen:
      return "missing closing )";
    case re2::RE2::ErrorUnexpectedParen:
      return "unexpected )";
    case re2::RE2::ErrorTrailingBackslash:
      return "trailing backslash at end of expression";
    case re2::RE2::ErrorRepeatArgument:
      return "missing argument to repetition operator";
    case re2::RE2::ErrorRepeatSize:
      return "invalid repeat count";
    case re2::RE2::ErrorRepeatOp:
      return "invalid nested repetition operator";
    case re2::RE2::ErrorBadPerlOp:
      return "invalid or unsupported Perl syntax";
    case re2::RE2::ErrorBadUTF8:
      return "invalid UTF-8";
    case re2::RE2::ErrorBadNamedCapture:
      return "invalid named capture";
    // Catches the remaining codes, so the caller gets a message and not a null pointer.
    default:
      return "invalid regular expression";
  }
}

re2::RE2::Options Quiet() {
  re2::RE2::Options o;
  // RE2 logs failed parses by default; here the caller gets the error instead.
  o.set_log_errors(false);
  return o;
}

}  // namespace

PatternFilter::PatternFilter(std::unique_ptr<re2::RE2> allow, std::unique_ptr<re2::RE2> deny)
    : allow_(std::move(allow)), deny_(std::move(deny)) {}

// Defined where re2::RE2 is a complete type, which unique_ptr needs to delete it.
PatternFilter::~PatternFilter() = default;

bool PatternFilter::CanSample(std::string_view text) const {
  // Deny goes first, so a text that matches both is refused. PartialMatch accepts a match
  // anywhere; an expression needs anchors to cover the whole text.
  if (deny_ && re2::RE2::PartialMatch(text, *deny_)) return false;
  return !allow_ || re2::RE2::PartialMatch(text, *allow_);
}

std::string CompileError(const std::string& expr) {
  re2::RE2 re(expr, Quiet());
  // An empty result means that the expression compiles.
  if (re.ok()) return "";
  return std::string("error parsing regexp: ") + GoCode(re.error_code()) + ": `" + re.error_arg() +
         "`";
}

runtime::Result<std::shared_ptr<const PatternFilter>> New(const std::string& allow,
                                                          const std::string& deny) {
  auto compile = [](const std::string& expr, const char* what,
                    std::unique_ptr<re2::RE2>* out) -> runtime::Status {
    // The pointer stays null, which CanSample takes as no rule; a compiled empty deny expression
    // would match, and so refuse, every text.
    if (expr.empty()) return runtime::OkStatus();
    auto re = std::make_unique<re2::RE2>(expr, Quiet());
    if (!re->ok()) return runtime::Error(std::string(what) + CompileError(expr));
    *out = std::move(re);
    return runtime::OkStatus();
  };
  std::unique_ptr<re2::RE2> a, d;
  // Allow is compiled first, so when both are bad the error names the whitelist pattern.
  QX_RETURN_IF_ERROR(compile(allow, "Invalid whitelist pattern: ", &a));
  QX_RETURN_IF_ERROR(compile(deny, "Invalid blacklist pattern: ", &d));
  return std::shared_ptr<const PatternFilter>(
      std::make_shared<PatternFilter>(std::move(a), std::move(d)));
}

}  // namespace qx::pattern
