/*
 * Converts BSON bytes to an owning tree of Values and back with libbson, and renders such a tree
 * as text for debugging. Decoding moves libbson's iterator over the bytes and recurses for
 * documents, arrays and code scopes; encoding recurses over the tree and appends to a bson_t.
 * Decodable and ValidUtf8 answer whether the matching decode would succeed by a separate walk over
 * the raw bytes that builds nothing, so a rule changed in the decoder has to change in the walk as
 * well. Nesting is counted from 0 at the outermost document and bounded by kMaxDepth throughout.
 * Each call makes its own Decoder or Encoder, which keeps the first error, so calls share no
 * state.
 */
#include "agents/proto/mongo/bsondoc/bsondoc.h"

#include <bson/bson.h>

#include <bit>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>

#include "agents/proto/mongo/bsondoc/unique_bson.h"

namespace qx::bsondoc {

// Gives the names that MongoDB uses for the types in its $type operator, hence "object" for a
// document and "long" for a 64-bit integer. A value outside the enumeration gives "unknown".
const char* TypeName(Type t) {
  switch (t) {
    case Type::kDouble:
      return "double";
    case Type::kString:
      return "string";
    case Type::kDocument:
      return "object";
    case Type::kArray:
      return "array";
    case Type::kBinary:
      return "binData";
    case Type::kUndefined:
      return "undefined";
    case Type::kObjectId:
      return "objectId";
    case Type::kBool:
      return "bool";
    case Type::kDateTime:
      return "date";
    case Type::kNull:
      return "null";
    case Type::kRegex:
      return "regex";
    case Type::kDBPointer:
      return "dbPointer";
    case Type::kCode:
      return "javascript";
    case Type::kSymbol:
      return "symbol";
    case Type::kCodeWScope:
      return "javascriptWithScope";
    case Type::kInt32:
      return "int";
    case Type::kTimestamp:
      return "timestamp";
    case Type::kInt64:
      return "long";
    case Type::kDecimal128:
      return "decimal";
    case Type::kMinKey:
      return "minKey";
    case Type::kMaxKey:
      return "maxKey";
  }
  return "unknown";
}

// The index of the variant's active alternative selects the type, so the table has to follow the
// variant's order. The static_assert notices a changed number of alternatives, but not two that
// changed places.
Type Value::type() const {
  // In the order of the alternatives of Variant.
  static constexpr Type kTypes[] = {
      Type::kNull,   Type::kDouble,    Type::kString,   Type::kDocument,   Type::kArray,
      Type::kBinary, Type::kUndefined, Type::kObjectId, Type::kBool,       Type::kDateTime,
      Type::kRegex,  Type::kDBPointer, Type::kCode,     Type::kSymbol,     Type::kCodeWScope,
      Type::kInt32,  Type::kTimestamp, Type::kInt64,    Type::kDecimal128, Type::kMinKey,
      Type::kMaxKey,
  };
  static_assert(std::size(kTypes) == std::variant_size_v<Variant>);
  return kTypes[v_.index()];
}

// Each of the 12 bytes gives two lower-case digits, the high half first: 0x5f at index 0 puts '5'
// at position 0 and 'f' at position 1.
std::string ObjectId::Hex() const {
  static const char kHex[] = "0123456789abcdef";
  std::string s(24, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    s[2 * i] = kHex[bytes[i] >> 4];
    s[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  return s;
}

std::string Decimal128::String() const {
  bson_decimal128_t d;
  d.low = low;
  d.high = high;
  // libbson's constant is large enough for the longest decimal text with its ending zero.
  char buf[BSON_DECIMAL128_STRING];
  bson_decimal128_to_string(&d, buf);
  return buf;
}

// ---- decoding ----

namespace {

// Whether every byte is below 0x80, and none is zero unless zeros are allowed: such a text is
// valid UTF-8 without decoding it character by character, and most names and texts are.
// Any other text is judged by libbson alone.
bool PlainAscii(const char* s, size_t n, bool allow_zero) {
  // Eight bytes are tested at once: kHigh selects the top bit of each byte, and subtracting kLow
  // takes one from each byte, which sets the top bit of a byte that was zero. A text of 11 bytes
  // takes one such step and three single ones.
  constexpr uint64_t kLow = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    // Copied because the text may start at an address that is not aligned for a 64-bit read.
    std::memcpy(&w, s + i, 8);
    if ((w & kHigh) != 0) return false;
    if (!allow_zero && ((w - kLow) & ~w & kHigh) != 0) return false;
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || (c == 0 && !allow_zero)) return false;
  }
  return true;
}

// A name (no zero byte) or a text (`allow_zero`) that is valid UTF-8.
bool Utf8(const char* s, size_t n, bool allow_zero) {
  // The cheap test comes first and can only accept; a text that it turns down, such as one with an
  // accented letter, still gets libbson's full validation. A null pointer counts as invalid.
  return s != nullptr && (PlainAscii(s, n, allow_zero) || bson_utf8_validate(s, n, allow_zero));
}

// Turns one BSON document into a Document by recursion: Elements and Items go through a level, and
// OneValue converts each value and calls them again for nested ones. A false result means that
// `error` is set and the partly filled output is to be dropped.
struct Decoder {
  std::string error;
  bool check_utf8 = false;  // names and texts must be valid UTF-8 (DecodeValidUtf8)

  // Returns false so that a caller can fail and return in one statement. The first message is
  // kept, as the innermost cause.
  bool Fail(std::string msg) {
    if (error.empty()) error = std::move(msg);
    return false;
  }

  bool Utf8Ok(const char* s, size_t n, bool allow_zero) {
    // Without `check_utf8` the text is accepted unseen, so plain Decode keeps names and strings
    // that are not UTF-8.
    if (!check_utf8 || Utf8(s, n, allow_zero)) return true;
    return Fail("a name or text that is not UTF-8");
  }

  // Asked with the depth of the level about to be entered, before recursing, which bounds the
  // stack used for hostile nesting. The outermost document is 0 and its children are 1; a level at
  // kMaxDepth is still accepted.
  bool DepthOk(int depth) {
    if (depth > kMaxDepth) {
      return Fail("BSON document nested deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    return true;
  }

  // Iterates a document already checked by bson_iter_init; fills `out`.
  // The number of elements ahead of `it` (a copy is walked), so that a document is allocated
  // once; a malformed tail stops the count and is reported by the real walk.
  static size_t Count(const bson_iter_t* it) {
    // Advancing a copy leaves the caller's iterator at the start for the real walk.
    bson_iter_t probe = *it;
    size_t n = 0;
    while (bson_iter_next(&probe)) ++n;
    return n;
  }

  bool Elements(bson_iter_t* it, Document& out, int depth) {
    out.reserve(Count(it));
    while (bson_iter_next(it)) {
      // The element is appended first and filled in place. The reference stays valid while the
      // value is decoded, since the recursion adds to the value's own containers and not to `out`.
      Element& e = out.elements().emplace_back();
      e.name.assign(bson_iter_key(it), bson_iter_key_len(it));
      if (!Utf8Ok(e.name.data(), e.name.size(), false) || !OneValue(it, e.value, depth)) {
        return false;
      }
    }
    // bson_iter_next returns false both at the end and at malformed bytes; only a nonzero error
    // offset tells the second case. Without this test a damaged document would pass as a shorter
    // one.
    if (it->err_off != 0) {
      return Fail("corrupt BSON at offset " + std::to_string(it->err_off));
    }
    return true;
  }

  bool Items(bson_iter_t* it, Array& out, int depth) {
    out.reserve(Count(it));
    while (bson_iter_next(it)) {
      out.emplace_back();
      // An array's names are not kept, but are checked as a document's are.
      if (!Utf8Ok(bson_iter_key(it), bson_iter_key_len(it), false) ||
          !OneValue(it, out.back(), depth)) {
        return false;
      }
    }
    if (it->err_off != 0) {
      return Fail("corrupt BSON at offset " + std::to_string(it->err_off));
    }
    return true;
  }

  // Starts an iterator over the bytes of an embedded document, array or scope, which in BSON has
  // the same framing as an outermost document. The bytes stay in the input buffer and are not
  // copied.
  bool Nested(const uint8_t* data, uint32_t len, bson_iter_t* child) {
    if (!bson_iter_init_from_data(child, data, len)) return Fail("invalid BSON document");
    return true;
  }

  // Makes the value in place in `out` (a null just appended): no temporary to move and destroy.
  template <class T, class... Args>
  static T& Set(Value& out, Args&&... args) {
    return out.variant().emplace<T>(std::forward<Args>(args)...);
  }

  // Converts the value under the iterator into `out`. Values that own bytes copy them out of the
  // input, so the finished tree does not depend on the buffer. `depth` is that of the container
  // holding the value, so nested containers are checked and entered with depth + 1.
  bool OneValue(bson_iter_t* it, Value& out, int depth) {
    switch (bson_iter_type(it)) {
      case BSON_TYPE_DOUBLE:
        Set<double>(out, bson_iter_double(it));
        return true;
      case BSON_TYPE_UTF8: {
        uint32_t n = 0;
        const char* s = bson_iter_utf8(it, &n);
        // Zeros are allowed in a string because its length is stored with it; a name has no stored
        // length and ends at its first zero.
        if (!Utf8Ok(s, n, true)) return false;
        Set<std::string>(out, s, n);
        return true;
      }
      case BSON_TYPE_DOCUMENT: {
        if (!DepthOk(depth + 1)) return false;
        uint32_t n = 0;
        const uint8_t* d = nullptr;
        bson_iter_document(it, &n, &d);
        bson_iter_t child;
        if (!Nested(d, n, &child)) return false;
        // The empty Document is placed in `out` before it is filled, so the children are written
        // straight into their final place.
        return Elements(&child, Set<Document>(out), depth + 1);
      }
      case BSON_TYPE_ARRAY: {
        if (!DepthOk(depth + 1)) return false;
        uint32_t n = 0;
        const uint8_t* d = nullptr;
        bson_iter_array(it, &n, &d);
        bson_iter_t child;
        if (!Nested(d, n, &child)) return false;
        return Items(&child, Set<Array>(out), depth + 1);
      }
      case BSON_TYPE_BINARY: {
        bson_subtype_t st;
        uint32_t n = 0;
        const uint8_t* d = nullptr;
        bson_iter_binary(it, &st, &n, &d);
        Binary& b = Set<Binary>(out);
        b.subtype = static_cast<uint8_t>(st);
        // An empty payload leaves `data` as it was constructed, without using the pointer.
        if (n > 0) b.data.assign(reinterpret_cast<const char*>(d), n);
        return true;
      }
      case BSON_TYPE_UNDEFINED:
        Set<Undefined>(out);
        return true;
      case BSON_TYPE_OID: {
        std::memcpy(Set<ObjectId>(out).bytes.data(), bson_iter_oid(it)->bytes, 12);
        return true;
      }
      case BSON_TYPE_BOOL:
        Set<bool>(out, bson_iter_bool(it));
        return true;
      case BSON_TYPE_DATE_TIME:
        Set<DateTime>(out, DateTime{bson_iter_date_time(it)});
        return true;
      case BSON_TYPE_NULL:
        Set<Null>(out);
        return true;
      case BSON_TYPE_REGEX: {
        const char* options = nullptr;
        const char* pattern = bson_iter_regex(it, &options);
        // A missing pattern or option text becomes an empty one, as a std::string cannot be made
        // from a null pointer.
        out = Value(Regex{pattern ? pattern : "", options ? options : ""});
        return true;
      }
      case BSON_TYPE_DBPOINTER: {
        uint32_t n = 0;
        const char* coll = nullptr;
        const bson_oid_t* oid = nullptr;
        bson_iter_dbpointer(it, &n, &coll, &oid);
        DBPointer p;
        if (coll) p.collection.assign(coll, n);
        if (oid) std::memcpy(p.id.bytes.data(), oid->bytes, 12);
        out = Value(std::move(p));
        return true;
      }
      case BSON_TYPE_CODE: {
        uint32_t n = 0;
        const char* code = bson_iter_code(it, &n);
        if (!Utf8Ok(code, n, true)) return false;
        out = Value(Code{std::string(code ? code : "", code ? n : 0)});
        return true;
      }
      case BSON_TYPE_SYMBOL: {
        uint32_t n = 0;
        const char* sym = bson_iter_symbol(it, &n);
        if (!Utf8Ok(sym, n, true)) return false;
        out = Value(Symbol{std::string(sym ? sym : "", sym ? n : 0)});
        return true;
      }
      case BSON_TYPE_CODEWSCOPE: {
        if (!DepthOk(depth + 1)) return false;
        uint32_t n = 0, scope_len = 0;
        const uint8_t* scope = nullptr;
        const char* code = bson_iter_codewscope(it, &n, &scope_len, &scope);
        if (!Utf8Ok(code, n, true)) return false;
        // The scope is decoded into a local object and moved to `out` only once both parts have
        // succeeded.
        CodeWScope c;
        if (code) c.code.assign(code, n);
        bson_iter_t child;
        if (!Nested(scope, scope_len, &child)) return false;
        if (!Elements(&child, c.scope, depth + 1)) return false;
        out = Value(std::move(c));
        return true;
      }
      case BSON_TYPE_INT32:
        Set<int32_t>(out, bson_iter_int32(it));
        return true;
      case BSON_TYPE_TIMESTAMP: {
        Timestamp ts;
        bson_iter_timestamp(it, &ts.t, &ts.i);
        out = Value(ts);
        return true;
      }
      case BSON_TYPE_INT64:
        Set<int64_t>(out, bson_iter_int64(it));
        return true;
      case BSON_TYPE_DECIMAL128: {
        bson_decimal128_t d;
        bson_iter_decimal128(it, &d);
        out = Value(Decimal128{d.low, d.high});
        return true;
      }
      case BSON_TYPE_MINKEY:
        out = Value(MinKey{});
        return true;
      case BSON_TYPE_MAXKEY:
        out = Value(MaxKey{});
        return true;
      default:
        // bson_iter_next refuses unknown types, so this is not reached.
        return Fail("unsupported BSON type " + std::to_string(bson_iter_type(it)));
    }
  }
};

// The walk of Decode (kUtf8 false) or DecodeValidUtf8 (kUtf8 true) with nothing built, over the
// raw bytes: libbson's iterator accepts exactly these framings and lengths
// (bson_iter_init_from_data, bson_iter_next), and names, texts and nesting are judged as the
// decoder judges them. Every bound is checked before the bytes it covers are read; recursion
// stops at kMaxDepth + 1.

// What a value's size is when the value is refused; sizes are below 2^31.
constexpr uint32_t kRefused = UINT32_MAX;

// Puts the number together byte by byte, so neither the machine's byte order nor the alignment of
// `p` matters: 10 01 00 00 in hexadecimal gives 0x110, or 272.
uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

const char* Chars(const uint8_t* p) { return reinterpret_cast<const char*>(p); }

// A document's framing: its length prefix is its size, 5 bytes to INT_MAX, and it ends in zero.
bool Framed(const uint8_t* d, size_t len) {
  // The length is tested first, so that the prefix and the last byte are known to exist when they
  // are read. The smallest document, an empty one, is 05 00 00 00 00.
  return len >= 5 && len <= INT_MAX && Le32(d) == len && d[len - 1] == 0;
}

template <bool kUtf8>
bool WalkElements(const uint8_t* d, uint32_t len, int depth);

template <bool kUtf8>
bool WalkNested(const uint8_t* d, uint32_t len, int depth) {
  // The order matters: the depth stops the recursion, and the framing has to hold before
  // WalkElements, which relies on the trailing zero to end its searches.
  return depth <= kMaxDepth && Framed(d, len) && WalkElements<kUtf8>(d, len, depth);
}

// Each value's size below, from its first byte `p` with `rem` bytes left in its document, or
// kRefused; the caller refuses a size that does not leave the document's trailing zero.

// A string, code or symbol: its length counts its trailing zero.
template <bool kUtf8>
uint32_t TextSize(const uint8_t* p, uint32_t rem) {
  if (rem <= 4) return kRefused;
  const uint32_t n = Le32(p);
  // Comparing with rem - 4 instead of adding to n keeps a huge stored length from wrapping around.
  // For "abc" n is 4, the zero is at p[7] and the size is 8, so at least 9 bytes have to be left.
  if (n == 0 || n >= rem - 4 || p[4 + n - 1] != 0) return kRefused;
  return !kUtf8 || Utf8(Chars(p + 4), n - 1, true) ? 4 + n : kRefused;
}

template <bool kUtf8>
uint32_t NestedSize(const uint8_t* p, uint32_t rem, int depth) {
  if (rem <= 4) return kRefused;
  const uint32_t n = Le32(p);
  // An embedded document's prefix counts the whole of it, prefix included, so n is its size
  // without an addition. It has to stay below `rem` to leave the outer document's zero.
  if (n >= rem) return kRefused;
  return WalkNested<kUtf8>(p, n, depth + 1) ? n : kRefused;
}

// The old binary subtype 2 repeats the payload's length inside it.
uint32_t BinarySize(const uint8_t* p, uint32_t rem) {
  if (rem <= 4) return kRefused;
  const uint32_t n = Le32(p);
  if (n >= rem - 4) return kRefused;
  // The payload starts at p + 5, after the length and the subtype. With n of 7 the inner length
  // has to be 3, as it takes 4 bytes itself. Testing n < 4 first keeps the read of that length
  // inside the payload.
  if (p[4] == 2 && (n < 4 || Le32(p + 5) != n - 4)) return kRefused;
  return 5 + n;
}

// A pattern and its options, two texts ended by zeros (not judged as UTF-8, as the decoder).
uint32_t RegexSize(const uint8_t* p, uint32_t rem) {
  // The search may run into the document's own trailing zero. If the pattern ends there, nothing
  // is left for the options and the second search fails; if the options end there, the size equals
  // `rem` and the caller refuses it. The pattern "ab" with option "i" takes 5 bytes.
  const auto* pattern_end = static_cast<const uint8_t*>(std::memchr(p, 0, rem));
  if (pattern_end == nullptr) return kRefused;
  const auto used = static_cast<uint32_t>(pattern_end + 1 - p);
  const auto* options_end = static_cast<const uint8_t*>(std::memchr(p + used, 0, rem - used));
  if (options_end == nullptr) return kRefused;
  return static_cast<uint32_t>(options_end + 1 - p);
}

// A collection name (its length counts its zero; not judged as UTF-8) and an object id.
uint32_t DBPointerSize(const uint8_t* p, uint32_t rem) {
  if (rem <= 4) return kRefused;
  const uint32_t n = Le32(p);
  if (n == 0 || n > rem - 4 || p[n + 3] != 0) return kRefused;
  // The 12 bytes of the object id are not read here, so it is enough that the caller compares the
  // sum with what is left.
  return 4 + n + 12;
}

// The total length, the code's (counting a last byte that libbson does not check for zero),
// the code, and the scope document, whose framing holds it to end where the total says.
template <bool kUtf8>
uint32_t CodeWScopeSize(const uint8_t* p, uint32_t rem, uint32_t len, int depth) {
  if (len < 19 || rem <= 14) return kRefused;
  const uint32_t total = Le32(p);
  if (total < 14 || total >= rem) return kRefused;
  const uint32_t n = Le32(p + 4);
  // For the code "x", n is 2 and with an empty scope the total is 4 + 4 + 2 + 5 = 15. The scope
  // then starts at p + 10 and has 15 - 8 - 2 = 5 bytes. Requiring 12 + n < total leaves at least
  // those 5.
  if (n == 0 || n >= rem - 8 || 12 + n >= total) return kRefused;
  if (kUtf8 && !Utf8(Chars(p + 8), n - 1, true)) return kRefused;
  return WalkNested<kUtf8>(p + 8 + n, total - 8 - n, depth + 1) ? total : kRefused;
}

template <bool kUtf8>
uint32_t ValueSize(uint8_t type, const uint8_t* p, uint32_t rem, uint32_t len, int depth) {
  // The byte from the document is cast directly, so the enumerators of Type have to equal BSON's
  // type bytes. Fixed sizes are returned without looking at `rem`, as nothing is read for them and
  // the caller compares the size with what is left.
  switch (static_cast<Type>(type)) {
    case Type::kDouble:
    case Type::kDateTime:
    case Type::kTimestamp:
    case Type::kInt64:
      return 8;
    case Type::kInt32:
      return 4;
    case Type::kObjectId:
      return 12;
    case Type::kDecimal128:
      return 16;
    case Type::kUndefined:
    case Type::kNull:
    case Type::kMinKey:
    case Type::kMaxKey:
      return 0;
    case Type::kBool:
      // Here the value itself is read, because only 0 and 1 are accepted, so `rem` is tested
      // first.
      return rem > 1 && p[0] <= 1 ? 1 : kRefused;
    case Type::kString:
    case Type::kCode:
    case Type::kSymbol:
      return TextSize<kUtf8>(p, rem);
    case Type::kDocument:
    case Type::kArray:
      return NestedSize<kUtf8>(p, rem, depth);
    case Type::kBinary:
      return BinarySize(p, rem);
    case Type::kRegex:
      return RegexSize(p, rem);
    case Type::kDBPointer:
      return DBPointerSize(p, rem);
    case Type::kCodeWScope:
      return CodeWScopeSize<kUtf8>(p, rem, len, depth);
  }
  return kRefused;  // a zero before the document's end, or a type libbson does not know
}

// The offset of the zero that ends the name at `o` (the document's trailing zero at the latest),
// eight bytes at a time while they lie inside the document; `high` gathers the name's bytes,
// so that a name of plain ASCII is known without decoding it.
uint32_t NameEnd(const uint8_t* d, uint32_t o, uint32_t len, uint64_t& high) {
  constexpr uint64_t kLow = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  if constexpr (std::endian::native == std::endian::little) {
    // The word-wise steps need the first byte of the name in the lowest bits, so other byte orders
    // use the loop below for the whole name.
    for (; len - o >= 8; o += 8) {
      uint64_t w;
      std::memcpy(&w, d + o, 8);
      // The lowest flagged byte is the first zero (a borrow flags only bytes above one).
      const uint64_t zero = (w - kLow) & ~w & kHigh;
      if (zero != 0) {
        // The flag is the top bit of its byte: for the name "ab" the lowest one is bit 23, and 23
        // / 8 gives 2, the offset of the zero. The mask then keeps the two bytes before it, so
        // bytes of the value behind the name cannot make it look non-ASCII.
        const int at = std::countr_zero(zero) / 8;
        high |= w & ((uint64_t{1} << (8 * at)) - 1);
        return o + static_cast<uint32_t>(at);
      }
      high |= w;
    }
  }
  // Needs no bound of its own: the document is framed, so its last byte is a zero.
  for (; d[o] != 0; ++o) high |= d[o];
  return o;
}

// The elements of a framed document: each a type byte, a name ended by a zero, and a value
// that leaves the document's trailing zero.
template <bool kUtf8>
bool WalkElements(const uint8_t* d, uint32_t len, int depth) {
  // `off` starts behind the length prefix and has to arrive exactly at the trailing zero. In a
  // 12-byte document with the int32 "a", the type is at 4, the name's zero at 6 and the value at
  // 7; its size of 4 is below the 5 bytes left, and `off` becomes 11, which is `end`.
  const uint32_t end = len - 1;
  uint32_t off = 4;
  while (off < end) {
    const uint8_t type = d[off];
    const uint32_t name = off + 1;
    uint64_t high = 0;
    uint32_t o = NameEnd(d, name, len, high);
    // The gathered top bits are tested first, so libbson is called only for a name with a byte of
    // 0x80 or more.
    if (kUtf8 && (high & 0x8080808080808080ULL) != 0 &&
        !bson_utf8_validate(Chars(d + name), o - name, false)) {
      return false;
    }
    ++o;
    const uint32_t size = ValueSize<kUtf8>(type, d + o, len - o, len, depth);
    // One comparison covers three cases: a value that would reach the trailing zero, kRefused,
    // which is larger than every remainder, and a name ended by the trailing zero itself, where
    // nothing is left and even a size of 0 is refused.
    if (size >= len - o) return false;
    off = o + size;
  }
  return true;
}

// Checks the outermost document at depth 0. The cast to 32 bits loses nothing, because Framed has
// limited the length to INT_MAX.
template <bool kUtf8>
bool WalkDocument(const uint8_t* data, size_t len) {
  return data != nullptr && Framed(data, len) &&
         WalkElements<kUtf8>(data, static_cast<uint32_t>(len), 0);
}

// The decoder brings its UTF-8 setting in and carries the error text out. After a failure only
// that text is returned, and the partly built document is dropped.
runtime::Result<Document> DecodeWith(Decoder& dec, const uint8_t* data, size_t len) {
  if (len > UINT32_MAX) return runtime::Error("invalid BSON document");
  bson_iter_t it;
  if (data == nullptr || !bson_iter_init_from_data(&it, data, len)) {
    return runtime::Error("invalid BSON document");
  }
  Document doc;
  if (!dec.Elements(&it, doc, 0)) return runtime::Error(dec.error);
  return doc;
}

}  // namespace

runtime::Result<Document> Decode(const uint8_t* data, size_t len) {
  Decoder dec;
  return DecodeWith(dec, data, len);
}

runtime::Result<Document> DecodeValidUtf8(const uint8_t* data, size_t len) {
  Decoder dec;
  dec.check_utf8 = true;
  return DecodeWith(dec, data, len);
}

// True where Decode would succeed, for a caller that needs the answer but not the tree. Names and
// texts are not judged.
bool Decodable(const uint8_t* data, size_t len) { return WalkDocument<false>(data, len); }

// The same question for DecodeValidUtf8. False can mean malformed bytes or too deep nesting as
// well as a text that is not UTF-8.
bool ValidUtf8(const uint8_t* data, size_t len) { return WalkDocument<true>(data, len); }

runtime::Result<Document> Decode(std::string_view raw) {
  return Decode(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
}

// ---- encoding ----

namespace {

// The counterpart of Decoder: Doc appends the elements of one level to a bson_t, and One appends a
// single value and recurses for nested ones. After a false result `error` is set and the output is
// incomplete.
struct Encoder {
  std::string error;

  bool Fail(std::string msg) {
    if (error.empty()) error = std::move(msg);
    return false;
  }

  bool Doc(bson_t* out, const Document& d, int depth) {
    for (const Element& e : d) {
      // BSON ends a name at its first zero, so a name holding one could not be read back as it
      // was.
      if (e.name.find('\0') != std::string::npos) return Fail("element name holds a zero byte");
      if (!One(out, e.name.data(), static_cast<int>(e.name.size()), e.value, depth)) {
        return false;
      }
    }
    return true;
  }

  bool One(bson_t* out, const char* key, int klen, const Value& v, int depth) {
    bool ok = true;
    switch (v.type()) {
      case Type::kDouble:
        ok = bson_append_double(out, key, klen, v.get<double>());
        break;
      case Type::kString: {
        const std::string& s = v.get<std::string>();
        ok = bson_append_utf8(out, key, klen, s.data(), static_cast<int>(s.size()));
        break;
      }
      case Type::kDocument: {
        // Uses the decoder's limit, so nesting that is encoded here can also be decoded again.
        if (depth + 1 > kMaxDepth) return Fail("document nested too deep to encode");
        bson_t child;
        if (!bson_append_document_begin(out, key, klen, &child)) return Fail("bson append failed");
        bool inner = Doc(&child, v.get<Document>(), depth + 1);
        // The child is closed even when its content failed, since the parent cannot be used while
        // a child is open; `inner` carries the failure past that call.
        ok = bson_append_document_end(out, &child) && inner;
        break;
      }
      case Type::kArray: {
        if (depth + 1 > kMaxDepth) return Fail("document nested too deep to encode");
        bson_t child;
        if (!bson_append_array_begin(out, key, klen, &child)) return Fail("bson append failed");
        bool inner = true;
        // Room for the ten digits of the largest 32-bit index and its zero.
        char buf[16];
        uint32_t i = 0;
        for (const Value& item : v.get<Array>()) {
          const char* k = nullptr;
          // BSON stores an array as a document whose names are the decimal indexes "0", "1" and so
          // on. `k` may point into `buf`, so it is used before the next index is written.
          size_t n = bson_uint32_to_string(i++, &k, buf, sizeof buf);
          if (!One(&child, k, static_cast<int>(n), item, depth + 1)) {
            inner = false;
            break;
          }
        }
        ok = bson_append_array_end(out, &child) && inner;
        break;
      }
      case Type::kBinary: {
        const Binary& b = v.get<Binary>();
        ok = bson_append_binary(out, key, klen, static_cast<bson_subtype_t>(b.subtype),
                                reinterpret_cast<const uint8_t*>(b.data.data()),
                                static_cast<uint32_t>(b.data.size()));
        break;
      }
      case Type::kUndefined:
        ok = bson_append_undefined(out, key, klen);
        break;
      case Type::kObjectId: {
        bson_oid_t oid;
        std::memcpy(oid.bytes, v.get<ObjectId>().bytes.data(), 12);
        ok = bson_append_oid(out, key, klen, &oid);
        break;
      }
      case Type::kBool:
        ok = bson_append_bool(out, key, klen, v.get<bool>());
        break;
      case Type::kDateTime:
        ok = bson_append_date_time(out, key, klen, v.get<DateTime>().ms);
        break;
      case Type::kNull:
        ok = bson_append_null(out, key, klen);
        break;
      case Type::kRegex: {
        const Regex& r = v.get<Regex>();
        // Both parts are stored as zero-ended texts without a length, which is why none is passed.
        ok = bson_append_regex(out, key, klen, r.pattern.c_str(), r.options.c_str());
        break;
      }
      case Type::kDBPointer: {
        const DBPointer& p = v.get<DBPointer>();
        bson_oid_t oid;
        std::memcpy(oid.bytes, p.id.bytes.data(), 12);
        ok = bson_append_dbpointer(out, key, klen, p.collection.c_str(), &oid);
        break;
      }
      case Type::kCode:
        ok = bson_append_code(out, key, klen, v.get<Code>().code.c_str());
        break;
      case Type::kSymbol: {
        const std::string& s = v.get<Symbol>().symbol;
        ok =
            bson_append_symbol(out, key, klen, s.c_str(), static_cast<int>(std::strlen(s.c_str())));
        break;
      }
      case Type::kCodeWScope: {
        if (depth + 1 > kMaxDepth) return Fail("document nested too deep to encode");
        const CodeWScope& c = v.get<CodeWScope>();
        // libbson takes a scope as a finished document, so it is built separately and copied in,
        // unlike embedded documents, which are written in place. UniqueBson frees it on the early
        // return too.
        UniqueBson scope(bson_new());
        if (!Doc(scope.get(), c.scope, depth + 1)) return false;
        ok = bson_append_code_with_scope(out, key, klen, c.code.c_str(), scope.get());
        break;
      }
      case Type::kInt32:
        ok = bson_append_int32(out, key, klen, v.get<int32_t>());
        break;
      case Type::kTimestamp:
        ok = bson_append_timestamp(out, key, klen, v.get<Timestamp>().t, v.get<Timestamp>().i);
        break;
      case Type::kInt64:
        ok = bson_append_int64(out, key, klen, v.get<int64_t>());
        break;
      case Type::kDecimal128: {
        bson_decimal128_t d;
        d.low = v.get<Decimal128>().low;
        d.high = v.get<Decimal128>().high;
        ok = bson_append_decimal128(out, key, klen, &d);
        break;
      }
      case Type::kMinKey:
        ok = bson_append_minkey(out, key, klen);
        break;
      case Type::kMaxKey:
        ok = bson_append_maxkey(out, key, klen);
        break;
    }
    // The append functions report failure by returning false, as when the document would outgrow
    // BSON's size limit. `ok` is also false after a nested failure, and Fail then keeps the more
    // exact message set there.
    if (!ok) return Fail("bson append failed (document too large?)");
    return true;
  }
};

}  // namespace

// The bytes are copied into the string because the bson_t and its buffer are freed on return.
runtime::Result<std::string> Encode(const Document& doc) {
  const UniqueBson b(bson_new());
  Encoder enc;
  if (!enc.Doc(b.get(), doc, 0)) return runtime::Error(enc.error);
  return std::string(reinterpret_cast<const char*>(bson_get_data(b.get())), b.get()->len);
}

// Parses JSON into BSON with libbson and decodes the result, so Decode's limit on nesting applies
// here as well. `err` is read only after a null result, when libbson has filled it.
runtime::Result<Document> FromJSON(std::string_view json) {
  bson_error_t err;
  const UniqueBson b(bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                        static_cast<ssize_t>(json.size()), &err));
  if (!b) return runtime::Error(err.message);
  return Decode(bson_get_data(b.get()), b.get()->len);
}

// ---- debug rendering ----

namespace {

// Quotes and backslashes get a backslash, and control characters are written in hexadecimal, so a
// line feed becomes \x0a and the output stays on one line. Bytes from 0x80 up are copied
// unchanged.
void DebugAppendString(std::string& out, std::string_view s) {
  out += '"';
  // The unsigned type matters: as a negative char, a byte from 0x80 up would be below 0x20 and be
  // taken for a control character.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void DebugAppend(std::string& out, const Value& v, int depth);

// Writes a placeholder beyond the depth limit and does not fail, since a tree built in code can be
// nested deeper than a decoded one. Elements are written at depth + 1, and a document among them
// uses that depth as its own.
void DebugAppendDoc(std::string& out, const Document& d, int depth) {
  if (depth > kMaxDepth) {
    out += "{...}";
    return;
  }
  out += '{';
  bool first = true;
  for (const Element& e : d) {
    if (!first) out += ", ";
    first = false;
    DebugAppendString(out, e.name);
    out += ": ";
    DebugAppend(out, e.value, depth + 1);
  }
  out += '}';
}

// Writes scalars in a notation close to the MongoDB shell's, so that types which would print alike
// stay apart: an int32 is 5 and an int64 is NumberLong(5). The text is for reading, not for
// parsing back; a regex, for one, is not escaped.
void DebugAppend(std::string& out, const Value& v, int depth) {
  char buf[64];
  switch (v.type()) {
    case Type::kDouble:
      // Seventeen significant digits tell every two different doubles apart, at the price of
      // longer texts: 0.1 is written as 0.10000000000000001.
      std::snprintf(buf, sizeof buf, "%.17g", v.get<double>());
      out += buf;
      break;
    case Type::kString:
      DebugAppendString(out, v.get<std::string>());
      break;
    case Type::kDocument:
      DebugAppendDoc(out, v.get<Document>(), depth);
      break;
    case Type::kArray: {
      if (depth > kMaxDepth) {
        out += "[...]";
        break;
      }
      out += '[';
      bool first = true;
      for (const Value& item : v.get<Array>()) {
        if (!first) out += ", ";
        first = false;
        DebugAppend(out, item, depth + 1);
      }
      out += ']';
      break;
    }
    case Type::kBinary:
      // Only the subtype and the size are shown, which keeps large payloads out of the text.
      std::snprintf(buf, sizeof buf, "BinData(%u, %zu bytes)", v.get<Binary>().subtype,
                    v.get<Binary>().data.size());
      out += buf;
      break;
    case Type::kUndefined:
      out += "undefined";
      break;
    case Type::kObjectId:
      out += "ObjectId(\"" + v.get<ObjectId>().Hex() + "\")";
      break;
    case Type::kBool:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Type::kDateTime:
      std::snprintf(buf, sizeof buf, "Date(%" PRId64 ")", v.get<DateTime>().ms);
      out += buf;
      break;
    case Type::kNull:
      out += "null";
      break;
    case Type::kRegex:
      out += "/";
      out += v.get<Regex>().pattern;
      out += "/";
      out += v.get<Regex>().options;
      break;
    case Type::kDBPointer:
      out += "DBPointer(";
      DebugAppendString(out, v.get<DBPointer>().collection);
      out += ", \"" + v.get<DBPointer>().id.Hex() + "\")";
      break;
    case Type::kCode:
      out += "Code(";
      DebugAppendString(out, v.get<Code>().code);
      out += ")";
      break;
    case Type::kSymbol:
      out += "Symbol(";
      DebugAppendString(out, v.get<Symbol>().symbol);
      out += ")";
      break;
    case Type::kCodeWScope:
      out += "Code(";
      DebugAppendString(out, v.get<CodeWScope>().code);
      out += ", ";
      // The scope is written at the depth of the value itself, as an embedded document is, so the
      // same limit cuts it off.
      DebugAppendDoc(out, v.get<CodeWScope>().scope, depth);
      out += ")";
      break;
    case Type::kInt32:
      out += std::to_string(v.get<int32_t>());
      break;
    case Type::kTimestamp:
      std::snprintf(buf, sizeof buf, "Timestamp(%u, %u)", v.get<Timestamp>().t,
                    v.get<Timestamp>().i);
      out += buf;
      break;
    case Type::kInt64:
      out += "NumberLong(" + std::to_string(v.get<int64_t>()) + ")";
      break;
    case Type::kDecimal128:
      out += "NumberDecimal(\"" + v.get<Decimal128>().String() + "\")";
      break;
    case Type::kMinKey:
      out += "MinKey";
      break;
    case Type::kMaxKey:
      out += "MaxKey";
      break;
  }
}

}  // namespace

std::string DebugString(const Document& doc) {
  std::string out;
  DebugAppendDoc(out, doc, 0);
  return out;
}

// A value on its own starts at depth 0, where an element of a document would start at 1.
std::string DebugString(const Value& value) {
  std::string out;
  DebugAppend(out, value, 0);
  return out;
}

}  // namespace qx::bsondoc
