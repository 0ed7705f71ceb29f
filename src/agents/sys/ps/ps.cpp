/*
 * Parses the listen addresses of a server, with an optional namespace around the list, into
 * normalised bind strings. One bad entry rejects the whole text.
 */
#include "agents/sys/ps/ps.h"

#include "core/gofmt/gofmt.h"
#include "xnet/xnet.h"

namespace qx::ps {

std::string Bindings::GetBinds() const {
  std::string out;
  for (size_t i = 0; i < bind_.size(); ++i) {
    if (i) out += ',';
    out += bind_[i];
  }
  return out;
}

std::optional<Bindings> ParseBindings(std::string_view text, bool resolve) {
  std::string ns;
  std::string_view list = text;
  if (text.find('@') != std::string_view::npos) {
    // "prod@()" leaves just ")" as the second part and is too short; a second "@(" gives three
    // parts and is refused as well.
    auto parts = gofmt::Split(text, "@(");
    if (parts.size() != 2 || parts[0].empty() || parts[1].size() < 2 || parts[1].back() != ')') {
      return std::nullopt;
    }
    ns = std::string(parts[0]);
    list = parts[1].substr(0, parts[1].size() - 1);
  }
  std::vector<std::string> binds;
  for (std::string_view entry : gofmt::Split(list, ",")) {
    if (resolve) {
      // One entry can resolve to several addresses, so the result may be longer than the list.
      auto all = xnet::GetOrResolveBindStr(entry);
      if (all.empty()) return std::nullopt;
      binds.insert(binds.end(), all.begin(), all.end());
      continue;
    }
    std::string b = xnet::GetBindStr(entry);
    if (b.empty()) return std::nullopt;
    binds.push_back(std::move(b));
  }
  if (binds.empty()) return std::nullopt;
  return Bindings(std::move(binds), std::move(ns));
}

}  // namespace qx::ps
