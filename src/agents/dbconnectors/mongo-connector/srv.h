// SRV lookups of "mongodb" over "tcp": the host's own resolver first, then, when that fails,
// one fallback DNS server asked directly over UDP (a process-wide setting, by default a public
// recursive resolver on port 53; the start-up sets it from `srv-fallback-dns`, and an empty
// one turns the fallback off). Both lookups use c-ares; each is bounded by its time-out.
//
//   auto srv = mongoconnector::lookupSRV("cluster0.example.com");
//   if (srv.ok()) for (const auto& r : srv->records) use(r.target, r.port);
//
// Records come sorted by priority, and within one priority in the random order their weights
// give (RFC 2782). Thread-safe: lookups may run on any task; the settings are read per lookup.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agents/dbconnectors/mongo-connector/error.h"
#include "core/runtime/chan.h"

namespace qx::mongoconnector {

struct SRVRecord {
  std::string target;  // as the DNS gave it, usually with a final "."
  uint16_t port = 0;
  uint16_t priority = 0;
  uint16_t weight = 0;
};

struct SRVAnswer {
  std::string cname;  // the name the records were found under, with a final "."
  std::vector<SRVRecord> records;
};

// Looks up the SRV records of "_mongodb._tcp." + host.
using SRVResolver =
    std::function<DriverResult<SRVAnswer>(const std::string& host, runtime::Duration timeout)>;

// A lookup ends early, failing with "operation was canceled", once `cancel` is closed (an
// absent channel never cancels): a name server that does not answer must not hold up shutdown.
using CancelSignal = runtime::Chan<runtime::Unit>;

// Through the host's resolver configuration (/etc/resolv.conf).
DriverResult<SRVAnswer> SystemLookupSRV(const std::string& host, runtime::Duration timeout,
                                        const CancelSignal& cancel = {});
// Through one DNS server, "ip:port" ("[ip6]:port" for IPv6), over UDP.
DriverResult<SRVAnswer> LookupSRVVia(const std::string& server, const std::string& host,
                                     runtime::Duration timeout, const CancelSignal& cancel = {});

inline constexpr const char* kDefaultFallbackNameServer = "8.8.8.8:53";
// The fallback DNS server ("ip:port"); the default until set. Empty: none, so a failed system
// lookup fails without asking anyone else.
void SetFallbackNameServer(std::string server);
std::string FallbackNameServer();
// Replaces the host's resolver (tests; an empty function restores it).
void SetSystemResolverForTesting(SRVResolver resolver);

// The system resolver, and on its failure once more the fallback server (unless cancelled or
// there is none), each within `timeout`; each outcome is logged at DEBUG.
DriverResult<SRVAnswer> lookupSRV(const std::string& host,
                                  runtime::Duration timeout = std::chrono::seconds(30),
                                  const CancelSignal& cancel = {});

// `target` (without its final dot) lies under the parent domain of `host`: the host without
// its first label, or, for a host of fewer than three labels, the host itself.
bool UnderParentDomain(const std::string& host, const std::string& target);

}  // namespace qx::mongoconnector
