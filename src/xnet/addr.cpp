/*
 * Parses and formats addresses with ports, and resolves host names to bind addresses. ParsePort
 * and GetIP check the two halves, GetIPandPort combines them for literal addresses, and the public
 * functions turn its result into text. GetOrResolveBindStr asks the resolver only when the text is
 * not a literal address. Failures come back as an empty optional, string or list, without a
 * reason.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/gofmt/gofmt.h"
#include "core/runtime/unique_handle.h"
#include "xnet/xnet.h"

namespace qx::xnet {

std::optional<int> ParsePort(std::string_view text) {
  // Five digits at most keep v within 99999, so the sum cannot overflow; the range check below
  // then refuses 65536 to 99999. Leading zeros pass: "00080" is 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return std::nullopt;
  return v;
}

namespace {

struct IPPort {
  proxy::IPAddr ip;
  int port;
};

// With zero set, a bare "0" is accepted as the host, which is why "0:5", only three characters
// long, may pass the length check.
std::optional<IPPort> GetIPandPort(std::string_view text, bool zero) {
  if (!(text.size() >= 4 || (zero && text.size() == 3))) return std::nullopt;
  if (text[0] == '[') {
    // "[::1]:80" without its first bracket splits into "::1" and "80".
    auto pieces = gofmt::Split(text.substr(1), "]:");
    if (pieces.size() != 2 || pieces[0].size() < 2) return std::nullopt;
    auto ip = GetIP(pieces[0]);
    auto port = ParsePort(pieces[1]);
    if (!ip || !port) return std::nullopt;
    return IPPort{*ip, *port};
  }
  auto pieces = gofmt::Split(text, ":");
  if (pieces.size() == 2) {
    if (pieces[0].size() >= 7 && !pieces[1].empty()) {
      auto port = ParsePort(pieces[1]);
      auto ip = GetIP(pieces[0]);
      if (!port || !ip) return std::nullopt;
      return IPPort{*ip, *port};
    }
    if (zero && pieces[0] == "0" && !pieces[1].empty()) {
      auto port = ParsePort(pieces[1]);
      if (!port) return std::nullopt;
      return IPPort{proxy::IPAddr{}, *port};  // the IPv6 unspecified address
    }
    return std::nullopt;
  }
  if (pieces.size() > 2) {
    // An IPv6 address without brackets: the text after the last colon is taken as the port, so
    // "fe80::1:8080" is fe80::1 with port 8080. An address given without a port therefore loses
    // its last group to the port or is refused.
    size_t last = text.rfind(':');
    auto port = ParsePort(text.substr(last + 1));
    auto ip = GetIP(text.substr(0, last));
    if (!port || !ip) return std::nullopt;
    return IPPort{*ip, *port};
  }
  return std::nullopt;
}

}  // namespace

std::string IPString(const proxy::IPAddr& ip) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ip.Is4()) {
    // An IPv4 address sits in the last four of the sixteen bytes.
    inet_ntop(AF_INET, ip.b.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, ip.b.data(), buf, sizeof buf);
  }
  return buf;
}

std::optional<proxy::IPAddr> GetIP(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  if (text[0] == '[') {
    if (text.back() != ']') return std::nullopt;
    text = text.substr(1, text.size() - 2);
  }
  return proxy::ParseIP(text);
}

std::string GetIPStr(std::string_view text) {
  auto ip = GetIP(text);
  return ip ? IPString(*ip) : "";
}

// Port 0 is also a valid input, so a caller recognises failure by the empty address.
std::pair<std::string, int> GetIPandPortStr(std::string_view text) {
  auto r = GetIPandPort(text, false);
  if (!r) return {"", 0};
  return {IPString(r->ip), r->port};
}

// Gives one spelling per address, with IPv6 in brackets: "::1:80" becomes "[::1]:80" and "0:80"
// becomes "[::]:80".
std::string GetBindStr(std::string_view text) {
  auto r = GetIPandPort(text, true);
  if (!r) return "";
  if (r->ip.Is4()) return IPString(r->ip) + ":" + std::to_string(r->port);
  return "[" + IPString(r->ip) + "]:" + std::to_string(r->port);
}

// Does not require the host to be an address: "db.example.com:5432" gives the name and 5432. A
// missing host or port, as in ":80" or "host:", is refused.
std::pair<std::string, int> SplitHostAndPort(std::string_view text) {
  if (text.find_first_of(" ,@!") != std::string_view::npos) return {"", 0};
  size_t i = text.rfind(':');
  if (i == std::string_view::npos || i == 0 || i + 1 == text.size()) return {"", 0};
  std::string_view host = text.substr(0, i);
  if (!host.empty() && host.front() == '[') host.remove_prefix(1);
  if (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return {"", 0};
  auto port = ParsePort(text.substr(i + 1));
  if (!port) return {"", 0};
  return {std::string(host), *port};
}

std::vector<std::string> GetOrResolveBindStr(std::string_view text) {
  std::string bind = GetBindStr(text);
  if (!bind.empty()) return {bind};
  auto [host, port] = SplitHostAndPort(text);
  if (host.empty()) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list an address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return {};
  const runtime::UniqueAddrinfo guard(res);
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (ai->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (ai->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf,
                sizeof buf);
    } else {
      continue;
    }
    // Passing through GetIPStr gives an IPv4-mapped IPv6 address its dotted form, so it compares
    // equal to the same IPv4 entry below.
    std::string ip = GetIPStr(buf);
    if (ip.empty()) continue;
    std::string entry = ip.find(':') == std::string::npos ? ip + ":" + std::to_string(port)
                                                          : "[" + ip + "]:" + std::to_string(port);
    // The resolver lists each address once per socket type at most; keep the first.
    if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(entry);
  }
  return out;
}

}  // namespace qx::xnet
