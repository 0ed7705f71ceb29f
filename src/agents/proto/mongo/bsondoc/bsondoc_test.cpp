/*
 * Tests encoding, decoding, in-place editing, JSON reading and debug rendering of BSON documents,
 * and holds the two checks that build nothing to the decoders they stand for. `ValidUtf8` is
 * compared with `DecodeValidUtf8` and with a reference walk over libbson's iterator, `Decodable`
 * with `Decode`. The input comes from three places: documents encoded from `Document` values, byte
 * strings put together by small helpers that can also write malformed framing, and real replies
 * with a fuzz corpus, which are split into parts and then changed byte by byte. Most comparisons
 * copy the bytes into a heap buffer of exactly their size first. The tests share no mutable state
 * and can run in any order.
 */
#include "agents/proto/mongo/bsondoc/bsondoc.h"

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agents/proto/mongo/bsondoc/iter_reference.h"
#include "support/paths.h"

namespace qx::bsondoc {
namespace {

using namespace std::string_literals;

// The order of the elements matters: `TypesAndNames` compares them by index with its own list of
// types. The values are picked to be awkward: a string with a zero byte and a byte that is not
// UTF-8, a repeated name, an empty array two levels down, a negative date, and an integer too wide
// for 32 bits. The regex options "im" are already sorted, so libbson's sorting leaves them
// unchanged and the round trip can compare equal.
Document Every() {
  ObjectId oid;
  // Gives 0x00, 0x11, 0x22 and so on up to 0xbb (11 * 17 = 187), so each byte is different and a
  // swapped or shifted byte shows in a comparison.
  for (int i = 0; i < 12; ++i) oid.bytes[i] = static_cast<uint8_t>(i * 17);
  return Document{
      {"double", 2.5},
      {"string", "t\0ext\xff"s},
      {"doc", Document{{"a", 1}, {"a", 2}}},
      {"array", Array{1, "x", Document{{"b", Array{}}}}},
      {"bin0", Binary{0, "\x01\x02"s}},
      {"bin2", Binary{2, "old"}},
      {"bin4", Binary{4, "0123456789abcdef"}},
      {"undef", Undefined{}},
      {"oid", oid},
      {"bool", true},
      {"date", DateTime{-1234567}},
      {"null", Null{}},
      {"regex", Regex{"^a.*", "im"}},
      {"dbptr", DBPointer{"db.coll", oid}},
      {"code", Code{"function(){}"}},
      {"symbol", Symbol{"sym"}},
      {"cws", CodeWScope{"f(x)", Document{{"x", 1}}}},
      {"int32", -7},
      {"ts", Timestamp{1700000000, 42}},
      {"int64", Value::Int64(int64_t{1} << 60)},
      {"dec", Decimal128{0x1, 0x3040000000000000ull}},
      {"min", MinKey{}},
      {"max", MaxKey{}},
  };
}

// Value equality alone would miss a change of encoding that decodes to the same values, so the
// decoded document is encoded a second time and compared with the first bytes.
TEST(BsonDocTest, EveryTypeRoundTrips) {
  Document d = Every();
  auto raw = Encode(d);
  ASSERT_TRUE(raw.ok()) << raw.error().message();
  auto back = Decode(*raw);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, d);
  auto raw2 = Encode(*back);
  ASSERT_TRUE(raw2.ok());
  EXPECT_EQ(*raw2, *raw) << "byte-identical";
  // The high half 0x3040000000000000 holds the biased exponent 0x3040 >> 1 = 6176, which is the
  // bias itself, so the exponent is 0; with the low half 1 the number is 1 * 10^0, printed as "1".
  EXPECT_EQ(back->Get("dec")->get<Decimal128>().String(), "1");
}

TEST(BsonDocTest, TypesAndNames) {
  Document d = Every();
  // One entry for each element of `Every()`, in the same order; an element added there needs its
  // type added here at the same place.
  const Type want[] = {Type::kDouble,     Type::kString,    Type::kDocument,  Type::kArray,
                       Type::kBinary,     Type::kBinary,    Type::kBinary,    Type::kUndefined,
                       Type::kObjectId,   Type::kBool,      Type::kDateTime,  Type::kNull,
                       Type::kRegex,      Type::kDBPointer, Type::kCode,      Type::kSymbol,
                       Type::kCodeWScope, Type::kInt32,     Type::kTimestamp, Type::kInt64,
                       Type::kDecimal128, Type::kMinKey,    Type::kMaxKey};
  // Must stop the test on a mismatch, as the loop below indexes `want` by the document's size.
  ASSERT_EQ(d.size(), std::size(want));
  for (size_t i = 0; i < d.size(); ++i) EXPECT_EQ(d[i].value.type(), want[i]) << d[i].name;
  EXPECT_STREQ(TypeName(Type::kInt32), "int");
  EXPECT_STREQ(TypeName(Type::kInt64), "long");
  EXPECT_STREQ(TypeName(Type::kDocument), "object");
  EXPECT_STREQ(TypeName(Type::kBinary), "binData");
  EXPECT_STREQ(TypeName(Type::kString), "string");
}

TEST(BsonDocTest, OldBinaryKeepsItsPayload) {
  bson_t b = BSON_INITIALIZER;
  // Built with libbson and not with `Encode`, so that the inner length on the wire does not come
  // from the code under test. The value is an outer length of 7, the subtype 2, an inner length of
  // 3, then "abc".
  bson_append_binary(&b, "x", 1, BSON_SUBTYPE_BINARY_DEPRECATED,
                     reinterpret_cast<const uint8_t*>("abc"), 3);
  auto d = Decode(bson_get_data(&b), b.len);
  // The decoded document is read after this, which works because `Binary` holds its payload in a
  // string of its own.
  bson_destroy(&b);
  ASSERT_TRUE(d.ok());
  const Binary& bin = (*d)[0].value.get<Binary>();
  EXPECT_EQ(bin.subtype, 2);
  EXPECT_EQ(bin.data, "abc") << "the inner length prefix is dropped";
}

// The literals carry the `s` suffix because they hold zero bytes: without it the string would end
// at the first one.
TEST(BsonDocTest, MalformedInputIsRefused) {
  EXPECT_FALSE(Decode(""s).ok());
  EXPECT_FALSE(Decode("\x05\x00\x00"s).ok());
  EXPECT_FALSE(Decode("\x06\x00\x00\x00\x00\x00"s).ok()) << "length disagrees";
  EXPECT_FALSE(Decode("\x05\x00\x00\x00\x01"s).ok()) << "no terminating zero";
  EXPECT_TRUE(Decode("\x05\x00\x00\x00\x00"s).ok());
  // A string element whose length runs past the end.
  std::string bad =
      "\x12\x00\x00\x00\x02"
      "a\x00"
      "\xff\x00\x00\x00"
      "x\x00"
      "\x00\x00\x00\x00\x00"s;
  // The outer length 0x12 = 18 matches the 18 bytes given, so the framing passes and only the
  // string's length of 255 can cause the refusal. The literal is split before "a" because a
  // hexadecimal escape would otherwise take the letter as one more digit.
  auto r = Decode(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("corrupt BSON at offset"), std::string::npos);
  // An unknown element type.
  std::string unknown =
      "\x0c\x00\x00\x00\x42"
      "a\x00"
      "\x00\x00\x00\x00\x00"s;
  EXPECT_FALSE(Decode(unknown).ok());
  // A nested document whose header is wrong.
  Document d{{"a", Document{{"b", 1}}}};
  std::string raw = *Encode(d);
  // Bytes 0 to 3 are the outer length, 4 the type, 5 and 6 the name "a" with its zero, so byte 7
  // is the low byte of the inner length. It goes from 12 to 127, far past the 20 bytes of the
  // whole.
  raw[7] = 0x7f;
  EXPECT_FALSE(Decode(raw).ok());
}

// Texts and names judged as libbson judges them, whatever the position of the byte that is
// not plain ASCII: inside the first eight bytes, at a word's edge, in the tail.
TEST(BsonDocTest, ValidUtf8AgreesWithLibbson) {
  const std::string odd[] = {"\x00"s,     "\xff"s,         "\xc3\xa9"s, "\xc3"s,
                             "\xe2\x82"s, "\xed\xa0\x80"s, "\xc0\x80"s, "\xf4\x90\x80\x80"s,
                             "\x80"s};
  for (const std::string& bad : odd) {
    // The lengths lie around 8 and 16, where a check that reads eight bytes at a time changes from
    // whole words to its tail.
    for (size_t len : {0, 1, 7, 8, 9, 15, 16, 17, 40}) {
      // Short texts get the odd bytes at every position, their end included. Longer ones step by
      // 7, which is not a divisor of 8, so the place within a word shifts: for 40 that is 0, 7,
      // 14, 21, 28 and 35.
      for (size_t at = 0; at <= len; at += (len > 9 ? 7 : 1)) {
        std::string text(len, 'a');
        text.insert(at, bad);
        // The last argument allows zero bytes, as the text of a string may hold them. For names
        // below it is false, so the expected answer has to be worked out again.
        const bool text_ok = bson_utf8_validate(text.data(), text.size(), true);
        auto raw = Encode(Document{{"t", text}});
        ASSERT_TRUE(raw.ok());
        EXPECT_EQ(DecodeValidUtf8(reinterpret_cast<const uint8_t*>(raw->data()), raw->size()).ok(),
                  text_ok)
            << "text " << len << " at " << at;
        if (bad == "\x00"s) continue;  // a name cannot hold a zero byte
        const bool name_ok = bson_utf8_validate(text.data(), text.size(), false);
        // The odd name stands at the top and again one level down, so a check that looked only at
        // top-level names would still have the outer one to judge, and the nested name goes
        // through the same path.
        raw = Encode(Document{{text, Document{{text, 1}}}});
        ASSERT_TRUE(raw.ok());
        EXPECT_EQ(DecodeValidUtf8(reinterpret_cast<const uint8_t*>(raw->data()), raw->size()).ok(),
                  name_ok)
            << "name " << len << " at " << at;
        // Plain `Decode` must take the same bytes whatever the UTF-8 verdict was.
        EXPECT_TRUE(Decode(*raw).ok());
      }
    }
  }
}

// Raw BSON nested `levels` deep: {a: {a: ... {} ...}}; a level adds 8 bytes.
std::string Nested(int levels) {
  // Written front to back in one pass, without recursion or copying of inner documents, so that
  // 100000 levels (800005 bytes) are cheap to build.
  std::string out;
  out.reserve(5 + 8 * static_cast<size_t>(levels));
  for (int i = 0; i < levels; ++i) {
    // The length of the document that opens at level `i`, its own header included. For two levels:
    // 21, then 13, then the innermost 5, and the whole string is 5 + 8 * 2 = 21 bytes. The bytes
    // are taken in host order, which has to be little-endian to match BSON.
    uint32_t n = static_cast<uint32_t>(5 + 8 * (levels - i));
    out.append(reinterpret_cast<const char*>(&n), 4);
    // "\x03" and "a" are separate literals since "\x03a" would be the single byte 0x3a.
    out +=
        "\x03"
        "a"s +
        '\0';
  }
  out += "\x05\x00\x00\x00\x00"s;
  // The closing zeros of all the open levels, which fall together at the end. With the 7 bytes
  // written at each opening they make up the 8 bytes a level costs.
  out.append(static_cast<size_t>(levels), '\0');
  return out;
}

// The check without a document built accepts exactly what DecodeValidUtf8 decodes: over
// documents of every text-bearing type, nested ones and arrays, and each of them with every
// byte in turn set to values that break lengths, types, terminators and UTF-8.
TEST(BsonDocTest, ValidUtf8AcceptsWhatTheDecoderDecodes) {
  auto bytes = [](const Document& d) { return Encode(d).value(); };
  const std::string docs[] = {
      bytes(Document{{"s", "text \xc3\xa9"}, {"n", 1}, {"d", 2.5}}),
      bytes(Document{{"a", Array{Value("x"), Value(Document{{"y", "z"}}), Value(3)}}}),
      bytes(Document{{"c", Code{"f()"}},
                     {"y", Symbol{"sym"}},
                     {"w", CodeWScope{"g()", Document{{"k", "v"}}}}}),
      bytes(Document{{"r", Regex{"^a", "i"}}, {"b", Binary{0, "\x01\x02"}}, {"o", ObjectId{}}}),
      bytes(Document{{"nested", Document{{"deeper", Document{{"t", "\xe2\x82\xac"}}}}}}),
      Nested(kMaxDepth),
      Nested(kMaxDepth + 1),
      "\x05\x00\x00\x00\x00"s,
  };
  auto agree = [](const std::string& raw) {
    // Compares two verdicts and expects neither: a changed byte may well leave a sound document,
    // for example when it falls inside an integer.
    const auto* p = reinterpret_cast<const uint8_t*>(raw.data());
    return ValidUtf8(p, raw.size()) == DecodeValidUtf8(p, raw.size()).ok();
  };
  EXPECT_FALSE(ValidUtf8(nullptr, 0));
  for (const std::string& doc : docs) {
    ASSERT_TRUE(agree(doc));
    if (doc.size() > 100) continue;  // the deep ones: once each
    for (size_t i = 0; i < doc.size(); ++i) {
      for (char c : {'\x00', '\x01', '\x03', '\x04', '\x7f', '\x80', '\xc3', '\xff'}) {
        std::string m = doc;
        m[i] = c;
        EXPECT_TRUE(agree(m)) << "byte " << i << " of a document of " << doc.size() << " set to "
                              << static_cast<int>(static_cast<unsigned char>(c));
      }
      // Every proper prefix, from the empty string to one byte short, with the original length
      // still in the header.
      EXPECT_TRUE(agree(doc.substr(0, i)));
    }
  }
}

// ---- the check walk against libbson's iterator (iter_reference.h) ----

// Whether both walks give `expected`, on a buffer of exactly the document's size (so that the
// sanitizers see a read past it).
bool BothSay(const std::string& raw, bool expected) {
  // For an empty document this is still a non-null pointer, so the zero length is what gets
  // tested; the null pointer is tested on its own.
  auto buf = std::make_unique<uint8_t[]>(raw.size());
  std::memcpy(buf.get(), raw.data(), raw.size());
  return ValidUtf8(buf.get(), raw.size()) == expected &&
         reference::ValidUtf8(buf.get(), raw.size()) == expected;
}

// For documents whose right answer is not known beforehand. An error common to both walks goes
// unnoticed here, while `BothSay` would catch it.
bool Agree(const std::string& raw) {
  auto buf = std::make_unique<uint8_t[]>(raw.size());
  std::memcpy(buf.get(), raw.data(), raw.size());
  return ValidUtf8(buf.get(), raw.size()) == reference::ValidUtf8(buf.get(), raw.size());
}

// The walk without its checks of UTF-8 accepts what the decoder decodes.
bool DecodableAgrees(const uint8_t* p, size_t len) {
  return Decodable(p, len) == Decode(p, len).ok();
}

// Little-endian by shifting, whatever the host: 300 = 0x12c gives 2c 01 00 00. Negative lengths
// are passed as their unsigned bits, so 0xFFFFFFFF stands for -1.
std::string Le(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
// The 5 is the length field itself (4) and the trailing zero (1), so an empty body gives 05 00 00
// 00 00. The body is not checked, which lets the cases put broken elements inside correct framing.
std::string Doc(const std::string& body) {
  return Le(static_cast<uint32_t>(body.size() + 5)) + body + '\0';
}
// The name goes in as it is: a zero byte inside it ends the name early for a reader, and the rest
// is then read as the value.
std::string El(uint8_t type, const std::string& name, const std::string& value) {
  return static_cast<char>(type) + name + '\0' + value;
}
// The length counts the closing zero but not itself: "abc" gives a length of 4 and 8 bytes in all.
std::string Str(const std::string& text) {
  return Le(static_cast<uint32_t>(text.size() + 1)) + text + '\0';
}
// The total counts its own 4 bytes. `code` must come with its length already in front, usually
// from `Str`, and `scope` framed by `Doc`: "f(x)" with an empty scope is 4 + 9 + 5 = 18.
std::string Cws(const std::string& code, const std::string& scope) {
  return Le(static_cast<uint32_t>(4 + code.size() + scope.size())) + code + scope;
}
// `inner` (an element) inside `levels` documents or arrays: {a: {a: ... inner ...}}.
std::string Wrapped(uint8_t type, int levels, const std::string& inner) {
  // Builds from the inside out and copies the whole document at each level, so the cost grows with
  // the square of `levels`; fine for a thousand, and the reason to use `Nested` for far deeper
  // ones.
  std::string doc = Doc(inner);
  for (int i = 0; i < levels; ++i) doc = Doc(El(type, "a", doc));
  return doc;
}

// `accepted` is the verdict with the UTF-8 checks on. `Decodable` may differ from it, so it is
// compared with `Decode` instead.
struct EdgeCase {
  std::string what;
  std::string raw;
  bool accepted;
};

// Most refused cases stand next to an accepted one that differs in a single length, byte or level,
// so that a failure points at one rule. The outer framing is usually right, so that the walk
// reaches the part in question.
std::vector<EdgeCase> EdgeCases() {
  const std::string oid(12, '\x07');
  const std::string int1 = Le(1);
  // Some of the numbers: the old binary's outer length 7 is its 4-byte inner length plus 3 bytes
  // of payload, so only an inner length of 3 fits. The smallest code with scope is 14: the total
  // (4), an empty string (4 + 1) and an empty document (5). The scope counts as a level of
  // nesting, so at `kMaxDepth` it sits inside `kMaxDepth - 1` documents.
  std::vector<EdgeCase> cases = {
      {"empty document", Doc(""), true},
      {"four bytes", Le(4), false},
      {"length prefix 0", Le(0) + '\0', false},
      {"length prefix negative", Le(0xFFFFFFFF) + '\0', false},
      {"length prefix INT32_MAX", Le(INT32_MAX) + '\0', false},
      {"length prefix past the bytes", Le(6) + '\0', false},
      {"a byte after the document", Le(5) + "\0\0"s, false},
      {"no trailing zero", Le(5) + '\x01', false},
      {"a type zero before the end", Doc(El(0, "a", "")), false},
      {"a name into the trailing zero", Le(7) + "\x10"s + 'a' + '\0', false},
      {"a null at the trailing zero", Le(7) + "\x0a"s + 'a' + '\0', false},
      {"an empty name", Doc(El(0x10, "", int1)), true},
      {"a name that is UTF-8", Doc(El(0x10, "\xc3\xa9", int1)), true},
      {"a name that is not UTF-8", Doc(El(0x10, "n\xff", int1)), false},
      {"a name cut short by a zero", Doc(El(0x10, "a\0b"s, int1)), false},
      {"a name ending in a cut character", Doc(El(0x0a, "\xe2\x82", "")), false},
      {"bool 0", Doc(El(0x08, "b", "\0"s)), true},
      {"bool 1", Doc(El(0x08, "b", "\x01")), true},
      {"bool 2", Doc(El(0x08, "b", "\x02")), false},
      {"bool 0xff", Doc(El(0x08, "b", "\xff")), false},
      {"bool without its byte", Doc(El(0x08, "b", "")), false},
      {"binary empty", Doc(El(0x05, "x", Le(0) + '\0')), true},
      {"binary of two bytes", Doc(El(0x05, "x", Le(2) + '\0' + "ab")), true},
      {"binary of a user subtype", Doc(El(0x05, "x", Le(2) + '\x80' + "ab")), true},
      {"binary one past its bytes", Doc(El(0x05, "x", Le(3) + '\0' + "ab")), false},
      {"binary without its subtype", Doc(El(0x05, "x", Le(0))), false},
      {"binary length negative", Doc(El(0x05, "x", Le(0xFFFFFFFF) + '\0')), false},
      {"old binary", Doc(El(0x05, "x", Le(7) + '\x02' + Le(3) + "abc")), true},
      {"old binary empty", Doc(El(0x05, "x", Le(4) + '\x02' + Le(0))), true},
      {"old binary inner length one more", Doc(El(0x05, "x", Le(7) + '\x02' + Le(4) + "abc")),
       false},
      {"old binary inner length one less", Doc(El(0x05, "x", Le(7) + '\x02' + Le(2) + "abc")),
       false},
      {"old binary without an inner length", Doc(El(0x05, "x", Le(3) + '\x02' + "abc")), false},
      {"old binary inner length INT32_MAX",
       Doc(El(0x05, "x", Le(7) + '\x02' + Le(INT32_MAX) + "abc")), false},
      {"old binary inner length -4", Doc(El(0x05, "x", Le(7) + '\x02' + Le(0xFFFFFFFC) + "abc")),
       false},
      {"regex", Doc(El(0x0b, "r", "^a\0i\0"s)), true},
      {"regex of empty texts", Doc(El(0x0b, "r", "\0\0"s)), true},
      {"regex not UTF-8 (not judged)", Doc(El(0x0b, "r", "\xff\0\xfe\0"s)), true},
      {"regex options into the trailing zero", Doc(El(0x0b, "r", "a\0"s)), false},
      {"regex pattern into the trailing zero", Doc(El(0x0b, "r", "a")), false},
      {"dbpointer", Doc(El(0x0c, "p", Str("db.c") + oid)), true},
      {"dbpointer of an empty name", Doc(El(0x0c, "p", Str("") + oid)), true},
      {"dbpointer name not UTF-8 (not judged)", Doc(El(0x0c, "p", Str("\xff") + oid)), true},
      {"dbpointer name length 0", Doc(El(0x0c, "p", Le(0) + oid)), false},
      {"dbpointer name without its zero", Doc(El(0x0c, "p", Le(2) + "ab" + oid)), false},
      {"dbpointer of a short id", Doc(El(0x0c, "p", Str("c") + oid.substr(1))), false},
      {"dbpointer name length past the end", Doc(El(0x0c, "p", Le(200) + "c" + oid)), false},
      {"document", Doc(El(0x03, "d", Doc(El(0x10, "i", int1)))), true},
      {"array", Doc(El(0x04, "a", Doc(El(0x02, "0", Str("x"))))), true},
      {"document of length 0", Doc(El(0x03, "d", Le(0) + '\0')), false},
      {"document of length 4", Doc(El(0x03, "d", Le(4) + '\0')), false},
      {"document without its trailing zero", Doc(El(0x03, "d", Le(5) + '\x01')), false},
      {"document into the outer trailing zero", Doc(El(0x03, "d", Le(6) + '\0')), false},
      {"document past the outer one", Doc(El(0x03, "d", Le(60) + '\0')), false},
      {"document length negative", Doc(El(0x04, "a", Le(0xFFFFFFFF) + '\0')), false},
      {"document holding a name not UTF-8", Doc(El(0x03, "d", Doc(El(0x0a, "\xc3", "")))), false},
      {"documents nested kMaxDepth deep", Wrapped(0x03, kMaxDepth, ""), true},
      {"documents nested kMaxDepth + 1 deep", Wrapped(0x03, kMaxDepth + 1, ""), false},
      {"arrays nested kMaxDepth deep", Wrapped(0x04, kMaxDepth, ""), true},
      {"arrays nested kMaxDepth + 1 deep", Wrapped(0x04, kMaxDepth + 1, ""), false},
      {"code with scope", Doc(El(0x0f, "w", Cws(Str("f(x)"), Doc(El(0x10, "x", int1))))), true},
      {"code with scope, both empty", Doc(El(0x0f, "w", Cws(Str(""), Doc("")))), true},
      {"code with scope, code not UTF-8", Doc(El(0x0f, "w", Cws(Str("\xff"), Doc("")))), false},
      {"code with scope, code not ended by zero (not checked)",
       Doc(El(0x0f, "w", Cws(Le(2) + "ab", Doc("")))), true},
      {"code with scope, code length 0", Doc(El(0x0f, "w", Cws(Le(0) + "ab", Doc("")))), false},
      {"code with scope, code length into the scope",
       Doc(El(0x0f, "w", Cws(Le(5) + "ab", Doc("")))), false},
      {"code with scope, total one more", Doc(El(0x0f, "w", Le(15) + Str("") + Doc("") + '\0')),
       false},
      {"code with scope, total below 14", Doc(El(0x0f, "w", Le(13) + Str("") + Doc(""))), false},
      {"code with scope, scope length one less", Doc(El(0x0f, "w", Cws(Str("f"), Le(4) + "\0\0"s))),
       false},
      {"code with scope, scope without its trailing zero",
       Doc(El(0x0f, "w", Cws(Str("f"), Le(5) + '\x01'))), false},
      {"code with scope, scope name not UTF-8",
       Doc(El(0x0f, "w", Cws(Str("f"), Doc(El(0x10, "\xff", int1))))), false},
      {"code with scope, scope text not UTF-8",
       Doc(El(0x0f, "w", Cws(Str("f"), Doc(El(0x02, "s", Str("\xff")))))), false},
      {"code with scope at kMaxDepth",
       Wrapped(0x03, kMaxDepth - 1, El(0x0f, "w", Cws(Str("f"), Doc("")))), true},
      {"code with scope at kMaxDepth + 1",
       Wrapped(0x03, kMaxDepth, El(0x0f, "w", Cws(Str("f"), Doc("")))), false},
  };
  // Values of a fixed size: exactly it, a byte short, a byte more.
  const std::pair<uint8_t, size_t> fixed[] = {{0x01, 8}, {0x09, 8},  {0x11, 8},  {0x12, 8},
                                              {0x10, 4}, {0x07, 12}, {0x13, 16}, {0x06, 0},
                                              {0x0a, 0}, {0x7f, 0},  {0xff, 0}};
  // A value one byte short would have to take the document's trailing zero as its last byte. One
  // byte too many is read as the type of another element, for which nothing but the trailing zero
  // is left.
  for (const auto& [type, size] : fixed) {
    const std::string t = "type " + std::to_string(type);
    cases.push_back({t, Doc(El(type, "v", std::string(size, '\x01'))), true});
    // Types without a value cannot be shortened, and `size - 1` would wrap around.
    if (size > 0) {
      cases.push_back(
          {t + " a byte short", Doc(El(type, "v", std::string(size - 1, '\x01'))), false});
    }
    cases.push_back({t + " a byte more", Doc(El(type, "v", std::string(size + 1, '\x01'))), false});
  }
  // Strings, codes and symbols alike.
  for (const uint8_t type : {0x02, 0x0d, 0x0e}) {
    const std::string t = "type " + std::to_string(type) + ": ";
    // The text "\0\xff" shows that the check goes on after a zero byte. A length of 2 before "ab"
    // leaves no closing zero within the string; a length of 3 finds one, but it is the document's
    // own. The last value is a length field of three bytes, which the trailing zero completes to 1
    // with no byte left to hold.
    const std::pair<std::string, bool> texts[] = {
        {Str(""), true},
        {Str("abc"), true},
        {Str("a\0b"s), true},
        {Str("\xe2\x82\xac"), true},
        {Str("\xff"), false},
        {Str("ab\xc3"), false},
        {Str("\0\xff"s), false},
        {Le(0), false},
        {Le(0) + '\0', false},
        {Le(2) + "ab", false},
        {Le(3) + "ab", false},
        {Le(INT32_MAX) + "a\0"s, false},
        {Le(0x80000000) + "a\0"s, false},
        {Le(0xFFFFFFFF) + "a\0"s, false},
        {"\x01\0\0"s, false},
    };
    for (const auto& [value, ok] : texts) {
      cases.push_back({t + "value of " + std::to_string(value.size()) + " bytes",
                       Doc(El(type, "s", value)), ok});
    }
  }
  // Mostly the direct neighbours of known types (0x13, 0x7f and 0xff), where a range check that is
  // off by one would show.
  for (const uint8_t type : {0x14, 0x20, 0x7e, 0x80, 0xfe}) {
    cases.push_back({"unknown type " + std::to_string(type), Doc(El(type, "u", int1)), false});
  }
  return cases;
}

// Each rule of libbson's iterator at its boundary, held by both walks.
TEST(BsonDocTest, TheWalkAgreesWithTheIteratorOnEdgeCases) {
  for (const EdgeCase& c : EdgeCases()) {
    EXPECT_TRUE(BothSay(c.raw, c.accepted))
        << c.what << ": expected " << c.accepted << ", the walk says "
        << ValidUtf8(reinterpret_cast<const uint8_t*>(c.raw.data()), c.raw.size())
        << ", the iterator "
        << reference::ValidUtf8(reinterpret_cast<const uint8_t*>(c.raw.data()), c.raw.size());
    // Compared with `Decode` and not with `accepted`, since a case refused only for its UTF-8 is
    // one that this walk takes.
    EXPECT_TRUE(DecodableAgrees(reinterpret_cast<const uint8_t*>(c.raw.data()), c.raw.size()))
        << c.what;
  }
  EXPECT_FALSE(ValidUtf8(nullptr, 0));
  EXPECT_FALSE(Decodable(nullptr, 0));
  // A hundred times the limit: a walk that recursed first and checked the depth later would run
  // out of stack here.
  const std::string deep = Nested(100000);
  EXPECT_TRUE(BothSay(deep, false)) << "refused without exhausting the stack";
  EXPECT_FALSE(Decodable(reinterpret_cast<const uint8_t*>(deep.data()), deep.size()));
}

std::string ReadAll(const std::filesystem::path& p) {
  // Binary mode keeps the bytes as they are on every platform. A file that cannot be opened gives
  // an empty string, not an error.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The real replies (every JSON file of tests/fixtures/real that libbson reads) and the
// cursor-document fuzz corpus.
std::vector<std::pair<std::string, std::string>> RealDocuments() {
  // Pairs of file name and raw BSON; the name serves only to label failures.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : std::filesystem::recursive_directory_iterator(testsupport::FixturesDir())) {
    if (f.path().extension() != ".json") continue;
    const std::string text = ReadAll(f.path());
    bson_error_t err;
    bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(text.data()),
                                   static_cast<ssize_t>(text.size()), &err);
    if (b == nullptr) continue;
    // The bytes are copied out before the `bson_t` that owns them is destroyed.
    out.emplace_back(f.path().filename(),
                     std::string(reinterpret_cast<const char*>(bson_get_data(b)), b->len));
    bson_destroy(b);
  }
  const std::filesystem::path corpus = testsupport::SourceDir() +
                                       "/src/agents/dbconnectors/mongo-connector/fuzz_corpus/"
                                       "fuzz_docfault";
  // These files are raw bytes already and are not parsed first, so nothing here makes sure that
  // they are sound. A missing directory throws.
  for (const auto& f : std::filesystem::directory_iterator(corpus)) {
    out.emplace_back(f.path().filename(), ReadAll(f.path()));
  }
  return out;
}

// Every document, array and scope inside `raw` (and `raw`), each a document of its own.
void Parts(const std::string& raw, int depth, std::set<std::string>& out) {
  bson_iter_t it;
  // The depth limit bounds the recursion. Data whose framing libbson refuses is dropped along with
  // all it holds.
  if (depth > 50 ||
      !bson_iter_init_from_data(&it, reinterpret_cast<const uint8_t*>(raw.data()), raw.size())) {
    return;
  }
  // Added before its elements are walked, so a document with a broken element further on is kept
  // too. The set drops repeats, which are common among replies of the same shape.
  out.insert(raw);
  while (bson_iter_next(&it)) {
    uint32_t n = 0;
    const uint8_t* d = nullptr;
    // At most one of the three branches applies, and for other types `d` stays null, so nothing is
    // descended into. For code with scope, `n` and `d` describe the scope and the code's text is
    // left aside.
    if (BSON_ITER_HOLDS_DOCUMENT(&it)) bson_iter_document(&it, &n, &d);
    if (BSON_ITER_HOLDS_ARRAY(&it)) bson_iter_array(&it, &n, &d);
    if (BSON_ITER_HOLDS_CODEWSCOPE(&it)) {
      uint32_t code_len = 0;
      bson_iter_codewscope(&it, &code_len, &n, &d);
    }
    if (d != nullptr) Parts(std::string(reinterpret_cast<const char*>(d), n), depth + 1, out);
  }
}

// The walks over changed copies of one document, each in a buffer of its own size; counts
// what they judge, and reports (a few of) their disagreements.
class Changer {
 public:
  // Keeps a reference, so the string must outlive the object; the caller passes an element of a
  // set that it does not change meanwhile.
  explicit Changer(const std::string& doc) : doc_(doc) {}

