/*
 * Renders strings, floats, durations, times and bytes as text the way Go's standard library does,
 * and trims, splits and compares text byte by byte. The Append functions add to the end of the
 * caller's string; Quote and FormatFloat wrap two of them around a fresh one. Float output has two
 * stages, except for 'f' with an explicit precision: ScientificDigits takes rounded digits and a
 * point position from std::to_chars, then AppendE or AppendF lays them out. Nothing is kept
 * between calls, but FormatTime depends on the process's time zone.
 */
#include "core/gofmt/gofmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace qx::gofmt {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or -1 and 1 for
// an invalid byte (Go's utf8.RuneError with width 1).
std::pair<int32_t, int> DecodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  // Checks the bound before reading, so a sequence cut off by the end of the text counts as
  // invalid. The && chains below rely on this to stop before at() reads past the end.
  auto cont = [&](size_t k) {
    return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80;
  };
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]) & 0x3F; };
  // Lead bytes start at 0xC2 because 0xC0 and 0xC1 could only encode ASCII in an overlong form.
  // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(i + 1)) return {((b0 & 0x1F) << 6) | at(i + 1), 2};
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(i + 1) && cont(i + 2)) {
    int32_t r = ((b0 & 0x0F) << 12) | (at(i + 1) << 6) | at(i + 2);
    // Rejects overlong forms and UTF-16 surrogates. The width of 1 makes the caller retry at the
    // very next byte, so ED A0 80 is reported as three invalid bytes.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
    return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    int32_t r = ((b0 & 0x07) << 18) | (at(i + 1) << 12) | (at(i + 2) << 6) | at(i + 3);
    if (r < 0x10000 || r > 0x10FFFF) return {-1, 1};
    return {r, 4};
  }
  return {-1, 1};
}

// An approximation of unicode.IsPrint for code points above ASCII: letters, marks, numbers,
// punctuation and symbols print; other spaces, format characters, controls and private use
// do not.
bool IsPrintNonASCII(int32_t r) {
  if (r <= 0xA0) return false;  // C1 controls and no-break space
  if (r == 0xAD || r == 0x61C || r == 0x1680 || r == 0x180E || r == 0x3000 || r == 0xFEFF) {
    return false;
  }
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xF0000) return false;
  return true;
}

const char kHex[] = "0123456789abcdef";

void AppendHexEscape(std::string& out, char prefix, uint32_t v, int digits) {
  out += '\\';
  out += prefix;
  for (int k = digits - 1; k >= 0; --k) out += kHex[(v >> (4 * k)) & 0xF];
}

// Shortest or fixed-precision decimal digits of |v| in scientific form: digits without the
// point and the decimal exponent dp such that v = 0.d1d2... x 10^dp.
struct Digits {
  std::string d;
  int dp = 0;
};

// Lets std::to_chars round, then splits its text at the 'e'. With prec 3, 1234.5678 becomes
// "1.235e+03", hence d = "1235" and dp = 4. The value must be finite, since "inf" and "nan" have
// no exponent to find.
Digits ScientificDigits(double v, int bits, int prec /* digits after the first, -1 shortest */) {
  char buf[64];
  std::to_chars_result r;
  if (prec < 0) {
    // Shortest digits depend on the type: 0.1f widened to double would need many more digits to
    // read back than the "0.1" that is enough for a float.
    r = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                   std::chars_format::scientific)
                   : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, prec);
  }
  std::string_view s(buf, r.ptr - buf);
  Digits out;
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  for (char c : mant) {
    if (c >= '0' && c <= '9') out.d += c;
  }
  int exp = 0;
  // std::from_chars accepts a minus sign but not a plus, so the plus is stepped over first.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  out.dp = exp + 1;
  if (out.d == "0") out.dp = 1;
  return out;
}

// Here prec counts digits after the point, and missing ones are filled with zeros. The exponent
// gets at least two digits, so 5 is written as e+05 and 100 as e+100.
void AppendE(std::string& out, const Digits& dg, int prec) {
  out += dg.d.empty() ? '0' : dg.d[0];
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) out += i < static_cast<int>(dg.d.size()) ? dg.d[i] : '0';
  }
  out += 'e';
  int exp = dg.d == "0" ? 0 : dg.dp - 1;
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  out += std::to_string(exp);
}

void AppendF(std::string& out, const Digits& dg, int prec) {
  const int nd = static_cast<int>(dg.d.size());
  if (dg.dp > 0) {
    // Positions past the stored digits become zeros: d = "1" with dp = 7 gives 1000000.
    for (int i = 0; i < dg.dp; ++i) out += i < nd ? dg.d[i] : '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; ++i) {
      // A negative j is a zero between the point and the first digit. For 0.0001, d = "1" and dp =
      // -3, so j runs -3, -2, -1, 0 and yields 0001.
      int j = dg.dp + i;
      out += (j >= 0 && j < nd) ? dg.d[j] : '0';
    }
  }
}

// Fraction of v / 10^prec into the tail, without trailing zeros (time.Duration's fmtFrac).
std::string FmtFrac(uint64_t& v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) frac.insert(frac.begin(), '.');
  return frac;
}

}  // namespace

