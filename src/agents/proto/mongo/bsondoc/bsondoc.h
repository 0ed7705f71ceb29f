// An ordered, mutable BSON document model over libbson: the "BSON document codec" that the
// command digester and the sample text read and change in place.
//
// A `Document` is an ordered list of `Element`s (name and `Value`); names may repeat, as in
// BSON. A nested document is again a `Document`, an array is a list of `Value`s (`Array`), and
// every other BSON type is kept with its own small value type, so that decoding and encoding
// again gives back the same bytes (up to the few normalisations libbson makes, listed at
// `Encode`).
//
//   auto doc = bsondoc::Decode(bson_get_data(b), b->len);   // Result<Document>
//   if (!doc.ok()) return doc.error();
//   for (auto& e : *doc) if (const auto* s = e.value.get_if<std::string>()) use(e.name, *s);
//
//   bsondoc::Document d{{"find", "users"}, {"filter", bsondoc::Document{{"age", 30}}}};
//
// Depth: decoding refuses documents nested deeper than `kMaxDepth`, so that every recursive
// reader of a decoded document (digester, writer, destructor) is bounded. A document built in
// code may be deeper; readers in this project bound their own recursion.
//
// A document is a plain value: no locks; it belongs to one task at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/runtime/result.h"

namespace qx::bsondoc {

// The BSON element type bytes.
enum class Type : uint8_t {
  kDouble = 0x01,
  kString = 0x02,
  kDocument = 0x03,
  kArray = 0x04,
  kBinary = 0x05,
  kUndefined = 0x06,
  kObjectId = 0x07,
  kBool = 0x08,
  kDateTime = 0x09,
  kNull = 0x0A,
  kRegex = 0x0B,
  kDBPointer = 0x0C,
  kCode = 0x0D,
  kSymbol = 0x0E,
  kCodeWScope = 0x0F,
  kInt32 = 0x10,
  kTimestamp = 0x11,
  kInt64 = 0x12,
  kDecimal128 = 0x13,
  kMinKey = 0xFF,
  kMaxKey = 0x7F,
};

// The MongoDB alias of a type ("int", "long", "string", "object", "array", "binData", ...), the
// name that error texts print for a value's type (Go's "%T").
const char* TypeName(Type t);

// Documents and arrays nested more than this many levels below the top are refused by
// `Decode` (MongoDB itself refuses more than 200 by default).
inline constexpr int kMaxDepth = 1000;

class Value;
struct Element;

class Document {
 public:
  using iterator = std::vector<Element>::iterator;
  using const_iterator = std::vector<Element>::const_iterator;

  Document() = default;
  Document(std::initializer_list<Element> init);

  size_t size() const;
  bool empty() const;
  Element& operator[](size_t i);
  const Element& operator[](size_t i) const;
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;

  // Appends an element and returns it.
  Element& Append(std::string name, Value value);
  void push_back(Element e);
  iterator erase(iterator it);
  iterator erase(iterator first, iterator last);
  void reserve(size_t n);
  void clear();

  // The value of the last element with exactly this name (names read as a map, last wins),
  // or null when there is none.
  const Value* Get(std::string_view name) const;
  Value* Get(std::string_view name);

  std::vector<Element>& elements() { return elems_; }
  const std::vector<Element>& elements() const { return elems_; }

  friend bool operator==(const Document& a, const Document& b);

