/*
 * Builds the datagram senders of the aggregator: a client that sends UDP packets to one fixed
 * destination, and an in-memory one that tests read back. An address string is split into host and
 * port, the port is parsed or looked up, the host is resolved to one socket address, and only then
 * is a socket opened and bound. Failures of these steps come back as error results whose texts the
 * tests compare word for word, while an unknown network name panics. The UDP client keeps the
 * resolved address for its whole life, so a later name change is not noticed. In-memory clients
 * share one process-wide buffer under a mutex.
 */
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/aggregator/aggregator.h"
#include "core/runtime/fileopen.h"
#include "core/runtime/mutex.h"
#include "core/runtime/task.h"
#include "core/runtime/unique_handle.h"

namespace qx::aggregator {
namespace {

// ---- the in-memory test client ----

struct DummyBuffer {
  runtime::Mutex mu;
  std::string data QX_GUARDED_BY(mu);
};

DummyBuffer& dummy() {
  static DummyBuffer* b = new DummyBuffer();  // never destroyed: senders may outlive main
  return *b;
}

class DummyClient final : public Client {
 public:
  // A new client empties the shared buffer, so text written through an earlier one is gone from
  // then on.
  DummyClient() {
    runtime::MutexLock l(dummy().mu);
    dummy().data.clear();
  }
  std::string Addr() const override { return "dummy"; }
  runtime::Status Close() override { return {}; }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  runtime::Result<size_t> Write(std::string_view bytes) override {
    DummyBuffer& b = dummy();
    runtime::MutexLock l(b.mu);
    b.data += bytes;
    // Each write ends in exactly one added newline unless it already has one: "abc" is stored as
    // "abc\n", "line\n" stays as it is, and an empty write becomes a lone "\n". The result counts
    // the caller's bytes without the added newline.
    if (bytes.empty() || bytes.back() != '\n') b.data += '\n';
    return bytes.size();
  }
};

// ---- UDP ----

std::string SockaddrText(const sockaddr_storage& sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(sa);
    inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(sa);
  inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
  std::string h = host;
  if (a.sin6_scope_id != 0) {
    char ifname[IF_NAMESIZE + 1] = {};
    h += '%';
    // An interface that has no name any more is shown by its number, so the zone is still part of
    // the text.
    h += if_indextoname(a.sin6_scope_id, ifname) ? ifname : std::to_string(a.sin6_scope_id);
  }
  return "[" + h + "]:" + std::to_string(ntohs(a.sin6_port));
}

runtime::Error AddrError(std::string_view addr, std::string_view what) {
  return runtime::Error("address " + std::string(addr) + ": " + std::string(what));
}

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port" or "[host]:port", with Go's error texts.
runtime::Result<HostPort> SplitHostPort(std::string_view addr) {
  // The last colon separates the port. In "[::1]:53" it is at index 5, right after the bracket at
  // index 4. In "[::1]" it lies inside the brackets, which is why the bracket branch checks for
  // the end of the text before comparing positions.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return AddrError(addr, "missing port in address");
  std::string_view host;
  if (!addr.empty() && addr[0] == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos) return AddrError(addr, "missing ']' in address");
    if (end + 1 == addr.size()) return AddrError(addr, "missing port in address");
    if (end + 1 != colon) return AddrError(addr, "too many colons in address");
    host = addr.substr(1, end - 1);
  } else {
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return AddrError(addr, "too many colons in address");
    }
  }
  if (host.find_first_of("[]") != std::string_view::npos) {
    return AddrError(addr, "unexpected '[' or ']' in address");
  }
  return HostPort{std::string(host), std::string(addr.substr(colon + 1))};
}

runtime::Result<uint16_t> ParsePort(std::string_view network, const std::string& port) {
  // An empty port, as in "host:", is accepted and means port 0.
  if (port.empty()) return uint16_t{0};
  unsigned v = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  // Only text that is a number to its last character counts as numeric. "53x" stops early and goes
  // on to the service lookup below.
  if (ec == std::errc() && end == port.data() + port.size()) {
    if (v > 65535) return AddrError(port, "invalid port");
    return static_cast<uint16_t>(v);
  }
  if (ec == std::errc::result_out_of_range) return AddrError(port, "invalid port");
  servent se{};
  servent* found = nullptr;
  char buf[1024];
  // The reentrant lookup keeps its strings in buf, and success needs both a zero return and a
  // non-null found, since an unknown service may also return zero. The port comes back in network
  // byte order.
  if (getservbyname_r(port.c_str(), "udp", &se, buf, sizeof buf, &found) == 0 && found) {
    return ntohs(static_cast<uint16_t>(found->s_port));
  }
  return runtime::Error("lookup " + std::string(network) + "/" + port + ": unknown port");
}

