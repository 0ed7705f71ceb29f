// How a record's field table becomes its JSON encoder and its decoder: the codec of every
// record that crosses HTTP, the cloud's (records.cpp) and the security gateway's. Include it
// in .cpp files only: it brings nlohmann/json.
//
// A record is described once, by a `Record` specialisation (in this namespace): its Go type
// name (for the error texts; the package is "apiclient" unless `kPackage` names another) and
// its fields in the order they are written, each with its JSON name, its member and how it is
// coded:
//
//   template <> struct Record<Item> {
//     using R = Item;
//     static constexpr std::string_view kName = "Item";
//     static constexpr auto kFields = std::tuple{
//         Key("name", &R::Name),           // always written
//         OmitEmpty("note", &R::Note),     // left out when empty, zero, false or absent
//         Key<DecimalText>("id", &R::Id),  // a coding other than the type's own
//     };
//   };
//
// The codec of a member follows from its type: texts, integers, floats, booleans, RawJson
// (any JSON value, kept encoded), std::optional (null when absent), std::vector (null when
// empty), std::map with text keys (null when empty, keys in order) and records. Two codings
// are chosen by name: `DecimalText` (a 64-bit number as a JSON string of digits), `Bytes`
// (raw bytes as Base64) and `Int64` (a signed number named int64 rather than int).
//
// Decoding takes any key order, matches a key exactly or else without regard to case, skips
// unknown keys, leaves a field alone when its value is null (a list, Bytes and an optional
// are cleared) and, on a value of the wrong type, records Go's "json: cannot unmarshal ..."
// error and goes on with the rest; the first error is the result.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "api-client/json.h"
#include "core/gofmt/gofmt.h"
#include "core/runtime/result.h"

namespace qx::apiclient::recordcodec {

using Json = nlohmann::ordered_json;

// The field table of a record (see the header comment).
template <class R>
struct Record;

// ---- decoding state and error texts ----

struct Decoder {
  std::optional<runtime::Error> err;
  void Fail(runtime::Error e) {
    if (!err) err = std::move(e);
  }
};

// Where a value sits: a field of a record, or a plain value (the top level, or an element of
// a list or map of plain values).
struct Place {
  std::string_view record;
  std::string_view field;
};

inline std::string KindOf(const Json& v, bool with_number) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::null:
      return "null";
    default:
      return with_number ? "number " + v.dump() : "number";
  }
}

// Records Go's error for `v` found where a `go_type` belongs (`with_number`: a number that
// does not fit, named with its text); false, for the codecs to return.
inline bool TypeError(Decoder& d, const Json& v, const Place& at, std::string_view go_type,
                      bool with_number = false) {
  std::string into =
      at.record.empty() ? "Go value"
                        : "Go struct field " + std::string(at.record) + "." + std::string(at.field);
  d.Fail(runtime::Error("json: cannot unmarshal " + KindOf(v, with_number) + " into " + into +
                        " of type " + std::string(go_type)));
  return false;
}

// ---- codecs of plain values ----
//
// Each codec has GoType() (the Go type's name in error texts), Empty() (what omitempty
// leaves out), Encode() and Decode(). Decode() returns false when the value's JSON type does
// not fit, after recording the error; a map then leaves that key out.

struct StringCodec {
  using Value = std::string;
  static std::string GoType() { return "string"; }
  static bool Empty(const std::string& v) { return v.empty(); }
  static void Encode(JsonWriter& w, const std::string& v) { w.String(v); }
  static bool Decode(Decoder& d, const Json& v, std::string* out, const Place& at) {
    if (v.is_null()) return true;
    if (!v.is_string()) return TypeError(d, v, at, GoType());
    *out = v.get<std::string>();
    return true;
  }
};

// Raw bytes, as Base64 text.
struct Bytes {
  using Value = std::string;
  static std::string GoType() { return "[]uint8"; }
  static bool Empty(const std::string& v) { return v.empty(); }
  static void Encode(JsonWriter& w, const std::string& v) { w.Bytes(v); }
  static bool Decode(Decoder& d, const Json& v, std::string* out, const Place& at) {
    if (v.is_null()) {
      out->clear();
      return true;
    }
    if (!v.is_string()) return TypeError(d, v, at, GoType());
    auto b = Base64Decode(v.get<std::string>());
    if (!b.ok()) {
      d.Fail(b.error());
    } else {
      *out = std::move(*b);
    }
    return true;
  }
};

