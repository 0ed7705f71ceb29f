// The sample text and the value forms of its extended-JSON writer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "agents/proto/mongo/parsebson/parsebson.h"
#include "agents/proto/mongo/parsebson/test_util.h"

namespace qx::parsebson {
namespace {

using bsondoc::Array;
using bsondoc::Binary;
using bsondoc::Document;
using bsondoc::Value;
using testutil::Defaults;
using testutil::J;

// Fills BsonD only and leaves BsonBin empty, so an empty document tests the "nothing available"
// case and not the decoding path. By default the document is a command without a collection.
std::string Text(Document d, std::string collection = {}, bool find = false,
                 std::string wrapped = {}) {
  BsonStringer s{std::move(d), {}, std::move(collection), std::move(wrapped), find};
  return s.String();
}

// The writer's form of one value, as the argument of a filter.
std::string Form(Value v) { return Text(Document{{"v", std::move(v)}}, "c", true); }

TEST(SampleTextTest, PartTable) {
  // The nested document turns into an array of one-member objects, and the filter's own elements
  // are separate arguments of find.
  EXPECT_EQ(Text({{"age", Document{{"$gt", 30}}}, {"name", "x"}}, "users", true),
            R"(users.find({"age":[{"$gt":30}]},{"name":"x"}))");
  // The double brackets are two levels: the outer pair is the BSON array, the inner pair the
  // document in it. "orders" comes from the Collection field, not from the first value.
  EXPECT_EQ(
      Text({{"insert", "orders"}, {"documents", Array{Document{{"a", 1}}}}, {"ordered", true}},
           "orders"),
      R"(orders.insert({"documents":[[{"a":1}]]},{"ordered":true}))");
  EXPECT_EQ(Text({{"drop", "c"}}), R"(drop("c"))");
  EXPECT_EQ(Text({{"find", "c"}, {"filter", Document{{"a", 1}}}}),
            R"(c.find({"filter":[{"a":1}]}))");
  // With a second element present, the collection in the first value is neither prefix nor
  // argument, so "c" is absent from the text.
  EXPECT_EQ(Text({{"count", "c"}, {"query", Document{}}}), R"(count({"query":[]}))");
  EXPECT_EQ(Text({{"ping", 1}}), "ping()");
  // The getMore extractor removes "collection" from the arguments, and the prefix is the
  // stringer's own "x", not the "c" inside the command.
  EXPECT_EQ(Text({{"getMore", Value::Int64(9)}, {"collection", "c"}, {"batchSize", 10}}, "x"),
            R"(x.getMore({"batchSize":10}))");
  EXPECT_EQ(
      Text({{"saslStart", 1}, {"mechanism", "PLAIN"}, {"payload", Binary{0, "a\0b"}}}, "admin"),
      R"(admin.saslStart({"mechanism":"PLAIN"},{"payload":"xxx"}))");
}

TEST(SampleTextTest, ValueForms) {
  EXPECT_EQ(Form(Value::Int64(5)), R"(c.find({"v":{"$numberLong":5}}))");
  // 2^53 + 1 is the first value written as a string; 2^53 itself, checked next, is still a bare
  // number. The lowest int64 is bare as well, because only the upper bound is compared.
  EXPECT_EQ(Form(Value::Int64((int64_t{1} << 53) + 1)),
            R"(c.find({"v":{"$numberLong":"9007199254740993"}}))");
  EXPECT_EQ(Form(Value::Int64(int64_t{1} << 53)),
            R"(c.find({"v":{"$numberLong":9007199254740992}}))");
  EXPECT_EQ(Form(Value::Int64(std::numeric_limits<int64_t>::min())),
            R"(c.find({"v":{"$numberLong":-9223372036854775808}}))");
  // Pins Go's shortest 'g' format: the exponent has at least two digits, 123456 stays in plain
  // notation, and negative zero keeps its sign.
  EXPECT_EQ(Form(1000000.0), R"(c.find({"v":1e+06}))");
  EXPECT_EQ(Form(1.5e-05), R"(c.find({"v":1.5e-05}))");
  EXPECT_EQ(Form(123456.0), R"(c.find({"v":123456}))");
  EXPECT_EQ(Form(0.1), R"(c.find({"v":0.1}))");
  EXPECT_EQ(Form(-0.0), R"(c.find({"v":-0}))");
  // The writer escapes &, < and > as Go's JSON encoder does by default, so these characters never
  // appear raw in a sample text.
  EXPECT_EQ(Form("x&y"), R"(c.find({"v":"x\u0026y"}))");
  EXPECT_EQ(Form("<a>"), R"(c.find({"v":"\u003ca\u003e"}))");
  EXPECT_EQ(Form("q\"b\\\n\t\x01\x7f"), R"(c.find({"v":"q\"b\\\n\t\u0001)"
                                        "\x7f"
                                        R"("}))");
  EXPECT_EQ(Form("bad\xff utf8 \xe2\x80\xa8 caf\xc3\xa9"),
            R"(c.find({"v":"bad\ufffd utf8 \u2028 caf)"
            "\xc3\xa9"
            R"("}))");
  EXPECT_EQ(Form(true), R"(c.find({"v":true}))");
  EXPECT_EQ(Form(Value()), R"(c.find({"v":null}))");
  EXPECT_EQ(Form(Binary{0, "hello"}), R"(c.find({"v":{"$binary":"aGVsbG8=","$type":"0x0"}}))");
  // The old binary subtype 2 is reported as 0x0, so it cannot be told from the generic subtype
  // above.
  EXPECT_EQ(Form(Binary{2, "hi"}), R"(c.find({"v":{"$binary":"aGk=","$type":"0x0"}}))");
  EXPECT_EQ(Form(Binary{4, ""}), R"(c.find({"v":{"$binary":"","$type":"0x4"}}))");
  EXPECT_EQ(Form(Binary{0x80, "abc"}), R"(c.find({"v":{"$binary":"YWJj","$type":"0x80"}}))");
  bsondoc::ObjectId oid;
  // Gives the bytes a0 to ab, all different, so a swapped or missing byte would show in the hex
  // text. The DBPointer case further down uses the same id.
  for (int i = 0; i < 12; ++i) oid.bytes[i] = static_cast<uint8_t>(0xa0 + i);
  EXPECT_EQ(Form(oid), R"(c.find({"v":{"$oid":"a0a1a2a3a4a5a6a7a8a9aaab"}}))");
  // The three times differ only in milliseconds: 500 loses its trailing zeros, 0 drops the
  // fraction with its dot, and 123 keeps all three digits.
  EXPECT_EQ(Form(bsondoc::DateTime{1690452900500}),
            R"(c.find({"v":{"$date":"2023-07-27T10:15:00.5Z"}}))");
  EXPECT_EQ(Form(bsondoc::DateTime{1690452900000}),
            R"(c.find({"v":{"$date":"2023-07-27T10:15:00Z"}}))");
  EXPECT_EQ(Form(bsondoc::DateTime{1690452900123}),
            R"(c.find({"v":{"$date":"2023-07-27T10:15:00.123Z"}}))");
  // One millisecond before the epoch must borrow from both the second and the day.
  EXPECT_EQ(Form(bsondoc::DateTime{-1}), R"(c.find({"v":{"$date":"1969-12-31T23:59:59.999Z"}}))");
  EXPECT_EQ(Form(bsondoc::DateTime{0}), R"(c.find({"v":{"$date":"1970-01-01T00:00:00Z"}}))");
  // These cases cover the year padding: five digits are not cut, year 0 reads "0000", and the year
  // before it reads "-0001" with four digits after the sign.
  EXPECT_EQ(Form(bsondoc::DateTime{253402300800000}),
            R"(c.find({"v":{"$date":"10000-01-01T00:00:00Z"}}))");
  EXPECT_EQ(Form(bsondoc::DateTime{-62167219200000}),
            R"(c.find({"v":{"$date":"0000-01-01T00:00:00Z"}}))");
  EXPECT_EQ(Form(bsondoc::DateTime{-62198755200000}),
            R"(c.find({"v":{"$date":"-0001-01-01T00:00:00Z"}}))");
  // The extremes render without overflow (found by fuzzing); the years are astronomical.
  EXPECT_EQ(Form(bsondoc::DateTime{std::numeric_limits<int64_t>::min()}),
            R"(c.find({"v":{"$date":"-292275055-05-16T16:47:04.192Z"}}))");
  EXPECT_EQ(Form(bsondoc::DateTime{std::numeric_limits<int64_t>::max()}),
            R"(c.find({"v":{"$date":"292278994-08-17T07:12:55.807Z"}}))");
  EXPECT_EQ(Form(bsondoc::Timestamp{1700000000, 3}),
            R"(c.find({"v":{"$timestamp":{"t":1700000000,"i":3}}}))");
  EXPECT_EQ(Form(bsondoc::Regex{"^a\"b", "im"}),
            R"(c.find({"v":{"$regex":"^a\"b","$options":"im"}}))");
  EXPECT_EQ(Form(bsondoc::MinKey{}), R"(c.find({"v":{"$minKey":1}}))");
  EXPECT_EQ(Form(bsondoc::MaxKey{}), R"(c.find({"v":{"$maxKey":1}}))");
  EXPECT_EQ(Form(bsondoc::Undefined{}), R"(c.find({"v":{"$undefined":true}}))");
  // Array items are written bare and only the document among them gets one-member objects. An
  // empty array and an empty document both read "[]", as the next case shows.
  EXPECT_EQ(Form(Array{1, "a", Document{{"b", Array{}}}}), R"(c.find({"v":[1,"a",[{"b":[]}]]}))");
  EXPECT_EQ(Form(Document{}), R"(c.find({"v":[]}))");
  // The custom delimiter j is needed because the expected text contains )" which would end a plain
  // raw literal early.
  EXPECT_EQ(Form(bsondoc::Code{"x()"}), R"j(c.find({"v":{"$code":"x()"}}))j");
  EXPECT_EQ(Form(bsondoc::CodeWScope{"f(a)", Document{{"a", 1}}}),
            R"j(c.find({"v":{"$code":"f(a)","$scope":[{"a":1}]}}))j");
  EXPECT_EQ(Form(bsondoc::Symbol{"s"}), R"(c.find({"v":{"$symbol":"s"}}))");
  EXPECT_EQ(Form(bsondoc::DBPointer{"db.c", oid}),
            R"(c.find({"v":{"$ref":"db.c","$id":{"$oid":"a0a1a2a3a4a5a6a7a8a9aaab"}}}))");
  // The decimal is taken from extended JSON text, and its value is then placed under the name "v"
  // like the others.
  auto dec = J(R"({"d": {"$numberDecimal": "1.5"}})");
  EXPECT_EQ(Form(dec[0].value), R"(c.find({"v":{"$numberDecimal":"1.5"}}))");
}

