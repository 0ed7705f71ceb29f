#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/runtime/clock.h"
#include "core/runtime/fileopen.h"
#include "core/runtime/mutex.h"
#include "core/runtime/unique_handle.h"
#include "xnet/proxy/proxy.h"

namespace qx::proxy {

using runtime::Error;
using runtime::Result;
using runtime::Status;

namespace {

// Milliseconds left until `d`, for poll: -1 for no deadline, 0 when passed.
int PollTimeout(Deadline d) {
  if (d == kNoDeadline) return -1;
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(d - runtime::SteadyNow()).count();
  if (left <= 0) return 0;
  return left > 1 << 30 ? 1 << 30 : static_cast<int>(left) + 1;
}

std::string SockaddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "";
}

// Waits until fd is ready for `events`; false on time-out.
bool WaitFd(int fd, short events, Deadline d) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, PollTimeout(d));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;  // let the next call report the error
  }
}

class DefaultDirect : public Dialer {
 public:
  Result<Conn> Dial(std::string_view network, std::string_view address) override {
    return DialTCP(network, address, kSocksDialTimeout, kSocksDialTimeout * 3 / 4);
  }
};

runtime::Guarded<std::shared_ptr<Dialer>>& DirectSlot() {
  static runtime::Guarded<std::shared_ptr<Dialer>> d(std::make_shared<DefaultDirect>());
  return d;
}

}  // namespace

std::string Conn::LocalAddr() const {
  sockaddr_storage ss{};
  socklen_t n = sizeof ss;
  if (!fd_ || getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &n) != 0) return "";
  return SockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

std::string Conn::RemoteAddr() const {
  sockaddr_storage ss{};
  socklen_t n = sizeof ss;
  if (!fd_ || getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &n) != 0) return "";
  return SockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

Status Conn::ReadFull(void* buf, size_t n, Deadline deadline) const {
  auto* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd_.get(), p + got, n - got, MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) return Error(got == 0 ? "EOF" : "unexpected EOF");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitFd(fd_.get(), POLLIN, deadline)) {
        return Error("read tcp " + LocalAddr() + "->" + RemoteAddr() + ": i/o timeout");
      }
      continue;
    }
    return Error("read tcp " + LocalAddr() + "->" + RemoteAddr() + ": " +
                 runtime::ErrnoString(errno));
  }
  return runtime::OkStatus();
}

Status Conn::WriteAll(const void* buf, size_t n, Deadline deadline) const {
  const auto* p = static_cast<const char*>(buf);
  size_t put = 0;
  while (put < n) {
    ssize_t r = ::send(fd_.get(), p + put, n - put, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r >= 0) {
      put += static_cast<size_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitFd(fd_.get(), POLLOUT, deadline)) {
        return Error("write tcp " + LocalAddr() + "->" + RemoteAddr() + ": i/o timeout");
      }
      continue;
    }
    return Error("write tcp " + LocalAddr() + "->" + RemoteAddr() + ": " +
                 runtime::ErrnoString(errno));
  }
  return runtime::OkStatus();
}

Result<Conn> DialTCP(std::string_view network, std::string_view address,
                     std::chrono::nanoseconds timeout, std::chrono::nanoseconds keepalive) {
  std::string net(network);
  if (net != "tcp" && net != "tcp4" && net != "tcp6") {
    return Error("dial " + net + " " + std::string(address) + ": unknown network " + net);
  }
  auto hp = SplitHostPort(address);
  if (!hp.ok())
    return Error("dial " + net + " " + std::string(address) + ": " + hp.error().message());
  auto [host, port] = *hp;
  Deadline deadline = timeout.count() > 0 ? runtime::SteadyNow() + timeout : kNoDeadline;

  addrinfo hints{};
  hints.ai_family = net == "tcp4" ? AF_INET : net == "tcp6" ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) {
    std::string why = gai == EAI_NONAME || gai == EAI_NODATA ? "no such host" : gai_strerror(gai);
    return Error("dial " + net + ": lookup " + host + ": " + why);
  }
  const runtime::UniqueAddrinfo guard(res);

  std::string last_error = "dial " + net + " " + std::string(address) + ": no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    std::string target = SockaddrText(ai->ai_addr);
    Conn c(::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!c.valid()) {
      last_error = "dial " + net + " " + target + ": socket: " + runtime::ErrnoString(errno);
      continue;
    }
    int r = ::connect(c.fd(), ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      if (!WaitFd(c.fd(), POLLOUT, deadline)) {
        return Error("dial " + net + " " + target + ": i/o timeout");
      }
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(c.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
      r = err == 0 ? 0 : -1;
      errno = err;
    }
    if (r != 0) {
      last_error = "dial " + net + " " + target + ": connect: " + runtime::ErrnoString(errno);
      continue;
    }
    int one = 1;
    setsockopt(c.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (keepalive.count() > 0) {
      // Whole seconds, rounded up.
      int secs = static_cast<int>((keepalive + std::chrono::nanoseconds(999999999)) /
                                  std::chrono::seconds(1));
      setsockopt(c.fd(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      setsockopt(c.fd(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      setsockopt(c.fd(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
    // Blocking mode for whoever takes the socket over; our own reads and writes poll.
    int fl = fcntl(c.fd(), F_GETFL);
    fcntl(c.fd(), F_SETFL, fl & ~O_NONBLOCK);
    return c;
  }
  return Error(last_error);
}

std::shared_ptr<Dialer> Direct() { return DirectSlot().Get(); }

void SetDirect(std::shared_ptr<Dialer> d) { DirectSlot().Set(std::move(d)); }

bool IPAddr::Is4() const {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b.data(), kPrefix, 12) == 0;
}

std::optional<IPAddr> ParseIP(std::string_view s) {
  if (s.empty() || s.size() > 64) return std::nullopt;
  std::string str(s);
  IPAddr a;
  in_addr v4{};
  if (str.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, str.c_str(), &v4) != 1) return std::nullopt;
    a.b[10] = a.b[11] = 0xff;
    std::memcpy(a.b.data() + 12, &v4, 4);
    return a;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, str.c_str(), &v6) != 1) return std::nullopt;
  std::memcpy(a.b.data(), &v6, 16);
  return a;
}

std::optional<IPNet> ParseCIDR(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP(s.substr(0, slash));
  std::string_view len = s.substr(slash + 1);
  if (!ip || len.empty() || len.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  bool v4 = s.substr(0, slash).find(':') == std::string_view::npos;
  if (bits > (v4 ? 32 : 128)) return std::nullopt;
  IPNet n;
  n.v4 = v4;
  n.bits = v4 ? bits + 96 : bits;
  n.ip = *ip;
  // Keep only the network part.
  for (int i = 0; i < 16; ++i) {
    int keep = n.bits - i * 8;
    uint8_t mask = keep >= 8 ? 0xff : keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
    n.ip.b[static_cast<size_t>(i)] &= mask;
  }
  return n;
}

bool IPNet::Contains(const IPAddr& a) const {
  if (v4 != a.Is4()) return false;
  for (int i = 0; i < 16; ++i) {
    int keep = bits - i * 8;
    if (keep <= 0) break;
    uint8_t mask = keep >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - keep));
    if ((a.b[static_cast<size_t>(i)] & mask) != ip.b[static_cast<size_t>(i)]) return false;
  }
  return true;
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto fail = [&](const char* why) { return Error("address " + std::string(hp) + ": " + why); };
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return std::make_pair(std::string(host), std::string(hp.substr(i + 1)));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

}  // namespace qx::proxy
