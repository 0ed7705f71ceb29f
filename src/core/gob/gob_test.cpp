/*
 * Tests the gob encoder and decoder against one reference stream, kGoStream, which holds three
 * records. Binding specializations describe plain structs field by field; an Encoder turns them
 * into bytes and a Decoder fed by StringSource reads them back. Records() builds the values that
 * must match the stream in both directions, so it, the Rec binding and the hex text have to change
 * together. Other tests cut, alter or hand-build streams and check the exact error text, and that
 * a failed decoder keeps returning its first error.
 */
#include "core/gob/gob.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace qx::gob {

struct Inner {
  std::string Name;
  int64_t N = 0;
};
// S and Bytes are both std::string here; only the codec chosen in the binding makes one a gob
// string and the other a []uint8 on the wire.
struct Rec {
  uint64_t U = 0;
  int64_t I = 0;
  double F = 0;
  bool B = false;
  std::string S;
  std::string Bytes;
  std::vector<Inner> List;
  // Empty and present-but-zero differ on the wire: an empty Opt sends no field, while a zero Inner
  // is sent as an empty struct.
  std::optional<Inner> Opt;
  std::map<std::string, std::string> M;
  std::optional<Value> Any;
  uint8_t Small = 0;
};
// The same record as another program may declare it: two of its fields, one unknown field.
struct Subset {
  std::string S;
  uint64_t U = 0;
  std::string Missing;
};
struct WrongU {
  std::string U;
};

// These names are part of the encoded type definitions, so they must match the Go spelling,
// package prefix included. They are named arrays because a string literal cannot be a template
// argument.
inline constexpr char kInnerList[] = "[]gobtest.Inner";
inline constexpr char kBytesMap[] = "map[string][]uint8";

// Must precede Binding<Rec>, whose field list already uses StructCodec<Inner>.
template <>
struct Binding<Inner> {
  static constexpr const char* kName = "Inner";
  static std::vector<Field> Fields() {
    return {MakeField<&Inner::Name, StringCodec>("Name"),
            MakeField<&Inner::N, IntCodec<int64_t>>("N")};
  }
};
template <>
struct Binding<Rec> {
  static constexpr const char* kName = "Rec";
  static std::vector<Field> Fields() {
    // The order here is the field numbering on the wire, where each field is sent as a step from
    // the one before. Reordering the entries changes the bytes and breaks the comparison with
    // kGoStream.
    return {
        MakeField<&Rec::U, UintCodec<uint64_t>>("U"),
        MakeField<&Rec::I, IntCodec<int64_t>>("I"),
        MakeField<&Rec::F, FloatCodec>("F"),
        MakeField<&Rec::B, BoolCodec>("B"),
        MakeField<&Rec::S, StringCodec>("S"),
        MakeField<&Rec::Bytes, BytesCodec>("Bytes"),
        MakeField<&Rec::List, SliceCodec<StructCodec<Inner>, kInnerList>>("List"),
        MakeField<&Rec::Opt, OptionalCodec<StructCodec<Inner>>>("Opt"),
        MakeField<&Rec::M, MapCodec<StringCodec, BytesCodec, kBytesMap>>("M"),
        MakeField<&Rec::Any, InterfaceCodec>("Any"),
        MakeField<&Rec::Small, UintCodec<uint8_t>>("Small"),
    };
  }
};
template <>
struct Binding<Subset> {
  static constexpr const char* kName = "Subset";
  static std::vector<Field> Fields() {
    return {MakeField<&Subset::S, StringCodec>("S"),
            MakeField<&Subset::U, UintCodec<uint64_t>>("U"),
            MakeField<&Subset::Missing, StringCodec>("Missing")};
  }
};
template <>
struct Binding<WrongU> {
  static constexpr const char* kName = "WrongU";
  static std::vector<Field> Fields() { return {MakeField<&WrongU::U, StringCodec>("U")}; }
};