runtime::Result<sockaddr_storage> Resolve(std::string_view network, std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return hp.error();
  auto port = ParsePort(network, hp->port);
  if (!port.ok()) return port.error();

  int family = AF_UNSPEC;
  if (network == "udp4") family = AF_INET;
  if (network == "udp6") family = AF_INET6;
  std::string host = hp->host;
  if (host.empty()) host = family == AF_INET6 ? "::1" : "127.0.0.1";
  if (family != AF_UNSPEC) {  // a literal of the other family
    unsigned char raw[sizeof(in6_addr)];
    const int other = family == AF_INET ? AF_INET6 : AF_INET;
    // inet_pton accepts literals only, so a host name passes this check and is left to
    // getaddrinfo, which the family hint restricts.
    if (inet_pton(other, host.c_str(), raw) == 1) {
      return AddrError(host, "no suitable address found");
    }
  }

  addrinfo hints{};
  hints.ai_family = family;
  // With a fixed socket type, getaddrinfo does not repeat each address for stream and raw sockets.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY) {
      return runtime::Error("lookup " + host + ": no such host");
    }
    return runtime::Error("lookup " + host + ": " + gai_strerror(rc));
  }
  // The list exists only after a successful lookup, so the guard is set up here and not earlier.
  // pick points into that list, and the address is therefore copied into sa before returning.
  const runtime::UniqueAddrinfo guard(res);
  // IPv4 first for plain "udp", as the agent has always preferred.
  const addrinfo* pick = nullptr;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    // The first usable entry is taken and gives way only to the first IPv4 one: for the order IPv6
    // A, IPv4 B, IPv4 C the choice is B.
    if (!pick || (pick->ai_family != AF_INET && ai->ai_family == AF_INET)) pick = ai;
  }
  if (!pick) return AddrError(host, "no suitable address found");
  sockaddr_storage sa{};
  std::memcpy(&sa, pick->ai_addr, pick->ai_addrlen);
  if (sa.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in&>(sa).sin_port = htons(*port);
  } else {
    reinterpret_cast<sockaddr_in6&>(sa).sin6_port = htons(*port);
  }
  return sa;
}

// Everything but AF_INET counts as IPv6, which holds because Resolve lets no other family through.
socklen_t SockaddrLen(const sockaddr_storage& sa) {
  return sa.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

class UdpClient final : public Client {
 public:
  UdpClient(std::string network, sockaddr_storage dst, runtime::UniqueFd fd)
      : network_(std::move(network)), dst_(dst), fd_(std::move(fd)) {
    sockaddr_storage local{};
    socklen_t n = sizeof local;
    // Reads the member, since the parameter fd has already been moved from. If the call fails,
    // local_ stays empty, and only the error texts suffer.
    if (getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &n) == 0) {
      local_ = SockaddrText(local);
    }
  }

  std::string Addr() const override { return SockaddrText(dst_); }

  runtime::Status Close() override {
    if (!fd_) return Op("close", "use of closed network connection");
    // The handle gives up the descriptor before the close, so neither a second Close nor the
    // destructor can close that number again, even when this close fails.
    if (::close(fd_.release()) != 0) return Op("close", runtime::ErrnoString(errno));
    return {};
  }

  bool IsPacketOriented() const override { return true; }
  void Reset() override {}

  runtime::Result<size_t> Write(std::string_view bytes) override {
    if (!fd_) return Op("write", "use of closed network connection");
    for (;;) {
      ssize_t k = ::sendto(fd_.get(), bytes.data(), bytes.size(), 0,
                           reinterpret_cast<const sockaddr*>(&dst_), SockaddrLen(dst_));
      // A datagram goes out whole or not at all, so there is no loop for a remainder, and 0 is the
      // normal result for an empty one.
      if (k >= 0) return static_cast<size_t>(k);
      if (errno == EINTR) continue;
      return Op("write", runtime::ErrnoString(errno));
    }
  }

  // One sendmmsg call for up to kBatch datagrams; a datagram the kernel refuses is reported
  // and skipped, and the call goes on with the next one.
  void WriteBatch(std::span<const std::string_view> datagrams, const WriteDone& done) override {
    // A closed client still calls done once for each datagram, so callers can count on one result
    // per index.
    if (!fd_) {
      for (size_t i = 0; i < datagrams.size(); ++i) {
        done(i, Op("write", "use of closed network connection"));
      }
      return;
    }
    std::array<mmsghdr, kBatch> msgs;
    std::array<iovec, kBatch> iov;
    size_t i = 0;
    while (i < datagrams.size()) {
      const size_t n = std::min(kBatch, datagrams.size() - i);
      for (size_t k = 0; k < n; ++k) {
        const std::string_view d = datagrams[i + k];
        // iovec wants a mutable pointer, but sending only reads through it. The caller's bytes are
        // not copied into a buffer here and must stay valid until the call returns.
        iov[k] = iovec{const_cast<char*>(d.data()), d.size()};
        msgs[k] = mmsghdr{};
        msgs[k].msg_hdr.msg_name = &dst_;
        msgs[k].msg_hdr.msg_namelen = SockaddrLen(dst_);
        msgs[k].msg_hdr.msg_iov = &iov[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
      }
      const int sent = ::sendmmsg(fd_.get(), msgs.data(), static_cast<unsigned>(n), 0);
      // Nothing was sent and i has not moved, so the same group is built again.
      if (sent < 0 && errno == EINTR) continue;
      // sendmmsg returns an error only when its first message fails; a later failure just shortens
      // the count. With 150 datagrams and number 70 refused, the calls send 0 to 63, then 64 to
      // 69, then fail at 70, then send 71 to 134 and 135 to 149.
      if (sent <= 0) {  // the first one failed
        done(i, sent < 0 ? Op("write", runtime::ErrnoString(errno)) : runtime::Result<size_t>(0));
        ++i;
        continue;
      }
      for (int k = 0; k < sent; ++k) done(i + static_cast<size_t>(k), size_t{msgs[k].msg_len});
      i += static_cast<size_t>(sent);
    }
  }

 private:
  static constexpr size_t kBatch = 64;

  // Gives "write udp local->destination: reason", with the network name as the caller passed it.
  runtime::Error Op(std::string_view op, const std::string& what) const {
    return runtime::Error(std::string(op) + " " + network_ + " " + local_ + "->" +
                          SockaddrText(dst_) + ": " + what);
  }

  std::string network_;
  sockaddr_storage dst_;
  std::string local_;
  runtime::UniqueFd fd_;
};

}  // namespace

