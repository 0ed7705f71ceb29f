/*
 * Reads the text in one forward pass by recursive descent, with one cursor shared by all the
 * reading methods. Top() opens the outer object, ReadObject and ReadArray call ReadValue for their
 * members, and ReadValue picks a reader from the first character or, failing that, from a bare
 * word. The nesting depth travels down as an argument and is checked on entry to each container,
 * which bounds the recursion. The first error ends the parse and is handed up through every caller
 * with the cursor's offset in it.
 */
#include "agents/qx-docpulse/statements/shelljson/shelljson.h"

#include <bson/bson.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "agents/qx-docpulse/iso8601/iso8601.h"
#include "core/gofmt/gofmt.h"

namespace qx::shelljson {
namespace {

using bsondoc::Document;
using bsondoc::Value;
using runtime::Error;
using runtime::Result;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdent(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '_' || c == '$';
}
// Gives -1 for a character that is not a hex digit, so callers test for a negative result before
// using it.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Collects six bits per character and emits a byte once eight are pending. "AAEC" has the values
// 0, 0, 4, 2 and gives the bytes 0, 1, 2. Both the standard and the URL-safe alphabets are taken;
// the first "=" ends the data, and leftover bits that do not fill a byte are dropped.
Result<std::string> DecodeBase64(std::string_view s) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (IsDigit(c))
      v = c - '0' + 52;
    else if (c == '+' || c == '-')
      v = 62;
    else if (c == '/' || c == '_')
      v = 63;
    else if (c == '=')
      break;
    else
      return Error("invalid base64 in BinData");
    // Bytes already emitted are not masked out of acc; they drift off the top, which is well
    // defined because the type is unsigned. Fewer than 14 low bits are ever needed.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// Serves one parse: the cursor starts at 0 and is not reset. It holds a view, so the text must
// outlive it.
class Reader {
 public:
  Reader(std::string_view s, std::vector<ValueSpan>* spans) : s_(s), spans_(spans) {}

  Result<Document> Top() {
    SkipSpace();
    if (Peek() != '{') return Fail("expected {");
    Document doc;
    QX_RETURN_IF_ERROR(ReadObject(doc, 1));
    SkipSpace();
    // Anything but white space after the closing brace is an error, so `{ a: 1 } x` is refused.
    if (i_ != s_.size()) return Fail("unexpected text after the document");
    return doc;
  }

 private:
  // Gives NUL at the end of the text, which lets callers compare without a bounds check. A NUL
  // byte inside the text looks the same, so loops that copy content test the position instead.
  char Peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool AtEnd() const { return i_ >= s_.size(); }
  void SkipSpace() {
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
  }
  // The offset is where the cursor stands now; checks made after an argument list was read
  // therefore report a place behind the faulty text.
  Error Fail(std::string_view what) const {
    return Error(std::string(what) + " at offset " + std::to_string(i_));
  }
  // Leading white space is skipped even when the character does not match and false is returned.
  bool Consume(char c) {
    SkipSpace();
    if (Peek() != c) return false;
    ++i_;
    return true;
  }
  runtime::Status Expect(char c) {
    if (!Consume(c)) return Fail(std::string("expected ") + c);
    return {};
  }
  // A bare word: letters, digits, "_" and "$".
  std::string_view Word() {
    // The result is empty when the cursor is not on a word character, and it points into the
    // source text.
    size_t start = i_;
    while (i_ < s_.size() && IsIdent(s_[i_])) ++i_;
    return s_.substr(start, i_ - start);
  }

  // Entered with the cursor on the opening brace. The depth counts this object itself, so the
  // outermost one has depth 1.
  runtime::Status ReadObject(Document& doc, int depth) {
    if (depth > kMaxDepth) return Fail("nesting too deep");
    ++i_;  // {
    if (Consume('}')) return {};
    while (true) {
      SkipSpace();
      QX_ASSIGN_OR_RETURN(std::string key, ReadKey());
      QX_RETURN_IF_ERROR(Expect(':'));
      SkipSpace();
      // Taken after the white space and before the value: in `{ a: 12 }` the recorded span is [5,
      // 7).
      const size_t begin = i_;
      QX_ASSIGN_OR_RETURN(Value v, ReadValue(depth));
      if (depth == 1 && spans_ != nullptr) spans_->push_back({begin, i_});
      doc.Append(std::move(key), std::move(v));
      // A comma must be followed by another key, so `{ a: 1, }` fails in ReadKey at the brace.
      if (Consume(',')) continue;
      if (Consume('}')) return {};
      return Fail("expected , or }");
    }
  }