 private:
  std::vector<Element> elems_;
};

using Array = std::vector<Value>;

struct Null {
  friend bool operator==(const Null&, const Null&) = default;
};
struct Undefined {
  friend bool operator==(const Undefined&, const Undefined&) = default;
};
struct MinKey {
  friend bool operator==(const MinKey&, const MinKey&) = default;
};
struct MaxKey {
  friend bool operator==(const MaxKey&, const MaxKey&) = default;
};

// Binary data. For the old binary subtype 2 `data` is the payload without its inner length
// prefix (libbson drops it when reading and writes it again when encoding).
struct Binary {
  uint8_t subtype = 0;
  std::string data;
  friend bool operator==(const Binary&, const Binary&) = default;
};

struct ObjectId {
  std::array<uint8_t, 12> bytes{};
  // 24 lower-case hexadecimal digits.
  std::string Hex() const;
  friend bool operator==(const ObjectId&, const ObjectId&) = default;
};

// Milliseconds since the Unix epoch (UTC).
struct DateTime {
  int64_t ms = 0;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

struct Timestamp {
  uint32_t t = 0;  // seconds
  uint32_t i = 0;  // increment
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

struct Regex {
  std::string pattern;
  std::string options;
  friend bool operator==(const Regex&, const Regex&) = default;
};

struct DBPointer {
  std::string collection;
  ObjectId id;
  friend bool operator==(const DBPointer&, const DBPointer&) = default;
};

struct Code {
  std::string code;
  friend bool operator==(const Code&, const Code&) = default;
};

struct Symbol {
  std::string symbol;
  friend bool operator==(const Symbol&, const Symbol&) = default;
};

struct CodeWScope {
  std::string code;
  Document scope;
  friend bool operator==(const CodeWScope& a, const CodeWScope& b);
};

// IEEE 754-2008 decimal128, as its two 64-bit halves.
struct Decimal128 {
  uint64_t low = 0;
  uint64_t high = 0;
  // libbson's text form ("1.5", "Infinity", "NaN", ...).
  std::string String() const;
  friend bool operator==(const Decimal128&, const Decimal128&) = default;
};

class Value {
 public:
  using Variant = std::variant<Null, double, std::string, Document, Array, Binary, Undefined,
                               ObjectId, bool, DateTime, Regex, DBPointer, Code, Symbol, CodeWScope,
                               int32_t, Timestamp, int64_t, Decimal128, MinKey, MaxKey>;

  Value();  // null
  Value(double v);
  Value(int v);
  Value(long v);
  Value(long long v);
  Value(bool v);
  Value(const char* v);
  Value(std::string v);
  Value(std::string_view v);
  Value(Document v);
  Value(Array v);
  Value(Null v);
  Value(Binary v);
  Value(Undefined v);
  Value(ObjectId v);
  Value(DateTime v);
  Value(Regex v);
  Value(DBPointer v);
  Value(Code v);
  Value(Symbol v);
  Value(CodeWScope v);
  Value(Timestamp v);
  Value(Decimal128 v);
  Value(MinKey v);
  Value(MaxKey v);

  // A 64-bit integer whatever the width of the argument's type.
  static Value Int64(int64_t v);

  Type type() const;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&v_);
  }
  template <class T>
  const T& get() const {
    return std::get<T>(v_);
  }
  template <class T>
  T& get() {
    return std::get<T>(v_);
  }

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

  friend bool operator==(const Value& a, const Value& b);

