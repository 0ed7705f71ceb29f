// Connections through a SOCKS5 proxy, the choice of a proxy from the environment and a
// per-host chooser that sends listed hosts past the proxy.
//
//   auto url = proxy::ParseURL("socks5://user:pw@10.0.0.5:1080");
//   auto d = proxy::FromURL(*url, proxy::Direct());
//   auto conn = (*d)->Dial("tcp", "api.example.com:443");   // a stream to the destination
//
// Dialers hold no mutable state once built and may be shared by any number of threads.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/result.h"
#include "core/runtime/unique_handle.h"

namespace qx::proxy {

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// An open stream socket; closed when destroyed.
class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // Hands the descriptor over; the Conn no longer closes it.
  int Release() { return fd_.release(); }
  void Close() { fd_.reset(); }

  // Reads exactly n bytes, waiting at most until `deadline`. Errors read like Go's: "EOF"
  // before any byte, "unexpected EOF" after some, "read tcp L->R: i/o timeout".
  runtime::Status ReadFull(void* buf, size_t n, Deadline deadline) const;
  runtime::Status WriteAll(const void* buf, size_t n, Deadline deadline) const;
  // "ip:port" of either end ("" when unknown).
  std::string LocalAddr() const;
  std::string RemoteAddr() const;

 private:
  runtime::UniqueFd fd_;
};

class Dialer {
 public:
  virtual ~Dialer() = default;
  // `address` is host:port, an IPv6 host in brackets.
  virtual runtime::Result<Conn> Dial(std::string_view network, std::string_view address) = 0;
};

// Opens a TCP connection to host:port (names resolved by the system resolver, addresses tried
// in order) within `timeout`, with keep-alive probes every `keepalive` (none when zero).
// Errors read like Go's: "dial tcp 127.0.0.1:1: connect: connection refused".
runtime::Result<Conn> DialTCP(std::string_view network, std::string_view address,
                              std::chrono::nanoseconds timeout, std::chrono::nanoseconds keepalive);

// The process-wide dialer that connects without a proxy. Until SetDirect it dials plain TCP
// with a 30 s time-out.
std::shared_ptr<Dialer> Direct();
void SetDirect(std::shared_ptr<Dialer> d);

// The parts of a URL that proxies need.
struct URL {
  std::string scheme;  // lower case
  std::string user;
  std::string password;
  bool has_user = false;
  bool has_password = false;
  std::string host;  // host[:port], IPv6 in brackets
  // scheme://host with the password written as "xxxxx" (safe to log).
  std::string Redacted() const;
};

// Parses a URL with the leniency of the HTTP client's parser; errors read
// `parse "<url, password redacted>": <reason>`.
runtime::Result<URL> ParseURL(std::string_view text);

// A SOCKS5 dialer for `url` (schemes "socks" and "socks5") that reaches the proxy through
// `forward`. A host without a port gets ":1080", written back into `url`.
runtime::Result<std::shared_ptr<Dialer>> FromURL(URL& url, std::shared_ptr<Dialer> forward);

// The first usable SOCKS proxy of SOCKS_SERVER, ALL_PROXY, all_proxy, with the bypass list
// of NO_PROXY (else no_proxy); the direct dialer when none is usable.
std::shared_ptr<Dialer> FromEnvironment();

// The time the whole SOCKS5 exchange (connecting to the proxy included) may take.
inline constexpr std::chrono::seconds kSocksDialTimeout{30};

struct IPAddr {
  std::array<uint8_t, 16> b{};  // IPv4 as IPv4-mapped IPv6
  bool Is4() const;             // an IPv4 address or an IPv4-mapped IPv6 one
  bool operator==(const IPAddr& o) const { return b == o.b; }
};
// A dotted IPv4 or an IPv6 text (no brackets, no zone).
std::optional<IPAddr> ParseIP(std::string_view s);

struct IPNet {
  IPAddr ip;
  int bits = 0;  // prefix length counted over the 16-byte form
  bool v4 = false;
  bool Contains(const IPAddr& a) const;
};
// "address/prefix-length".
std::optional<IPNet> ParseCIDR(std::string_view s);

// "host:port" split at its last colon, the host of "[host]:port" without its brackets (an IPv6
// address); an empty host or port is kept. Errors read "address <a>: missing port in address",
// "too many colons in address", "missing ']' in address", "unexpected '[' in address".
runtime::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
std::string JoinHostPort(std::string_view host, std::string_view port);

// Sends listed hosts, zones, addresses and networks to `bypass`, all others to `def`.
class PerHost : public Dialer {
 public:
  PerHost(std::shared_ptr<Dialer> def, std::shared_ptr<Dialer> bypass)
      : def_(std::move(def)), bypass_(std::move(bypass)) {}

  runtime::Result<Conn> Dial(std::string_view network, std::string_view address) override;
  // The dialer that serves `host`.
  const std::shared_ptr<Dialer>& DialerForHost(std::string_view host) const;

  void AddFromString(std::string_view list);
  void AddIP(const IPAddr& ip) { bypass_ips_.push_back(ip); }
  void AddNetwork(const IPNet& net) { bypass_networks_.push_back(net); }
  void AddZone(std::string_view zone);
  void AddHost(std::string_view host);

 private:
  std::shared_ptr<Dialer> def_;
  std::shared_ptr<Dialer> bypass_;
  std::vector<IPNet> bypass_networks_;
  std::vector<IPAddr> bypass_ips_;
  std::vector<std::string> bypass_zones_;
  std::vector<std::string> bypass_hosts_;
};

}  // namespace qx::proxy