struct BoolCodec {
  using Value = bool;
  static std::string GoType() { return "bool"; }
  static bool Empty(bool v) { return !v; }
  static void Encode(JsonWriter& w, bool v) { w.Bool(v); }
  static bool Decode(Decoder& d, const Json& v, bool* out, const Place& at) {
    if (v.is_null()) return true;
    if (!v.is_boolean()) return TypeError(d, v, at, GoType());
    *out = v.get<bool>();
    return true;
  }
};

struct FloatCodec {
  using Value = double;
  static std::string GoType() { return "float64"; }
  static bool Empty(double v) { return v == 0; }
  static void Encode(JsonWriter& w, double v) { w.Float(v); }
  static bool Decode(Decoder& d, const Json& v, double* out, const Place& at) {
    if (v.is_null()) return true;
    if (!v.is_number()) return TypeError(d, v, at, GoType());
    *out = v.get<double>();
    return true;
  }
};

// An integer; an integer out of the member's range fits the JSON type but is refused.
// `kGoInt`: a signed member is a Go int (most records' signed fields), else a sized one.
template <class T, bool kGoInt = true>
struct IntegerCodec {
  using Value = T;
  static std::string GoType() {
    if constexpr (std::is_signed_v<T>) {
      return kGoInt ? "int" : "int" + std::to_string(sizeof(T) * 8);
    } else {
      return "uint" + std::to_string(sizeof(T) * 8);
    }
  }
  static bool Empty(T v) { return v == 0; }
  static void Encode(JsonWriter& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(v);
    } else {
      w.Uint(v);
    }
  }
  static bool Decode(Decoder& d, const Json& v, T* out, const Place& at) {
    if (v.is_null()) return true;
    if (!v.is_number()) return TypeError(d, v, at, GoType());
    if (v.is_number_float()) return TypeError(d, v, at, GoType(), true);
    bool in_range = false;
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      in_range = u <= static_cast<uint64_t>(std::numeric_limits<T>::max());
      if (in_range) *out = static_cast<T>(u);
    } else {
      int64_t i = v.get<int64_t>();
      in_range = i >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
                 (i < 0 ||
                  static_cast<uint64_t>(i) <= static_cast<uint64_t>(std::numeric_limits<T>::max()));
      if (in_range) *out = static_cast<T>(i);
    }
    if (!in_range) TypeError(d, v, at, GoType(), true);
    return true;
  }
};

// A signed 64-bit number that is a Go int64.
using Int64 = IntegerCodec<int64_t, false>;

// A 64-bit number as a JSON string of digits (Go's ",string" option).
struct DecimalText {
  using Value = uint64_t;
  static std::string GoType() { return "uint64"; }
  static bool Empty(uint64_t v) { return v == 0; }
  static void Encode(JsonWriter& w, uint64_t v) { w.UintText(v); }
  static bool Decode(Decoder& d, const Json& v, uint64_t* out, const Place& at) {
    if (v.is_null()) return true;
    if (!v.is_string()) return TypeError(d, v, at, GoType());
    const std::string& s = v.get_ref<const std::string&>();
    uint64_t n = 0;
    bool ok = !s.empty() && s.size() <= 20;
    for (char ch : s) {
      if (ch < '0' || ch > '9') ok = false;
    }
    if (ok) {
      for (char ch : s) {
        uint64_t next = n * 10 + static_cast<uint64_t>(ch - '0');
        if (next / 10 != n) ok = false;
        n = next;
      }
    }
    if (!ok) {
      d.Fail(runtime::Error("json: invalid use of ,string struct tag, trying to unmarshal " +
                            Json(s).dump() + " into uint64"));
      return true;
    }
    *out = n;
    return true;
  }
};

// Any JSON value, kept encoded: written after validation and compaction (null when empty),
// read back in nlohmann's compact form.
struct RawCodec {
  using Value = RawJson;
  static std::string GoType() { return "interface {}"; }
  static bool Empty(const RawJson& v) { return v.empty(); }
  static void Encode(JsonWriter& w, const RawJson& v) { w.Raw(v.text); }
  static bool Decode(Decoder&, const Json& v, RawJson* out, const Place&) {
    out->text = v.dump();
    return true;
  }
};

// ---- codecs of records and containers ----

