#include "agents/proto/mongo/bsondoc/bsondoc.h"

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace qx::bsondoc {
namespace {

using namespace std::string_literals;

Document Every() {
  ObjectId oid;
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
  EXPECT_EQ(back->Get("dec")->get<Decimal128>().String(), "1");
}

TEST(BsonDocTest, TypesAndNames) {
  Document d = Every();
  const Type want[] = {Type::kDouble,     Type::kString,    Type::kDocument,  Type::kArray,
                       Type::kBinary,     Type::kBinary,    Type::kBinary,    Type::kUndefined,
                       Type::kObjectId,   Type::kBool,      Type::kDateTime,  Type::kNull,
                       Type::kRegex,      Type::kDBPointer, Type::kCode,      Type::kSymbol,
                       Type::kCodeWScope, Type::kInt32,     Type::kTimestamp, Type::kInt64,
                       Type::kDecimal128, Type::kMinKey,    Type::kMaxKey};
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
  bson_append_binary(&b, "x", 1, BSON_SUBTYPE_BINARY_DEPRECATED,
                     reinterpret_cast<const uint8_t*>("abc"), 3);
  auto d = Decode(bson_get_data(&b), b.len);
  bson_destroy(&b);
  ASSERT_TRUE(d.ok());
  const Binary& bin = (*d)[0].value.get<Binary>();
  EXPECT_EQ(bin.subtype, 2);
  EXPECT_EQ(bin.data, "abc") << "the inner length prefix is dropped";
}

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
    for (size_t len : {0, 1, 7, 8, 9, 15, 16, 17, 40}) {
      for (size_t at = 0; at <= len; at += (len > 9 ? 7 : 1)) {
        std::string text(len, 'a');
        text.insert(at, bad);
        const bool text_ok = bson_utf8_validate(text.data(), text.size(), true);
        auto raw = Encode(Document{{"t", text}});
        ASSERT_TRUE(raw.ok());
        EXPECT_EQ(DecodeValidUtf8(reinterpret_cast<const uint8_t*>(raw->data()), raw->size()).ok(),
                  text_ok)
            << "text " << len << " at " << at;
        if (bad == "\x00"s) continue;  // a name cannot hold a zero byte
        const bool name_ok = bson_utf8_validate(text.data(), text.size(), false);
        raw = Encode(Document{{text, Document{{text, 1}}}});
        ASSERT_TRUE(raw.ok());
        EXPECT_EQ(DecodeValidUtf8(reinterpret_cast<const uint8_t*>(raw->data()), raw->size()).ok(),
                  name_ok)
            << "name " << len << " at " << at;
        EXPECT_TRUE(Decode(*raw).ok());
      }
    }
  }
}

// Raw BSON nested `levels` deep: {a: {a: ... {} ...}}; a level adds 8 bytes.
std::string Nested(int levels) {
  std::string out;
  out.reserve(5 + 8 * static_cast<size_t>(levels));
  for (int i = 0; i < levels; ++i) {
    uint32_t n = static_cast<uint32_t>(5 + 8 * (levels - i));
    out.append(reinterpret_cast<const char*>(&n), 4);
    out +=
        "\x03"
        "a"s +
        '\0';
  }
  out += "\x05\x00\x00\x00\x00"s;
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
      EXPECT_TRUE(agree(doc.substr(0, i)));
    }
  }
}

TEST(BsonDocTest, DepthIsBounded) {
  EXPECT_TRUE(Decode(Nested(kMaxDepth)).ok());
  auto r = Decode(Nested(kMaxDepth + 1));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("nested deeper than 1000"), std::string::npos);
  auto deep = Decode(Nested(100000));
  EXPECT_FALSE(deep.ok()) << "refused without exhausting the stack";
}

TEST(BsonDocTest, EncodeRefusesZeroBytesInNames) {
  Document d{{"a\0b"s, 1}};
  EXPECT_FALSE(Encode(d).ok());
}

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
  EXPECT_EQ(DebugString(d), R"({"find": "c", "n": NumberLong(5), "a": [1, 2.5], "x": null})");
}

TEST(BsonDocTest, EditingInPlace) {
  Document d{{"b", 1}, {"a", 2}};
  d.Append("c", "x");
  d.erase(d.begin());
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].name, "a");
  d[0].value = Document{{"z", true}};
  EXPECT_TRUE(d[0].value.is<Document>());
  EXPECT_EQ(d[0].value.get<Document>()[0].value, Value(true));
}

}  // namespace
}  // namespace qx::bsondoc
