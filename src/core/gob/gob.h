// Go's encoding/gob wire format, for the records exchanged with the capture agent (a Go
// program): the encoder writes what Go's encoder writes for the same values, byte for byte, and
// the decoder reads what Go's encoder writes.
//
// A stream is a series of messages, each a byte count followed by that many bytes. A message
// holds either a type definition (a negative type id and the description of the type) or a
// value (a positive type id and the value). Every type is described once per stream, before
// the first value that needs it; the decoder matches struct fields by name, skips the fields
// it does not know and leaves the ones not sent at their zero value. Zero values are not sent.
//
// A C++ record is described once, by a `Binding` that lists its fields with the codec of each:
//
//   template <> struct gob::Binding<Rec> {
//     static constexpr const char* kName = "Rec";           // the Go type's name
//     static std::vector<gob::Field> Fields() {
//       return {gob::MakeField<&Rec::Name, gob::StringCodec>("Name"),
//               gob::MakeField<&Rec::Count, gob::UintCodec<uint32_t>>("Count")};
//     }
//   };
//   gob::Encoder enc;                       // one per stream
//   std::string bytes;
//   enc.Encode<gob::StructCodec<Rec>>(rec, &bytes);
//   gob::Decoder dec(source);               // one per stream
//   Rec out;
//   runtime::Status st = dec.Decode<gob::StructCodec<Rec>>(&out);
//
// Interface values carry the name of their concrete type; `InterfaceCodec` decodes the
// generic forms (texts, numbers, booleans, nil, map[string]interface{} and []interface{})
// into a `Value` tree and refuses every other type.
//
// Bounds: a message is at most `Limits::max_message` bytes, every length read is checked
// against what is left of its message, nesting is bounded, and so are the number of type
// definitions per stream and the memory one decoded value may take. A stream that breaks a
// bound, or is damaged, fails the decoder for good; the process is never at risk.
//
// An Encoder or a Decoder belongs to one task at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runtime/result.h"

namespace qx::gob {

using TypeId = int64_t;

// The predefined type ids.
inline constexpr TypeId kBoolId = 1;
inline constexpr TypeId kIntId = 2;
inline constexpr TypeId kUintId = 3;
inline constexpr TypeId kFloatId = 4;
inline constexpr TypeId kBytesId = 5;
inline constexpr TypeId kStringId = 6;
inline constexpr TypeId kComplexId = 7;
inline constexpr TypeId kInterfaceId = 8;
// Ids below this are reserved to the format; a stream defines its own types from 65 on.
inline constexpr TypeId kFirstUserId = 64;

struct Limits {
  size_t max_message = 16u << 20;
  int max_depth = 64;
  size_t max_types = 256;            // type definitions per stream
  size_t max_type_bytes = 1u << 20;  // their encoded size, added up
  size_t max_decoded = 64u << 20;    // memory charged to one decoded value
};

class EncState;
class DecState;

enum class Kind : uint8_t {
  kBool,
  kInt,
  kUint,
  kFloat,
  kBytes,
  kString,
  kInterface,
  kStruct,
  kSlice,
  kMap,
};

struct Type;
using TypeRef = const Type& (*)();

// One field of a struct: its name on the wire, its type, and the operations on the field of
// an object (type-erased: `obj` points to the record).
struct Field {
  const char* name;
  TypeRef type;
  bool (*is_zero)(const void* obj);
  void (*encode)(EncState& s, const void* obj);
  void (*decode)(DecState& s, TypeId wire, void* obj);
};

// A local type: what the encoder describes and what the decoder fills.
struct Type {
  Kind kind;
  const char* go_name;     // the Go type, in error texts ("uint64", "[]apiclient.RuleResult")
  const char* wire_name;   // the name Go's encoder sends in the definition ("" for none)
  TypeRef elem = nullptr;  // slices and maps
  TypeRef key = nullptr;   // maps
  std::vector<Field> fields = {};
};

// ---- writing and reading the encoded forms ----

class EncState {
 public:
  EncState(class Encoder& enc, std::string* b) : enc_(enc), b_(b) {}
  void Uint(uint64_t v);
  void Int(int64_t v);
  void Float(double v);
  void Bool(bool v) { Uint(v ? 1 : 0); }
  void Bytes(std::string_view v);
  // A struct's fields: each non-zero one as its delta and value, then the terminator.
  void Struct(const Type& t, const void* obj);
  // An interface value holding a value of type `t` under the registered `name`; `body` writes
  // the value (a non-struct value is written after a zero delta, as Go writes it).
  template <class F>
  void Interface(std::string_view name, const Type& t, F&& body);
  void NilInterface() { Uint(0); }