template <class R>
void EncodeRecord(JsonWriter& w, const R& v);
template <class R>
bool DecodeRecord(Decoder& d, const Json& v, R* out, const Place& at);

template <class R>
struct RecordCodec {
  using Value = R;
  static std::string GoType() {
    if constexpr (requires { Record<R>::kPackage; }) {
      return std::string(Record<R>::kPackage) + "." + std::string(Record<R>::kName);
    } else {
      return "apiclient." + std::string(Record<R>::kName);
    }
  }
  // Go's omitempty never leaves out a record.
  static bool Empty(const R&) { return false; }
  static void Encode(JsonWriter& w, const R& v) { EncodeRecord(w, v); }
  static bool Decode(Decoder& d, const Json& v, R* out, const Place& at) {
    return DecodeRecord(d, v, out, at);
  }
};

template <class C>
inline constexpr bool kIsRecordCodec = false;
template <class R>
inline constexpr bool kIsRecordCodec<RecordCodec<R>> = true;

// The place of an element of a list or map: a record element is named after the field that
// holds the container, a plain one is a plain value.
template <class C>
Place ElementPlace(const Place& container) {
  if constexpr (kIsRecordCodec<C>) {
    return container;
  } else {
    return Place{};
  }
}

// Null when absent.
template <class C>
struct OptionalCodec {
  using Value = std::optional<typename C::Value>;
  static std::string GoType() { return C::GoType(); }
  static bool Empty(const Value& v) { return !v.has_value(); }
  static void Encode(JsonWriter& w, const Value& v) {
    if (v) {
      C::Encode(w, *v);
    } else {
      w.Null();
    }
  }
  // A record is made even for a value that is not an object, and stays (empty) once the
  // mismatch is recorded; a plain value is set only from a value that fits.
  static bool Decode(Decoder& d, const Json& v, Value* out, const Place& at) {
    if (v.is_null()) {
      out->reset();
      return true;
    }
    if constexpr (kIsRecordCodec<C>) {
      return C::Decode(d, v, &out->emplace(), at);
    } else {
      typename C::Value e{};
      if (!C::Decode(d, v, &e, at)) return false;
      *out = std::move(e);
      return true;
    }
  }
};

// Null when empty.
template <class C>
struct ListCodec {
  using Value = std::vector<typename C::Value>;
  static std::string GoType() { return "[]" + C::GoType(); }
  static bool Empty(const Value& v) { return v.empty(); }
  static void Encode(JsonWriter& w, const Value& v) {
    if (v.empty()) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const auto& e : v) C::Encode(w, e);
    w.EndArray();
  }
  static bool Decode(Decoder& d, const Json& v, Value* out, const Place& at) {
    if (v.is_null()) {
      out->clear();
      return true;
    }
    if (!v.is_array()) return TypeError(d, v, at, GoType());
    out->clear();
    for (const auto& e : v) C::Decode(d, e, &out->emplace_back(), ElementPlace<C>(at));
    return true;
  }
};

// Text keys in their order; null when empty. Decoding adds to what the map holds.
template <class C>
struct MapCodec {
  using Value = std::map<std::string, typename C::Value>;
  static std::string GoType() { return "map[string]" + C::GoType(); }
  static bool Empty(const Value& v) { return v.empty(); }
  static void Encode(JsonWriter& w, const Value& v) {
    if (v.empty()) {
      w.Null();
      return;
    }
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      C::Encode(w, e);
    }
    w.EndObject();
  }
  static bool Decode(Decoder& d, const Json& v, Value* out, const Place& at) {
    if (v.is_null()) return true;
    if (!v.is_object()) return TypeError(d, v, at, GoType());
    for (const auto& [k, e] : v.items()) {
      typename C::Value value{};
      if (C::Decode(d, e, &value, ElementPlace<C>(at))) (*out)[k] = std::move(value);
    }
    return true;
  }
};

// ---- the codec a member's type implies ----