namespace {

using RecCodec = StructCodec<Rec>;

// Written by Go 1.19's encoding/gob for the three records of Records(), with Rec and Inner
// declared in Go as above (Inner in a package named gobtest, Opt a *Inner, M a
// map[string][]byte, Any an interface{}), map[string]interface{} and []interface{}
// registered, all on one encoder.
constexpr const char* kGoStream =
    "65ff810301010352656301ff8200010b010155010600010149010400010146010800010142010200010153010c"
    "0001054279746573010a0001044c69737401ff860001034f707401ff840001014d01ff88000103416e79011000"
    "0105536d616c6c01060000001eff850201010f5b5d676f62746573742e496e6e657201ff860001ff84000022ff"
    "8303010105496e6e657201ff8400010201044e616d65010c0001014e010400000022ff87040101126d61705b73"
    "7472696e675d5b5d75696e743801ff8800010c010a000050ff8201fe012c01fe010101fe3140010101026869"
    "010200ff01020101610102000001000101016b017601176d61705b737472696e675d696e74657266616365207b"
    "7dff89040102ff8a00010c011000004dff8a1f000101780e5b5d696e74657266616365207b7dff8b020102ff8c"
    "000110000027ff8c24000406737472696e670c0300017907666c6f617436340802004004626f6f6c0202000100"
    "01070012ff8201010906737472696e670c030001730003ff8200";

// Takes two digits at a time and drops an odd last one; std::stoi throws if a pair does not start
// with a hex digit.
std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}
std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The bytes must be unsigned: a negative char shifted right would index outside the digit table.
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Both maps hold a single key, so the expected bytes do not depend on the order in which Go walks
// a map.
std::vector<Rec> Records() {
  Rec full;
  full.U = 300;
  full.I = -129;
  full.F = 17.0;
  full.B = true;
  full.S = "hi";
  // The explicit length keeps the leading NUL, which would otherwise end the literal at once.
  full.Bytes = std::string("\0\xff", 2);
  // The second element is all zero and shrinks to a lone end marker, yet it must still count as an
  // element.
  full.List = {{"a", 1}, {}};
  full.Opt = Inner{};
  full.M = {{"k", "v"}};
  full.Any = Value::Map(
      {{"x", Value::List({Value::Text("y"), Value::Number(2), Value::Boolean(true), Value()})}});
  full.Small = 7;
  Rec text;
  // Zero fields are left out of a message. This record is sent as 01 01 for U, a step of one and
  // the value 1, then 09 to jump nine fields ahead to Any.
  text.U = 1;
  text.Any = Value::Text("s");
  // The empty record is sent as 03 ff82 00: three bytes follow, the type id is 65, and the struct
  // ends without any field.
  return {full, text, Rec{}};
}

// Hands out at most chunk bytes per call, so the decoder has to join short reads, and returns 0
// once the data is used up.
class StringSource final : public Source {
 public:
  explicit StringSource(std::string data, size_t chunk = 7)
      : data_(std::move(data)), chunk_(chunk) {}
  runtime::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, chunk_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// One encoder serves all records, so type definitions are sent once and later records refer to
// them by id.
std::string EncodeAll(const std::vector<Rec>& recs) {
  Encoder enc;
  std::string out;
  for (const auto& r : recs) enc.Encode<RecCodec>(r, &out);
  return out;
}

void ExpectSame(const Rec& a, const Rec& b) {
  EXPECT_EQ(a.U, b.U);
  EXPECT_EQ(a.I, b.I);
  EXPECT_EQ(a.F, b.F);
  EXPECT_EQ(a.B, b.B);
  EXPECT_EQ(a.S, b.S);
  EXPECT_EQ(a.Bytes, b.Bytes);
  // A fatal check, since the loop below indexes both lists with the size of the first.
  ASSERT_EQ(a.List.size(), b.List.size());
  for (size_t i = 0; i < a.List.size(); ++i) {
    EXPECT_EQ(a.List[i].Name, b.List[i].Name);
    EXPECT_EQ(a.List[i].N, b.List[i].N);
  }
  EXPECT_EQ(a.Opt.has_value(), b.Opt.has_value());
  EXPECT_EQ(a.M, b.M);
  EXPECT_EQ(a.Any, b.Any);
  EXPECT_EQ(a.Small, b.Small);
}

// Numbers below 128 take one byte; larger ones take a negated byte count and then big-endian
// bytes, so 256 is fe 01 00. Signed values move the sign to the lowest bit: -129 becomes 128 * 2 +
// 1 = 257, or fe 01 01. Floats are sent with their bytes reversed, which makes 17.0 just fe 31 40.
TEST(Gob, PrimitiveEncodings) {
  struct Case {
    std::function<void(EncState&)> write;
    const char* hex;
  } cases[] = {
      {[](EncState& s) { s.Uint(0); }, "00"},
      {[](EncState& s) { s.Uint(127); }, "7f"},
      {[](EncState& s) { s.Uint(128); }, "ff80"},
      {[](EncState& s) { s.Uint(256); }, "fe0100"},
      {[](EncState& s) { s.Uint(~uint64_t{0}); }, "f8ffffffffffffffff"},
      {[](EncState& s) { s.Int(7); }, "0e"},
      {[](EncState& s) { s.Int(-1); }, "01"},
      {[](EncState& s) { s.Int(-129); }, "fe0101"},
      {[](EncState& s) { s.Int(INT64_MIN); }, "f8ffffffffffffffff"},
      {[](EncState& s) { s.Float(17.0); }, "fe3140"},
      {[](EncState& s) { s.Float(0); }, "00"},
      {[](EncState& s) { s.Bytes("ab"); }, "026162"},
  };
  Encoder enc;
  for (const auto& c : cases) {
    std::string b;
    EncState s(enc, &b);
    c.write(s);
    EXPECT_EQ(Hex(b), c.hex);
  }
}

TEST(Gob, EncodesWhatGoEncodes) { EXPECT_EQ(Hex(EncodeAll(Records())), kGoStream); }

TEST(Gob, DecodesWhatGoEncodes) {
  // A chunk of 1 splits every multi-byte item, while 4096 is more than the whole stream.
  for (size_t chunk : {1, 7, 4096}) {
    StringSource src(Unhex(kGoStream), chunk);
    Decoder dec(src);
    for (const Rec& want : Records()) {
      Rec got;
      ASSERT_TRUE(dec.Decode<RecCodec>(&got).ok());
      ExpectSame(got, want);
    }
    // The stream ends exactly between messages here, which gives plain EOF and not "unexpected
    // EOF".
    Rec extra;
    auto st = dec.Decode<RecCodec>(&extra);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "EOF");
  }
}