  // The document cut after `n` bytes, then cut there with its length and trailing zero set to
  // end there; the document with byte `n` set to values that break lengths, types,
  // terminators and UTF-8.
  void At(size_t n) {
    auto cut = std::make_unique<uint8_t[]>(n);
    std::memcpy(cut.get(), doc_.data(), n);
    Judge(cut.get(), n, n, "cut");
    // Five bytes are the smallest document. With the length and the trailing zero made to fit, the
    // walk gets past the framing and meets the element that was cut through; the plain cut is
    // mostly refused at the header.
    if (n >= 5) {
      const std::string len = Le(static_cast<uint32_t>(n));
      std::memcpy(cut.get(), len.data(), 4);
      cut[n - 1] = 0;
      Judge(cut.get(), n, n, "cut and framed");
    }
    auto whole = std::make_unique<uint8_t[]>(doc_.size());
    std::memcpy(whole.get(), doc_.data(), doc_.size());
    const uint8_t b = whole[n];
    const uint8_t values[] = {0x00,
                              0x01,
                              0x02,
                              0x03,
                              0x04,
                              0x05,
                              0x08,
                              0x0b,
                              0x0c,
                              0x0f,
                              0x7f,
                              0x80,
                              0xc3,
                              0xff,
                              static_cast<uint8_t>(b + 1),
                              static_cast<uint8_t>(b - 1)};
    for (const uint8_t v : values) {
      // Skips the value already there, which would judge the unchanged document again. The last
      // two values wrap around: for b = 0xff, b + 1 is 0x00.
      if (v == b) continue;
      // The buffer is used again without restoring the byte, since the next value overwrites the
      // same place.
      whole[n] = v;
      Judge(whole.get(), doc_.size(), n, "changed");
    }
  }

