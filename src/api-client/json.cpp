/*
 * Validates, compacts and writes JSON text by hand, and decodes Base64. ScanValue is the one
 * grammar check: it walks the input with an explicit stack, leaves strings, numbers and literals
 * to small scanners that return the offset just past their token, and yields the value's [begin,
 * end) range. CompactJson makes a second pass over that range and relies on it being valid
 * already. JsonWriter appends to a single buffer and puts in the commas itself, and its Raw goes
 * through CompactJson. The writer keeps its first error and goes on writing, so a failure surfaces
 * only in Finish.
 */
#include "api-client/json.h"

#include <cmath>

#include "core/gofmt/gofmt.h"

namespace qx::apiclient {

using runtime::Error;
using runtime::Result;

namespace {

// Counts open containers: the 10000th nested bracket is accepted and the next one refused, which
// bounds the stack that hostile or broken input can build up.
constexpr size_t kMaxDepth = 10000;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The character in single quotes for an error text. Both quote characters are handled first
// because gofmt::Quote works with double quotes, so its escaping would be the wrong way round
// here. A byte from 0x80 up is taken as the code point of that number and encoded in two UTF-8
// bytes, so 0xe9 becomes c3 a9 and the message stays valid UTF-8 even when the input is not.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s;
  if (c < 0x80) {
    s = std::string(1, static_cast<char>(c));
  } else {
    s += static_cast<char>(0xc0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3f));
  }
  std::string q = gofmt::Quote(s);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

Error Invalid(char c, const char* context) {
  return Error("invalid character " + QuoteChar(static_cast<unsigned char>(c)) + " " + context);
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The end of the string literal that starts at s[i] == '"'.
Result<size_t> ScanString(std::string_view s, size_t i) {
  ++i;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    // Raw control bytes must be escaped in JSON. Bytes from 0x80 up pass without a UTF-8 check.
    if (c < 0x20) return Invalid(s[i], "in string literal");
    if (c == '\\') {
      if (i + 1 >= s.size()) return Error("unexpected EOF");
      char e = s[i + 1];
      if (e == 'u') {
        // Offsets 2 to 5 are the four digits after the backslash and the u. The end is tested
        // before each digit, so a cut-off escape counts as end of input, not as a bad character.
        for (size_t k = 2; k < 6; ++k) {
          if (i + k >= s.size()) return Error("unexpected EOF");
          if (Hex(s[i + k]) < 0) return Invalid(s[i + k], "in \\u hexadecimal character escape");
        }
        i += 6;
        continue;
      }
      if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return Invalid(e, "in string escape code");
      }
      i += 2;
      continue;
    }
    ++i;
  }
  return Error("unexpected EOF");
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Needs s[i] to be '-' or a digit. It stops at the first byte that cannot continue the number and
// leaves that byte to the caller.
Result<size_t> ScanNumber(std::string_view s, size_t i) {
  auto at_end = [&] { return i >= s.size(); };
  if (s[i] == '-') {
    ++i;
    if (at_end()) return Error("unexpected EOF");
    if (!IsDigit(s[i])) return Invalid(s[i], "in numeric literal");
  }
  // A leading zero is the whole integer part. For "01" the scan ends after the 0, and the caller
  // then rejects the 1 as a stray character.
  if (s[i] == '0') {
    ++i;
  } else {
    while (!at_end() && IsDigit(s[i])) ++i;
  }
  if (!at_end() && s[i] == '.') {
    ++i;
    if (at_end()) return Error("unexpected EOF");
    if (!IsDigit(s[i])) return Invalid(s[i], "after decimal point in numeric literal");
    while (!at_end() && IsDigit(s[i])) ++i;
  }
  if (!at_end() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (!at_end() && (s[i] == '+' || s[i] == '-')) ++i;
    if (at_end()) return Error("unexpected EOF");
    if (!IsDigit(s[i])) return Invalid(s[i], "in exponent of numeric literal");
    while (!at_end() && IsDigit(s[i])) ++i;
  }
  return i;
}

Result<size_t> ScanLiteral(std::string_view s, size_t i) {
  // The caller has already matched the first letter to t, f or n, so it only selects the word and
  // the comparison starts at the second letter.
  std::string_view word = s[i] == 't' ? "true" : s[i] == 'f' ? "false" : "null";
  for (size_t k = 1; k < word.size(); ++k) {
    if (i + k >= s.size()) return Error("unexpected EOF");
    if (s[i + k] != word[k]) {
      return Invalid(s[i + k], ("in literal " + std::string(word) + " (expecting " +
                                QuoteChar(static_cast<unsigned char>(word[k])) + ")")
                                   .c_str());
    }
  }
  return i + word.size();
}

// What may come next. The two "OrEnd" states hold only right after an opening bracket; a comma
// leads to kValue or kKey instead, which is how "[1,]" and a trailing comma in an object are
// refused.
enum class State { kValue, kArrayValueOrEnd, kKeyOrEnd, kKey, kColon, kObjectNext, kArrayNext };

// The end of the value that begins at the first non-blank byte at or after `i`.
Result<std::pair<size_t, size_t>> ScanValue(std::string_view s, size_t i) {
  // The open brackets, innermost last. Keeping them here rather than recursing means deep nesting
  // costs one byte a level and no call stack.
  std::vector<char> stack;
  State st = State::kValue;
  size_t begin = std::string_view::npos;
  for (;;) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    // Callers tell the two texts apart: "EOF" means that no value had begun, "unexpected EOF" that
    // one was cut short.
    if (i >= s.size()) return Error(begin == std::string_view::npos ? "EOF" : "unexpected EOF");
    if (begin == std::string_view::npos) begin = i;
    char c = s[i];
    bool value_done = false;
    switch (st) {
      case State::kArrayValueOrEnd:
        if (c == ']') {
          stack.pop_back();
          ++i;
          value_done = true;
          break;
        }
        [[fallthrough]];
      case State::kValue: {
        if (c == '{' || c == '[') {
          if (stack.size() >= kMaxDepth) return Error("exceeded max depth");
          stack.push_back(c);
          st = c == '{' ? State::kKeyOrEnd : State::kArrayValueOrEnd;
          ++i;
          break;
        }
        Result<size_t> end = Error("");
        if (c == '"') {
          end = ScanString(s, i);
        } else if (c == '-' || IsDigit(c)) {
          end = ScanNumber(s, i);
        } else if (c == 't' || c == 'f' || c == 'n') {
          end = ScanLiteral(s, i);
        } else {
          return Invalid(c, "looking for beginning of value");
        }
        if (!end.ok()) return end.error();
        i = *end;
        value_done = true;
        break;
      }
      case State::kKeyOrEnd:
        if (c == '}') {
          stack.pop_back();
          ++i;
          value_done = true;
          break;
        }
        [[fallthrough]];
      case State::kKey: {
        if (c != '"') return Invalid(c, "looking for beginning of object key string");
        auto end = ScanString(s, i);
        if (!end.ok()) return end.error();
        i = *end;
        st = State::kColon;
        break;
      }
      case State::kColon:
        if (c != ':') return Invalid(c, "after object key");
        ++i;
        st = State::kValue;
        break;
      case State::kObjectNext:
        if (c == ',') {
          ++i;
          st = State::kKey;
        } else if (c == '}') {
          stack.pop_back();
          ++i;
          value_done = true;
        } else {
          return Invalid(c, "after object key:value pair");
        }
        break;
      case State::kArrayNext:
        if (c == ',') {
          ++i;
          st = State::kValue;
        } else if (c == ']') {
          stack.pop_back();
          ++i;
          value_done = true;
        } else {
          return Invalid(c, "after array element");
        }
        break;
    }
    // A closed container is itself a finished value of its parent, so scalars and brackets share
    // this step. With "[1]", the 1 leaves '[' on the stack and gives kArrayNext; the ']' then
    // empties the stack and the range 0 to 3 is returned. Bytes after it are not looked at.
    if (value_done) {
      if (stack.empty()) return std::make_pair(begin, i);
      st = stack.back() == '{' ? State::kObjectNext : State::kArrayNext;
    }
  }
}

}  // namespace