TEST(Gob, FieldsMatchByName) {
  StringSource src(Unhex(kGoStream));
  Decoder dec(src);
  // Subset lists S before U, the reverse of the stream, so matching by position would fail.
  // Missing has no counterpart and keeps its initial value.
  Subset s;
  ASSERT_TRUE(dec.Decode<StructCodec<Subset>>(&s).ok());
  EXPECT_EQ(s.S, "hi");
  EXPECT_EQ(s.U, 300u);
  EXPECT_EQ(s.Missing, "");
}

TEST(Gob, RefusesWhatCannotBeDecoded) {
  const std::string go = Unhex(kGoStream);
  std::string text_only = EncodeAll({Records()[1]});
  std::string odd_name = text_only;
  // The trailing 0c is the type id sent after an interface value's name, so the search skips the
  // "string" inside the map type's name. The new name has the same length, which keeps all length
  // prefixes valid.
  odd_name.replace(odd_name.find("string\x0c"), 6, "strinh");
  std::string big = "\xfc\x7f\xff\xff\xff";  // a message of 2^31-1 bytes
  Rec deep;
  Value v = Value::Text("leaf");
  // Each round wraps the value in one more list; 70 levels exceed the default nesting limit.
  for (int i = 0; i < 70; ++i) v = Value::List({v});
  deep.Any = v;
  Rec many;
  // Each element takes six bytes on the wire, about 6 kB in all, so the 10000-byte limit used
  // below is exceeded by the decoded size and not by the message.
  many.List.resize(1000, Inner{"x", 1});
  // A struct definition of 100000 one-letter fields: 400 kB on the wire, megabytes decoded.
  std::string wide;
  {
    Encoder enc;
    std::string msg;
    EncState s(enc, &msg);
    // A negative id announces a definition: -65 defines type 65.
    s.Int(-65);
    s.Uint(3);  // StructT
    s.Uint(1);  // its CommonType
    s.Uint(1);
    s.Bytes("Rec");
    s.Uint(0);
    s.Uint(1);  // its fields
    s.Uint(100000);
    for (int i = 0; i < 100000; ++i) {
      // Each field is a step to its name, the name, a step to its type id, the id, and a zero that
      // ends the entry.
      s.Uint(1);
      s.Bytes("a");
      s.Uint(1);
      s.Int(kStringId);
      s.Uint(0);
    }
    // The two zeros close the struct type and then the definition around it.
    s.Uint(0);
    s.Uint(0);
    Encoder::WriteMessage(&wide, &msg);
  }
  struct Case {
    const char* name;
    std::string stream;
    Limits limits;
    const char* error;
  } cases[] = {
      {"empty", "", {}, "EOF"},
      {"cut in a count", go.substr(0, 1) + "\xff", {}, "unexpected EOF"},
      {"cut after a definition", go.substr(0, 0x66), {}, "unexpected EOF"},
      {"cut in a value", go.substr(0, go.size() - 1), {}, "unexpected EOF"},
      {"message over the limit", big, {}, "gob: invalid message length 2147483647"},
      {"an interface type never registered",
       odd_name,
       {},
       "gob: type not accepted in an interface value: \"strinh\""},
      {"nested too deep", EncodeAll({deep}), {}, "gob: values nested too deep"},
      {"over the memory limit",
       EncodeAll({many}),
       {.max_decoded = 10000},
       "gob: decoded value over the memory limit"},
      {"too many types", go, {.max_types = 2}, "gob: too many types in one stream"},
      {"a definition of too many fields",
       wide,
       {},
       "gob: type definitions over the limit of one stream"},
      {"a type defined twice",
       go.substr(0, 0x66) + go.substr(0, 0x66),
       {},
       "gob: duplicate type received"},
  };
  // The offset 0x66 used in some cases is the end of the first message: one length byte plus 0x65
  // = 101 bytes, which define Rec.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringSource src(c.stream);
    Decoder dec(src, c.limits);
    runtime::Status st;
    // Up to three records are read because some streams fail late: with only the last byte cut
    // off, the first two records still decode.
    for (int i = 0; i < 3 && st.ok(); ++i) {
      Rec r;
      st = dec.Decode<RecCodec>(&r);
    }
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.error);
    // The error must stick, because after a failure the position in the stream no longer marks the
    // start of a message.
    Rec again;
    auto st2 = dec.Decode<RecCodec>(&again);
    ASSERT_FALSE(st2.ok()) << "a failed stream stays failed";
    EXPECT_EQ(st2.error().message(), c.error);
  }
}

