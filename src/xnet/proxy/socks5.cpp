/*
 * Opens TCP connections through a SOCKS5 proxy and decides per destination whether the proxy is
 * used. FromEnvironment walks its variables, and FromVariable parses each value and passes it to
 * FromURL, which builds the Socks5 dialer. A no-proxy list wraps that dialer in a PerHost, which
 * picks between it and a direct one by the host of each Dial. Socks5::Dial connects to the proxy
 * through its forward dialer, then Exchange runs greeting, optional login and connect request on
 * that connection, strictly in this order.
 */
#include <cstdlib>
#include <cstring>

#include "core/gofmt/gofmt.h"
#include "core/runtime/clock.h"
#include "xnet/proxy/proxy.h"

namespace qx::proxy {

using runtime::Error;
using runtime::Result;
using runtime::Status;

namespace {

// A port text as a number: an optional sign and decimal digits, nothing else. Texts past 18
// characters are refused, so the value cannot overflow; the caller checks the port's range.
std::optional<long> Atoi(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
    // A lone sign has no digits; without this test "+" would come back as 0.
    if (s.size() == 1) return std::nullopt;
  }
  long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  // "-80" is a valid text here and gives -80; both callers turn it down with their lower bound of
  // 1, while "+80" passes as 80.
  return neg ? -v : v;
}

// The members are set in the constructor and only read afterwards; what belongs to a single dial
// lives in locals of Dial and Exchange.
class Socks5 : public Dialer {
 public:
  Socks5(std::string user, std::string password, std::string addr, std::shared_ptr<Dialer> fwd)
      : user_(std::move(user)),
        password_(std::move(password)),
        network_("tcp"),
        addr_(std::move(addr)),
        forward_(std::move(fwd)) {}

  // The network argument is only checked: the connection to the proxy uses network_, and the
  // connect request has no field that tells "tcp4" from "tcp6".
  Result<Conn> Dial(std::string_view network, std::string_view address) override {
    if (network != "tcp" && network != "tcp4" && network != "tcp6") {
      return Error("proxy: no support for SOCKS5 proxy connections of type " +
                   std::string(network));
    }
    // One deadline for the whole exchange, so that a silent proxy cannot hold a request.
    Deadline deadline = runtime::SteadyNow() + kSocksDialTimeout;
    // Time spent connecting counts against the deadline, because it was fixed before this call;
    // Exchange gets what is left.
    auto conn = forward_->Dial(network_, addr_);
    if (!conn.ok()) return conn.error();
    auto st = Exchange(*conn, address, deadline);
    if (!st.ok()) return st.error();  // the connection closes with `conn`
    return std::move(*conn);
  }

 private:
  // `what` must end in its preposition: "read port from" gives "proxy: failed to read port from
  // SOCKS5 proxy at ...".
  Error Fail(const std::string& what, const Error& e) const {
    return Error("proxy: failed to " + what + " SOCKS5 proxy at " + addr_ + ": " + e.message());
  }

