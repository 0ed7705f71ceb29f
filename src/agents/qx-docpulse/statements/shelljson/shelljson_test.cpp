/*
 * Feeds literal texts to the reader and checks the values, or the refusal, that come back. One
 * large document covers the value forms in a single parse, and its results are checked by
 * position, which also fixes the element order. The other tests cover malformed input, string
 * escapes, dates beyond 64 bits and the nesting limit on both sides of its edge.
 */
#include "agents/qx-docpulse/statements/shelljson/shelljson.h"

#include <gtest/gtest.h>

#include <string>

namespace qx::shelljson {
namespace {

using bsondoc::Document;
using bsondoc::Value;

TEST(ShellJsonTest, ValueForms) {
  auto r = Parse(
      "{ find: \"c\", 'q': 'O\\'Brien', \"d\": \"it's\", n: 5, big: 5000000000, f: -1.5e3, "
      "oid: ObjectId('5d93a5b2c0ffee0000000001'), l: NumberLong(7), l2: NumberLong(\"-8\"), "
      "i: NumberInt(3), dec: NumberDecimal(\"1.5\"), iso: ISODate(\"2019-10-01T12:00:00.123Z\"), "
      "nd: new Date(1569931200000), ts: Timestamp(1569931200, 3), old: Timestamp 1410358420000|1, "
      "bin: BinData(4, \"AAECAw==\"), fixed: BinData(0), u: "
      "UUID(\"0123456789abcdef0123456789abcdef\"), "
      "mn: MinKey, mx: MaxKey, un: undefined, nu: null, t: true, re: /^a\\/b/i, "
      "$and: [ { a.b: { $gt: 1 } }, [] ], e: {} }");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const Document& d = *r;
  // The checks below index by position, so a member added to the text shifts the indexes of those
  // after it.
  ASSERT_EQ(d.size(), 26u);
  EXPECT_EQ(d[0].name, "find");
  EXPECT_EQ(d[0].value, Value("c"));
  EXPECT_EQ(d[1].name, "q");
  EXPECT_EQ(d[1].value, Value("O'Brien"));
  EXPECT_EQ(d[2].value, Value("it's"));
  EXPECT_EQ(d[3].value, Value(int32_t{5}));
  EXPECT_EQ(d[4].value, Value::Int64(5000000000));
  // The fraction and the exponent make this a double, although -1500 is a whole number.
  EXPECT_EQ(d[5].value, Value(-1500.0));
  EXPECT_EQ(d[6].value.get<bsondoc::ObjectId>().Hex(), "5d93a5b2c0ffee0000000001");
  EXPECT_EQ(d[7].value, Value::Int64(7));
  EXPECT_EQ(d[8].value, Value::Int64(-8));
  EXPECT_EQ(d[9].value, Value(int32_t{3}));
  EXPECT_EQ(d[10].value.get<bsondoc::Decimal128>().String(), "1.5");
  EXPECT_EQ(d[11].value, Value(bsondoc::DateTime{1569931200123}));
  EXPECT_EQ(d[12].value, Value(bsondoc::DateTime{1569931200000}));
  EXPECT_EQ(d[13].value, Value(bsondoc::Timestamp{1569931200, 3}));
  // The old form was written as 1410358420000 milliseconds and is stored as seconds.
  EXPECT_EQ(d[14].value, Value(bsondoc::Timestamp{1410358420, 1}));
  EXPECT_EQ(d[15].value, Value(bsondoc::Binary{4, std::string("\0\1\2\3", 4)}));
  // The length is given because the data starts with a NUL, which would end a plain C string at
  // once.
  EXPECT_EQ(d[16].value, Value(bsondoc::Binary{0, ""}));
  EXPECT_EQ(d[17].value.get<bsondoc::Binary>().subtype, 4);
  EXPECT_EQ(d[17].value.get<bsondoc::Binary>().data.size(), 16u);
  EXPECT_TRUE(d[18].value.is<bsondoc::MinKey>());
  EXPECT_TRUE(d[19].value.is<bsondoc::MaxKey>());
  EXPECT_TRUE(d[20].value.is<bsondoc::Undefined>());
  EXPECT_TRUE(d[21].value.is<bsondoc::Null>());
  EXPECT_EQ(d[22].value, Value(true));
  // The pattern keeps the backslash that protected the slash.
  EXPECT_EQ(d[23].value, Value(bsondoc::Regex{"^a\\/b", "i"}));
  EXPECT_EQ(d[24].name, "$and");
  const auto& arr = d[24].value.get<bsondoc::Array>();
  ASSERT_EQ(arr.size(), 2u);
  // A bare key may contain a dot; it stays one name and is not split into a path.
  EXPECT_EQ(arr[0].get<Document>()[0].name, "a.b");
  EXPECT_TRUE(d[25].value.get<Document>().empty());
  // The values read must also be ones that the BSON encoder accepts.
  EXPECT_TRUE(bsondoc::Encode(d).ok());
}

TEST(ShellJsonTest, Rejected) {
  // The first cases break the syntax of documents and arrays; later ones have a sound outline but
  // a bad argument, such as 300 for a one-byte subtype or an integer beyond 64 bits in NumberLong.
  const char* cases[] = {
      "",
      "[1]",
      "{ a: 1",
      "{ a: 1 } x",
      "{ a: \"x }",
      "{ a: 'x\" }",
      "{ a: }",
      "{ : 1 }",
      "{ a 1 }",
      "{ a: 1,, b: 2 }",
      "{ a: [1, 2 }",
      "{ a: ObjectId('xyz') }",
      "{ a: ObjectId(5d93a5b2c0ffee0000000001) }",
      "{ a: NumberLong(x) }",
      "{ a: NumberInt(3000000000) }",
      "{ a: NumberLong(99999999999999999999) }",
      "{ a: BinData(300, \"\") }",
      "{ a: BinData(0, \"!!\") }",
      "{ a: UUID(\"0123\") }",
      "{ a: ISODate(\"yesterday\") }",
      "{ a: new Thing(1) }",
      "{ a: Timestamp(1 2) }",
      "{ a: /abc }",
      "{ a: \"\\u12\" }",
      "{ a: 1e }",
      "{ a: nope }",
      "{ a: ... }",
  };
  for (const char* c : cases) {
    // Adds the input text to a failure message, since all cases share one check.
    SCOPED_TRACE(c);
    EXPECT_FALSE(Parse(c).ok());
  }
}

// Found by the fuzzer: a date whose milliseconds do not fit 64 bits (reading it overflowed;
// the sanitizer build stops on it).
TEST(ShellJsonTest, DatesOutOfRange) {
  const char raw[] = "{):Date(\"2174\0-8266:6666666666666661\") ";
  // The input holds a NUL byte, so its length comes from the array size, less the terminator; a
  // conversion from a plain pointer would stop at that byte.
  const std::string found(raw, sizeof raw - 1);
  EXPECT_FALSE(Parse(found).ok());
}

TEST(ShellJsonTest, Escapes) {
  // A raw literal, so the backslashes reach the reader and are not resolved by the compiler.
  auto r = Parse(R"({ a: "\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\ud800x" })");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)[0].value, Value("\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBDx"));
}

TEST(ShellJsonTest, DepthLimit) {
  // Builds n objects inside each other: nested(2) is {a:{a:1}}.
  auto nested = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "{a:";
    s += "1";
    for (int i = 0; i < n; ++i) s += "}";
    return s;
  };
  // The limit itself is allowed: the innermost object has depth 200, and only 201 is refused.
  EXPECT_TRUE(Parse(nested(kMaxDepth)).ok());
  auto deep = Parse(nested(kMaxDepth + 1));
  ASSERT_FALSE(deep.ok());
  // The message is checked too, so that a plain syntax error cannot pass for the depth limit.
  EXPECT_NE(deep.error().message().find("nesting too deep"), std::string::npos);
  // Arrays count as levels too; a huge depth fails without exhausting the stack.
  EXPECT_FALSE(Parse("{a:" + std::string(100000, '[') + "}").ok());
}

}  // namespace
}  // namespace qx::shelljson
