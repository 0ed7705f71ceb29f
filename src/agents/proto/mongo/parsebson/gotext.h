// Internal: Go's strings.TrimSpace and strings.ToLower, as far as the digester needs them.
#pragma once

#include <string>
#include <string_view>

namespace qx::parsebson::internal {

// Removes leading and trailing white space as Go's strings.TrimSpace does: ASCII "\t\n\v\f\r ",
// U+0085, U+00A0 and the other Unicode spaces (U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000), written in UTF-8.
std::string_view TrimSpace(std::string_view s);

// Go's strings.ToLower as far as any later use can tell: ASCII letters lowered, and the two
// non-ASCII runes whose lower case is ASCII (U+212A KELVIN SIGN -> "k", U+0130 -> "i"); other
// bytes are kept (their Go lower case is non-ASCII too, and every reader stops there).
void AppendLower(std::string& out, std::string_view s);
std::string Lower(std::string_view s);

}  // namespace qx::parsebson::internal
