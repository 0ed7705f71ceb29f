/*
 * Measures literals and comments at the start of a text and shortens names and values in place.
 * The skip functions for strings, numbers and comments return how many bytes they cover, and the
 * number scanner uses 0 for no number. A comment's tags pass through digestValue inside the text
 * buffer itself, so a scanned comment may no longer hold its original bytes.
 */
#include "core/digest/scan.h"

#include <algorithm>
#include <cstring>

#include "core/digest/chars.h"
#include "core/digest/settings.h"

namespace qx::digest {

using chars::IsDigit;
using chars::IsHexDigit;
using chars::IsSpace;
using chars::IsWord;

// Expects the opening quote at index 0. Literals separated only by blanks count as one, so 'a' 'b'
// gives 7; an unclosed literal takes the whole text.
size_t skipStringliteral(std::string_view text, char quote, char alt, bool doubled) {
  const size_t n = text.size();
  size_t p = 1;
  while (n > 0 && p < n - 1) {
    const void* hit = std::memchr(text.data() + p, quote, n - p);
    if (hit == nullptr) return n;
    size_t q = static_cast<const char*>(hit) - text.data();
    if (doubled && quote == '\'' && q < n - 1 && text[q + 1] == quote) {
      p = q + 2;
      continue;
    }
    // An odd run of backslashes escapes the quote and the search goes on; an even run is escaped
    // backslashes, so the quote closes.
    if (text[q - 1] == '\\') {
      size_t j = q - 1;
      while (j > 0 && text[j - 1] == '\\') --j;
      bool reaches_start = j == 0;
      if (!reaches_start && (q - j) % 2 == 1) {
        p = q + 1;
        continue;
      }
    }
    size_t s = q + 1;
    while (s < n && IsSpace(text[s])) ++s;
    if (s == n) return q + 1;
    if (text[s] == quote) {
      p = s + 1;
      continue;
    }
    if (alt != 0 && text[s] == alt) {
      // The next literal opens with the other quote, so the search must now look for that one as
      // its end.
      std::swap(quote, alt);
      p = s + 1;
      continue;
    }
    return q + 1;
  }
  return n;
}

size_t skipNumberLiteral(std::string_view text, std::string_view digest) {
  const size_t n = text.size();
  size_t i = 0;
  if (i < n && chars::IsSign(text[i])) ++i;
  if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'b')) {
    size_t j = i + 2;
    while (j < n && IsHexDigit(text[j])) ++j;
    // A word character right after the digits, as in 0x1g, makes the whole token a word.
    if (j < n && IsWord(text[j])) return 0;
    return j;
  }
  size_t j = i;
  while (j < n && IsDigit(text[j])) ++j;
  bool any = j > i;
  if (j < n && text[j] == '.') {
    // A leading dot after a word or "?" separates names, as in t.1, and is not the start of the
    // fraction .1.
    if (j == 0 && !digest.empty() && (digest.back() == '?' || IsWord(digest.back()))) return 0;
    ++j;
    size_t f = j;
    while (j < n && IsDigit(text[j])) ++j;
    any = any || j > f;
  }
  if (!any) return 0;
  if (j < n && (text[j] == 'e' || text[j] == 'E')) {
    ++j;
    if (j < n && chars::IsSign(text[j])) ++j;
    while (j < n && IsDigit(text[j])) ++j;
  }
  if (j < n && IsWord(text[j])) return 0;
  return j;
}

// Lower-cases in place up to the first foreign byte. hex_run is where the unbroken tail of a-f and
// digits starts: a letter past f resets it, "_" does not.
WordPlus skipWordPlus(char* b, size_t n) {
  WordPlus res{n, -1, -1};
  for (size_t i = 0; i < n; ++i) {
    char c = b[i];
    if (chars::IsUpper(c)) {
      c = chars::ToLower(c);
      b[i] = c;
    }
    if (c == ':' || c == '=') {
      b[i] = '_';
    } else if (c == '_') {
    } else if (IsDigit(c)) {
      if (res.digit < 0) res.digit = static_cast<ptrdiff_t>(i);
      if (res.hex_run < 0) res.hex_run = static_cast<ptrdiff_t>(i);
    } else if (chars::IsLower(c)) {
      if (c <= 'f') {
        if (res.hex_run < 0) res.hex_run = static_cast<ptrdiff_t>(i);
      } else {
        res.hex_run = -1;
      }
    } else {
      res.end = i;
      break;
    }
  }
  return res;
}