  // The address is split and its port checked before the first byte goes out, so a malformed
  // address costs no round trip.
  Status Exchange(const Conn& c, std::string_view address, Deadline dl) const {
    auto hp = SplitHostPort(address);
    if (!hp.ok()) return hp.error();
    const auto& [host, port_text] = *hp;
    auto port = Atoi(port_text);
    if (!port) return Error("proxy: failed to parse port number: " + port_text);
    if (*port < 1 || *port > 0xffff) return Error("proxy: port number out of range: " + port_text);

    // Greeting: version 5, number of methods, then the methods, where 0 is no login and 2 is
    // username and password. With a user this is 5, 2, 0, 2. Brace lists keep the zero bytes,
    // which a plain string literal would end at.
    std::string buf = {5};
    // The login message holds each length in a single byte. Credentials longer than 255 cannot be
    // sent, so only the method without login is offered.
    if (!user_.empty() && user_.size() <= 255 && password_.size() <= 255) {
      buf += {2, 0, 2};
    } else {
      buf += {1, 0};
    }
    if (auto st = c.WriteAll(buf.data(), buf.size(), dl); !st.ok()) {
      return Fail("write greeting to", st.error());
    }
    uint8_t reply[4];
    if (auto st = c.ReadFull(reply, 2, dl); !st.ok()) {
      return Fail("read greeting from", st.error());
    }
    if (reply[0] != 5) {
      return Error("proxy: SOCKS5 proxy at " + addr_ + " has unexpected version " +
                   std::to_string(reply[0]));
    }
    // 0xff is the proxy's answer when it accepts none of the offered methods.
    if (reply[1] == 0xff)
      return Error("proxy: SOCKS5 proxy at " + addr_ + " requires authentication");
    if (reply[1] == 2) {
      // The login has its own version number, 1, and prefixes both texts with their length: user
      // "bob" with password "pw" becomes 1, 3, "bob", 2, "pw".
      std::string auth = {1, static_cast<char>(user_.size())};
      auth += user_;
      auth += static_cast<char>(password_.size());
      auth += password_;
      auto st = c.WriteAll(auth.data(), auth.size(), dl);
      // Zeroed before the write status is looked at, so the failure return passes through here as
      // well.
      std::fill(auth.begin(), auth.end(), '\0');
      if (!st.ok()) return Fail("write authentication request to", st.error());
      if (auto rs = c.ReadFull(reply, 2, dl); !rs.ok()) {
        return Fail("read authentication reply from", rs.error());
      }
      if (reply[1] != 0)
        return Error("proxy: SOCKS5 proxy at " + addr_ + " rejected username/password");
    }

    // Version 5, command 1 (connect), a reserved zero; the address type, the address and the port
    // follow.
    std::string req = {5, 1, 0};
    if (auto ip = ParseIP(host)) {
      if (ip->Is4()) {
        req += '\x01';
        // An IPv4 address occupies the last four of the 16 bytes, hence the offset of 12.
        req.append(reinterpret_cast<const char*>(ip->b.data()) + 12, 4);
      } else {
        req += '\x04';
        req.append(reinterpret_cast<const char*>(ip->b.data()), 16);
      }
    } else {
      // A name travels unresolved, so the proxy does the lookup. Its length must fit in one byte.
      if (host.size() > 255) return Error("proxy: destination hostname too long: " + host);
      req += '\x03';
      req += static_cast<char>(host.size());
      req += host;
    }
    // The port goes high byte first: 443 is 0x01bb and is sent as 1, 187.
    req += static_cast<char>((*port >> 8) & 0xff);
    req += static_cast<char>(*port & 0xff);
    if (auto st = c.WriteAll(req.data(), req.size(), dl); !st.ok()) {
      return Fail("write connect request to", st.error());
    }
    // Only the fixed part is read here, since its fourth byte, the address type, decides how much
    // follows.
    if (auto st = c.ReadFull(reply, 4, dl); !st.ok()) {
      return Fail("read connect reply from", st.error());
    }
    if (reply[1] != 0) {
      static const char* const kText[] = {"",
                                          "general failure",
                                          "connection forbidden",
                                          "network unreachable",
                                          "host unreachable",
                                          "connection refused",
                                          "TTL expired",
                                          "command not supported",
                                          "address type not supported"};
      // Entry 0 is a filler, as code 0 means success and never gets here; codes from 9 up lie
      // outside the table.
      const char* why = reply[1] < 9 ? kText[reply[1]] : "unknown error";
      return Error("proxy: SOCKS5 proxy at " + addr_ + " failed to connect: " + why);
    }
    // The proxy's bound address is not used but must be read off the connection; otherwise its
    // bytes would appear as the first data from the destination.
    size_t skip = 0;
    switch (reply[3]) {
      case 1:
        skip = 4;
        break;
      case 4:
        skip = 16;
        break;
      case 3: {
        uint8_t len = 0;
        if (auto st = c.ReadFull(&len, 1, dl); !st.ok()) {
          return Fail("read domain length from", st.error());
        }
        skip = len;
        break;
      }
      default:
        return Error("proxy: got unknown address type " + std::to_string(reply[3]) +
                     " from SOCKS5 proxy at " + addr_);
    }
    // Large enough for the longest name, as `skip` comes from one length byte at most; the two
    // port bytes reuse it.
    uint8_t bound[255];
    if (skip > 0) {
      if (auto st = c.ReadFull(bound, skip, dl); !st.ok()) {
        return Fail("read address from", st.error());
      }
    }
    if (auto st = c.ReadFull(bound, 2, dl); !st.ok()) return Fail("read port from", st.error());
    return runtime::OkStatus();
  }