  size_t variants = 0;
  size_t accepted = 0;
  int failures = 0;

 private:
  void Judge(const uint8_t* p, size_t len, size_t at, const char* how) {
    ++variants;
    const bool walk = ValidUtf8(p, len);
    accepted += walk;
    // The counter is raised only on a disagreement, because `&&` stops before it otherwise. It
    // goes on counting past 10 while the messages stop, and one variant can add two, one for each
    // walk.
    if (walk != reference::ValidUtf8(p, len) && ++failures <= 10) {
      ADD_FAILURE() << "a document of " << doc_.size() << " bytes " << how << " at " << at
                    << ": the walk says " << walk;
    }
    if (!DecodableAgrees(p, len) && ++failures <= 10) {
      ADD_FAILURE() << "a document of " << doc_.size() << " bytes " << how << " at " << at
                    << ": the walk without UTF-8 says " << Decodable(p, len);
    }
  }

  const std::string& doc_;
};

// Over real replies: each one and each part of it, with every truncation and every byte
// changed (those over 512 bytes at a sample of places, their ends among them), the walk gives
// the iterator's answer.
TEST(BsonDocTest, TheWalkAgreesWithTheIteratorOnChangedRealReplies) {
  const auto docs = RealDocuments();
  // Guards against a test that passes because hardly any documents were found.
  ASSERT_GT(docs.size(), 30u);
  std::set<std::string> parts;
  for (const auto& [name, raw] : docs) {
    EXPECT_TRUE(Agree(raw)) << name;
    Parts(raw, 0, parts);
  }
  size_t variants = 0, accepted = 0;
  for (const std::string& doc : parts) {
    Changer changer(doc);
    // For long documents the step is at least 32 (513 / 16), so it is never 0, and about 16 places
    // are sampled besides the ends.
    const size_t step = doc.size() <= 512 ? 1 : doc.size() / 16;
    // Stops at the first place with a disagreement, so one fault does not flood the log.
    for (size_t i = 0; i < doc.size() && changer.failures == 0; ++i) {
      // The first and last eight bytes are always changed, as lengths and terminators lie there.
      // Written as `i + 8 >= size` because `size - 8` would wrap around for a document of five
      // bytes.
      if (i < 8 || i + 8 >= doc.size() || i % step == 0) changer.At(i);
    }
    variants += changer.variants;
    accepted += changer.accepted;
  }
  // The changes reach past the framing: many changed documents are still sound.
  EXPECT_GT(accepted, variants / 10) << variants << " variants";
}

TEST(BsonDocTest, DepthIsBounded) {
  EXPECT_TRUE(Decode(Nested(kMaxDepth)).ok());
  auto r = Decode(Nested(kMaxDepth + 1));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("nested deeper than 1000"), std::string::npos);
  auto deep = Decode(Nested(100000));
  EXPECT_FALSE(deep.ok()) << "refused without exhausting the stack";
}