size_t digestValue(char* b, size_t n, bool word_plus) {
  if (!word_plus) {
    size_t out = 0;
    bool in_run = false;
    for (size_t i = 0; i < n; ++i) {
      char c = b[i];
      if (chars::IsLower(c) || IsDigit(c) || c == '_' || chars::IsUpper(c)) {
        b[out++] = chars::ToLower(c);
        in_run = false;
      } else if (!in_run) {
        in_run = true;
        if (out > 0 && b[out - 1] != '_') b[out++] = '_';
      }
    }
    return out;
  }
  WordPlus wp = skipWordPlus(b, n);
  const auto e = static_cast<ptrdiff_t>(wp.end);
  const ptrdiff_t d = wp.digit, h = wp.hex_run;
  // Nothing stable remains when the text starts with a digit or is hex-like throughout: "face"
  // gives 0, while "bed" is too short and stays.
  if (e == 0 || d == 0 || (h == 0 && n >= 4)) return 0;
  ptrdiff_t cut;
  if (d >= 1) {
    // The variable tail starts at the hex run if that precedes the first digit: "user_ab12" is cut
    // at 5, not 7, leaving "user_".
    cut = (h > 0 && h < d) ? h : d;
  } else {
    // Without digits, only a hex tail of four or more letters is dropped: "arcade" becomes "ar_",
    // "trade" stays.
    cut = (h > 0 && e - h >= 4) ? h : e;
  }
  if (static_cast<size_t>(cut) == n) return n;
  if (b[cut - 1] == '_') return static_cast<size_t>(cut);
  b[cut] = '_';
  return static_cast<size_t>(cut) + 1;
}

void AddComment(std::string& comments, std::string_view text) {
  if (comments.empty()) {
    comments.reserve(text.size() + 64);
    comments = "/* ";
  }
  comments.append(text);
  if (text.empty() || text.back() != ' ') comments.push_back(' ');
}

namespace {

// Reads the name-value tags of a comment's inner area [e, end) of `t`.
void ReadTags(char* t, size_t e, size_t end, std::vector<Tag>& tags, char name_delim,
              char tag_delim, uint32_t flags) {
  while (e < end) {
    auto* hit = static_cast<char*>(std::memchr(t + e, name_delim, end - e));
    if (hit == nullptr) return;
    size_t f = hit - t;
    // A delimiter with nothing before it ends tag reading for the whole comment.
    if (f == e) return;
    size_t s = f;
    while (s > e && IsWord(t[s - 1])) --s;
    if (s == f) {
      e = f + 1;
      continue;
    }
    bool bracketed = s > e && t[s - 1] == '[';
    if (f + 1 < end && t[f + 1] == name_delim) {
      e = f + 2;
      continue;
    }
    auto* kd = static_cast<char*>(std::memchr(t + f + 1, tag_delim, end - (f + 1)));
    size_t k = kd == nullptr ? end : static_cast<size_t>(kd - t);
    size_t vs = f + 1, ve = k;
    if (bracketed && ve > vs && t[ve - 1] == ']') --ve;
    if (ve == vs) {
      e = k + 1;
      continue;
    }
    // The name is shortened before the lookup, so the allowed tags are matched against its
    // digested form.
    size_t name_len = digestValue(t + s, f - s, (flags & 0x400) != 0);
    if (name_len > 0) {
      std::string_view name(t + s, name_len);
      if (settings::TagAllowed(name)) {
        size_t value_len = digestValue(t + vs, ve - vs, (flags & 0x800) != 0);
        if (value_len > 0) {
          if (tags.empty()) tags.reserve(8);
          tags.push_back(Tag{std::string(name), std::string(t + vs, value_len)});
        }
      }
    }
    e = k + 1;
  }
}

}  // namespace

CommentScan skipDashStarComment(char* text, size_t n, std::vector<Tag>& tags, char name_delim,
                                char tag_delim, uint32_t flags, std::string& comments) {
  const bool collect = (flags & 0x1000) != 0;
  std::string_view body(text + 2, n >= 2 ? n - 2 : 0);
  size_t c = body.find("*/");
  if (c == std::string_view::npos) {
    if (collect && n > 2) AddComment(comments, body);
    return {n, false};
  }
  // Must precede ReadTags, which rewrites these bytes.
  if (collect && c > 0) AddComment(comments, body.substr(0, c));
  if (c >= 3) {
    size_t end = 2 + c;
    if (IsSpace(text[end - 1])) --end;
    ReadTags(text, 2, end, tags, name_delim, tag_delim, flags);
  }
  size_t consumed = c + 4;
  bool space = false;
  while (consumed < n && IsSpace(text[consumed])) {
    ++consumed;
    space = true;
  }
  return {consumed, space};
}

std::string buildTablesText(std::span<std::string> names, ptrdiff_t size_hint) {
  std::sort(names.begin(), names.end(), tablesByName{});
  std::string out;
  out.reserve(static_cast<size_t>(std::max<ptrdiff_t>(size_hint, 0)) + 2 * names.size() + 10);
  out = " <tables: ";
  bool sub = false;
  for (const auto& name : names) {
    if (name == "...") {
      sub = true;
      continue;
    }
    out += name;
    out += ", ";
  }
  if (sub) {
    out += "...> ";
  } else {
    // Overwrites the last comma, so "t, " ends as "t> "; with no names it replaces the colon,
    // giving " <tables> ".
    out[out.size() - 2] = '>';
  }
  return out;
}

}  // namespace qx::digest