  Encoder& encoder() { return enc_; }
  std::string* buffer() { return b_; }

 private:
  void InterfaceHead(std::string_view name, const Type& t);
  Encoder& enc_;
  std::string* b_;
};

// Where the decoder reads from: returns the number of bytes read, 0 at the end of the input.
class Source {
 public:
  virtual ~Source() = default;
  virtual runtime::Result<size_t> Read(char* buf, size_t n) = 0;
};

// A stream's description of one type.
struct WireType {
  enum class Kind : uint8_t { kArray, kSlice, kStruct, kMap, kEncoder } kind = Kind::kStruct;
  std::string name;
  TypeId elem = 0, key = 0;
  int64_t len = 0;
  struct Field {
    std::string name;
    TypeId id = 0;
  };
  std::vector<Field> fields;
};

class DecState {
 public:
  explicit DecState(class Decoder& dec) : dec_(dec) {}

  bool ok() const;
  // Records the first failure; every later read returns zero.
  void Fail(std::string message);

  uint64_t Uint();
  int64_t Int();
  double Float();
  bool Bool() { return Uint() != 0; }
  // A byte count and that many bytes, within what is left of the message.
  std::string_view Bytes();
  // An element count of a list or a map: each element takes at least one byte, so a count
  // above the bytes left fails.
  uint64_t Count();

  // A struct of wire type `wire` into `obj`, its fields matched by name with `t`'s.
  void Struct(const Type& t, TypeId wire, void* obj);
  // Skips a value of wire type `wire`.
  void Skip(TypeId wire);
  // The concrete type of an interface value: its name ("" for nil), then, for a non-nil one,
  // the wire type id of the value (reading the definitions sent with it) and the value's byte
  // count, in `*size` when asked for. False on a failure.
  bool InterfaceHead(std::string* name, TypeId* wire, uint64_t* size = nullptr);
  // Whether a value of wire type `wire` can be decoded into `t`.
  bool Compatible(const Type& t, TypeId wire);
  const WireType* Wire(TypeId id) const;

  // Charges `bytes` of memory to the value being decoded; fails past the limit.
  bool Charge(size_t bytes);
  // One level of nesting, for its scope; not ok() past the depth limit (the stream failed).
  class Nest {
   public:
    explicit Nest(DecState& s);
    ~Nest();
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
    bool ok() const { return entered_; }

   private:
    DecState& s_;
    bool entered_;
  };

  Decoder& decoder() { return dec_; }

