/*
 * Keeps two process-wide settings in plain globals; only the delimiter setter checks its input,
 * and a rejected text leaves the previous delimiters in force.
 */
#include "core/digest/limits.h"

namespace qx::digest {
namespace {
int g_max_digest_length = 2147483583;
std::string g_delimiters = "= ";

// Number of UTF-8 characters (a lead byte starts one).
size_t CharCount(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}
}  // namespace

int MaxDigestLength() { return g_max_digest_length; }
void SetMaxDigestLength(int n) { g_max_digest_length = n; }

const std::string& TagDelimiters() { return g_delimiters; }

std::string SetTagDelimiters(const std::string& text) {
  if (text.size() > 2) return "too many delimiters provided";
  std::string v = text;
  // An empty text becomes two blanks, and ":" becomes ": ".
  for (size_t n = CharCount(v); n < 2; ++n) v += ' ';
  g_delimiters = v;
  return {};
}

}  // namespace qx::digest