TEST(SampleTextTest, NaNAndInfinitiesFailWithOneWarning) {
  // Stderr is captured because the failure is reported only in the log; the caller just sees an
  // empty text.
  testing::internal::CaptureStderr();
  EXPECT_EQ(Form(std::nan("")), "");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("MarshalJSON failed: json: unsupported value: NaN"), std::string::npos) << err;
  testing::internal::CaptureStderr();
  EXPECT_EQ(Form(std::numeric_limits<double>::infinity()), "");
  // The infinity sits inside an array, which shows that a failure deep in a value empties the
  // whole text and does not leave a partial one.
  EXPECT_EQ(Form(Array{-std::numeric_limits<double>::infinity()}), "");
  testing::internal::GetCapturedStderr();
}

TEST(SampleTextTest, EmptyAndRawBson) {
  EXPECT_EQ(Text({}), "");
  // BsonD stays empty for the rest of this test, which is what makes String decode BsonBin. The
  // result must match the text of the same command given as a document.
  BsonStringer raw;
  auto enc = bsondoc::Encode(Document{{"drop", "c"}});
  // Must hold before *enc is read on the next line.
  ASSERT_TRUE(enc.ok());
  raw.BsonBin = *enc;
  EXPECT_EQ(raw.String(), R"(drop("c"))");
  raw.BsonBin = "garbage!";
  testing::internal::CaptureStderr();
  EXPECT_EQ(raw.String(), "") << "undecodable raw BSON gives no text (DEBUG line)";
  testing::internal::GetCapturedStderr();
}

