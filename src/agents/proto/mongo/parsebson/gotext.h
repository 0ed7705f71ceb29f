// Internal: Go's strings.ToLower, as far as the digester needs it.
#pragma once

#include <string>
#include <string_view>

namespace qx::parsebson::internal {

// Go's strings.ToLower as far as any later use can tell: ASCII letters lowered, and the two
// non-ASCII runes whose lower case is ASCII (U+212A KELVIN SIGN -> "k", U+0130 -> "i"); other
// bytes are kept (their Go lower case is non-ASCII too, and every reader stops there).
void AppendLower(std::string& out, std::string_view s);
std::string Lower(std::string_view s);

}  // namespace qx::parsebson::internal
