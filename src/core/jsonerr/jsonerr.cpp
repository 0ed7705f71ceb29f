#include "core/jsonerr/jsonerr.h"

namespace qx::jsonerr {
namespace {

constexpr std::string_view kTag = "[json.exception.";
constexpr std::string_view kLastRead = "; last read: '";
constexpr std::string_view kOverflow = "number overflow";
constexpr std::string_view kPosition = " at line ";

// "[json.exception.parse_error.101] parse error ..." without its tag.
std::string_view Untagged(std::string_view what) {
  if (what.substr(0, kTag.size()) != kTag) return what;
  const size_t end = what.find("] ");
  return end == std::string_view::npos ? what : what.substr(end + 2);
}

}  // namespace

std::string Describe(std::string_view what, std::string_view last_read, size_t offset) {
  std::string out(Untagged(what));
  // "number overflow parsing '<the number>'"
  if (out.compare(0, kOverflow.size(), kOverflow) == 0) out.resize(kOverflow.size());
  // A fault of the scanner: "<kind>; last read: '<text>'", perhaps with "; expected <token>"
  // after it. Without the exact text, everything from the quote on goes.
  if (const size_t at = out.find(kLastRead); at != std::string::npos) {
    const std::string quoted = std::string(kLastRead) + std::string(last_read) + "'";
    if (out.compare(at, quoted.size(), quoted) == 0) {
      out.erase(at, quoted.size());
    } else {
      out.resize(at);
    }
  }
  if (offset != kNoOffset && out.find(kPosition) == std::string::npos) {
    out += " at byte " + std::to_string(offset);
  }
  return out;
}

}  // namespace qx::jsonerr