 private:
  Decoder& dec_;
};

// ---- codecs: one per kind of C++ value ----
//
// A codec has `Value` (the C++ type), `type()` (its local description), `IsZero` (Go leaves
// the field out when true), `Encode` and `Decode` (into a value that starts at its zero;
// the wire type has been checked with `Compatible` before).

template <class T>
struct UintCodec {
  using Value = T;
  static const Type& type() {
    static const Type t{Kind::kUint,
                        sizeof(T) == 1   ? "uint8"
                        : sizeof(T) == 2 ? "uint16"
                        : sizeof(T) == 4 ? "uint32"
                                         : "uint64",
                        ""};
    return t;
  }
  static bool IsZero(const T& v) { return v == 0; }
  static void Encode(EncState& s, const T& v) { s.Uint(v); }
  static void Decode(DecState& s, TypeId, T* out) {
    uint64_t v = s.Uint();
    if (v > static_cast<uint64_t>(static_cast<T>(~T{0}))) return s.Fail("gob: value out of range");
    *out = static_cast<T>(v);
  }
};

template <class T>
struct IntCodec {
  using Value = T;
  static const Type& type() {
    static const Type t{Kind::kInt, sizeof(T) == 4 ? "int32" : "int64", ""};
    return t;
  }
  static bool IsZero(const T& v) { return v == 0; }
  static void Encode(EncState& s, const T& v) { s.Int(v); }
  static void Decode(DecState& s, TypeId, T* out) {
    int64_t v = s.Int();
    if (static_cast<int64_t>(static_cast<T>(v)) != v) return s.Fail("gob: value out of range");
    *out = static_cast<T>(v);
  }
};

struct FloatCodec {
  using Value = double;
  static const Type& type();
  static bool IsZero(const double& v) { return v == 0; }
  static void Encode(EncState& s, const double& v) { s.Float(v); }
  static void Decode(DecState& s, TypeId, double* out) { *out = s.Float(); }
};

struct BoolCodec {
  using Value = bool;
  static const Type& type();
  static bool IsZero(const bool& v) { return !v; }
  static void Encode(EncState& s, const bool& v) { s.Bool(v); }
  static void Decode(DecState& s, TypeId, bool* out) { *out = s.Bool(); }
};

// A Go string.
struct StringCodec {
  using Value = std::string;
  static const Type& type();
  static bool IsZero(const std::string& v) { return v.empty(); }
  static void Encode(EncState& s, const std::string& v) { s.Bytes(v); }
  static void Decode(DecState& s, TypeId, std::string* out);
};

// A Go []byte, held in a std::string.
struct BytesCodec {
  using Value = std::string;
  static const Type& type();
  static bool IsZero(const std::string& v) { return v.empty(); }
  static void Encode(EncState& s, const std::string& v) { s.Bytes(v); }
  static void Decode(DecState& s, TypeId, std::string* out) { StringCodec::Decode(s, 0, out); }
};

// Describes a record to StructCodec (see the header comment).
template <class T>
struct Binding;

template <class T>
struct StructCodec {
  using Value = T;
  static const Type& type() {
    static const Type t{Kind::kStruct, Binding<T>::kName, Binding<T>::kName,
                        nullptr,       nullptr,           Binding<T>::Fields()};
    return t;
  }
  // Go sends a struct field even when all of its fields are zero.
  static bool IsZero(const T&) { return false; }
  static void Encode(EncState& s, const T& v) { s.Struct(type(), &v); }
  static void Decode(DecState& s, TypeId wire, T* out) { s.Struct(type(), wire, out); }
};

// A Go pointer field (*T): absent when empty.
template <class C>
struct OptionalCodec {
  using Value = std::optional<typename C::Value>;
  static const Type& type() { return C::type(); }
  static bool IsZero(const Value& v) { return !v.has_value(); }
  static void Encode(EncState& s, const Value& v) { C::Encode(s, *v); }
  static void Decode(DecState& s, TypeId wire, Value* out) {
    out->emplace();
    C::Decode(s, wire, &**out);
  }
};

// The wire name of a slice or map type as Go's encoder sends it for a struct field of that
// type, e.g. "[]apiclient.RuleResult": a fixed text given by the binding.
template <class C, const char* kGoName>
struct SliceCodec {
  using Value = std::vector<typename C::Value>;
  static const Type& type() {
    static const Type t{Kind::kSlice, kGoName, kGoName, &C::type};
    return t;
  }
  static bool IsZero(const Value& v) { return v.empty(); }
  static void Encode(EncState& s, const Value& v) {
    s.Uint(v.size());
    for (const auto& e : v) C::Encode(s, e);
  }
  static void Decode(DecState& s, TypeId wire, Value* out) {
    const WireType* w = s.Wire(wire);
    if (!w) return s.Fail("gob: bad data: undefined type");
    uint64_t n = s.Count();
    if (!s.Charge(n * sizeof(typename C::Value))) return;
    out->resize(n);
    for (auto& e : *out) {
      if (!s.ok()) return;
      C::Decode(s, w->elem, &e);
    }
  }
};

template <class K, class V, const char* kGoName>
struct MapCodec {
  using Value = std::map<typename K::Value, typename V::Value>;
  static const Type& type() {
    static const Type t{Kind::kMap, kGoName, kGoName, &V::type, &K::type};
    return t;
  }
  static bool IsZero(const Value& v) { return v.empty(); }
  static void Encode(EncState& s, const Value& v) {
    s.Uint(v.size());
    for (const auto& [k, e] : v) {
      K::Encode(s, k);
      V::Encode(s, e);
    }
  }
  static void Decode(DecState& s, TypeId wire, Value* out) {
    const WireType* w = s.Wire(wire);
    if (!w) return s.Fail("gob: bad data: undefined type");
    uint64_t n = s.Count();
    for (uint64_t i = 0; i < n && s.ok(); ++i) {
      typename K::Value k{};
      typename V::Value e{};
      K::Decode(s, w->key, &k);
      V::Decode(s, w->elem, &e);
      if (!s.ok() || !s.Charge(sizeof(k) + sizeof(e) + 32)) return;
      (*out)[std::move(k)] = std::move(e);  // a repeated key keeps the last value
    }
  }
};

template <auto Member, class C, class Obj>
Field MakeFieldOf(const char* name) {
  return Field{
      name,
      &C::type,
      [](const void* o) { return C::IsZero(static_cast<const Obj*>(o)->*Member); },
      [](EncState& s, const void* o) { C::Encode(s, static_cast<const Obj*>(o)->*Member); },
      [](DecState& s, TypeId w, void* o) { C::Decode(s, w, &(static_cast<Obj*>(o)->*Member)); },
  };
}

template <class M>
struct MemberOf;
template <class Obj, class T>
struct MemberOf<T Obj::*> {
  using Class = Obj;
};

// A field bound to a member: MakeField<&Rec::Name, StringCodec>("Name").
template <auto Member, class C>
Field MakeField(const char* name) {
  return MakeFieldOf<Member, C, typename MemberOf<decltype(Member)>::Class>(name);
}

// ---- interface values ----

// The contents of an interface value in its generic forms.
struct Value {
  enum class Kind : uint8_t { kNil, kBool, kInt, kUint, kFloat, kString, kList, kMap };
  Kind kind = Kind::kNil;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  int float_bits = 64;  // 32 for a float32
  std::string s;
  std::vector<Value> list;
  struct Entry;
  // Sorted by key, each key once.
  std::vector<Entry> map;

