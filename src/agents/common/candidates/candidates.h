// Connection candidates: from one credential map and the server's listen bindings, the ordered
// list of credential maps worth trying, best first; the pruning of that list after a failure;
// and the masked forms of credentials for log lines.
//
//   auto list = common::PrioritizedEndpointVariations(creds, binding, {"", "root", "admin"}, {""});
//   common::Candidates cands(list.begin(), list.end());
//   for (size_t i = 0; i < cands.size(); ++i) {
//     if (!cands[i]) continue;                      // pruned
//     ... try *cands[i]; on failure: common::PruneEndpoints(cands, i, cause) ...
//   }
//
// A credential map holds texts under the keys "host", "port", "user", "pass", "db", "source"
// (and the driver's own keys). Every candidate is a fresh map; the base map is never changed.
//
// Secrets: "pass" is written only through MaskPass and LoggingDSN with masking, so no log
// line made here holds a password. Everything here is pure and stateless except the Log*
// functions, which write one line each; any task may call them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx::common {

using CredMap = std::map<std::string, std::string>;

// One of the ten texts that all mean this machine ("localhost", "127.0.0.1", "0.0.0.0", "%",
// "'%'", "[::]", "::1", "[::1]", "::", "0").
bool IsLocalHostForm(std::string_view host);
// "127.0.0.1", "::1" or "localhost".
bool IsLocalAlias(std::string_view host);

// The base's entries with `override`'s on top, in a new map.
CredMap Variation(const CredMap& base, const CredMap& override);

// The host texts worth trying for `host`: none for "", the host alone for a remote host, the
// local aliases (the host itself first when it is one) for a local form.
std::vector<std::string> hostVariations(const std::string& host);

struct Binding {
  std::string host;
  std::string port;
  friend bool operator==(const Binding&, const Binding&) = default;
};
// The "host:port" entries of a comma-separated binding text; entries without a ":" followed by
// digits are skipped, nothing is trimmed.
std::vector<Binding> parseBindings(std::string_view binding);

// Candidates that differ from `base` in host and port: the base itself first (when it has both),
// then the host variations of the base host and of each binding's host, on the base port and on
// the binding's port.
std::vector<CredMap> EndpointVariations(const CredMap& base, std::string_view binding);
// Candidates that differ from `c` in "user" and "pass": its own pair first (when it has any),
// then every given user with every given password.
std::vector<CredMap> credentialVariations(const CredMap& c, const std::vector<std::string>& users,
                                          const std::vector<std::string>& passwords);
// One candidate per database name not equal to the base's "db" (and not repeated).
std::vector<CredMap> DatabaseVariations(const CredMap& base, const std::vector<std::string>& names);

// How close a candidate is to what the credentials asked for (at most 305).
uint32_t endpointScoreAPI(const CredMap& base, const CredMap& candidate);

struct BindingMatch {
  bool host = false;  // some binding's address is the candidate's host
  bool port = false;  // some binding's port is the candidate's (valid) port
  bool both = false;  // one binding matches both
};
// Compares against the IP-literal entries of the binding text only.
BindingMatch hostPortMatchesBinding(std::string_view binding, std::string_view host,
                                    std::string_view port);
// How well a candidate matches the server's bindings (at most 49).
uint32_t endpointScoreBinding(std::string_view binding, const CredMap& candidate);

// Every endpoint and (unless the credentials came from the file) credential variation, ordered
// by score, best first; equal scores keep their order of generation.
std::vector<CredMap> PrioritizedEndpointVariations(const CredMap& base, std::string_view binding,
                                                   const std::vector<std::string>& users,
                                                   const std::vector<std::string>& passwords);

// A candidate list in which pruned entries are absent.
using Candidates = std::vector<std::optional<CredMap>>;

// What made a candidate fail, as far as pruning cares.
enum class FailureCause {
  kOther,
  kDnsLookup,          // the host name did not resolve: no later candidate on that host
  kConnectionRefused,  // nothing listens: no later candidate on that host and port
};
// Called after candidate `failed` failed; only later entries are touched (made absent).
void PruneEndpoints(Candidates& list, size_t failed, FailureCause cause);
// Makes every later candidate on the same host and port as candidate `failed` absent.
void PruneSameHostPort(Candidates& list, size_t failed);

// "****" for a non-empty password, "***" for an empty one.
std::string MaskedPassword(std::string_view pass);
// A copy with "pass" masked (a map without "pass" stays without it).
CredMap MaskPass(const CredMap& m);
// "user:pass@host:port/db", the password masked when `mask` is set.
std::string LoggingDSN(const CredMap& m, bool mask);
// The map written out as a literal with its keys in order, as debug lines show maps:
// map[string]string{"host":"db1", "port":"27017"}. Callers pass masked maps.
std::string MapLiteral(const CredMap& m);

// "authenticated with creds ..." (or "(variation N) authenticated ...") at INFO, with a note
// when the candidate's "db" is not the one the caller started from.
void LogConnSuccess(const CredMap& candidate, size_t index, const std::string& start_db,
                    const std::string& extra);
// "<prefix><masked DSN> with <error type>: <error text><suffix>" at WARN.
void LogConnFailure(std::string_view prefix, std::string_view suffix, const CredMap& candidate,
                    std::string_view error_type, std::string_view error_text);

// A value of the map, "" when absent.
const std::string& Get(const CredMap& m, const std::string& key);

}  // namespace qx::common
