#include "agents/proto/mongo/mongodigest/mongodigest.h"

namespace qx::mongodigest {
namespace {

inline bool IsSeparator(unsigned char c) {
  return c == '_' || c == '-' || c == ':' || c == '$' || c == '.';
}

inline bool IsHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

size_t skipHex(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && IsHex(static_cast<unsigned char>(text[n]))) ++n;
  if (n < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[n]);
    if ((c >= 'g' && c <= 'z') || (c >= 'G' && c <= 'Z')) return 0;
  }
  return n;
}

void AppendDigestString(std::string& out, std::string_view text) {
  const size_t start = out.size();
  // Most names start with (or are) a run of lower-case letters, which step 2 copies as they are:
  // one append for the run rather than one per byte.
  size_t i = 0;
  while (i < text.size() && text[i] >= 'a' && text[i] <= 'z') ++i;
  out.append(text.data(), i);
  bool after_separator = false;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (after_separator) {
      if (IsSeparator(c)) {  // 1a
        out += static_cast<char>(c);
        ++i;
        continue;
      }
      size_t n = skipHex(text.substr(i));
      if (n > 0) {  // 1b
        out += '?';
        i += n;
        after_separator = i < text.size() && IsSeparator(static_cast<unsigned char>(text[i]));
        continue;
      }
      // 1c: as in step 2.
    }
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c);
      after_separator = false;
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
      after_separator = false;
    } else if (IsSeparator(c)) {
      // A leading "_" (as in "_id") does not start a hex run.
      after_separator = !(c == '_' && out.size() == start);
      out += static_cast<char>(c);
    } else {
      if (out.size() == start || out.back() != '?') out += '?';
      return;
    }
    ++i;
  }
}

std::string DigestString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendDigestString(out, text);
  return out;
}

}  // namespace qx::mongodigest