// On the wire a name ends at its first zero byte, so "a\0b" would come back as "a" with the rest
// read as the value; it has to fail instead.
TEST(BsonDocTest, EncodeRefusesZeroBytesInNames) {
  Document d{{"a\0b"s, 1}};
  EXPECT_FALSE(Encode(d).ok());
}

// The types come from the way numbers are written: 5 fits 32 bits and becomes an int32, 1.0 keeps
// its point and becomes a double, and `$numberLong` keeps a small number at 64 bits. The half
// second in the date ends up as the last 500 of the milliseconds.
TEST(BsonDocTest, FromJSON) {
  auto d = FromJSON(R"({"n": {"$numberLong": "5"}, "i": 5, "f": 1.0, "a": 1, "a": 2,
                       "d": {"$date": "2023-07-27T10:15:00.5Z"}, "o": {"$oid": "0102030405060708090a0b0c"}})");
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->Get("n")->type(), Type::kInt64);
  EXPECT_EQ(d->Get("i")->type(), Type::kInt32);
  EXPECT_EQ(d->Get("f")->type(), Type::kDouble);
  EXPECT_EQ(d->size(), 7u) << "duplicate names are kept";
  EXPECT_EQ(d->Get("a")->get<int32_t>(), 2) << "Get finds the last";
  EXPECT_EQ(d->Get("d")->get<DateTime>().ms, 1690452900500);
  EXPECT_EQ(d->Get("o")->get<ObjectId>().Hex(), "0102030405060708090a0b0c");
  EXPECT_EQ(d->Get("missing"), nullptr);
  auto arr = FromJSON("[{\"a\": 1}, {\"b\": 2}]");
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ((*arr)[1].name, "1");
  EXPECT_FALSE(FromJSON("{").ok());
}

TEST(BsonDocTest, DebugString) {
  Document d{{"find", "c"}, {"n", Value::Int64(5)}, {"a", Array{1, 2.5}}, {"x", Null{}}};
  // The 64-bit 5 is wrapped in `NumberLong` while the 32-bit 1 is printed bare, so the two widths
  // can be told apart.
  EXPECT_EQ(DebugString(d), R"({"find": "c", "n": NumberLong(5), "a": [1, 2.5], "x": null})");
}

TEST(BsonDocTest, EditingInPlace) {
  Document d{{"b", 1}, {"a", 2}};
  d.Append("c", "x");
  // The iterator is taken after `Append`, which may move the elements and leave earlier iterators
  // dangling.
  d.erase(d.begin());
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].name, "a");
  // Assigning replaces both the value and its type, here an integer by a document; the element
  // keeps its name and place.
  d[0].value = Document{{"z", true}};
  EXPECT_TRUE(d[0].value.is<Document>());
  EXPECT_EQ(d[0].value.get<Document>()[0].value, Value(true));
}

}  // namespace
}  // namespace qx::bsondoc
