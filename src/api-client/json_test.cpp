/*
 * Pins the exact output and error texts of the JSON writer, the scanner and the compactor, then
 * checks Base64, query strings, gzip and path segments. Most tests feed literal input and compare
 * whole strings, so a change of wording or escaping shows up here. The reply test chains
 * ScanFirstValue and DecodeJson and checks that no error text gives away the data.
 */
#include "api-client/json.h"

#include <gtest/gtest.h>

#include <cmath>

#include "api-client/apiclient.h"

namespace qx::apiclient {
namespace {

TEST(Json, StringsAndFloatsAsTheServiceExpects) {
  JsonWriter w;
  w.BeginArray();
  // Covers each kind of escape at once: HTML characters, quote, backslash, newline, a control
  // byte, U+2028, and a lone 0xff that comes out as the replacement character.
  w.String("a<b>&\"\\\n\x01\xe2\x80\xa8\xff");
  // 1e21 is the first magnitude written with an exponent, 1e-7 has its exponent zero trimmed, and
  // -0.0 keeps its sign.
  for (double v : {1.0, 0.25, 1e21, 1e-7, 123456789.0, -0.0}) w.Float(v);
  w.Bytes("\x01\x02\x03\x04");
  w.UintText(18446744073709551615ull);
  w.EndArray();
  auto out = std::move(w).Finish();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(
      *out,
      R"(["a\u003cb\u003e\u0026\"\\\n\u0001\u2028\ufffd",1,0.25,1e+21,1e-7,123456789,-0,"AQIDBA==","18446744073709551615"])");
  JsonWriter bad;
  bad.Float(std::nan(""));
  EXPECT_EQ(std::move(bad).Finish().error().message(), "json: unsupported value: NaN");
}

TEST(Json, CompactValidatesAndEscapes) {
  // Numbers keep their spelling, so 2.50 does not become 2.5.
  EXPECT_EQ(*CompactJson(" { \"a\" : [1, 2.50, \"<x>\"] } \n"),
            R"({"a":[1,2.50,"\u003cx\u003e"]})");
  // Input that stops early and input that goes wrong must differ: "tru" is merely cut off, while
  // "trux" names the character and the one expected.
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 2}", "invalid character '2' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"tru", "unexpected end of JSON input"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"\"\\q\"", "invalid character 'q' in string escape code"},
  };
  for (const auto& c : cases) {
    auto r = CompactJson(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.err) << c.in;
  }
}

TEST(Json, DepthIsBounded) {
  // Twice the limit. The scan must stop on depth before it reaches the end, where the missing
  // brackets would give "unexpected EOF" instead.
  std::string deep(20000, '[');
  auto r = ScanFirstValue(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "exceeded max depth");
}

TEST(Json, FirstValueOfAReply) {
  EXPECT_EQ(ScanFirstValue("  ").error().message(), "EOF");
  EXPECT_EQ(ScanFirstValue("{\"a\":").error().message(), "unexpected EOF");
  // The range is half open, from 1 to 3, and the unfinished '{' behind the number does no harm.
  auto r = ScanFirstValue(" 12 {");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->first, 1u);
  EXPECT_EQ(r->second, 3u);
}

// A configuration map or stored credentials that do not decode: the error names the fault and
// at most the one character it stopped at, never the values read.
TEST(Json, ReplyFaultsNeverQuoteTheReply) {
  // Starts with a t, so without quotes it is scanned as the literal true and fails at the o.
  const std::string canary = "tok-0b7d2canary";
  // The first four cases fail in the scan. The 401-digit number is valid syntax but too large for
  // a double, and the array has the wrong type, so those two get as far as DecodeJson.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"api-token\": \"" + canary, "unexpected EOF"},
      {"{\"api-token\": \"" + canary + "\n\"}", "invalid character '\\n' in string literal"},
      {"{\"api-token\": " + canary + "}", "invalid character 'o' in literal true (expecting 'r')"},
      {"{\"api-token\": \"" + canary + "\" \"x\": 1}",
       "invalid character '\"' after object key:value pair"},
      {"{\"api-token\": 7" + std::string(400, '3') + "}", "invalid JSON"},
      {"{\"pass\": [\"" + canary + "\"]}",
       "json: cannot unmarshal array into Go value of type string"},
  };
  for (const auto& [reply, want] : cases) {
    std::string got;
    if (auto ext = ScanFirstValue(reply); !ext.ok()) {
      got = ext.error().message();
    } else {
      StringMap m;
      const auto st = DecodeJson(reply.substr(ext->first, ext->second - ext->first), &m);
      ASSERT_FALSE(st.ok()) << reply;
      got = st.error().message();
    }
    EXPECT_EQ(got, want) << reply;
    // These searches hold whatever the expected texts say, so editing a case cannot let a value
    // slip into a message.
    EXPECT_EQ(got.find("tok-"), std::string::npos) << reply;
    EXPECT_EQ(got.find("3333"), std::string::npos) << reply;
  }
}

TEST(Json, Base64RoundTrip) {
  // Lengths 0 to 4 cover no padding, two signs, one sign and a second group. The last text gives
  // its length because it begins with a NUL byte.
  for (const std::string& s :
       std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff", 2)}) {
    EXPECT_EQ(*Base64Decode(Base64(s)), s);
  }
  EXPECT_FALSE(Base64Decode("abc").ok());
}

TEST(Json, QueryStringsAndGzip) {
  EXPECT_EQ(buildQueryString({}), "");
  // Keys come out sorted whatever order they were given in, and a space becomes a plus sign.
  EXPECT_EQ(buildQueryString({{"b", "2 3"}, {"a", "1"}}), "?a=1&b=2+3");
  EXPECT_EQ(QueryEscape("a&b=c/d"), "a%26b%3Dc%2Fd");
  auto gz = GzipBytes("hello hello hello", -1);
  ASSERT_TRUE(gz.ok());
  EXPECT_EQ(*unGzipPayload(*gz), "hello hello hello");
  // Two gzip streams placed end to end must unpack as one text.
  EXPECT_EQ(*unGzipPayload(*gz + *GzipBytes("!", 9)), "hello hello hello!");
  EXPECT_FALSE(unGzipPayload("not gzip").ok());
  // Half a stream has a valid start, so this checks that a cut-off body is an error and not a
  // short result.
  EXPECT_FALSE(unGzipPayload(gz->substr(0, gz->size() / 2)).ok());
  EXPECT_EQ(GzipBytes("x", 12).error().message(), "gzip: invalid compression level: 12");
  EXPECT_TRUE(CheckPathSegment("qx-docpulse").ok());
  // Each of these holds a character that could change how a URL is split or decoded, or one
  // outside ASCII.
  for (const char* bad : {"a/b", "a?b", "a b", "a%2f", "x&y=z", "\xc3\xa9"}) {
    EXPECT_FALSE(CheckPathSegment(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace qx::apiclient