  std::string user_;
  std::string password_;
  std::string network_;
  std::string addr_;
  std::shared_ptr<Dialer> forward_;
};

// One environment variable as a SOCKS dialer, or nothing.
std::shared_ptr<Dialer> FromVariable(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return nullptr;
  std::string value = v;
  // Without a scheme, "host:1080" would be parsed as scheme "host" with no host at all.
  if (value.find("://") == std::string::npos) value = "socks://" + value;
  auto url = ParseURL(value);
  // An unusable value counts as no dialer, so FromEnvironment goes on to its next variable.
  if (!url.ok()) return nullptr;
  auto d = FromURL(*url, Direct());
  if (!d.ok()) return nullptr;
  const char* np = std::getenv("NO_PROXY");
  if (!np || !*np) np = std::getenv("no_proxy");
  if (!np || !*np) return *d;
  auto per = std::make_shared<PerHost>(*d, Direct());
  per->AddFromString(np);
  return per;
}

}  // namespace

// May change the caller's URL: a host without a port, such as "proxy.example", becomes
// "proxy.example:1080".
Result<std::shared_ptr<Dialer>> FromURL(URL& url, std::shared_ptr<Dialer> forward) {
  if (url.host.empty() || url.scheme.empty()) return Error("proxy: invalid URL");
  std::string user, password;
  if (url.has_user) {
    user = url.user;
    if (url.has_password) password = url.password;
  }
  auto hp = SplitHostPort(url.host);
  if (!hp.ok()) {
    std::string with_port = url.host + ":1080";
    // A failed split can mean a missing port or a malformed host; splitting again with a port
    // added tells them apart.
    if (!SplitHostPort(with_port).ok()) return Error("proxy: invalid Host " + url.host);
    url.host = with_port;
  } else {
    auto port = Atoi(hp->second);
    if (!port || *port < 1 || *port > 65535) return Error("proxy: invalid port in " + url.host);
  }
  if (url.scheme == "socks" || url.scheme == "socks5") {
    return std::shared_ptr<Dialer>(std::make_shared<Socks5>(std::move(user), std::move(password),
                                                            url.host, std::move(forward)));
  }
  return Error("proxy: unknown scheme: " + url.scheme);
}

std::shared_ptr<Dialer> FromEnvironment() {
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    if (auto d = FromVariable(name)) return d;
  }
  return Direct();
}

void PerHost::AddFromString(std::string_view list) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view piece = gofmt::TrimAsciiSpace(list.substr(0, comma));
    // The npos case is needed: npos + 1 wraps to 0, and the list would never get shorter.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (piece.empty()) continue;
    if (piece.find('/') != std::string_view::npos) {
      // A network that does not parse is dropped; it is not tried as a host name.
      if (auto n = ParseCIDR(piece)) AddNetwork(*n);
      continue;
    }
    if (auto ip = ParseIP(piece)) {
      AddIP(*ip);
      continue;
    }
    if (piece.substr(0, 2) == "*.") {
      // Keeps the dot: "*.example.com" is passed on as ".example.com".
      AddZone(piece.substr(1));
      continue;
    }
    AddHost(piece);
  }
}

// Stores zones with a leading dot, the form DialerForHost depends on: "example.com." becomes
// ".example.com".
void PerHost::AddZone(std::string_view zone) {
  if (!zone.empty() && zone.back() == '.') zone.remove_suffix(1);
  std::string z(zone);
  if (z.empty() || z[0] != '.') z = "." + z;
  bypass_zones_.push_back(std::move(z));
}

void PerHost::AddHost(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  bypass_hosts_.emplace_back(host);
}

// An IP literal is compared only with networks and addresses, a name only with zones and hosts.
// Names are not looked up, so one that resolves into a bypassed network still gets the default
// dialer.
const std::shared_ptr<Dialer>& PerHost::DialerForHost(std::string_view host) const {
  if (auto ip = ParseIP(host)) {
    for (const auto& n : bypass_networks_) {
      if (n.Contains(*ip)) return bypass_;
    }
    for (const auto& a : bypass_ips_) {
      if (a == *ip) return bypass_;
    }
    return def_;
  }
  for (const auto& z : bypass_zones_) {
    // The leading dot keeps ".example.com" from matching "notexample.com"; the next test adds the
    // bare "example.com".
    if (host.size() >= z.size() && host.substr(host.size() - z.size()) == z) return bypass_;
    if (host == std::string_view(z).substr(1)) return bypass_;
  }
  for (const auto& h : bypass_hosts_) {
    if (h == host) return bypass_;
  }
  return def_;
}

Result<Conn> PerHost::Dial(std::string_view network, std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return hp.error();
  return DialerForHost(hp->first)->Dial(network, address);
}

}  // namespace qx::proxy
