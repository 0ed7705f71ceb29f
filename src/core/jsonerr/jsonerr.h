// What a JSON parser's error says, without the text it had read when it stopped. The input
// is an option file, a credentials file or a reply, any of which may hold a token or a
// password, and the error reaches a log line (before the log file opens, standard error).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qx::jsonerr {

inline constexpr size_t kNoOffset = static_cast<size_t>(-1);

// The parser's message `what` (nlohmann's exception text) reduced to where it stopped and the
// kind of fault: "parse error at line 2, column 0: syntax error while parsing value - invalid
// string: missing closing quote". `last_read` is the text the parser quotes, where the caller
// knows it (a SAX handler's last token): the rest of the message after it is then kept.
// `offset`, where known, places a fault whose message has no position ("number overflow at
// byte 11").
std::string Describe(std::string_view what, std::string_view last_read = {},
                     size_t offset = kNoOffset);

}  // namespace qx::jsonerr
