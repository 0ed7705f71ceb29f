/*
 * Provokes real nlohmann parse failures and checks that Describe keeps the place and the kind of
 * fault but none of the input's text. Each input is parsed twice: through the SAX handler StopAt,
 * which records the message, the text read and the offset, and through json::parse, whose
 * exception offers the message alone. The two descriptions are compared separately, because
 * Describe can keep more when it knows the text read. A last test hands Describe a made-up message
 * without parsing anything.
 */
#include "core/jsonerr/jsonerr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

namespace qx::jsonerr {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Its start "tok-" is what the leak check searches for. Unquoted, it also fails as a literal at
// its second letter, since 't' can only begin "true": after the 14 characters of {"api-token": and
// its space, that is column 16.
constexpr std::string_view kCanary = "tok-7c1e5d0canary";

// What a SAX handler is told when the parse stops: the message, the text read, the offset.
struct Stop {
  std::string what, last_read;
  size_t offset = 0;
};

// The value callbacks return true to let the parse go on, so that only a fault ends it. The parser
// reports a number overflow through parse_error too, though its exception is of another type than
// a syntax error's.
struct StopAt : nlohmann::json_sax<nlohmann::json> {
  std::optional<Stop> stop;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t offset, const std::string& last_read,
                   const nlohmann::detail::exception& e) override {
    // The message and the text are copied into strings of their own, as the exception and the
    // reference need not outlive this callback.
    stop = Stop{e.what(), last_read, offset};
    return false;
  }
};

TEST(JsonErr, NeverTheTextReadButWhereAndWhat) {
  const std::string c(kCanary);
  struct Case {
    std::string input;
    std::string sax;        // with the text read and the offset known
    std::string exception;  // from the thrown exception alone
  } cases[] = {
      {"{\"log-level\": \"info\",\n \"api-token\": \"" + c + "\n}",
       "parse error at line 3, column 0: syntax error while parsing value - invalid string: "
       "control character U+000A (LF) must be escaped to \\u000A or \\n",
       "parse error at line 3, column 0: syntax error while parsing value - invalid string: "
       "control character U+000A (LF) must be escaped to \\u000A or \\n"},
      {"{\"api-token\": \"" + c,
       "parse error at line 1, column 33: syntax error while parsing value - invalid string: "
       "missing closing quote",
       "parse error at line 1, column 33: syntax error while parsing value - invalid string: "
       "missing closing quote"},
      {"{\"api-token\": " + c + "}",
       "parse error at line 1, column 16: syntax error while parsing value - invalid literal",
       "parse error at line 1, column 16: syntax error while parsing value - invalid literal"},
      // The token type expected after the scanner's fault is kept where the text is known.
      {"{" + c + "}",
       "parse error at line 1, column 3: syntax error while parsing object key - invalid "
       "literal; expected string literal",
       "parse error at line 1, column 3: syntax error while parsing object key - invalid "
       "literal"},
      {"{\"pass\": \"" + c + "\\u12\"}",
       "parse error at line 1, column 32: syntax error while parsing value - invalid string: "
       "'\\u' must be followed by 4 hex digits",
       "parse error at line 1, column 32: syntax error while parsing value - invalid string: "
       "'\\u' must be followed by 4 hex digits"},
      // A number can be a PIN.
      {"{\"pin\": 7" + std::string(400, '1') + "}", "number overflow at byte 409",
       "number overflow"},
      // Messages that quote nothing stay whole.
      {"{\"a\" 1}",
       "parse error at line 1, column 6: syntax error while parsing object separator - "
       "unexpected number literal; expected ':'",
       "parse error at line 1, column 6: syntax error while parsing object separator - "
       "unexpected number literal; expected ':'"},
      {"",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end "
       "of input; expected '[', '{', or a literal",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal"},
  };
  for (const auto& k : cases) {
    StopAt h;
    // The result is not looked at: an input that parsed after all leaves `stop` empty, which the
    // next line catches before it is dereferenced.
    nlohmann::json::sax_parse(k.input, &h);
    ASSERT_TRUE(h.stop.has_value()) << k.input;
    // The offset shows only in a message without a line number: the overflowing number gives "at
    // byte 409", 9 bytes up to and including the 7 and then 400 ones.
    const std::string sax = Describe(h.stop->what, h.stop->last_read, h.stop->offset);
    EXPECT_EQ(sax, k.sax) << k.input;

    std::string thrown;
    try {
      const nlohmann::json parsed = nlohmann::json::parse(k.input);
      ADD_FAILURE() << "parsed: " << parsed.dump();
    } catch (const nlohmann::json::exception& e) {
      // With no text to match, Describe cuts from "; last read: '" to the end, so "; expected
      // string literal" is lost here while the SAX description keeps it.
      thrown = Describe(e.what());
    }
    EXPECT_EQ(thrown, k.exception) << k.input;
    for (const std::string& d : {sax, thrown}) {
      // These checks do not depend on the expected texts above: an expectation that itself held
      // the token or the digits would still fail here.
      EXPECT_THAT(d, Not(HasSubstr("tok-"))) << k.input;
      EXPECT_THAT(d, Not(HasSubstr("last read"))) << k.input;
      EXPECT_THAT(d, Not(HasSubstr("1111"))) << k.input;
    }
  }
}

// A text read that itself looks like the end of the message is cut all the same.
TEST(JsonErr, ATextReadThatMimicsTheMessage) {
  // The text read holds a quote followed by "; expected string literal", just as a real message
  // could end. Cutting at the first closing quote would leave the rest of that text in the output.
  const std::string what =
      "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while "
      "parsing value - invalid string: missing closing quote; last read: '\"x'; expected "
      "string literal; pw=hunter2'";
  // Given the exact text, the match runs to the final quote, and nothing remains after it to keep.
  EXPECT_EQ(Describe(what, "\"x'; expected string literal; pw=hunter2"),
            "parse error at line 1, column 9: syntax error while parsing value - invalid "
            "string: missing closing quote");
  EXPECT_EQ(Describe(what),
            "parse error at line 1, column 9: syntax error while parsing value - invalid "
            "string: missing closing quote");
}

}  // namespace
}  // namespace qx::jsonerr
