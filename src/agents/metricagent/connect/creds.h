// The credentials file (`credentials-file`): JSON credential maps for the monitored database,
// either one flat object for any server, or objects keyed by "host:port" where either part may
// be "*".
//
//   {"user": "monitor", "pass": "..."}
//   {"127.0.0.1:*": {"user": "a", "pass": "..."}, "*:27017": {...}}
//
//   auto creds = metricagent::newCredsContainer(path);
//   if (!creds.ok()) return creds.error();
//   auto found = (*creds)->GetCredsForHostPort({"127.0.0.1", "27017"});
//
// Errors never quote the file's content (which holds passwords), only positions and key names.
// A container is read-only once made; any task may read it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/common/candidates/candidates.h"
#include "core/runtime/result.h"

namespace qx::metricagent {

using common::CredMap;

// A key of the credentials file; "*" matches anything.
struct HostPort {
  std::string host;
  std::string port;

  // 0 for an exact match, plus 1 for each wildcard that was needed; -1 when they do not match.
  int Match(const HostPort& other) const;

  // NOLINTNEXTLINE(modernize-use-nullptr): clang-tidy 14 misreads a defaulted <=>
  friend auto operator<=>(const HostPort&, const HostPort&) = default;
};

class CredsContainer {
 public:
  virtual ~CredsContainer() = default;
  // A copy of the best-matching entry, or none. An empty host and port match only "*:*".
  virtual std::optional<CredMap> GetCredsForHostPort(const HostPort& hp) const = 0;
  virtual size_t Len() const = 0;
  // The entries as "host:port (key summary)", without values.
  virtual std::string String() const = 0;
};

// Reads and parses the file; an empty name gives an empty container.
runtime::Result<std::shared_ptr<CredsContainer>> newCredsContainer(const std::string& file_name);
// The same over the file's content.
runtime::Result<std::shared_ptr<CredsContainer>> ParseCreds(std::string_view content);

// Splits one "host:port" key at its last ":" and trims both parts.
runtime::Result<HostPort> GetHostPortFromBinding(std::string_view key);

// The keys in byte order, "*" after a key whose value is empty, joined by "," in parentheses:
// "(host,pass,port*,user)". Values never appear.
std::string KeySummary(const CredMap& m);

}  // namespace qx::metricagent
