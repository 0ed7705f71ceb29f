// Text forms of values as the agent's messages write them: Go's %v (`V`, `Sprint`), %q (`Quote`),
// floats (`FormatFloat`), durations ("1m30s"); the shared text helpers (`Split`, `TrimSpace`...).
//
//   gofmt::V(std::vector<int>{1, 2})            -> "[1 2]"
//   gofmt::V(1e6)                               -> "1e+06"
//   gofmt::FormatDuration(std::chrono::seconds(90)) -> "1m30s"
//   gofmt::Quote("a\"b")                        -> "\"a\\\"b\""
//
// A type takes part by offering `std::string String() const`: that text is its %v form.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/runtime/result.h"

namespace qx::gofmt {

// strconv.Quote: double-quoted with Go escapes; invalid UTF-8 bytes as \xHH.
std::string Quote(std::string_view s);
void AppendQuote(std::string& out, std::string_view s);
// Go's short escape of a control character (a backslash and "n" for a line feed; likewise
// a, b, f, r, t and v), or nullptr for one that has none.
const char* ShortEscape(uint32_t r);

// strconv.FormatFloat(v, fmt, prec, bits) for fmt 'g', 'e' and 'f'; prec -1 is the shortest
// text that reads back as the same value.
std::string FormatFloat(double v, char fmt = 'g', int prec = -1, int bits = 64);
void AppendFloat(std::string& out, double v, char fmt = 'g', int prec = -1, int bits = 64);

// time.Duration.String().
std::string FormatDuration(std::chrono::nanoseconds d);
template <class Rep, class Period>
std::string FormatDuration(std::chrono::duration<Rep, Period> d) {
  return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// time.Time.String() in local time, without the monotonic reading:
// "2006-01-02 15:04:05.999999999 -0700 MST" (fraction without trailing zeros, none when 0).
std::string FormatTime(std::chrono::system_clock::time_point t);

namespace detail {
template <class T, class = void>
struct HasString : std::false_type {};
template <class T>
struct HasString<T, std::void_t<decltype(std::declval<const T&>().String())>> : std::true_type {};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool IsText =
    std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;
}  // namespace detail

// Appends the %v form of `v`.
template <class T>
void AppendV(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (detail::IsText<T>) {
    out += std::string_view(v);
  } else if constexpr (std::is_same_v<T, char>) {
    out += std::to_string(static_cast<int>(v));  // a byte prints as its number in Go
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_enum_v<T> && !detail::HasString<T>::value) {
    out += std::to_string(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    AppendFloat(out, static_cast<double>(v), 'g', -1, sizeof(T) == 4 ? 32 : 64);
  } else if constexpr (std::is_same_v<T, runtime::Error>) {
    out += v.message();
  } else if constexpr (detail::IsDuration<T>::value) {
    out += FormatDuration(v);
  } else if constexpr (detail::HasString<T>::value) {
    out += v.String();
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v) {
      AppendV(out, *v);
    } else {
      out += "<nil>";
    }
  } else if constexpr (detail::IsVector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      AppendV(out, e);
    }
    out += ']';
  } else if constexpr (detail::IsMap<T>::value) {
    out += "map[";
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ' ';
      first = false;
      AppendV(out, k);
      out += ':';
      AppendV(out, e);
    }
    out += ']';
  } else {
    static_assert(sizeof(T) == 0, "no %v form for this type");
  }
}

template <class T>
std::string V(const T& v) {
  std::string s;
  AppendV(s, v);
  return s;
}

// fmt.Sprint: operands in their %v form, a blank between two operands when neither is a text.
template <class... A>
std::string Sprint(const A&... a) {
  std::string out;
  [[maybe_unused]] bool prev_text = true;
  [[maybe_unused]] bool first = true;
  (
      [&] {
        constexpr bool text = detail::IsText<A>;
        if (!first && !text && !prev_text) out += ' ';
        AppendV(out, a);
        prev_text = text;
        first = false;
      }(),
      ...);
  return out;
}

// fmt.Sprintln: operands in their %v form separated by blanks, ending with a newline.
template <class... A>
std::string Sprintln(const A&... a) {
  std::string out;
  [[maybe_unused]] bool first = true;
  (
      [&] {
        if (!first) out += ' ';
        AppendV(out, a);
        first = false;
      }(),
      ...);
  out += '\n';
  return out;
}

// A JSON string as Go's encoding/json writes it: HTML-safe (<, >, & escaped), invalid UTF-8 as
// \ufffd, U+2028 and U+2029 escaped.
void AppendJSONString(std::string& out, std::string_view s);
// Standard Base64 with padding (how JSON carries bytes).
std::string Base64(std::string_view bytes);

// "[a b c]" of already rendered texts.
std::string JoinList(const std::vector<std::string>& items);

// %#v of a map[string]string that is not nil: `map[string]string{"a":"1", "b":"2"}`, keys in
// order.
void AppendStringMapLiteral(std::string& out, const std::map<std::string, std::string>& m);

// utf8.AppendRune: the UTF-8 bytes of `c` appended to `out` (no check for surrogates or for
// values past U+10FFFF; callers pass decoded code points).
void AppendUtf8(std::string& out, char32_t c);

// strings.TrimSpace: leading and trailing white space removed, ASCII "\t\n\v\f\r ", U+0085,
// U+00A0 and the other Unicode spaces (U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000), written in UTF-8.
std::string_view TrimSpace(std::string_view s);
// Only the ASCII white space "\t\n\v\f\r " removed from both ends (C's isspace): bytes past
// ASCII, Unicode spaces among them, stay.
std::string_view TrimAsciiSpace(std::string_view s);

// strings.Split for a separator that is not empty: the pieces between the separators, so n
// separators give n + 1 pieces (one for a text without a separator, the empty text too).
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);
inline std::vector<std::string_view> Split(std::string_view s, char sep) {
  return Split(s, std::string_view(&sep, 1));
}

// ASCII case folding, as header names and JSON object keys compare; bytes past ASCII stay.
constexpr char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char UpperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
bool EqualFold(std::string_view a, std::string_view b);
std::string ToLower(std::string_view s);
// `s` holds `substr` when ASCII case is ignored.
bool ContainsFold(std::string_view s, std::string_view substr);

}  // namespace qx::gofmt