 private:
  Variant v_;
};

struct Element {
  std::string name;
  Value value;
  friend bool operator==(const Element& a, const Element& b);
};

// Decodes raw BSON (one document, exactly `len` bytes). Errors: a malformed document
// ("corrupt BSON at offset N", "invalid BSON document"), or nesting deeper than `kMaxDepth`.
// Text values are kept as bytes: invalid UTF-8 is not refused.
runtime::Result<Document> Decode(const uint8_t* data, size_t len);
runtime::Result<Document> Decode(std::string_view raw);
// The same, for a document whose names, and whose string, code and symbol texts (zero bytes
// allowed), must also be valid UTF-8, at every level: fails on anything Decode refuses and on
// such a name or text, in the one walk that decodes it. The error does not tell which.
runtime::Result<Document> DecodeValidUtf8(const uint8_t* data, size_t len);
// Whether DecodeValidUtf8 decodes the document, with nothing built: a walk of its own over the
// bytes that accepts exactly what libbson's iterator and the same checks of names, texts and
// nesting accept (iter_reference.h holds the tests to it), at a few instructions a byte.
bool ValidUtf8(const uint8_t* data, size_t len);
// Whether Decode decodes the document: the same walk without the checks of UTF-8.
bool Decodable(const uint8_t* data, size_t len);

// Encodes to raw BSON. libbson writes regular-expression options sorted, and cuts code, symbol,
// regular-expression and DB-pointer texts at an embedded zero byte. Fails on a name that holds
// a zero byte or a document nested deeper than `kMaxDepth`.
runtime::Result<std::string> Encode(const Document& doc);

// Reads MongoDB extended JSON (canonical, relaxed and legacy forms, as libbson's parser
// accepts them); a top-level array becomes a document with the names "0", "1", ...
runtime::Result<Document> FromJSON(std::string_view json);

// A one-line rendering of a document with its value types visible (Go's "%#v"),
// for debug lines only, e.g. {find: "c", n: NumberLong(5), a: [1, 2.5]}.
std::string DebugString(const Document& doc);
std::string DebugString(const Value& value);

// ---- implementation details below ----

inline Document::Document(std::initializer_list<Element> init) : elems_(init) {}
inline size_t Document::size() const { return elems_.size(); }
inline bool Document::empty() const { return elems_.empty(); }
inline Element& Document::operator[](size_t i) { return elems_[i]; }
inline const Element& Document::operator[](size_t i) const { return elems_[i]; }
inline Document::iterator Document::begin() { return elems_.begin(); }
inline Document::iterator Document::end() { return elems_.end(); }
inline Document::const_iterator Document::begin() const { return elems_.begin(); }
inline Document::const_iterator Document::end() const { return elems_.end(); }
inline Element& Document::Append(std::string name, Value value) {
  return elems_.emplace_back(Element{std::move(name), std::move(value)});
}
inline void Document::push_back(Element e) { elems_.push_back(std::move(e)); }
inline Document::iterator Document::erase(iterator it) { return elems_.erase(it); }
inline Document::iterator Document::erase(iterator first, iterator last) {
  return elems_.erase(first, last);
}
inline void Document::reserve(size_t n) { elems_.reserve(n); }
inline void Document::clear() { elems_.clear(); }
inline const Value* Document::Get(std::string_view name) const {
  for (auto it = elems_.rbegin(); it != elems_.rend(); ++it) {
    if (it->name == name) return &it->value;
  }
  return nullptr;
}
inline Value* Document::Get(std::string_view name) {
  return const_cast<Value*>(static_cast<const Document*>(this)->Get(name));
}
inline bool operator==(const Document& a, const Document& b) { return a.elems_ == b.elems_; }
inline bool operator==(const CodeWScope& a, const CodeWScope& b) {
  return a.code == b.code && a.scope == b.scope;
}
inline Value::Value() = default;
inline Value::Value(double v) : v_(v) {}
inline Value::Value(int v) : v_(static_cast<int32_t>(v)) {}
inline Value::Value(long v) : v_(static_cast<int64_t>(v)) {}
inline Value::Value(long long v) : v_(static_cast<int64_t>(v)) {}
inline Value::Value(bool v) : v_(v) {}
inline Value::Value(const char* v) : v_(std::string(v)) {}
inline Value::Value(std::string v) : v_(std::move(v)) {}
inline Value::Value(std::string_view v) : v_(std::string(v)) {}
inline Value::Value(Null v) : v_(v) {}
inline Value::Value(Binary v) : v_(std::move(v)) {}
inline Value::Value(Undefined v) : v_(v) {}
inline Value::Value(ObjectId v) : v_(v) {}
inline Value::Value(DateTime v) : v_(v) {}
inline Value::Value(Regex v) : v_(std::move(v)) {}
inline Value::Value(DBPointer v) : v_(std::move(v)) {}
inline Value::Value(Code v) : v_(std::move(v)) {}
inline Value::Value(Symbol v) : v_(std::move(v)) {}
inline Value::Value(Timestamp v) : v_(v) {}
inline Value::Value(Decimal128 v) : v_(v) {}
inline Value::Value(MinKey v) : v_(v) {}
inline Value::Value(MaxKey v) : v_(v) {}
inline Value Value::Int64(int64_t v) { return Value(static_cast<long long>(v)); }
inline Value::Value(Document v) : v_(std::move(v)) {}
inline Value::Value(Array v) : v_(std::move(v)) {}
inline Value::Value(CodeWScope v) : v_(std::move(v)) {}
inline bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }
inline bool operator==(const Element& a, const Element& b) {
  return a.name == b.name && a.value == b.value;
}

}  // namespace qx::bsondoc
