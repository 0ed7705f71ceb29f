// Scanners of the SQL text digester: each measures or rewrites one construct in place.
// Internal to the package; digest.h is its interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/tag.h"

namespace qx::digest {

// Length of the quoted literal at the start of `text` (which starts at the opening quote).
// `alt` is the alternate quote of an adjacent literal (0 for none); `doubled` lets '' escape a
// single quote. An unterminated literal runs to the end of the text.
size_t skipStringliteral(std::string_view text, char quote, char alt, bool doubled);

// Length of the number at the start of `text`, 0 when there is none. `digest` is the digest so far
// (a leading "." after a name or "?" is a qualifier, not a number).
size_t skipNumberLiteral(std::string_view text, std::string_view digest);

struct WordPlus {
  size_t end;         // first byte that is not a word byte, ":" or "="
  ptrdiff_t digit;    // first digit, -1 if none
  ptrdiff_t hex_run;  // start of the trailing hex run, -1 if none
};
// Lowers letters and turns ":" and "=" into "_" in place while it scans.
WordPlus skipWordPlus(char* b, size_t n);

// Reduces a tag name or value in place and returns the length of the kept prefix.
size_t digestValue(char* b, size_t n, bool word_plus);

// Appends one comment text to the comments buffer ("/* " first, a space after each).
void AddComment(std::string& comments, std::string_view text);

struct CommentScan {
  size_t consumed;
  bool space_after;
};
// Consumes the block comment at the start of `text` (at "/*") and the blanks after it, collecting
// the comment (flag 0x1000) and its name-value tags. Tag names and values are reduced in place.
CommentScan skipDashStarComment(char* text, size_t n, std::vector<Tag>& tags, char name_delim,
                                char tag_delim, uint32_t flags, std::string& comments);

// The sorted table text that replaces a FROM list: " <tables: a, b> ". Sorts `names` in place.
struct tablesByName {
  bool operator()(const std::string& a, const std::string& b) const { return a < b; }
};
std::string buildTablesText(std::span<std::string> names, ptrdiff_t size_hint);

}  // namespace qx::digest
