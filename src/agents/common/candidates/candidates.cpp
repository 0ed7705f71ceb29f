/*
 * Turns one credential map and a binding text into an ordered list of connection attempts.
 * PrioritizedEndpointVariations leads: EndpointVariations makes the host and port pairs,
 * credentialVariations multiplies them by users and passwords unless the source is "file", and the
 * scores from endpointScoreAPI and endpointScoreBinding decide the order. While the caller works
 * through the list, the Prune functions empty later entries that would fail the same way. The
 * logging helpers build their connection text through LoggingDSN with masking on.
 */
#include "agents/common/candidates/candidates.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <set>

#include "core/gofmt/gofmt.h"
#include "log/log.h"
#include "xnet/xnet.h"

namespace qx::common {
namespace {

constexpr std::array<std::string_view, 10> kLocalHostForms = {
    "localhost", "127.0.0.1", "0.0.0.0", "%", "'%'", "[::]", "::1", "[::1]", "::", "0"};
// The order carries meaning: hostVariations emits the aliases in this order, and
// endpointScoreBinding derives its bonus from the position, so reordering changes the ranking.
constexpr std::array<std::string_view, 3> kLocalAliases = {"127.0.0.1", "::1", "localhost"};

// Searched, not anchored: the last ":" followed by digits (within the first line) splits it.
const re2::RE2& BindingPattern() {
  // Built once on first use, which C++ makes thread-safe, and never deleted, so it stays valid
  // during process exit.
  static const re2::RE2* re = new re2::RE2("(.*):(\\d+)");
  return *re;
}

// Step 2 of the endpoint variations, for the host variations of `of_host`: every host not used
// yet, on the base port and on the binding's port.
void AddHostVariations(const CredMap& base, const std::string& of_host, const Binding& b,
                       std::set<std::string>& used, std::vector<CredMap>& out) {
  const std::string& base_port = Get(base, "port");
  for (const auto& h : hostVariations(of_host)) {
    // The set is shared across all bindings, so a host is expanded just once, with the first
    // binding that brings it.
    if (!used.insert(h).second) continue;
    if (!base_port.empty()) out.push_back(Variation(base, {{"host", h}}));
    // An equal port would repeat the candidate just added; without a base port this is the only
    // candidate for the host.
    if (!b.port.empty() && b.port != base_port) {
      out.push_back(Variation(base, {{"host", h}, {"port", b.port}}));
    }
  }
}

struct Scored {
  CredMap c;
  uint32_t score;
};

}  // namespace

const std::string& Get(const CredMap& m, const std::string& key) {
  // A missing key yields a reference to this one string, so callers can hold the result safely but
  // cannot tell absent from empty. A found value's reference lives only as long as its map entry.
  static const std::string* empty = new std::string();
  auto it = m.find(key);
  return it == m.end() ? *empty : it->second;
}

bool IsLocalHostForm(std::string_view host) {
  return std::find(kLocalHostForms.begin(), kLocalHostForms.end(), host) != kLocalHostForms.end();
}

bool IsLocalAlias(std::string_view host) {
  return std::find(kLocalAliases.begin(), kLocalAliases.end(), host) != kLocalAliases.end();
}

CredMap Variation(const CredMap& base, const CredMap& override) {
  CredMap out = base;
  for (const auto& [k, v] : override) out[k] = v;
  return out;
}

std::vector<std::string> hostVariations(const std::string& host) {
  if (host.empty()) return {};
  if (!IsLocalHostForm(host)) return {host};
  std::vector<std::string> out;
  if (IsLocalAlias(host)) out.push_back(host);
  for (auto a : kLocalAliases) {
    if (a != host) out.emplace_back(a);
  }
  return out;
}

std::vector<Binding> parseBindings(std::string_view binding) {
  std::vector<Binding> out;
  for (auto entry : gofmt::Split(binding, ',')) {
    std::string host, port;
    // The match need not cover the entry: "a:1:b" gives host "a" and port "1", and the text after
    // the digits is dropped.
    if (re2::RE2::PartialMatch(re2::StringPiece(entry.data(), entry.size()), BindingPattern(),
                               &host, &port)) {
      out.push_back({std::move(host), std::move(port)});
    }
  }
  return out;
}

std::vector<CredMap> EndpointVariations(const CredMap& base, std::string_view binding) {
  // Hosts already expanded; the empty host counts as used, so it gets no variation of its own.
  std::set<std::string> used = {""};
  std::vector<CredMap> out;
  const std::string& base_host = Get(base, "host");
  const std::string& base_port = Get(base, "port");
  // With a port missing, the base host stays out of the set, so that the loop below can still pair
  // it with a binding's port.
  if (!base_host.empty() && !base_port.empty()) {
    out.push_back(base);
    used.insert(base_host);
  }
  const bool several = binding.find(',') != std::string_view::npos;
  for (const auto& b : parseBindings(binding)) {
    // Port 4567 among other bindings is the replication port of a cluster node, not a server.
    if (b.port == "4567" && several) continue;
    AddHostVariations(base, base_host, b, used, out);
    if (!b.port.empty() && b.port != base_port && !base_host.empty()) {
      out.push_back(Variation(base, {{"port", b.port}}));
    }
    if (b.host != base_host) AddHostVariations(base, b.host, b, used, out);
  }
  return out;
}

std::vector<CredMap> credentialVariations(const CredMap& c, const std::vector<std::string>& users,
                                          const std::vector<std::string>& passwords) {
  const std::string& user = Get(c, "user");
  const std::string& pass = Get(c, "pass");
  // One half is enough: a user without a password keeps the empty password as its own, so an empty
  // one in the given list is not added again.
  const bool has_creds = !user.empty() || !pass.empty();
  std::vector<std::string> us, ps;
  if (has_creds) {
    us.push_back(user);
    ps.push_back(pass);
  }
  for (const auto& u : users) {
    // Only the map's own value is filtered out; repeats within the given list stay.
    if (!(has_creds && u == user)) us.push_back(u);
  }
  for (const auto& p : passwords) {
    if (!(has_creds && p == pass)) ps.push_back(p);
  }
  std::vector<CredMap> out;
  for (const auto& u : us) {
    // Users form the outer loop. Own pair u/p with users {root} and passwords {""} gives u/p,
    // u/"", root/p, root/"".
    for (const auto& p : ps) out.push_back(Variation(c, {{"user", u}, {"pass", p}}));
  }
  return out;
}

std::vector<CredMap> DatabaseVariations(const CredMap& base,
                                        const std::vector<std::string>& names) {
  // A base without "db" seeds the set with the empty name, so an empty entry in the list is
  // skipped too.
  std::set<std::string> used = {Get(base, "db")};
  std::vector<CredMap> out;
  for (const auto& n : names) {
    if (used.insert(n).second) out.push_back(Variation(base, {{"db", n}}));
  }
  return out;
}

uint32_t endpointScoreAPI(const CredMap& base, const CredMap& candidate) {
  const std::string& base_host = Get(base, "host");
  const std::string& host = Get(candidate, "host");
  // For a remote base the host outweighs the rest: a plain other name (192) still beats a dotted
  // one with full marks (64 + 1 + 48 = 113). For a local base, credentials outweigh it, since host
  // and port together reach 9 and the smallest non-zero credential score is 16.
  const uint32_t unit = IsLocalHostForm(base_host) ? 8 : 256;
  uint32_t score = 0;
  if (host == base_host) {
    score += unit;
  } else if (host.find(':') != std::string::npos) {
    score += 0;
  } else if (host.find('.') != std::string::npos) {
    score += unit / 4;
  } else {
    score += unit * 3 / 4;
  }
  if (Get(candidate, "port") == Get(base, "port")) score += 1;
  const bool same_user = Get(candidate, "user") == Get(base, "user");
  const std::string& pass = Get(candidate, "pass");
  // 48 for the same user and password, 32 for the same user with another password, 16 for another
  // user with an empty password, 0 for another user with a non-empty one.
  if (same_user) {
    score += pass == Get(base, "pass") ? 48 : 32;
  } else if (pass.empty()) {
    score += 16;
  }
  return score;
}

BindingMatch hostPortMatchesBinding(std::string_view binding, std::string_view host,
                                    std::string_view port) {
  // Zero stands for a port that does not parse and switches port matching off for the whole call.
  const int port_num = xnet::ParsePort(port).value_or(0);
  const bool port_valid = port_num != 0;
  const std::string_view cand_host = IsLocalAlias(host) ? std::string_view("127.0.0.1") : host;
  BindingMatch m;
  for (auto raw : gofmt::Split(binding, ',')) {
    auto entry = gofmt::TrimAsciiSpace(raw);
    if (entry.empty()) continue;
    auto [addr, entry_port] = xnet::GetIPandPortStr(entry);
    std::string_view a = IsLocalHostForm(addr) ? std::string_view("127.0.0.1") : addr;
    const bool h = a == cand_host;
    // A port that is not a valid number never matches (an unusable entry reads as port 0).
    const bool p = port_valid && entry_port == port_num;
    m.host = m.host || h;
    m.port = m.port || p;
    if (h && p) {
      m.both = true;
      break;
    }
  }
  return m;
}

uint32_t endpointScoreBinding(std::string_view binding, const CredMap& candidate) {
  const std::string& host = Get(candidate, "host");
  const BindingMatch m = hostPortMatchesBinding(binding, host, Get(candidate, "port"));
  constexpr uint32_t n = kLocalAliases.size();
  uint32_t score = m.port ? 1 : 0;
  if (m.host) {
    uint32_t bonus = 2;
    for (uint32_t i = 0; i < n; ++i) {
      if (kLocalAliases[i] == host) bonus = 1u << (n - i + 1);
    }
    score += bonus;
    if (m.both) score += 1u << (n + 2);
  }
  return score;
}

std::vector<CredMap> PrioritizedEndpointVariations(const CredMap& base, std::string_view binding,
                                                   const std::vector<std::string>& users,
                                                   const std::vector<std::string>& passwords) {
  const std::string& source = Get(base, "source");
  std::vector<Scored> scored;
  for (auto& e : EndpointVariations(base, binding)) {
    if (source == "file") {
      // The factor puts the binding score above the other one, which stays at or below 305; the
      // largest sum, 49 * 65536 + 305, fits 32 bits. The score is computed before the map is moved
      // away.
      const uint32_t s = endpointScoreAPI(base, e) + 65536 * endpointScoreBinding(binding, e);
      scored.push_back({std::move(e), s});
      continue;
    }
    for (auto& v : credentialVariations(e, users, passwords)) {
      uint32_t s = endpointScoreAPI(base, v);
      // Besides "file", only "environment" lets the bindings rank the candidates; for other
      // sources they merely add candidates.
      if (source == "environment" && !binding.empty())
        s += 65536 * endpointScoreBinding(binding, v);
      scored.push_back({std::move(v), s});
    }
  }
  // A base with none of the four values gives closeness nothing to measure, so the generation
  // order is kept.
  const bool all_empty = Get(base, "host").empty() && Get(base, "port").empty() &&
                         Get(base, "user").empty() && Get(base, "pass").empty();
  if (!all_empty) {
    std::stable_sort(scored.begin(), scored.end(),
                     [](const Scored& a, const Scored& b) { return a.score > b.score; });
  }
  std::vector<CredMap> out;
  out.reserve(scored.size());
  for (auto& s : scored) out.push_back(std::move(s.c));
  return out;
}

void PruneEndpoints(Candidates& list, size_t failed, FailureCause cause) {
  // An index out of range or an entry already pruned is ignored, as is a cause that says nothing
  // about other candidates.
  if (failed >= list.size() || !list[failed] || cause == FailureCause::kOther) return;
  const std::string host = Get(*list[failed], "host");
  if (cause == FailureCause::kConnectionRefused) {
    const std::string port = Get(*list[failed], "port");
    log::Debugf("Connection refused trying to connect to {}:{}", host, port);
    PruneSameHostPort(list, failed);
    return;
  }
  log::Debugf("DNS error trying to connect to {}", host);
  for (size_t j = failed + 1; j < list.size(); ++j) {
    if (list[j] && Get(*list[j], "host") == host) list[j].reset();
  }
}

void PruneSameHostPort(Candidates& list, size_t failed) {
  if (failed >= list.size() || !list[failed]) return;
  const std::string host = Get(*list[failed], "host");
  const std::string port = Get(*list[failed], "port");
  for (size_t j = failed + 1; j < list.size(); ++j) {
    if (list[j] && Get(*list[j], "host") == host && Get(*list[j], "port") == port) list[j].reset();
  }
}

// The mask shows only whether a password was set, not how long it is.
std::string MaskedPassword(std::string_view pass) { return pass.empty() ? "***" : "****"; }

CredMap MaskPass(const CredMap& m) {
  CredMap out = m;
  auto it = out.find("pass");
  if (it != out.end()) it->second = MaskedPassword(it->second);
  return out;
}

std::string LoggingDSN(const CredMap& m, bool mask) {
  const std::string& pass = Get(m, "pass");
  return Get(m, "user") + ":" + (mask ? MaskedPassword(pass) : pass) + "@" + Get(m, "host") + ":" +
         Get(m, "port") + "/" + Get(m, "db");
}

std::string MapLiteral(const CredMap& m) {
  std::string out;
  gofmt::AppendStringMapLiteral(out, m);
  return out;
}

void LogConnSuccess(const CredMap& candidate, size_t index, const std::string& start_db,
                    const std::string& extra) {
  std::string note = extra;
  // The note compares with the caller's starting database, where an empty name is printed as
  // "<empty>"; `extra` follows in either case.
  if (Get(candidate, "db") != start_db) {
    note =
        " (original db was " + (start_db.empty() ? std::string("<empty>") : start_db) + ")" + extra;
  }
  const std::string dsn = LoggingDSN(candidate, true);
  // Index 0 is the first choice and is logged without a variation number.
  if (index > 0) {
    log::Printf("(variation {}) authenticated with creds {}{}", index, dsn, note);
  } else {
    log::Printf("authenticated with creds {}{}", dsn, note);
  }
}

void LogConnFailure(std::string_view prefix, std::string_view suffix, const CredMap& candidate,
                    std::string_view error_type, std::string_view error_text) {
  log::Warnf("{}{} with {}: {}{}", prefix, LoggingDSN(candidate, true), error_type, error_text,
             suffix);
}

}  // namespace qx::common