TEST(SampleTextTest, HeadRules) {
  // The input is a space, c, a quote, a backslash and a space. Trimming happens first, then the
  // quote and the backslash are each escaped.
  EXPECT_EQ(Text({{"drop", " c\"\\ "}}), R"(drop("c\"\\"))") << "quoted, trimmed";
  // A value that is blank after trimming counts as no value, so the result is drop() and not
  // drop("").
  EXPECT_EQ(Text({{"drop", "  "}}), "drop()");
  // The head keeps the command's spelling, but the prefix rule compares with "find" exactly; with
  // two elements the value is not quoted either, so "c" drops out.
  EXPECT_EQ(Text({{"Find", "c"}, {"x", 1}}), R"(Find({"x":1}))") << "exactly find for a prefix";
  EXPECT_EQ(Text({{"find", " c "}, {"x", 1}}), R"(c.find({"x":1}))");
  // A Collection on the stringer takes precedence over the one named in the command.
  EXPECT_EQ(Text({{"find", "c"}, {"x", 1}}, "other"), R"(other.find({"x":1}))");
  // The renamed element serves only as the head: its value {a: 1} is not written, and the
  // arguments begin with "b".
  EXPECT_EQ(Text({{"$query", Document{{"a", 1}}}, {"b", 2}}, "", false, "count"),
            R"(count({"b":2}))")
      << "a $query first element is renamed to Wrapped";
  // In a filter "query" is an ordinary field, so it stays among the arguments and Wrapped is
  // ignored.
  EXPECT_EQ(Text({{"query", Document{{"a", 1}}}}, "", true, "count"),
            R"(find({"query":[{"a":1}]}))")
      << "not for filters";
  EXPECT_EQ(Text({{"name", "x"}}, "", true), R"(find("x"{"name":"x"}))")
      << "the argument rule applies to filters too, literally";
  EXPECT_EQ(Text({{"a", 1}}, "users", true), R"(users.find({"a":1}))");
}