// Fallback for clients without a batch call of their own, such as the in-memory one: one Write per
// datagram, reported in order.
void Client::WriteBatch(std::span<const std::string_view> datagrams, const WriteDone& done) {
  for (size_t i = 0; i < datagrams.size(); ++i) done(i, Write(datagrams[i]));
}

// Recognises the error by its full text, so adding context to that message would break the match.
bool IsSocketTypeNotSupported(const runtime::Error& err) {
  return err.message() == kSocketTypeNotSupported;
}

std::string DummyContents() {
  DummyBuffer& b = dummy();
  runtime::MutexLock l(b.mu);
  return b.data;
}

runtime::Result<std::unique_ptr<Client>> UDPClient(std::string_view network,
                                                   std::string_view address) {
  auto dst = Resolve(network, address);
  if (!dst.ok()) return dst.error();
  const int family = dst->ss_family;
  // Uses the family of the resolved address and not the network name, because plain "udp" may end
  // up as either.
  runtime::UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return runtime::Error("listen " + std::string(network) +
                          " :0: socket: " + runtime::ErrnoString(errno));
  }
  sockaddr_storage any{};
  any.ss_family = static_cast<sa_family_t>(family);  // all addresses, port 0
  // Binding now fixes the local port before the client is built, so its constructor can read it
  // for error texts. The socket is not connected, which is why each send names the destination.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), SockaddrLen(any)) != 0) {
    return runtime::Error("listen " + std::string(network) +
                          " :0: bind: " + runtime::ErrnoString(errno));
  }
  return std::unique_ptr<Client>(
      std::make_unique<UdpClient>(std::string(network), *dst, std::move(fd)));
}

runtime::Result<std::unique_ptr<Client>> NewClient(std::string_view network,
                                                   std::string_view address) {
  // Checked before the network name, so the dummy address works even with a name that would panic
  // below.
  if (address == kDummyAddress) return std::unique_ptr<Client>(std::make_unique<DummyClient>());
  // "auto" is decided by the first character: a leading slash means a local socket path, and
  // everything else, an empty address included, is taken as UDP.
  if (network == "auto") network = !address.empty() && address[0] == '/' ? "unix" : "udp";
  if (network == "unix") return runtime::Error(std::string(kSocketTypeNotSupported));
  if (network == "udp" || network == "udp4" || network == "udp6") {
    return UDPClient(network, address);
  }
  runtime::Panic("unsupported network type: " + std::string(network));
}

}  // namespace qx::aggregator