Result<std::pair<size_t, size_t>> ScanFirstValue(std::string_view in) { return ScanValue(in, 0); }

Result<std::string> CompactJson(std::string_view in) {
  auto ext = ScanValue(in, 0);
  if (!ext.ok()) {
    // The scanner's two end-of-input texts become one here, since a complete document is expected.
    if (ext.error().message() == "EOF") return Error("unexpected end of JSON input");
    if (ext.error().message() == "unexpected EOF") return Error("unexpected end of JSON input");
    return ext.error();
  }
  for (size_t i = ext->second; i < in.size(); ++i) {
    if (!IsSpace(in[i])) return Invalid(in[i], "after top-level value");
  }
  std::string out;
  out.reserve(ext->second - ext->first);
  bool in_string = false;
  for (size_t i = ext->first; i < ext->second; ++i) {
    char c = in[i];
    if (!in_string) {
      if (IsSpace(c)) continue;
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    if (c == '\\') {
      out += c;
      out += in[++i];
      continue;
    }
    if (c == '"') in_string = false;
    if (c == '<' || c == '>' || c == '&') {
      out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
      continue;
    }
    // U+2028 and U+2029 are the bytes e2 80 a8 and e2 80 a9. The loop's own increment takes the
    // first byte, so only two more are skipped.
    if (c == '\xe2' && i + 2 < ext->second && in[i + 1] == '\x80' &&
        (in[i + 2] == '\xa8' || in[i + 2] == '\xa9')) {
      out += in[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

// The result is never the absent value: even an empty `s` gives a pair of quotes.
RawJson RawJson::Text(std::string_view s) {
  RawJson r;
  AppendJsonString(r.text, s);
  return r;
}

// Blank input is an error, so a successful result is never empty.
Result<RawJson> RawJson::Parse(std::string_view json) {
  auto c = CompactJson(json);
  if (!c.ok()) return c.error();
  return RawJson{std::move(*c)};
}

Result<std::string> Base64Decode(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  // Line breaks inside the text are skipped: a wrapped text decodes as the one it wraps.
  std::string clean;
  for (char c : s) {
    if (c != '\r' && c != '\n') clean += c;
  }
  if (clean.size() % 4 != 0) {
    // The offset is the start of the incomplete last group, counted without line breaks: 7
    // characters report byte 4.
    return Error("illegal base64 data at input byte " + std::to_string(clean.size() / 4 * 4));
  }
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + static_cast<size_t>(k)];
      // Padding counts only in the last two places of the final group. Anywhere else '=' falls
      // through to val(), which returns -1 for it.
      if (c == '=' && i + 4 == clean.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      v[k] = val(c);
      // The pad test refuses a character after padding, as in "ab=c".
      if (v[k] < 0 || pad > 0) {
        return Error("illegal base64 data at input byte " +
                     std::to_string(i + static_cast<size_t>(k)));
      }
    }
    // Four 6-bit values make 24 bits, and each '=' drops one output byte. "AQ==" gives 0 and 16,
    // so n is 0x10000 and only the byte 0x01 is written.
    uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                 (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

// ---- the writer ----

void JsonWriter::BeforeValue() {
  // A value right after its key needs no comma, since Key() has already placed it. Otherwise the
  // innermost container's flag decides. At top level there is no flag, so nothing separates two
  // values written there.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  // Pushed after BeforeValue(), which must see the parent's flag, not the new one.
  first_.push_back(true);
}

void JsonWriter::EndObject() {
  out_ += '}';
  // Needs a matching BeginObject(): popping an empty vector is undefined.
  first_.pop_back();
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  first_.push_back(true);
}

void JsonWriter::EndArray() {
  out_ += ']';
  first_.pop_back();
}

void JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(out_, key);
  out_ += ':';
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(out_, s);
}

void JsonWriter::Bytes(std::string_view b) {
  BeforeValue();
  out_ += '"';
  out_ += Base64(b);
  out_ += '"';
}

void JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
}

void JsonWriter::Int(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
}

void JsonWriter::UintText(uint64_t v) {
  BeforeValue();
  out_ += '"';
  out_ += std::to_string(v);
  out_ += '"';
}

void JsonWriter::Float(double v) {
  BeforeValue();
  if (std::isnan(v) || std::isinf(v)) {
    // Only the first failure is kept. The null keeps the text well formed for the calls that
    // follow.
    if (!error_) error_ = Error("json: unsupported value: " + gofmt::FormatFloat(v, 'g', -1, 64));
    out_ += "null";
    return;
  }
  double a = std::fabs(v);
  // Exponent form is for magnitudes below 1e-6 or from 1e21 up. Zero is excluded, or it would
  // count as tiny.
  char f = a != 0 && (a < 1e-6 || a >= 1e21) ? 'e' : 'f';
  std::string s = gofmt::FormatFloat(v, f, -1, 64);
  if (f == 'e') {
    // e-09 -> e-9
    size_t n = s.size();
    // "1e-07" loses its zero, while "1e-10" has a 1 in that place and stays. Positive exponents
    // start at 21 and need no trimming.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out_ += s;
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

void JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  // Tested first because CompactJson would reject an empty text.
  if (json.empty()) {
    out_ += "null";
    return;
  }
  auto c = CompactJson(json);
  if (!c.ok()) {
    if (!error_)
      error_ =
          Error("json: error calling MarshalJSON for type json.RawMessage: " + c.error().message());
    out_ += "null";
    return;
  }
  out_ += *c;
}

Result<std::string> JsonWriter::Finish() && {
  // A recorded error wins over the text. Containers left open are not detected.
  if (error_) return *error_;
  return std::move(out_);
}

}  // namespace qx::apiclient
