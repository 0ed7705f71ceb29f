// Replacement of a placeholder within paths ("{RUNDIR}" by the run directory).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx::common {

// `path` unchanged when `part` is empty or absent; otherwise the text before the first
// occurrence, `replacement` and the text after it, joined as slash-separated elements and
// cleaned lexically (no empty or "." elements, ".." removes the element before it, no
// trailing "/").
std::string ReplacePathPart(std::string_view path, std::string_view part,
                            std::string_view replacement);
std::optional<std::vector<std::string>> ReplacePathPartSlice(
    const std::optional<std::vector<std::string>>& paths, std::string_view part,
    std::string_view replacement);

// Lexical cleaning of a slash-separated path: repeated and trailing slashes and "." elements
// dropped, each ".." removing the element before it (kept at the start of a relative path,
// dropped at the root), "." for an empty result.
std::string CleanPath(std::string_view path);

}  // namespace qx::common