// The returned pointers are string literals and need no freeing. The quote and the backslash are
// absent here because AppendQuote handles them itself.
const char* ShortEscape(uint32_t r) {
  switch (r) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    default:
      return nullptr;
  }
}

void AppendQuote(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto [r, w] = DecodeRune(s, i);
    // Escapes just this raw byte and resumes at the next one, so valid text after a bad byte is
    // still decoded normally.
    if (r < 0) {
      AppendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r >= 0x20 && r < 0x7F) {
      out += static_cast<char>(r);
    } else if (r >= 0x80 && IsPrintNonASCII(r)) {
      // Copies the original bytes rather than encoding r again.
      out.append(s.substr(i, w));
    } else {
      if (const char* e = ShortEscape(static_cast<uint32_t>(r))) {
        out += e;
      } else if (r < 0x20 || r == 0x7F) {
        AppendHexEscape(out, 'x', static_cast<uint32_t>(r), 2);
      } else if (r < 0x10000) {
        AppendHexEscape(out, 'u', static_cast<uint32_t>(r), 4);
      } else {
        AppendHexEscape(out, 'U', static_cast<uint32_t>(r), 8);
      }
    }
    i += w;
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuote(out, s);
  return out;
}

void AppendFloat(std::string& out, double v, char fmt, int prec, int bits) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // signbit also catches negative zero, which v < 0 would miss, so -0.0 is written as -0. The sign
  // is removed from v next, or the fixed branch of 'f' would write it a second time.
  if (std::signbit(v)) out += '-';
  v = std::fabs(v);
  const bool shortest = prec < 0;
  switch (fmt) {
    case 'e': {
      Digits dg = ScientificDigits(v, bits, shortest ? -1 : prec);
      AppendE(out, dg, shortest ? static_cast<int>(dg.d.size()) - 1 : prec);
      return;
    }
    case 'f': {
      if (shortest) {
        Digits dg = ScientificDigits(v, bits, -1);
        // Keeps only the decimals the digits reach: 1.5 has d = "15" and dp = 1, so one decimal,
        // while 1e6 has d = "1" and dp = 7, so none.
        AppendF(out, dg, std::max(static_cast<int>(dg.d.size()) - dg.dp, 0));
      } else {
        char buf[400];
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, prec);
        out.append(buf, r.ptr);
      }
      return;
    }
    default: {  // 'g'
      // For 'g', prec counts significant digits, so at least one is needed. A zero would also
      // reach ScientificDigits as -1, which means shortest.
      if (prec == 0) prec = 1;
      Digits dg = ScientificDigits(v, bits, shortest ? -1 : prec - 1);
      if (!shortest) {
        // Go drops trailing zeros of %g with an explicit precision.
        while (dg.d.size() > 1 && dg.d.back() == '0') dg.d.pop_back();
      }
      const int nd = static_cast<int>(dg.d.size());
      // Shortest output switches to an exponent at 10^6 whatever its digit count: 999999 stays
      // plain and 1e6 becomes 1e+06.
      int eprec = shortest ? 6 : prec;
      if (!shortest && eprec > nd && nd >= dg.dp) eprec = nd;
      int p = shortest ? nd : prec;
      int exp = dg.dp - 1;
      if (dg.d == "0") exp = 0;
      // exp is the power of ten of the first digit. 0.0001 has -4 and stays positional; 0.00001
      // has -5 and becomes 1e-05.
      if (exp < -4 || exp >= eprec) {
        if (p > nd) p = nd;
        AppendE(out, dg, p - 1);
        return;
      }
      // When digits may follow the point, count only those that exist, so no padding zeros appear.
      // For 100 with prec 3, p equals dp, giving no decimals, and AppendF restores the zeros
      // trimmed above.
      if (p > dg.dp) p = nd;
      AppendF(out, dg, std::max(p - dg.dp, 0));
    }
  }
}

