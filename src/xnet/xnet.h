// The process-wide network setup: the one HTTP transport (time-outs, proxy policy, root
// certificates), TCP dialing, and helpers that normalise address and port texts.
//
//   auto st = xnet::NetSetup(xnet::Settings{proxy_uri, override_os_certs, skip_certs});
//   if (!st.ok()) common::Fatalln(4, "bad proxy:", st.error());
//
// Start-up calls NetSetup once, before the first cloud request; every HTTPS exchange of the
// process (xnet/transport.h) then uses the policy it installed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/result.h"
#include "xnet/proxy/proxy.h"

namespace qx::xnet {

inline constexpr std::chrono::seconds kDialTimeout{30};
inline constexpr std::chrono::milliseconds kKeepAlive{22500};  // 3/4 of the dial time-out
inline constexpr std::chrono::seconds kResponseHeaderTimeout{30};
inline constexpr std::chrono::seconds kTLSHandshakeTimeout{15};
inline constexpr std::chrono::seconds kIdleConnTimeout{180};
inline constexpr std::chrono::seconds kClientTimeout{60};

struct Settings {
  std::string proxy_uri;           // "auto", "" (none), or an http/https/socks/socks5 URL
  bool override_os_certs = false;  // trust only the root set built into the program
  bool skip_certs = false;         // no certificate checks at all
};

// Installs the transport. On a bad proxy URI nothing is installed and the error is returned
// ("unknown scheme ftp", "proxy: invalid port in ...", a URL parse error).
runtime::Status NetSetup(const Settings& settings);
inline runtime::Status NetSetup(std::string_view proxy_uri, bool use_builtin_roots,
                                bool skip_certs) {
  return NetSetup(Settings{std::string(proxy_uri), use_builtin_roots, skip_certs});
}

// The lines start-up logs as warnings when a setting exposes the token and sample texts:
// certificate checks off, or a cloud or gateway address that is not https. `gateway_uri`
// may be empty (no gateway).
std::vector<std::string> InsecureSettingsWarnings(const Settings& settings,
                                                  std::string_view api_uri,
                                                  std::string_view gateway_uri);
// Logs each line of InsecureSettingsWarnings at WARN.
void WarnInsecureSettings(const Settings& settings, std::string_view api_uri,
                          std::string_view gateway_uri);

// Switches the transport to the root set built into the program (once; later calls return at
// once). NetSetup calls it for `override_os_certs`.
void loadCaRootCerts();
// The built-in PEM bundle and the number of certificates in it.
std::string_view BuiltinRootsPEM();
int BuiltinRootsCount();

// Opens a TCP connection within `dial_timeout` with keep-alive probes every 3/4 of it. A
// read/write time-out of 2 ns or more wraps the connection so that each direction times out
// after `rw_timeout` (nothing in this agent asks for that). Failures are logged at DEBUG.
runtime::Result<proxy::Conn> Dial(bool with_context, std::string_view network,
                                  std::string_view address, std::chrono::nanoseconds dial_timeout,
                                  std::chrono::nanoseconds rw_timeout);

// A decimal port from 0 to 65535: one to five digits, no sign or space; none otherwise.
// `ParsePort(text).value_or(0)` is a usable port (1 to 65535), or 0 for none.
std::optional<int> ParsePort(std::string_view text);

// Address helpers; an unusable input gives an empty result.
std::optional<proxy::IPAddr> GetIP(std::string_view text);
std::string GetIPStr(std::string_view text);
std::pair<std::string, int> GetIPandPortStr(std::string_view text);
std::string GetBindStr(std::string_view text);
std::pair<std::string, int> SplitHostAndPort(std::string_view text);
std::vector<std::string> GetOrResolveBindStr(std::string_view text);
// The canonical text of an address: dotted for IPv4 (and IPv4-mapped), shortest IPv6 form.
std::string IPString(const proxy::IPAddr& ip);

// The selection of an HTTP proxy from HTTP_PROXY, HTTPS_PROXY and NO_PROXY (upper case
// first): the proxy URL for a request, or "" to go direct. Localhost and loopback addresses
// never use a proxy.
class EnvProxySelector {
 public:
  EnvProxySelector(std::string http_proxy, std::string https_proxy, std::string no_proxy);
  static EnvProxySelector FromEnvironment();
  // `scheme` "http" or "https"; `host` without brackets; `port` may be empty (default port).
  std::string ProxyFor(std::string_view scheme, std::string_view host, std::string_view port) const;

 private:
  bool UseProxy(std::string_view host, std::string_view port) const;
  struct Domain {
    std::string suffix;  // begins with "."
    std::string port;
    bool match_host;
  };
  struct IPMatch {
    proxy::IPAddr ip;
    std::string port;
  };
  std::string http_;
  std::string https_;
  bool all_ = false;
  std::vector<proxy::IPNet> nets_;
  std::vector<IPMatch> ips_;
  std::vector<Domain> domains_;
};

// The proxy for a request under an explicit http(s) proxy-uri: "" (direct) for hosts that
// begin with "169.254.", the proxy otherwise.
std::string ExplicitProxyFor(std::string_view proxy_url, std::string_view host);

namespace testing {
// Makes `ca_file` stand for the operating system's roots (tests cannot change the real ones);
// "" restores them.
void SetSystemRootsFile(std::string ca_file);
}  // namespace testing

}  // namespace qx::xnet