TEST(SampleTextTest, StringDoesNotChangeTheStringer) {
  // getMore is the telling case, since its extractor removes "collection". Were it run on BsonD
  // itself, the size checked at the end would be 2, not 3.
  BsonStringer s{Document{{"getMore", Value::Int64(9)}, {"collection", "c"}, {"batchSize", 10}},
                 {},
                 "x",
                 {},
                 false};
  std::string first = s.String();
  EXPECT_EQ(s.String(), first);
  EXPECT_EQ(s.BsonD.size(), 3u);
}

TEST(SampleTextTest, CredentialsAreNeverWritten) {
  using namespace std::string_literals;
  // "bob" is missing because a first value is quoted only when it stands alone; the password is
  // replaced while the other arguments stay readable.
  EXPECT_EQ(Text({{"createUser", "bob"}, {"pwd", "s3cret"}, {"roles", Array{}}}, "admin"),
            R"(admin.createUser({"pwd":"xxx"},{"roles":[]}))");
  // digestPassword is a boolean, but its name contains "password", so it is masked too; the mask
  // goes by name and not by type.
  EXPECT_EQ(Text({{"updateUser", "bob"}, {"pwd", "s3cret"}, {"digestPassword", true}}, "admin"),
            R"(admin.updateUser({"pwd":"xxx"},{"digestPassword":"xxx"}))");
  EXPECT_EQ(
      Text({{"saslContinue", 1}, {"conversationId", 1}, {"payload", Binary{0, "c=biws"}}}, "admin"),
      R"(admin.saslContinue({"conversationId":1},{"payload":"xxx"}))");
  // For authenticate only "key" is replaced; "user" and "nonce" are written in full. copydb below
  // follows the same rule for "key".
  EXPECT_EQ(Text({{"authenticate", 1}, {"user", "u"}, {"nonce", "n"}, {"key", "k"}}, "admin"),
            R"(admin.authenticate({"user":"u"},{"nonce":"n"},{"key":"xxx"}))");
  EXPECT_EQ(Text({{"copydb", 1}, {"username", "u"}, {"key", "k"}}, "admin"),
            R"(admin.copydb({"username":"u"},{"key":"xxx"}))");
  // The name is matched by the substring "password" after lower-casing, whatever the command is.
  EXPECT_EQ(Text({{"setParameter", 1}, {"ldapQueryPassword", "p"}}, "admin"),
            R"(admin.setParameter({"ldapQueryPassword":"xxx"}))");
  EXPECT_EQ(Text({{"copydbsaslstart", 1}, {"payload", "p"}}, "admin"),
            R"(admin.copydbsaslstart({"payload":"xxx"}))");
  // The digest never carried them: every value is "?".
  Defaults();
  Document d{{"createUser", "bob"}, {"pwd", "s3cret"}};
  std::string buf;
  ParseBSON(d, buf, false);
  EXPECT_EQ(buf, "createuser(pwd:?)");
}