  static Value Nil();
  static Value Text(std::string v);
  static Value Number(double v);
  static Value Boolean(bool v);
  static Value List(std::vector<Value> v);
  static Value Map(std::vector<Entry> v);

  friend bool operator==(const Value& a, const Value& b);
};

struct Value::Entry {
  std::string first;  // the key
  Value second;
  friend bool operator==(const Entry& a, const Entry& b) {
    return a.first == b.first && a.second == b.second;
  }
};

inline Value Value::Nil() { return Value{}; }
inline Value Value::Text(std::string v) {
  Value x;
  x.kind = Kind::kString;
  x.s = std::move(v);
  return x;
}
inline Value Value::Number(double v) {
  Value x;
  x.kind = Kind::kFloat;
  x.f = v;
  return x;
}
inline Value Value::Boolean(bool v) {
  Value x;
  x.kind = Kind::kBool;
  x.b = v;
  return x;
}
inline Value Value::List(std::vector<Value> v) {
  Value x;
  x.kind = Kind::kList;
  x.list = std::move(v);
  return x;
}

// Registered names of the generic forms.
inline constexpr const char* kGenericMapName = "map[string]interface {}";
inline constexpr const char* kGenericListName = "[]interface {}";

// A Go interface{} field, absent when nil. Decoding accepts texts, booleans, the integer and
// float types, nil, map[string]interface{} and []interface{} at any depth; any other concrete
// type fails the stream ("type not accepted in an interface value"). Encoding writes strings,
// float64 numbers, booleans and the two generic forms (Kind kInt and kUint as int64 and
// uint64). An empty []interface{} decodes to nil, as Go's decoder leaves it.
struct InterfaceCodec {
  using Value = std::optional<gob::Value>;
  static const Type& type();
  static bool IsZero(const Value& v) { return !v || v->kind == gob::Value::Kind::kNil; }
  static void Encode(EncState& s, const Value& v);
  static void Decode(DecState& s, TypeId wire, Value* out);
  // One interface value (also a nil one), for elements of lists and maps.
  static void EncodeOne(EncState& s, const gob::Value& v);
  static void DecodeOne(DecState& s, gob::Value* out);
};

// ---- the stream ends ----

class Encoder {
 public:
  Encoder() = default;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Appends to `out` the messages for one value of codec C (a struct codec): the definitions
  // of the types this stream has not described yet, then the value.
  template <class C>
  void Encode(const typename C::Value& v, std::string* out) {
    Begin(C::type(), out);
    EncState s(*this, &value_);
    C::Encode(s, v);
    End(out);
  }

