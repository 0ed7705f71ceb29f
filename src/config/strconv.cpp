/*
 * Turns text into booleans, integers, floats and durations by Go's rules, and reports bad input
 * through a status, an empty optional or an error. ParseInt takes off the sign, leaves base and
 * digits to ParseUint, then fits the magnitude into the signed range. ParseFloat tries the special
 * words, checks the grammar itself, and only then gives the text, freed of underscores, to strtod.
 * ParseDuration consumes number and unit pairs from the front and sums them as unsigned
 * nanoseconds, applying the sign at the end.
 */
#include "config/strconv.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace qx::config {
namespace {

// Sets the bit (32) in which upper and lower case ASCII letters differ. Only letters land in 'a'
// to 'z', but other bytes change too, 0x10 becoming '0', so digits are tested on the raw
// character.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Underscores only between digits, or between a base prefix and a digit.
bool UnderscoreOK(std::string_view s) {
  // Holds the kind of the last character: '^' for the start, '0' for a digit or base prefix, '_'
  // for an underscore, '!' for the rest. "0x_1f" passes because the prefix counts as a digit;
  // "1__0" fails at the second underscore.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (IsDigit(c) || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Length of the common prefix of s and the lower-case word, ignoring case.
size_t CommonPrefixLenIgnoreCase(std::string_view s, std::string_view word) {
  size_t n = 0;
  while (n < s.size() && n < word.size() && Lower(s[n]) == word[n]) ++n;
  return n;
}

// "inf", "infinity" (signed) and "nan", which must make up the whole text.
bool Special(std::string_view s, double* out) {
  if (s.empty()) return false;
  double sign = 1;
  size_t nsign = 0;
  // A sign falls through to the infinity case, so "+nan" matches no letter of "infinity" and is
  // refused.
  switch (s[0]) {
    case '+':
    case '-':
      if (s[0] == '-') sign = -1;
      nsign = 1;
      s.remove_prefix(1);
      [[fallthrough]];
    case 'i':
    case 'I': {
      size_t n = CommonPrefixLenIgnoreCase(s, "infinity");
      // A partial word counts as "inf" alone. "infinit" matches 7 letters, is cut to 3, and then
      // fails because 3 is not its full length.
      if (n > 3 && n < 8) n = 3;
      if ((n == 3 || n == 8) && nsign + n == nsign + s.size()) {
        *out = sign * std::numeric_limits<double>::infinity();
        return true;
      }
      return false;
    }
    case 'n':
    case 'N':
      if (s.size() == 3 && CommonPrefixLenIgnoreCase(s, "nan") == 3) {
        *out = std::numeric_limits<double>::quiet_NaN();
        return true;
      }
      return false;
    default:
      return false;
  }
}

// Whether the whole text is a decimal or hexadecimal float literal.
bool ValidFloatSyntax(std::string_view s) {
  // strtod would also take leading spaces, "nan(1)" and a hexadecimal number without exponent, so
  // the grammar is settled here first.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool underscores = false, saw_dot = false, saw_digits = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      // Stopping at a second point leaves i short of the end, which the length test below turns
      // into a refusal, as for "1.2.3".
      if (saw_dot) break;
      saw_dot = true;
    } else if (IsDigit(c) || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw_digits = true;
    } else {
      break;
    }
  }
  if (!saw_digits) return false;
  const char exp_char = hex ? 'p' : 'e';
  if (i < s.size() && Lower(s[i]) == exp_char) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !IsDigit(s[i])) return false;
    for (; i < s.size() && (IsDigit(s[i]) || s[i] == '_'); ++i) underscores |= s[i] == '_';
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs a 'p' exponent
  }
  if (i != s.size()) return false;
  return !underscores || UnderscoreOK(s);
}

}  // namespace

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// The first digit that fails decides. Twenty nines followed by 'x' give kRange, since the overflow
// is met before the 'x' is read.
NumStatus ParseUint(std::string_view s, int bits, uint64_t* out) {
  *out = 0;
  if (s.empty()) return NumStatus::kSyntax;
  const std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A lone "0" leaves no digits and comes out as 0. "0x" is too short for a prefix, so its 'x'
      // is read as digit 33 and refused in base 8.
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Shifting a 64-bit value by 64 is undefined, so full width is handled apart. For 8 bits the
  // limit is 255.
  const uint64_t max_val =
      bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  // The smallest n for which n * base no longer fits in 64 bits; for base 16 it is 2^60.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (const char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (IsDigit(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a') + 10;
    } else {
      return NumStatus::kSyntax;
    }
    if (d >= base) {
      *out = 0;
      return NumStatus::kSyntax;
    }
    if (n >= cutoff) {
      *out = max_val;
      return NumStatus::kRange;
    }
    n *= base;
    const uint64_t n1 = n + d;
    // The product can't wrap after the cutoff test, but adding the digit can, and then n1 is
    // smaller than n.
    if (n1 < n || n1 > max_val) {
      *out = max_val;
      return NumStatus::kRange;
    }
    n = n1;
  }
  // Checks the text with its prefix, because an underscore may directly follow "0x".
  if (underscores && !UnderscoreOK(s0)) {
    *out = 0;
    return NumStatus::kSyntax;
  }
  *out = n;
  return NumStatus::kOk;
}

