/*
 * Describes the built-in and interface types and converts Value trees to and from gob interface
 * values. Encoding walks a Value recursively and sends each non-nil node under a registered name
 * with its type and payload. Decoding reads the name, picks a local type from a fixed list, checks
 * it against the stream's type and fills a Value; names off the list are refused. DecState carries
 * the error, the nesting depth and the memory budget through the recursion.
 */
#include <algorithm>

#include "core/gob/gob.h"

namespace qx::gob {
namespace {

// A function-local static is built on first use, so types can refer to each other whatever the
// initialization order, and the returned reference stays valid.
const Type& InterfaceType() {
  static const Type t{Kind::kInterface, "interface {}", ""};
  return t;
}
// The element type comes before the key type in the initializer. Both are given as functions and
// are looked up only when needed.
const Type& GenericMapType() {
  static const Type t{Kind::kMap, kGenericMapName, "", &InterfaceType, &StringCodec::type};
  return t;
}
const Type& GenericListType() {
  static const Type t{Kind::kSlice, kGenericListName, "", &InterfaceType};
  return t;
}

// The concrete types an interface value may hold, by their registered names.
struct Concrete {
  const char* name;
  Kind kind;
  // Tells float32 from float64; it is 0 for the other kinds, which do not use it.
  int bits;
};
// All integer widths fold into one signed and one unsigned kind, so a received int8 is sent again
// as int64.
constexpr Concrete kConcrete[] = {
    {"string", Kind::kString, 0},  {"bool", Kind::kBool, 0},   {"float64", Kind::kFloat, 64},
    {"float32", Kind::kFloat, 32}, {"int", Kind::kInt, 0},     {"int8", Kind::kInt, 0},
    {"int16", Kind::kInt, 0},      {"int32", Kind::kInt, 0},   {"int64", Kind::kInt, 0},
    {"uint", Kind::kUint, 0},      {"uint8", Kind::kUint, 0},  {"uint16", Kind::kUint, 0},
    {"uint32", Kind::kUint, 0},    {"uint64", Kind::kUint, 0}, {"uintptr", Kind::kUint, 0},
};

const Type& ScalarType(Kind k) {
  static const Type i{Kind::kInt, "int64", ""}, u{Kind::kUint, "uint64", ""};
  switch (k) {
    case Kind::kString:
      return StringCodec::type();
    case Kind::kBool:
      return BoolCodec::type();
    case Kind::kFloat:
      return FloatCodec::type();
    case Kind::kInt:
      return i;
    // Stands for kUint, the one kind in kConcrete without a case of its own.
    default:
      return u;
  }
}

// Makes a name from the stream printable in an error message: a newline becomes \x0a, and quotes
// and backslashes are escaped the same way.
std::string QuoteName(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7f || c == '"' || c == '\\') {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

const Type& FloatCodec::type() {
  static const Type t{Kind::kFloat, "float64", ""};
  return t;
}
const Type& BoolCodec::type() {
  static const Type t{Kind::kBool, "bool", ""};
  return t;
}
const Type& StringCodec::type() {
  static const Type t{Kind::kString, "string", ""};
  return t;
}
const Type& BytesCodec::type() {
  static const Type t{Kind::kBytes, "[]uint8", ""};
  return t;
}
const Type& InterfaceCodec::type() { return InterfaceType(); }

void StringCodec::Decode(DecState& s, TypeId, std::string* out) {
  std::string_view v = s.Bytes();
  // The size is charged before the copy, so a string over the budget is not allocated and out
  // keeps its old content.
  if (s.Charge(v.size())) out->assign(v);
}

Value Value::Map(std::vector<Entry> v) {
  // The sort must be stable: equal keys stay in arrival order, which lets the loop below keep the
  // last one. From b=1, a=2, b=3 it makes a=2, b=3.
  std::stable_sort(v.begin(), v.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Entry> out;
  out.reserve(v.size());
  for (auto& e : v) {
    if (!out.empty() && out.back().first == e.first) {
      out.back().second = std::move(e.second);
    } else {
      out.push_back(std::move(e));
    }
  }
  Value x;
  x.kind = Kind::kMap;
  x.map = std::move(out);
  return x;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Value::Kind::kNil:
      return true;
    case Value::Kind::kBool:
      return a.b == b.b;
    case Value::Kind::kInt:
      return a.i == b.i;
    case Value::Kind::kUint:
      return a.u == b.u;
    case Value::Kind::kFloat:
      // A float32 and a float64 of the same number are different values, and a NaN is unequal even
      // to itself.
      return a.f == b.f && a.float_bits == b.float_bits;
    case Value::Kind::kString:
      return a.s == b.s;
    case Value::Kind::kList:
      return a.list == b.list;
    case Value::Kind::kMap:
      // Compares entry by entry in order, which works for maps built by Value::Map because their
      // keys are sorted and unique.
      return a.map == b.map;
  }
  return false;
}

// Dereferences the optional, so the caller must have ruled out an empty one.
void InterfaceCodec::Encode(EncState& s, const Value& v) { EncodeOne(s, *v); }

// The lambdas write only the bare value; Interface puts the name, type id, length and a zero byte
// before it. For the text "s" the lambda writes 01 73, and the stream holds 03 00 01 73 after the
// type id.
void InterfaceCodec::EncodeOne(EncState& s, const gob::Value& v) {
  using K = gob::Value::Kind;
  switch (v.kind) {
    case K::kNil:
      s.NilInterface();
      return;
    case K::kString:
      s.Interface("string", StringCodec::type(), [&](EncState& in) { in.Bytes(v.s); });
      return;
    case K::kBool:
      s.Interface("bool", BoolCodec::type(), [&](EncState& in) { in.Bool(v.b); });
      return;
    case K::kFloat:
      s.Interface(v.float_bits == 32 ? "float32" : "float64", FloatCodec::type(),
                  [&](EncState& in) { in.Float(v.f); });
      return;
    case K::kInt:
      s.Interface("int64", ScalarType(Kind::kInt), [&](EncState& in) { in.Int(v.i); });
      return;
    case K::kUint:
      s.Interface("uint64", ScalarType(Kind::kUint), [&](EncState& in) { in.Uint(v.u); });
      return;
    case K::kList:
      s.Interface(kGenericListName, GenericListType(), [&](EncState& in) {
        in.Uint(v.list.size());
        // Each element is a full interface value with its own name, so a list can mix kinds, and a
        // nil element still takes its place in the count.
        for (const auto& e : v.list) EncodeOne(in, e);
      });
      return;
    case K::kMap:
      s.Interface(kGenericMapName, GenericMapType(), [&](EncState& in) {
        in.Uint(v.map.size());
        for (const auto& [k, e] : v.map) {
          in.Bytes(k);
          EncodeOne(in, e);
        }
      });
      return;
  }
}

void InterfaceCodec::Decode(DecState& s, TypeId, Value* out) {
  gob::Value v;
  DecodeOne(s, &v);
  // Decoding goes through a temporary, so a failure leaves out untouched. A nil value does too: it
  // does not clear what out held before.
  if (s.ok() && v.kind != gob::Value::Kind::kNil) *out = std::move(v);
}

void InterfaceCodec::DecodeOne(DecState& s, gob::Value* out) {
  using K = gob::Value::Kind;
  std::string name;
  TypeId wire = 0;
  if (!s.InterfaceHead(&name, &wire)) return;
  *out = gob::Value{};
  if (name.empty()) return;  // nil
  const Type* local = nullptr;
  int bits = 64;
  if (name == kGenericMapName) {
    local = &GenericMapType();
  } else if (name == kGenericListName) {
    local = &GenericListType();
  } else {
    for (const auto& c : kConcrete) {
      if (name == c.name) {
        local = &ScalarType(c.kind);
        bits = c.bits;
        break;
      }
    }
  }
  if (!local) return s.Fail("gob: type not accepted in an interface value: " + QuoteName(name));
  // The name alone proves nothing about the payload: a value named "string" could carry an
  // integer's type id and would then be misread.
  if (!s.Compatible(*local, wire)) {
    return s.Fail("gob: interface value of type " + QuoteName(name) +
                  " has an incompatible encoding");
  }
  // The guard lives until this call returns, so every list or map inside another adds one level to
  // the depth.
  DecState::Nest nest(s);
  if (!nest.ok() || !s.Charge(sizeof(gob::Value))) return;
  if (s.Uint() != 0) return s.Fail("gob: decode: corrupted data: non-zero delta for singleton");
  switch (local->kind) {
    case Kind::kString: {
      out->kind = K::kString;
      StringCodec::Decode(s, wire, &out->s);
      return;
    }
    case Kind::kBool:
      out->kind = K::kBool;
      out->b = s.Bool();
      return;
    case Kind::kFloat:
      out->kind = K::kFloat;
      out->f = s.Float();
      out->float_bits = bits;
      // Rounds to what a float32 can hold: a double 0.1 becomes about 0.1000000015.
      if (bits == 32) out->f = static_cast<double>(static_cast<float>(out->f));
      return;
    case Kind::kInt:
      out->kind = K::kInt;
      out->i = s.Int();
      return;
    case Kind::kUint:
      out->kind = K::kUint;
      out->u = s.Uint();
      return;
    case Kind::kSlice: {
      uint64_t n = s.Count();
      if (n == 0) return;  // Go's decoder leaves an empty []interface{} nil
      // The whole list is paid for before resize allocates it, so a huge count fails here.
      if (!s.Charge(n * sizeof(gob::Value))) return;
      out->kind = K::kList;
      out->list.resize(n);
      for (auto& e : out->list) {
        if (!s.ok()) return;
        DecodeOne(s, &e);
      }
      return;
    }
    case Kind::kMap: {
      uint64_t n = s.Count();
      std::vector<gob::Value::Entry> entries;
      // Entries are added and charged one at a time, so a large count reserves nothing up front.
      // The map reaches out only after the loop, and an empty one stays a map, unlike an empty
      // list.
      for (uint64_t i = 0; i < n && s.ok(); ++i) {
        std::string k;
        StringCodec::Decode(s, kStringId, &k);
        gob::Value e;
        DecodeOne(s, &e);
        if (!s.ok() || !s.Charge(sizeof(entries[0]))) return;
        entries.push_back({std::move(k), std::move(e)});
      }
      *out = gob::Value::Map(std::move(entries));
      return;
    }
    default:
      return;
  }
}

}  // namespace qx::gob
