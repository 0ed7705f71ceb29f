/*
 * Turns the proxy and certificate settings into one network policy, dials TCP connections and
 * decides which hosts bypass a proxy. NetSetup builds a complete policy and installs it as its
 * last step; loadCaRootCerts instead replaces the current policy with a copy that uses the
 * built-in roots. Proxy dialers reach the network through the direct dialer, which leads back to
 * Dial in this namespace. EnvProxySelector stands apart from that: it parses its proxy and
 * exception lists once, and its lookups then only read them.
 */
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "config/config.h"
#include "core/gofmt/gofmt.h"
#include "core/openssl/handles.h"
#include "core/runtime/mutex.h"
#include "core/runtime/task.h"
#include "log/log.h"
#include "xnet/policy.h"
#include "xnet/xnet.h"

namespace qx::xnet {

using runtime::Error;
using runtime::Result;
using runtime::Status;

namespace {

// Dials directly with the transport's time-outs; the proxy package reaches proxies and
// bypassed hosts through it.
class TimeoutCapableDialer : public proxy::Dialer {
 public:
  explicit TimeoutCapableDialer(std::chrono::nanoseconds dial_timeout)
      : dial_timeout_(dial_timeout) {}
  Result<proxy::Conn> Dial(std::string_view network, std::string_view address) override {
    // The zero read/write timeout makes Dial return before it sets any socket option, so these
    // connections get only the dial limit.
    return xnet::Dial(false, network, address, dial_timeout_, std::chrono::nanoseconds(0));
  }

 private:
  std::chrono::nanoseconds dial_timeout_;
};

runtime::Guarded<std::string> g_roots_file;

std::atomic<int64_t> g_conn_number{0};
std::atomic<int64_t> g_open_conns{0};

// Parses the built-in bundle once; a bundle that does not parse is a build fault.
int ValidatedRootsCount() {
  static const int count = [] {
    std::string_view pem = BuiltinRootsPEM();
    const openssl::UniqueBio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    const openssl::UniqueX509Infos infos(
        PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr));
    int n = 0;
    for (int i = 0; infos && i < sk_X509_INFO_num(infos.get()); ++i) {
      // A PEM entry may hold a key or a revocation list instead of a certificate, so only entries
      // with x509 count. If the bundle cannot be read, infos is null and the count stays 0.
      if (sk_X509_INFO_value(infos.get(), i)->x509) ++n;
    }
    return n;
  }();
  // Stands outside the static initialiser, so every call with an empty bundle panics, not just the
  // first.
  if (count == 0) runtime::Panic("invalid PEM");
  return count;
}

// Copies field by field, so a field added to Policy has to be added here or loadCaRootCerts will
// drop it. The share is deliberately new, not taken from p.
std::shared_ptr<internal::Policy> CopyPolicy(const internal::Policy& p) {
  auto c = std::make_shared<internal::Policy>();
  c->mode = p.mode;
  c->http_proxy = p.http_proxy;
  c->dialer = p.dialer;
  c->skip_certs = p.skip_certs;
  c->builtin_roots = p.builtin_roots;
  c->share = internal::NewShare();
  return c;
}

// The scheme is compared without regard to case; text shorter than eight characters simply fails
// to match.
bool IsHTTPS(std::string_view uri) { return gofmt::EqualFold(uri.substr(0, 8), "https://"); }

// "{conn:N (20240102150405.12) addr:A tout:T}"
std::string ConnHead(int64_t number, std::string_view address, std::chrono::nanoseconds tout) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
  std::string when = stamp;
  // Hundredths are cut, not rounded, and trailing zeros go: 120 ms gives ".12", 500 ms gives ".5",
  // and 5 ms gives no fraction at all.
  int centis = static_cast<int>(ts.tv_nsec / 10000000);
  if (ts.tv_nsec != 0) {
    std::string frac = fmt::format("{:02d}", centis);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    if (!frac.empty()) when += "." + frac;
  }
  return fmt::format("{{conn:{} ({}) addr:{} tout:{}}}", number, when, address,
                     gofmt::FormatDuration(tout));
}

}  // namespace

namespace internal {
std::string SystemRootsFile() { return g_roots_file.Get(); }
}  // namespace internal

namespace testing {
void SetSystemRootsFile(std::string ca_file) { g_roots_file.Set(std::move(ca_file)); }
}  // namespace testing

int BuiltinRootsCount() { return ValidatedRootsCount(); }

// Works on the policy installed at the time of the first call and keeps its proxy mode and dialer;
// later calls do nothing.
void loadCaRootCerts() {
  static std::once_flag once;
  std::call_once(once, [] {
    ValidatedRootsCount();
    auto p = CopyPolicy(*internal::CurrentPolicy());
    p->builtin_roots = true;
    internal::InstallPolicy(std::move(p));
  });
}