NumStatus ParseInt(std::string_view s, int bits, int64_t* out) {
  *out = 0;
  if (s.empty()) return NumStatus::kSyntax;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t un;
  const NumStatus st = ParseUint(s, bits, &un);
  // kRange is not returned yet, since the sign decides which limit applies. The saturated value
  // from ParseUint then trips one of the two tests below.
  if (st == NumStatus::kSyntax) return st;
  // Needs bits from 1 to 64. For 8 bits the cutoff is 128: 128 is out of range and gives 127,
  // while -128 still fits.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (!neg && un >= cutoff) {
    *out = static_cast<int64_t>(cutoff - 1);
    return NumStatus::kRange;
  }
  if (neg && un > cutoff) {
    *out = cutoff == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                         : -static_cast<int64_t>(cutoff);
    return NumStatus::kRange;
  }
  if (neg) {
    *out =
        un == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(un);
  } else {
    *out = static_cast<int64_t>(un);
  }
  return st;
}

NumStatus ParseFloat(std::string_view s, double* out) {
  *out = 0;
  if (Special(s, out)) return NumStatus::kOk;
  if (!ValidFloatSyntax(s)) return NumStatus::kSyntax;
  std::string clean;
  clean.reserve(s.size());
  for (const char c : s) {
    if (c != '_') clean += c;
  }
  // strtod sets errno on a range error but never clears it, so an old ERANGE would be mistaken for
  // one of this call.
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return NumStatus::kSyntax;
  *out = v;
  if (errno == ERANGE && std::isinf(v)) return NumStatus::kRange;
  return NumStatus::kOk;  // an underflow rounds to zero or a subnormal without error
}

namespace {

// The magnitude of the lowest int64, one more than the highest; durations are summed up to this
// bound so that the lowest can be reached.
constexpr uint64_t kOneShl63 = uint64_t{1} << 63;

// The time package's quoting: non-ASCII and control bytes as \xHH.
std::string TimeQuote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

// [0-9]*; false on overflow.
bool LeadingInt(std::string_view& s, uint64_t* x) {
  size_t i = 0;
  *x = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Tested before multiplying, so that the next step can't wrap in 64 bits.
    if (*x > kOneShl63 / 10) return false;
    *x = *x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (*x > kOneShl63) return false;
  }
  s.remove_prefix(i);
  return true;
}

// [0-9]* after the point; digits beyond what fits are dropped.
void LeadingFraction(std::string_view& s, uint64_t* x, double* scale) {
  size_t i = 0;
  *x = 0;
  *scale = 1;
  // Digits past the limit are still consumed, or the caller would find a digit where the unit
  // belongs. ".25" gives x = 25 and scale = 100.
  bool overflow = false;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    if (*x > (kOneShl63 - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = *x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kOneShl63) {
      overflow = true;
      continue;
    }
    *x = y;
    *scale *= 10;
  }
  s.remove_prefix(i);
}

// Zero marks an unknown unit, and the caller must test for it before dividing by the result. The
// micro sign and the Greek mu are both accepted.
uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ull * 1000000000;
  if (u == "h") return 3600ull * 1000000000;
  return 0;
}

}  // namespace

// For "1h30m" the first round adds 3600 s and the second 1800 s, 5400 s in all. `orig` keeps the
// full text for errors while s shrinks.
runtime::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return runtime::Error("time: invalid duration " + TimeQuote(orig)); };
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    const size_t pl = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, &v)) return invalid();
    // A shorter s proves that digits were there, which the value 0 could not. "1.s" and ".5s"
    // pass, ".s" does not.
    const bool pre = pl != s.size();
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t fl = s.size();
      LeadingFraction(s, &f, &scale);
      post = fl != s.size();
    }
    if (!pre && !post) return invalid();
    size_t i = 0;
    for (; i < s.size(); ++i) {
      if (s[i] == '.' || IsDigit(s[i])) break;
    }
    if (i == 0) return runtime::Error("time: missing unit in duration " + TimeQuote(orig));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = UnitNanos(u);
    if (unit == 0) {
      return runtime::Error("time: unknown unit " + TimeQuote(u) + " in duration " +
                            TimeQuote(orig));
    }
    if (v > kOneShl63 / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5s" f is 5 and scale 10, which adds 5 * (1e9 / 10) = 500000000 ns. Parts of a
      // nanosecond are cut off.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kOneShl63) return invalid();
    }
    d += v;
    if (d > kOneShl63) return invalid();
  }
  if (neg) {
    // 2^63 has no positive int64 to negate, so the lowest value is returned directly; without a
    // minus the same sum is refused below.
    return std::chrono::nanoseconds(d == kOneShl63 ? std::numeric_limits<int64_t>::min()
                                                   : -static_cast<int64_t>(d));
  }
  if (d > kOneShl63 - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

}  // namespace qx::config