template <class T>
struct DefaultCodecOf {
  using type = RecordCodec<T>;
};
template <>
struct DefaultCodecOf<std::string> {
  using type = StringCodec;
};
template <>
struct DefaultCodecOf<bool> {
  using type = BoolCodec;
};
template <>
struct DefaultCodecOf<double> {
  using type = FloatCodec;
};
template <>
struct DefaultCodecOf<uint8_t> {
  using type = IntegerCodec<uint8_t>;
};
template <>
struct DefaultCodecOf<uint32_t> {
  using type = IntegerCodec<uint32_t>;
};
template <>
struct DefaultCodecOf<uint64_t> {
  using type = IntegerCodec<uint64_t>;
};
template <>
struct DefaultCodecOf<int64_t> {
  using type = IntegerCodec<int64_t>;
};
template <>
struct DefaultCodecOf<RawJson> {
  using type = RawCodec;
};
template <class T>
struct DefaultCodecOf<std::optional<T>> {
  using type = OptionalCodec<typename DefaultCodecOf<T>::type>;
};
template <class T>
struct DefaultCodecOf<std::vector<T>> {
  using type = ListCodec<typename DefaultCodecOf<T>::type>;
};
template <class T>
struct DefaultCodecOf<std::map<std::string, T>> {
  using type = MapCodec<typename DefaultCodecOf<T>::type>;
};

template <class T>
using DefaultCodec = typename DefaultCodecOf<T>::type;

// ---- fields ----

template <class R, class M, class C>
struct Field {
  static_assert(std::is_same_v<typename C::Value, M>, "the codec does not code this member");
  std::string_view name;
  M R::*member;
  bool omit_empty;
};

template <class C, class M>
using CodecOr = std::conditional_t<std::is_void_v<C>, DefaultCodec<M>, C>;

// A field that is always written; `C` replaces the codec of the member's type.
template <class C = void, class R, class M>
constexpr Field<R, M, CodecOr<C, M>> Key(std::string_view name, M R::*member) {
  return {name, member, false};
}

// A field left out when empty, zero, false or absent (Go's omitempty).
template <class C = void, class R, class M>
constexpr Field<R, M, CodecOr<C, M>> OmitEmpty(std::string_view name, M R::*member) {
  return {name, member, true};
}

// ---- records ----

template <class R, class M, class C>
void EncodeField(JsonWriter& w, const R& v, const Field<R, M, C>& f) {
  const M& m = v.*f.member;
  if (f.omit_empty && C::Empty(m)) return;
  w.Key(f.name);
  C::Encode(w, m);
}

template <class R>
void EncodeRecord(JsonWriter& w, const R& v) {
  w.BeginObject();
  std::apply([&](const auto&... f) { (EncodeField(w, v, f), ...); }, Record<R>::kFields);
  w.EndObject();
}

template <class R>
inline constexpr size_t kFieldCount = std::tuple_size_v<decltype(Record<R>::kFields)>;

template <class R>
inline constexpr std::array<std::string_view, kFieldCount<R>> kFieldNames = std::apply(
    [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; },
    Record<R>::kFields);

// The field a key names: the exact name, else the first that matches without regard to case.
template <class R>
size_t FindField(std::string_view key) {
  const auto& names = kFieldNames<R>;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return i;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (gofmt::EqualFold(names[i], key)) return i;
  }
  return names.size();
}

template <class R, class M, class C>
void DecodeField(Decoder& d, const Json& v, R* out, const Field<R, M, C>& f) {
  C::Decode(d, v, &(out->*f.member), Place{Record<R>::kName, f.name});
}

template <class R, size_t... I>
void DecodeFieldAt(Decoder& d, const Json& v, R* out, size_t i, std::index_sequence<I...>) {
  ((i == I ? DecodeField(d, v, out, std::get<I>(Record<R>::kFields)) : void()), ...);
}

template <class R>
bool DecodeRecord(Decoder& d, const Json& v, R* out, const Place& at) {
  if (v.is_null()) return true;
  if (!v.is_object()) return TypeError(d, v, at, RecordCodec<R>::GoType());
  for (const auto& [k, e] : v.items()) {
    DecodeFieldAt(d, e, out, FindField<R>(k), std::make_index_sequence<kFieldCount<R>>());
  }
  return true;
}

// Writes `v` by the codec its type implies.
template <class T>
void EncodeValue(JsonWriter& w, const T& v) {
  DefaultCodec<T>::Encode(w, v);
}

// Parses `text` and decodes its value into `out`; the first error is the result.
template <class T, class C = DefaultCodec<T>>
runtime::Status DecodeText(std::string_view text, T* out) {
  Json v = Json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return runtime::Error("invalid JSON");
  Decoder d;
  C::Decode(d, v, out, Place{});
  if (d.err) return *d.err;
  return runtime::OkStatus();
}

}  // namespace qx::apiclient::recordcodec