  Result<std::string> ReadKey() {
    char c = Peek();
    if (c == '"' || c == '\'') return ReadString();
    // Bare keys: anything up to the colon but delimiters and spaces (a.b, $set, $**).
    size_t start = i_;
    while (i_ < s_.size()) {
      char k = s_[i_];
      if (k == ':' || IsSpace(k) || k == ',' || k == '{' || k == '}' || k == '[' || k == ']' ||
          k == '"' || k == '\'')
        break;
      ++i_;
    }
    // A bare key cannot be empty, though a quoted one can.
    if (i_ == start) return Fail("expected a key");
    return std::string(s_.substr(start, i_ - start));
  }

  // Entered with the cursor on the opening quote. Only the same quote character ends the string;
  // the other kind is ordinary content.
  Result<std::string> ReadString() {
    const char q = s_[i_++];
    std::string out;
    while (true) {
      if (AtEnd()) return Fail("unterminated string");
      char c = s_[i_++];
      if (c == q) return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (AtEnd()) return Fail("unterminated string");
      char e = s_[i_++];
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          QX_ASSIGN_OR_RETURN(uint32_t cp, Hex4());
          if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(i_, 2) == "\\u") {
            size_t save = i_;
            i_ += 2;
            QX_ASSIGN_OR_RETURN(uint32_t lo, Hex4());
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              i_ = save;
            }
          }
          // A surrogate left without its partner has no valid UTF-8 form and becomes the
          // replacement character.
          if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
          gofmt::AppendUtf8(out, cp);
          break;
        }
        default:
          out += e;  // \" \' \\ \/ and any other escaped character as itself
      }
    }
  }

  Result<uint32_t> Hex4() {
    // Checked once up front, so the loop can index four characters without testing each.
    if (i_ + 4 > s_.size()) return Fail("short \\u escape");
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = HexVal(s_[i_++]);
      if (h < 0) return Fail("bad \\u escape");
      v = v << 4 | static_cast<uint32_t>(h);
    }
    return v;
  }

  // Shares the depth count with objects. After a comma a value is required, so `[1, ]` fails in
  // ReadValue.
  Result<Value> ReadArray(int depth) {
    if (depth > kMaxDepth) return Fail("nesting too deep");
    ++i_;  // [
    bsondoc::Array arr;
    if (Consume(']')) return Value(std::move(arr));
    while (true) {
      QX_ASSIGN_OR_RETURN(Value v, ReadValue(depth));
      arr.push_back(std::move(v));
      if (Consume(',')) continue;
      if (Consume(']')) return Value(std::move(arr));
      return Fail("expected , or ]");
    }
  }

  // A number: -?digits[.digits][e[+-]digits], or Infinity / NaN.
  Result<Value> ReadNumber() {
    // Kept before the sign, so that the sign is part of the converted text and can be looked at
    // again for Infinity.
    size_t start = i_;
    if (Peek() == '-' || Peek() == '+') ++i_;
    if (s_.substr(i_, 8) == "Infinity") {
      i_ += 8;
      constexpr double kInf = std::numeric_limits<double>::infinity();
      return Value(s_[start] == '-' ? -kInf : kInf);
    }
    bool is_float = false;
    size_t digits = i_;
    while (IsDigit(Peek())) ++i_;
    // At least one digit must come before a point or an exponent; a lone sign ends here.
    if (i_ == digits) return Fail("expected a value");
    if (Peek() == '.') {
      is_float = true;
      ++i_;
      while (IsDigit(Peek())) ++i_;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      is_float = true;
      ++i_;
      if (Peek() == '+' || Peek() == '-') ++i_;
      size_t exp = i_;
      while (IsDigit(Peek())) ++i_;
      if (i_ == exp) return Fail("bad exponent");
    }
    std::string num(s_.substr(start, i_ - start));
    if (!is_float) {
      // strtoll sets errno on overflow but does not clear it on success, so an old value would be
      // mistaken for a failure.
      errno = 0;
      long long v = std::strtoll(num.c_str(), nullptr, 10);
      // 5 becomes an int32; 5000000000 is above 2147483647 and becomes an int64;
      // 10000000000000000000 overflows strtoll and falls through to the double below.
      if (errno == 0) {
        if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max())
          return Value(static_cast<int32_t>(v));
        return Value::Int64(v);
      }
    }
    return Value(std::strtod(num.c_str(), nullptr));
  }

  // An integer argument, bare or quoted.
  Result<int64_t> IntArg() {
    SkipSpace();
    std::string text;
    if (Peek() == '"' || Peek() == '\'') {
      QX_ASSIGN_OR_RETURN(text, ReadString());
    } else {
      size_t start = i_;
      if (Peek() == '-' || Peek() == '+') ++i_;
      while (IsDigit(Peek())) ++i_;
      text = std::string(s_.substr(start, i_ - start));
    }
    // Needed before the conversion: for an empty text strtoll stops at its start, which is also
    // its end, and the check below would accept it as 0.
    if (text.empty()) return Fail("expected an integer");
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    // The whole text must be used, which refuses "7x" and a lone "-". Unlike a bare number, an
    // integer too large for 64 bits is an error here and does not turn into a double.
    if (errno != 0 || end != text.c_str() + text.size()) return Fail("bad integer");
    return static_cast<int64_t>(v);
  }

  Result<std::string> StringArg() {
    SkipSpace();
    // Quotes are required, so `ObjectId(5d93...)` with bare digits is refused.
    if (Peek() != '"' && Peek() != '\'') return Fail("expected a quoted argument");
    return ReadString();
  }

  runtime::Status Open() { return Expect('('); }
  runtime::Status Close() { return Expect(')'); }

  Result<Value> ReadObjectId() {
    QX_RETURN_IF_ERROR(Open());
    QX_ASSIGN_OR_RETURN(std::string hex, StringArg());
    QX_RETURN_IF_ERROR(Close());
    // The length is settled first, because the loop indexes all 24 characters.
    if (hex.size() != 24) return Fail("ObjectId needs 24 hex digits");
    bsondoc::ObjectId oid;
    for (size_t k = 0; k < 12; ++k) {
      int a = HexVal(hex[2 * k]), b = HexVal(hex[2 * k + 1]);
      if (a < 0 || b < 0) return Fail("ObjectId needs 24 hex digits");
      // The first digit of a pair is the high half: "5d" gives 5 << 4 | 13 = 93.
      oid.bytes[k] = static_cast<uint8_t>(a << 4 | b);
    }
    return Value(oid);
  }

  Result<Value> ReadBinData() {
    QX_RETURN_IF_ERROR(Open());
    QX_ASSIGN_OR_RETURN(int64_t sub, IntArg());
    if (sub < 0 || sub > 255) return Fail("bad BinData subtype");
    bsondoc::Binary bin{static_cast<uint8_t>(sub), {}};
    // The data argument may be left out; `BinData(0)` gives a value with no bytes.
    if (Consume(',')) {
      QX_ASSIGN_OR_RETURN(std::string b64, StringArg());
      QX_ASSIGN_OR_RETURN(bin.data, DecodeBase64(b64));
    }
    QX_RETURN_IF_ERROR(Close());
    return Value(std::move(bin));
  }

  Result<Value> ReadUUID() {
    QX_RETURN_IF_ERROR(Open());
    QX_ASSIGN_OR_RETURN(std::string text, StringArg());
    QX_RETURN_IF_ERROR(Close());
    // 4 is the BSON binary subtype for a UUID.
    bsondoc::Binary bin{4, {}};
    // The first digit of a pair waiting for its second, or -1 when none is waiting.
    int hi = -1;
    for (char c : text) {
      if (c == '-') continue;
      int h = HexVal(c);
      if (h < 0) return Fail("bad UUID");
      if (hi < 0) {
        hi = h;
      } else {
        bin.data += static_cast<char>(hi << 4 | h);
        hi = -1;
      }
    }
    // Hyphens were skipped wherever they stood, so what counts is exactly 32 hex digits; an odd
    // digit still waiting is also an error.
    if (hi >= 0 || bin.data.size() != 16) return Fail("bad UUID");
    return Value(std::move(bin));
  }

  Result<Value> ReadTimestamp() {
    SkipSpace();
    if (Peek() != '(') {  // the old form: Timestamp 1410358420000|1
      QX_ASSIGN_OR_RETURN(int64_t t, IntArg());
      // No white space is skipped here, so the bar must follow the first number directly.
      if (Peek() != '|') return Fail("expected |");
      ++i_;
      QX_ASSIGN_OR_RETURN(int64_t inc, IntArg());
      // The old form gives milliseconds and the value holds seconds: 1410358420000 / 1000 =
      // 1410358420. The form with parentheses below already has seconds and is not divided.
      return Value(bsondoc::Timestamp{static_cast<uint32_t>(t / 1000), static_cast<uint32_t>(inc)});
    }
    QX_RETURN_IF_ERROR(Open());
    QX_ASSIGN_OR_RETURN(int64_t t, IntArg());
    QX_RETURN_IF_ERROR(Expect(','));
    QX_ASSIGN_OR_RETURN(int64_t inc, IntArg());
    QX_RETURN_IF_ERROR(Close());
    return Value(bsondoc::Timestamp{static_cast<uint32_t>(t), static_cast<uint32_t>(inc)});
  }

  Result<Value> ReadDateArg() {
    QX_RETURN_IF_ERROR(Open());
    SkipSpace();
    if (Peek() == '"' || Peek() == '\'') {
      QX_ASSIGN_OR_RETURN(std::string text, ReadString());
      QX_RETURN_IF_ERROR(Close());
      auto t = iso8601::Parse(text, iso8601::UTC());
      if (!t.ok()) return Fail("bad date: " + t.error().message());
      // Milliseconds since the epoch must fit 64 bits (a zone offset can be very large).
      int64_t ms = 0;
      // The fraction is cut to whole milliseconds: 1569931200 s and 123000000 ns give
      // 1569931200000 + 123 = 1569931200123.
      if (__builtin_mul_overflow(t->unix_sec, int64_t{1000}, &ms) ||
          __builtin_add_overflow(ms, int64_t{t->nsec / 1'000'000}, &ms)) {
        return Fail("bad date: out of range");
      }
      return Value(bsondoc::DateTime{ms});
    }
    QX_ASSIGN_OR_RETURN(int64_t ms, IntArg());
    QX_RETURN_IF_ERROR(Close());
    return Value(bsondoc::DateTime{ms});
  }

  Result<Value> ReadDecimal() {
    QX_RETURN_IF_ERROR(Open());
    SkipSpace();
    std::string text;
    if (Peek() == '"' || Peek() == '\'') {
      QX_ASSIGN_OR_RETURN(text, ReadString());
    } else {
      // A bare argument runs to the parenthesis or to white space; whether it is a number is left
      // to the libbson conversion.
      size_t start = i_;
      while (!AtEnd() && s_[i_] != ')' && !IsSpace(s_[i_])) ++i_;
      text = std::string(s_.substr(start, i_ - start));
    }
    QX_RETURN_IF_ERROR(Close());
    bson_decimal128_t d;
    if (!bson_decimal128_from_string(text.c_str(), &d)) return Fail("bad NumberDecimal");
    return Value(bsondoc::Decimal128{d.low, d.high});
  }

  Result<Value> ReadRegex() {
    ++i_;  // /
    std::string pattern;
    while (true) {
      if (AtEnd()) return Fail("unterminated regular expression");
      char c = s_[i_++];
      if (c == '/') break;
      // The backslash and the character after it are both kept, so an escaped slash does not end
      // the pattern: /^a\/b/ gives the pattern ^a\/b with its backslash.
      if (c == '\\' && !AtEnd()) {
        pattern += c;
        c = s_[i_++];
      }
      pattern += c;
    }
    // Any run of word characters is taken as the flags, including none.
    std::string flags(Word());
    return Value(bsondoc::Regex{std::move(pattern), std::move(flags)});
  }

  // The depth given is that of the enclosing container; a nested one is read at depth + 1, while
  // scalars do not use it.
  Result<Value> ReadValue(int depth) {
    SkipSpace();
    char c = Peek();
    if (c == '{') {
      Document d;
      QX_RETURN_IF_ERROR(ReadObject(d, depth + 1));
      return Value(std::move(d));
    }
    if (c == '[') return ReadArray(depth + 1);
    if (c == '"' || c == '\'') {
      QX_ASSIGN_OR_RETURN(std::string s, ReadString());
      return Value(std::move(s));
    }
    if (c == '/') return ReadRegex();
    if (c == '-' || c == '+' || IsDigit(c)) return ReadNumber();
    size_t start = i_;
    // The whole word is taken before it is compared, so `trueish` does not match true.
    std::string_view w = Word();
    if (w == "true") return Value(true);
    if (w == "false") return Value(false);
    if (w == "null") return Value(bsondoc::Null{});
    if (w == "undefined") return Value(bsondoc::Undefined{});
    if (w == "NaN") return Value(std::nan(""));
    if (w == "Infinity") return Value(INFINITY);
    if (w == "MinKey" || w == "MaxKey") {
      // The parentheses are optional: `MinKey` and `MinKey()` give the same value.
      SkipSpace();
      if (Peek() == '(') {
        ++i_;
        QX_RETURN_IF_ERROR(Close());
      }
      if (w == "MinKey") return Value(bsondoc::MinKey{});
      return Value(bsondoc::MaxKey{});
    }
    if (w == "ObjectId") return ReadObjectId();
    if (w == "NumberLong") {
      QX_RETURN_IF_ERROR(Open());
      QX_ASSIGN_OR_RETURN(int64_t v, IntArg());
      QX_RETURN_IF_ERROR(Close());
      // Stays 64 bits wide whatever its size, so NumberLong(7) differs in type from a bare 7,
      // which is an int32.
      return Value::Int64(v);
    }
    if (w == "NumberInt") {
      QX_RETURN_IF_ERROR(Open());
      QX_ASSIGN_OR_RETURN(int64_t v, IntArg());
      QX_RETURN_IF_ERROR(Close());
      // Tested while still 64 bits wide; after the cast, 3000000000 could no longer be told from a
      // valid value.
      if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        return Fail("NumberInt out of range");
      return Value(static_cast<int32_t>(v));
    }
    if (w == "NumberDecimal") return ReadDecimal();
    if (w == "ISODate" || w == "Date") return ReadDateArg();
    if (w == "new") {
      SkipSpace();
      std::string_view d = Word();
      if (d != "Date" && d != "ISODate") return Fail("expected Date after new");
      return ReadDateArg();
    }
    if (w == "Timestamp") return ReadTimestamp();
    if (w == "BinData") return ReadBinData();
    if (w == "UUID") return ReadUUID();
    // Back to the start of the unknown word, so the error gives the offset where it begins.
    i_ = start;
    return Fail("expected a value");
  }

  std::string_view s_;
  // Not owned; null when the caller did not ask for spans.
  std::vector<ValueSpan>* spans_;
  size_t i_ = 0;
};

}  // namespace

Result<Document> Parse(std::string_view text) { return Reader(text, nullptr).Top(); }

Result<Document> Parse(std::string_view text, std::vector<ValueSpan>* spans) {
  // The pointer must not be null here. Spans from an earlier call are removed, but after a failed
  // parse the vector can hold those of the members read before the error.
  spans->clear();
  return Reader(text, spans).Top();
}

}  // namespace qx::shelljson
