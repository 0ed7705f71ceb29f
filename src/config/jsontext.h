// JSON documents of the configuration files and their values as option texts (internal).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/runtime/result.h"

namespace qx::config {

// Nesting deeper than this is refused, so that nothing recurses without bound.
inline constexpr int kMaxJSONDepth = 64;

// One JSON object, in the order of its members.
runtime::Result<nlohmann::ordered_json> ParseJSONObject(std::string_view content);

// The text an option is set from: strings as they are, true/false, integral numbers in
// decimal, other numbers in their shortest form (0.5, 1e-07), null as <nil>, lists as
// "[a b]" and objects as "map[k:v]".
std::string JSONText(const nlohmann::ordered_json& v);

}  // namespace qx::config