// An error return leaves the installed policy as it was, because the new one is installed only at
// the end. The direct dialer has been replaced by then, though.
Status NetSetup(const Settings& s) {
  using Mode = internal::Policy::Mode;
  auto p = std::make_shared<internal::Policy>();
  p->skip_certs = s.skip_certs;
  // Has to come before the proxy choice: both FromEnvironment and FromURL are used together with
  // proxy::Direct() below, and must see this dialer.
  proxy::SetDirect(std::make_shared<TimeoutCapableDialer>(kDialTimeout));

  if (s.proxy_uri == "auto") {
    auto d = proxy::FromEnvironment();
    // Getting the direct dialer back means that no separate proxy dialer was chosen, so the policy
    // takes the environment mode instead of a fixed dialer.
    if (d == proxy::Direct()) {
      p->mode = Mode::kEnvironment;
    } else {
      p->mode = Mode::kDialer;
      p->dialer = std::move(d);
    }
  } else if (!s.proxy_uri.empty()) {
    auto url = proxy::ParseURL(s.proxy_uri);
    if (!url.ok()) return url.error();
    if (url->scheme == "http" || url->scheme == "https") {
      p->mode = Mode::kHttpProxy;
      p->http_proxy = s.proxy_uri;
    } else if (url->scheme == "socks" || url->scheme == "socks5") {
      auto d = proxy::FromURL(*url, proxy::Direct());
      if (!d.ok()) return d.error();
      p->mode = Mode::kDialer;
      p->dialer = std::move(*d);
    } else {
      return Error("unknown scheme " + url->scheme);
    }
  }
  if (s.override_os_certs) {
    // Panics on an unusable bundle before a policy that depends on it is installed.
    ValidatedRootsCount();
    p->builtin_roots = true;
  }
  p->share = internal::NewShare();
  internal::InstallPolicy(std::move(p));
  return runtime::OkStatus();
}

// An empty api_uri is reported as not https, whereas an empty gateway_uri means no gateway and is
// skipped. Addresses pass through RedactURI before they are quoted, since these lines end up in
// the log.
std::vector<std::string> InsecureSettingsWarnings(const Settings& s, std::string_view api_uri,
                                                  std::string_view gateway_uri) {
  std::vector<std::string> out;
  if (s.skip_certs) {
    out.push_back(
        "skip-certs is on: server certificates are not checked, so the API token and query "
        "sample texts are exposed to anyone who can intercept the connection");
  }
  if (!IsHTTPS(api_uri)) {
    out.push_back("api-uri " + gofmt::Quote(config::RedactURI(api_uri)) +
                  " is not https: the API token and query sample texts are sent unencrypted");
  }
  if (!gateway_uri.empty() && !IsHTTPS(gateway_uri)) {
    out.push_back("security-gateway " + gofmt::Quote(config::RedactURI(gateway_uri)) +
                  " is not https: query sample texts are sent unencrypted");
  }
  return out;
}

void WarnInsecureSettings(const Settings& s, std::string_view api_uri,
                          std::string_view gateway_uri) {
  for (const auto& line : InsecureSettingsWarnings(s, api_uri, gateway_uri)) {
    log::Warnf("{}", line);
  }
}