TEST(Gob, WrongFieldTypeFails) {
  StringSource src(Unhex(kGoStream));
  Decoder dec(src);
  WrongU w;
  auto st = dec.Decode<StructCodec<WrongU>>(&w);
  ASSERT_FALSE(st.ok());
  // The message gives the local type in parentheses and takes the field's name from the sender's
  // definition.
  EXPECT_EQ(st.error().message(), "gob: wrong type (string) for received field Rec.U");
}

// Every cut and every changed byte of a real stream fails cleanly or decodes; never more.
TEST(Gob, DamagedStreamsNeverCrash) {
  const std::string go = Unhex(kGoStream);
  auto decode_all = [](std::string data) {
    StringSource src(std::move(data));
    // The 1 MiB budget bounds what a damaged count can make the decoder allocate.
    Decoder dec(src, Limits{.max_decoded = 1 << 20});
    // Four attempts cover the three records and the read past the end.
    for (int i = 0; i < 4; ++i) {
      Rec r;
      if (!dec.Decode<RecCodec>(&r).ok()) return;
    }
  };
  for (size_t n = 0; n < go.size(); ++n) decode_all(go.substr(0, n));
  for (size_t i = 0; i < go.size(); ++i) {
    // These values sit at the edges of the number encoding: 7f is the largest one-byte number, 80
    // would announce 128 bytes, f8 announces eight and ff one.
    for (int v : {0x00, 0x01, 0x7f, 0x80, 0xf8, 0xff}) {
      std::string d = go;
      d[i] = static_cast<char>(v);
      decode_all(d);
    }
  }
}

TEST(Gob, MapValuesAreSortedWithTheLastOfARepeatedKey) {
  // The key b comes first and last, so the result must be a = 2, b = 3.
  Value m = Value::Map({{"b", Value::Text("1")}, {"a", Value::Text("2")}, {"b", Value::Text("3")}});
  ASSERT_EQ(m.map.size(), 2u);
  EXPECT_EQ(m.map[0].first, "a");
  EXPECT_EQ(m.map[1].second, Value::Text("3"));
}

}  // namespace
}  // namespace qx::gob
