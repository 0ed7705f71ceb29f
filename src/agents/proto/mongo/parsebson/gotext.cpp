#include "agents/proto/mongo/parsebson/gotext.h"

namespace qx::parsebson::internal {
namespace {

inline bool AsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the Unicode space that `s` begins with, or 0.
size_t LeadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (AsciiSpace(b(0))) return 1;
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (b(0) == 0xE2 && b(1) == 0x80 &&
        ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    }
    if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the Unicode space that `s` ends with, or 0. Each space's encoding begins with a
// lead byte, so a match at the end is exactly what decoding the last rune would give.
size_t TrailingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (AsciiSpace(static_cast<unsigned char>(s.back()))) return 1;
  for (size_t n : {size_t{2}, size_t{3}}) {
    if (s.size() >= n && LeadingSpace(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  // Fast path: printable ASCII at both ends.
  if (!s.empty()) {
    unsigned char a = static_cast<unsigned char>(s.front());
    unsigned char z = static_cast<unsigned char>(s.back());
    if (a > 0x20 && a < 0x80 && z > 0x20 && z < 0x80) return s;
  }
  while (size_t n = LeadingSpace(s)) s.remove_prefix(n);
  while (size_t n = TrailingSpace(s)) s.remove_suffix(n);
  return s;
}

void AppendLower(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c == 0xC4 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xB0) {
      out += 'i';  // U+0130
      i += 1;
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x84 &&
               static_cast<unsigned char>(s[i + 2]) == 0xAA) {
      out += 'k';  // U+212A
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
}

std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendLower(out, s);
  return out;
}

}  // namespace qx::parsebson::internal