Result<proxy::Conn> Dial(bool with_context, std::string_view network, std::string_view address,
                         std::chrono::nanoseconds dial_timeout,
                         std::chrono::nanoseconds rw_timeout) {
  auto c = proxy::DialTCP(network, address, dial_timeout, dial_timeout * 3 / 4);
  if (!c.ok()) {
    log::Debugf("Dial({}, {}, {}, {}, {}) failed: {}", with_context, network, address,
                gofmt::FormatDuration(dial_timeout), gofmt::FormatDuration(rw_timeout),
                c.error().message());
    return c.error();
  }
  // Below 2 ns counts as no read/write limit, and the connection is returned with its socket
  // options untouched.
  if (rw_timeout < std::chrono::nanoseconds(2)) return c;
  // Each direction times out after rw_timeout; the socket lingers that long on close.
  int64_t number = ++g_conn_number;
  int64_t open = ++g_open_conns;
  log::Debugln(ConnHead(number, address, rw_timeout), "dial;", open, "open");
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(rw_timeout).count();
  // The limit is split into whole seconds and the remaining microseconds: 1.5 s becomes {1,
  // 500000}.
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  setsockopt(c->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(c->fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Linger takes whole seconds, so 300 ms would round down to 0, and lingering for 0 seconds makes
  // close reset the connection and drop unsent data. Hence the minimum of 1.
  linger lg{1, std::max(1, static_cast<int>(us / 1000000))};
  setsockopt(c->fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  --g_open_conns;  // the descriptor's owner closes it; the count tracks dials in flight
  return c;
}

std::string ExplicitProxyFor(std::string_view proxy_url, std::string_view host) {
  // IPv4 link-local hosts are reachable only on the local network segment, so they get no proxy.
  // The test is on the text, so a name that resolves to such an address still gets one.
  if (host.substr(0, 8) == "169.254.") return "";
  return std::string(proxy_url);
}

// ---- HTTP proxy from the environment ----

namespace {

std::string GetEnvAny(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  // A variable that is set but empty counts as unset here, so the lower-case name still gets its
  // turn.
  if (v && *v) return v;
  v = std::getenv(lower);
  return v ? v : "";
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// A proxy value as libcurl takes it: a bare host gets "http://"; socks5 resolves remotely.
std::string NormaliseProxy(std::string_view v) {
  if (v.empty()) return "";
  auto u = proxy::ParseURL(v);
  std::string s(v);
  if (!u.ok() || u->scheme.empty() || u->host.empty()) s = "http://" + s;
  if (gofmt::EqualFold(s.substr(0, 9), "socks5://")) s = "socks5h://" + s.substr(9);
  return s;
}

}  // namespace

// Sorts each exception into networks, single addresses or domain suffixes. The order of the
// attempts matters: whatever is neither a network nor an address ends up as a domain.
EnvProxySelector::EnvProxySelector(std::string http_proxy, std::string https_proxy,
                                   std::string no_proxy)
    : http_(NormaliseProxy(http_proxy)), https_(NormaliseProxy(https_proxy)) {
  std::string_view list = no_proxy;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string p = gofmt::ToLower(Trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (p.empty()) continue;
    if (p == "*") {
      // One "*" turns the proxy off for all hosts, so the remaining entries need not be read.
      all_ = true;
      return;
    }
    if (auto n = proxy::ParseCIDR(p)) {
      nets_.push_back(*n);
      continue;
    }
    // An entry that does not split into host and port keeps its whole text as the host, and its
    // empty port matches every port.
    std::string phost = p, pport;
    if (auto hp = proxy::SplitHostPort(p); hp.ok()) {
      phost = hp->first;
      pport = hp->second;
      if (phost.empty()) continue;
      if (phost.front() == '[' && phost.back() == ']') phost = phost.substr(1, phost.size() - 2);
    }
    if (auto ip = proxy::ParseIP(phost)) {
      ips_.push_back({*ip, pport});
      continue;
    }
    if (phost.empty()) continue;
    // "*.example.com" becomes ".example.com" and covers subdomains only. Plain "example.com" is
    // stored the same way but with match_host set, so it covers the domain itself too.
    if (phost.substr(0, 2) == "*.") phost = phost.substr(1);
    bool match_host = false;
    if (phost[0] != '.') {
      match_host = true;
      phost = "." + phost;
    }
    domains_.push_back({phost, pport, match_host});
  }
}

EnvProxySelector EnvProxySelector::FromEnvironment() {
  return EnvProxySelector(GetEnvAny("HTTP_PROXY", "http_proxy"),
                          GetEnvAny("HTTPS_PROXY", "https_proxy"),
                          GetEnvAny("NO_PROXY", "no_proxy"));
}

bool EnvProxySelector::UseProxy(std::string_view host_in, std::string_view port) const {
  if (host_in == "localhost") return false;
  auto ip = proxy::ParseIP(host_in);
  if (ip) {
    bool loopback = ip->Is4() ? ip->b[12] == 127 : *ip == *proxy::ParseIP("::1");
    if (loopback) return false;
  }
  if (all_) return false;
  std::string host = gofmt::ToLower(Trim(host_in));
  if (ip) {
    for (const auto& n : nets_) {
      if (n.Contains(*ip)) return false;
    }
    for (const auto& m : ips_) {
      if (m.ip == *ip && (m.port.empty() || m.port == port)) return false;
    }
  }
  for (const auto& d : domains_) {
    // The suffix keeps its leading dot, so ".example.com" matches "api.example.com" but not
    // "notexample.com". The second test drops the dot to match "example.com" itself.
    bool suffix = host.size() >= d.suffix.size() &&
                  host.compare(host.size() - d.suffix.size(), d.suffix.size(), d.suffix) == 0;
    if (suffix || (d.match_host && host == std::string_view(d.suffix).substr(1))) {
      if (d.port.empty() || d.port == port) return false;
    }
  }
  return true;
}

std::string EnvProxySelector::ProxyFor(std::string_view scheme, std::string_view host,
                                       std::string_view port) const {
  const std::string& proxy = scheme == "https" ? https_ : scheme == "http" ? http_ : https_;
  if (proxy.empty()) return "";
  std::string p(port);
  // Exceptions may name a port, so a missing one is filled in first: "example.com:443" then also
  // covers an https request that gives no port.
  if (p.empty()) p = scheme == "https" ? "443" : "80";
  return UseProxy(host, p) ? proxy : "";
}

}  // namespace qx::xnet
