/*
 * Edits paths as text without touching the file system, so symbolic links play no part in how ".."
 * is resolved. ReplacePathPartSlice applies ReplacePathPart to each path, and that one joins the
 * pieces around the match and leaves the tidying to CleanPath.
 */
#include "agents/common/paths/paths.h"

namespace qx::common {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A ".." that was kept cannot be removed by the next one: "a/../../b" gives "../b", and
      // "../../a" stays as it is.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(el);
      }
      continue;
    }
    out.push_back(el);
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) s += '/';
    s += out[k];
  }
  return s.empty() ? "." : s;
}

std::string ReplacePathPart(std::string_view path, std::string_view part,
                            std::string_view replacement) {
  if (part.empty()) return std::string(path);
  size_t at = path.find(part);
  if (at == std::string_view::npos) return std::string(path);
  // Join the non-empty elements with "/", then clean.
  std::string joined;
  // The replacement becomes elements of its own even inside a name: "a{X}b" with "y" gives
  // "a/y/b".
  for (std::string_view el : {path.substr(0, at), replacement, path.substr(at + part.size())}) {
    if (el.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += el;
  }
  // CleanPath would turn the empty text into ".".
  if (joined.empty()) return "";
  return CleanPath(joined);
}

std::optional<std::vector<std::string>> ReplacePathPartSlice(
    const std::optional<std::vector<std::string>>& paths, std::string_view part,
    std::string_view replacement) {
  if (!paths) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(paths->size());
  for (const auto& p : *paths) out.push_back(ReplacePathPart(p, part, replacement));
  return out;
}

}  // namespace qx::common