  // The type id of `t` in this stream, assigned in the order Go's encoder assigns them.
  TypeId Id(const Type& t);
  // Sends the definitions `t` needs that were not sent yet: each is written into `b` and then
  // moved, as one message, to the innermost writer.
  void SendTypeDescriptor(const Type& t, std::string* b);

  // An interface value pushes the buffer it is written into: the definitions its contents need
  // go there, ahead of the value, rather than to the stream's own writer.
  void PushWriter(std::string* w) { writers_.push_back(w); }
  void PopWriter() { writers_.pop_back(); }
  // Appends `msg` to `w` as one message (its byte count, then the bytes) and clears `msg`.
  static void WriteMessage(std::string* w, std::string* msg);

 private:
  void Begin(const Type& t, std::string* out);
  void End(std::string* out);
  void SendActualType(const Type& t, std::string* b);
  void WriteDefinition(const Type& t, std::string* b);

  std::map<const Type*, TypeId> ids_;
  std::map<const Type*, bool> sent_;
  TypeId next_id_ = 65;
  std::vector<std::string*> writers_;
  std::string value_;
};

class Decoder {
 public:
  explicit Decoder(Source& source, Limits limits = {});
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decodes the next value into `out` (a struct codec; `*out` should start at its zero). "EOF"
  // when the stream ended before a value began, "unexpected EOF" when it ended inside one. A
  // failure is final: every later call returns it again.
  template <class C>
  runtime::Status Decode(typename C::Value* out) {
    return DecodeStruct(C::type(), out);
  }

  const Limits& limits() const { return limits_; }

 private:
  friend class DecState;
  struct Plan {
    std::vector<const Field*> fields;  // per wire field; null: skipped
  };

  runtime::Status DecodeStruct(const Type& t, void* obj);
  // The next type id, reading first the definitions sent before it (negative ids).
  TypeId TypeSequence(bool in_interface);
  bool NextMessage(bool first);
  bool ReadType(TypeId id);
  bool ReadStreamUint(uint64_t* v, bool first);
  bool Fill(size_t need);
  const Plan* PlanFor(const Type& t, TypeId wire);
  void Fail(std::string message);

  Source& source_;
  const Limits limits_;
  std::string in_;  // read ahead from the source
  size_t in_pos_ = 0;
  bool eof_ = false;
  std::string msg_;  // the current message
  size_t pos_ = 0;
  std::map<TypeId, WireType> types_;
  size_t type_bytes_ = 0;
  std::map<std::pair<TypeId, const Type*>, Plan> plans_;
  std::optional<runtime::Error> err_;
  size_t charged_ = 0;
  int depth_ = 0;
};

template <class F>
void EncState::Interface(std::string_view name, const Type& t, F&& body) {
  InterfaceHead(name, t);
  std::string data;
  enc_.PushWriter(b_);
  EncState inner(enc_, &data);
  if (t.kind != Kind::kStruct) inner.Uint(0);
  body(inner);
  enc_.PopWriter();
  Encoder::WriteMessage(b_, &data);
}

}  // namespace qx::gob
