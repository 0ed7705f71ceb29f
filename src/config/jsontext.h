// The JSON configuration files: one object of option name to value, read into option texts
// (internal to the package).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "core/runtime/result.h"

namespace qx::config {

// Nesting deeper than this is refused, so that nothing recurses without bound.
inline constexpr int kMaxJSONDepth = 64;
// A token longer than this is refused before it is read: escapes aside (at most six bytes
// each), its text would be longer than any option takes.
inline constexpr size_t kMaxTokenBytes = 6 * kMaxValueBytes;

// A member of the object: the option name and the text the option is set from.
using JSONMember = std::pair<std::string, std::string>;

// Reads one JSON object and gives the members whose name `keep` accepts, in the order of
// their first appearance (a repeated name has its last value). The values of other members
// are checked and passed over without being stored, so memory stays near the size of the
// kept texts.
//
// Texts: strings as they are, true/false, integral numbers in decimal, other numbers in their
// shortest form (0.5, 1e-07), null as <nil>, lists as "[a b]" and objects as "map[k:v]" with
// the keys sorted. A kept text longer than kMaxValueBytes, or a token longer than
// kMaxTokenBytes anywhere, fails the parse.
runtime::Result<std::vector<JSONMember>> ParseJSONMembers(
    std::string_view content, const std::function<bool(std::string_view name)>& keep);

}  // namespace qx::config