std::string FormatFloat(double v, char fmt, int prec, int bits) {
  std::string s;
  AppendFloat(s, v, fmt, prec, bits);
  return s;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Negates in unsigned arithmetic because the smallest int64_t has no positive counterpart.
  uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ull) {
    if (u == 0) return "0s";
    std::string unit;
    int prec;
    if (u < 1000ull) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ull) {
      prec = 3;
      unit = "\xC2\xB5s";  // µs
    } else {
      prec = 6;
      unit = "ms";
    }
    // FmtFrac must run before u is printed, because it reduces u to the whole part in the chosen
    // unit.
    std::string frac = FmtFrac(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    // Built from right to left: seconds first, then minutes and hours put in front. For 3600 s, u
    // goes 3600, 60, 1, which gives "0s", "0m0s" and "1h0m0s". Hours are the last unit and are not
    // reduced to days.
    std::string frac = FmtFrac(u, 9);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  if (neg) out.insert(out.begin(), '-');
  return out;
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Integer division rounds toward zero, so times before the epoch need a borrow to keep the
  // fraction positive: -0.25 s becomes secs = -1 and frac = 750000000.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  // localtime_r fills the caller's tm, unlike localtime, whose shared buffer another thread could
  // overwrite.
  localtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (frac != 0) {
    // The nine-digit padding keeps leading zeros, so 6 ms starts as .006000000. Trimming the tail
    // stops at a digit because frac is not zero here.
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is split off first because / and % on a negative offset would put a minus in both
  // parts. An offset of -12600 seconds prints as -0330.
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, " %c%02ld%02ld %s", sign, off / 3600, (off % 3600) / 60,
                tm.tm_zone ? tm.tm_zone : "");
  out += buf;
  return out;
}

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        out += static_cast<char>(c);
      } else {
        switch (c) {
          case '"':
            out += "\\\"";
            break;
          case '\\':
            out += "\\\\";
            break;
          case '\b':
            out += "\\b";
            break;
          case '\f':
            out += "\\f";
            break;
          case '\n':
            out += "\\n";
            break;
          case '\r':
            out += "\\r";
            break;
          case '\t':
            out += "\\t";
            break;
          default:
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
      }
      ++i;
      continue;
    }
    // A UTF-8 sequence: kept when valid, U+FFFD otherwise; U+2028 and U+2029 escaped.
    size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
    // A length of 0 marks a continuation byte in lead position. The size test must pass before the
    // loop below reads s[i + k].
    bool ok = len > 0 && c < 0xf5 && i + len <= s.size();
    uint32_t cp = 0;
    if (ok) {
      // Keeps the payload bits of the lead byte: the mask is 0x1f, 0x0f or 0x07 for lengths 2, 3
      // and 4.
      cp = c & (0x7f >> len);
      for (size_t k = 1; k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xc0) != 0x80) {
          ok = false;
          break;
        }
        cp = (cp << 6) | (cc & 0x3f);
      }
    }
    if (ok) {
      // Smallest code point for each length, indexed by len. Anything lower is an overlong form:
      // C0 80 decodes to 0, below 0x80, and is refused.
      static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    }
    if (!ok) {
      // Only one byte is skipped, so a broken sequence can give several replacements: ED A0 80
      // yields three.
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(std::string_view b) {
  std::string out;
  // Exact size of the result: every started group of three bytes takes four characters.
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < b.size(); i += 3) {
    // The casts to uint8_t stop bytes from 0x80 up from sign-extending into the other bytes' bits.
    // Three bytes form 24 bits, read as four 6-bit indexes: "Man" gives TWFu.
    uint32_t v = (static_cast<uint8_t>(b[i]) << 16) | (static_cast<uint8_t>(b[i + 1]) << 8) |
                 static_cast<uint8_t>(b[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (i + 1 == b.size()) {
    // One byte left over fills two characters, the second padded with zero bits: "M" gives TQ==.
    uint32_t v = static_cast<uint8_t>(b[i]) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == b.size()) {
    // Two bytes left over fill three characters: "Ma" gives TWE=.
    uint32_t v = (static_cast<uint8_t>(b[i]) << 16) | (static_cast<uint8_t>(b[i + 1]) << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string JoinList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

void AppendStringMapLiteral(std::string& out, const std::map<std::string, std::string>& m) {
  out += "map[string]string{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    AppendQuote(out, k);
    out += ':';
    AppendQuote(out, v);
  }
  out += '}';
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Folding ASCII letters never changes the length, so differing sizes settle the answer.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

bool ContainsFold(std::string_view s, std::string_view substr) {
  if (substr.size() > s.size()) return false;
  // Compares at each offset in turn. An empty substr matches at offset 0, even in an empty s.
  for (size_t at = 0; at + substr.size() <= s.size(); ++at) {
    if (EqualFold(s.substr(at, substr.size()), substr)) return true;
  }
  return false;
}

namespace {

// Takes an unsigned char and does not consult the locale, unlike isspace.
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
    // The match must fill the whole tail. For a tail of " a" LeadingSpace gives 1, not 2, so the
    // blank before the letter is not taken for a trailing space.
    if (s.size() >= n && LeadingSpace(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // Example: U+20AC becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string_view TrimSpace(std::string_view s) {
  // Fast path: printable ASCII at both ends.
  if (!s.empty()) {
    unsigned char a = static_cast<unsigned char>(s.front());
    unsigned char z = static_cast<unsigned char>(s.back());
    // A byte from 0x80 up at either end may belong to a Unicode space, so it takes the slower
    // loops. The result is a view into the caller's text and must not outlive it.
    if (a > 0x20 && a < 0x80 && z > 0x20 && z < 0x80) return s;
  }
  while (size_t n = LeadingSpace(s)) s.remove_prefix(n);
  while (size_t n = TrailingSpace(s)) s.remove_suffix(n);
  return s;
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t from = 0;
  // sep must not be empty: find would match at `from` every time and the loop would never advance.
  for (size_t at; (at = s.find(sep, from)) != std::string_view::npos; from = at + sep.size()) {
    out.push_back(s.substr(from, at - from));
  }
  // `from` can equal s.size() after a closing separator; substr accepts that and gives the empty
  // last piece.
  out.push_back(s.substr(from));
  return out;
}

std::string_view TrimAsciiSpace(std::string_view s) {
  while (!s.empty() && AsciiSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && AsciiSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace qx::gofmt
