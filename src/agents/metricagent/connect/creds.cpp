/*
 * Turns the credentials file into a lookup from host and port to a credential map.
 * newCredsContainer reads the file under a size limit and hands the text to ParseCreds, which
 * builds a map keyed by HostPort; a flat object becomes the single key *:*. A lookup scores the
 * keys with HostPort::Match and returns the entry with the lowest score.
 */
#include "agents/metricagent/connect/creds.h"

#include <nlohmann/json.hpp>

#include "core/gofmt/gofmt.h"
#include "core/jsonerr/jsonerr.h"
#include "core/runtime/readfile.h"

namespace qx::metricagent {
namespace {

using runtime::Error;
// In the file's order, so that an entry can be named by its place.
using Json = nlohmann::ordered_json;

// A credentials file is a few lines; anything this big is not one.
constexpr size_t kMaxCredentialsFile = 1 << 20;

class Container final : public CredsContainer {
 public:
  explicit Container(std::map<HostPort, CredMap> entries = {}) : entries_(std::move(entries)) {}

  std::optional<CredMap> GetCredsForHostPort(const HostPort& hp) const override {
    const CredMap* best = nullptr;
    int best_score = -1;
    for (const auto& [key, creds] : entries_) {
      const int s = key.Match(hp);
      if (s < 0) continue;
      // Ties go to the first entry in key order, so the choice is at least repeatable.
      if (best == nullptr || s < best_score) {
        best = &creds;
        best_score = s;
      }
    }
    if (best == nullptr) return std::nullopt;
    return *best;
  }
  size_t Len() const override { return entries_.size(); }
  std::string String() const override {
    std::string out;
    for (const auto& [key, creds] : entries_) {
      if (!out.empty()) out += ", ";
      out += key.host + ":" + key.port + " " + KeySummary(creds);
    }
    return out;
  }

 private:
  std::map<HostPort, CredMap> entries_;
};

std::shared_ptr<CredsContainer> NewContainer(std::map<HostPort, CredMap> entries = {}) {
  return std::make_shared<Container>(std::move(entries));
}

// An object whose members are all texts.
std::optional<CredMap> TextObject(const Json& j) {
  // One value that is not a string rejects the whole object, while an empty object passes and
  // gives an empty map.
  if (!j.is_object()) return std::nullopt;
  CredMap out;
  for (const auto& [k, v] : j.items()) {
    if (!v.is_string()) return std::nullopt;
    out[k] = v.get<std::string>();
  }
  return out;
}

}  // namespace

int HostPort::Match(const HostPort& other) const {
  // A "*" counts on either side, and a half adds 1 even when both sides have one. Empty text is no
  // wildcard and is compared like any other.
  const bool host_wild = host == "*" || other.host == "*";
  const bool port_wild = port == "*" || other.port == "*";
  if (!(host_wild || host == other.host)) return -1;
  if (!(port_wild || port == other.port)) return -1;
  return (host_wild ? 1 : 0) + (port_wild ? 1 : 0);
}

runtime::Result<HostPort> GetHostPortFromBinding(std::string_view key) {
  if (key.find(',') != std::string_view::npos) return Error("unexpected ','");
  // Splitting at the last colon gives [::1] and 27017 for "[::1]:27017". A colon at either end is
  // refused here; a part made only of spaces gets through and is caught after trimming.
  const size_t at = key.rfind(':');
  if (at == std::string_view::npos || at == 0 || at + 1 == key.size()) {
    return Error("expected ':'");
  }
  HostPort hp{std::string(gofmt::TrimAsciiSpace(key.substr(0, at))),
              std::string(gofmt::TrimAsciiSpace(key.substr(at + 1)))};
  if (hp.host.empty() || hp.port.empty()) return Error("extra spaces");
  return hp;
}

std::string KeySummary(const CredMap& m) {
  std::string out = "(";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    out += k;
    if (v.empty()) out += '*';
  }
  return out + ")";
}

runtime::Result<std::shared_ptr<CredsContainer>> ParseCreds(std::string_view content) {
  const std::string text(gofmt::TrimAsciiSpace(content));
  if (text.empty()) return NewContainer();
  if (text[0] != '{') return Error("invalid json (does not start with '{')");
  Json j;
  // The library's base exception is caught because a number such as 1e99999 raises a range error,
  // not a parse error.
  try {
    j = Json::parse(text);
  } catch (const Json::exception& e) {
    // The parser's own message quotes what it read; the file holds passwords.
    return Error("invalid json (" + jsonerr::Describe(e.what()) + ")");
  }
  if (auto flat = TextObject(j)) {
    std::map<HostPort, CredMap> entries;
    // {} also arrives here, as it has no value that is not a string. It must add no entry, or an
    // empty map would match every server.
    if (!flat->empty()) entries[HostPort{"*", "*"}] = std::move(*flat);
    return NewContainer(std::move(entries));
  }
  std::map<HostPort, CredMap> entries;
  size_t entry = 0;
  for (const auto& [name, value] : j.items()) {
    ++entry;
    auto creds = TextObject(value);
    if (!creds) {
      return Error("invalid json (expected text values, or objects of text values under " +
                   std::string("host:port keys)"));
    }
    auto hp = GetHostPortFromBinding(name);
    if (!hp.ok()) {
      // Named by its place: a key that is no address may be a password put there by mistake.
      return Error("invalid host:port at entry " + std::to_string(entry) + " (" +
                   hp.error().message() + ")");
    }
    // Keys that differ only in spaces, such as "h:1" and "h : 1", trim to the same HostPort, and
    // the later entry replaces the earlier.
    entries[*hp] = std::move(*creds);
  }
  return NewContainer(std::move(entries));
}

runtime::Result<std::shared_ptr<CredsContainer>> newCredsContainer(const std::string& file_name) {
  if (file_name.empty()) return NewContainer();
  auto content = runtime::ReadWholeFile(file_name, kMaxCredentialsFile);
  if (!content.ok()) return content.error();
  return ParseCreds(*content);
}

}  // namespace qx::metricagent