TEST(SampleTextTest, DigestThenTextShowsTheDocumentAsTheDigesterLeftIt) {
  Defaults();
  // The elements are deliberately out of name order. After ParseBSON they read $db, documents,
  // ordered, which proves that the text is made from the sorted document. "$db" appears in the
  // text but not in the digest.
  Document d{{"insert", "orders"},
             {"ordered", true},
             {"documents", Array{Document{{"a", 1}}}},
             {"$db", "shop"}};
  std::string buf;
  ParseBSON(d, buf, false);
  EXPECT_EQ(buf, "orders.insert(documents:?, ordered:?)");
  BsonStringer s{std::move(d), {}, "orders", {}, false};
  EXPECT_EQ(s.String(),
            R"(orders.insert({"$db":"shop"},{"documents":[[{"a":1}]]},{"ordered":true}))");

  Document q{{"$query", Document{{"count", "c"}, {"query", Document{{"x", 1}}}}},
             {"$readPreference", Document{{"mode", "secondary"}}}};
  // ParseBSON appends to the buffer and counts what is already in it toward the length limit, so
  // the first digest has to go before the second call.
  buf.clear();
  ParseResult r = ParseBSON(q, buf, false);
  // The wrapped name must come from the same ParseBSON call that changed `q`. The text keeps
  // $readPreference, the wrapper's sibling, as an argument and shows nothing of the inner query.
  BsonStringer t{std::move(q), {}, "", r.wrapped, false};
  EXPECT_EQ(t.String(), R"(count({"$readPreference":[{"mode":"secondary"}]}))");
}

TEST(SampleTextTest, MarshalDirectly) {
  auto j = MarshalSampleJSON(Document{{"a", 1}, {"b", "x"}}, 0);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(*j, R"([{"a":1},{"b":"x"}])");
  // A start index equal to the size is allowed and gives an empty array, not an error.
  j = MarshalSampleJSON(Document{{"a", 1}}, 1);
  EXPECT_EQ(*j, "[]");
  // "Name" and "Value" are also the member names of the element records described in stringer.cpp,
  // so they must come through as ordinary field names, and so must an empty name.
  j = MarshalSampleJSON(Document{{"Name", 1}, {"Value", 2}, {"", 3}}, 0);
  EXPECT_EQ(*j, R"([{"Name":1},{"Value":2},{"":3}])");
}

}  // namespace
}  // namespace qx::parsebson
