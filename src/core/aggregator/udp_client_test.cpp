/*
 * Checks the clients through their public interface, with real sockets on the loopback and no
 * mocks. A small receiver binds a port picked by the system, the tests aim a client at that port,
 * and each datagram is read back and compared. Error texts are compared in full where they are
 * predictable, and by prefix or fragment where they contain a local port. The in-memory client is
 * read back through the shared buffer instead.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/aggregator/aggregator.h"
#include "core/runtime/task.h"

namespace qx::aggregator {
namespace {

// A datagram socket bound to a loopback address, port chosen by the system.
class Receiver {
 public:
  explicit Receiver(int family = AF_INET) : fd_(::socket(family, SOCK_DGRAM, 0)) {
    sockaddr_storage sa{};
    socklen_t n;
    if (family == AF_INET) {
      auto& a = reinterpret_cast<sockaddr_in&>(sa);
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      n = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in6&>(sa);
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      n = sizeof a;
    }
    // The chain stops at the first failure, so ok_ means the socket is open, bound and its port
    // known. getsockname overwrites sa, replacing port 0 with the one the system chose.
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), n) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &n) == 0;
    port_ = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(sa).sin_port)
                              : ntohs(reinterpret_cast<sockaddr_in6&>(sa).sin6_port);
  }
  ~Receiver() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  // The next datagram, waiting at most 5 s.
  std::optional<std::string> Next() {
    pollfd p{fd_, POLLIN, 0};
    // A timeout gives 0 and an error gives -1, and both become nullopt. That differs from an empty
    // datagram, which comes back as an empty string.
    if (::poll(&p, 1, 5000) != 1) return std::nullopt;
    // recv cuts off whatever does not fit, so a test that sends more than 2048 bytes needs a
    // larger buffer.
    char buf[2048];
    ssize_t k = ::recv(fd_, buf, sizeof buf, 0);
    if (k < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(k));
  }

 private:
  int fd_;
  bool ok_ = false;
  int port_ = 0;
};

TEST(NewClient, LocalSocketsAreRefused) {
  // The first pair is refused for its leading slash under "auto", the other two for the name
  // "unix", whatever the address looks like.
  for (auto [network, address] : {std::pair{"auto", "/run/qx/qx-aggregator/ipc.gob"},
                                  std::pair{"unix", "/tmp/x"}, std::pair{"unix", "127.0.0.1:1"}}) {
    auto c = NewClient(network, address);
    ASSERT_FALSE(c.ok()) << network << " " << address;
    EXPECT_EQ(c.error().message(), "socket type not supported by OS");
    EXPECT_TRUE(IsSocketTypeNotSupported(c.error()));
  }
}

TEST(NewClient, UnknownNetworkIsAProgrammingError) {
  try {
    (void)NewClient("tcp", "127.0.0.1:1");
    // FAIL records the failure and returns from the test; it is reached only if no panic was
    // thrown.
    FAIL() << "no panic";
  } catch (const runtime::PanicError& e) {
    EXPECT_STREQ(e.what(), "unsupported network type: tcp");
  }
}

TEST(NewClient, DummyClientKeepsWritesInMemory) {
  // "whatever" would panic with an ordinary address, so this also proves that the dummy address is
  // looked at first.
  for (const char* network : {"auto", "udp", "whatever"}) {
    auto c = NewClient(network, "STA_test_dummy");
    ASSERT_TRUE(c.ok()) << network;
    EXPECT_EQ((*c)->Addr(), "dummy");
    EXPECT_TRUE((*c)->IsPacketOriented());
    // Holds in the second and third rounds only because creating a client clears what the previous
    // round wrote.
    EXPECT_EQ(DummyContents(), "");
    EXPECT_EQ(*(*c)->Write("abc"), 3u);
    EXPECT_EQ(*(*c)->Write("line\n"), 5u);
    EXPECT_TRUE((*c)->Write("").ok());
    EXPECT_EQ(DummyContents(), "abc\nline\n\n");
    EXPECT_TRUE((*c)->Close().ok());
  }
}

TEST(UDPClient, SendsDatagramsToTheDestination) {
  Receiver r;
  ASSERT_TRUE(r.ok());
  const std::string addr = "127.0.0.1:" + std::to_string(r.port());
  auto c = NewClient("auto", addr);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ((*c)->Addr(), addr);
  EXPECT_TRUE((*c)->IsPacketOriented());

  runtime::Result<size_t> w = (*c)->Write("hello");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, 5u);
  // Reading after each write keeps the comparison one to one; a lost datagram shows up as nullopt
  // after the wait and fails the check.
  EXPECT_EQ(r.Next(), "hello");
  w = (*c)->Write("");  // the probe: an empty datagram
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(r.Next(), "");
  std::string big(508, 'x');
  EXPECT_EQ(*(*c)->Write(big), 508u);
  EXPECT_EQ(r.Next(), big);

  EXPECT_TRUE((*c)->Close().ok());
  auto again = (*c)->Close();
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().message().find("use of closed network connection"), std::string::npos);
  w = (*c)->Write("late");
  ASSERT_FALSE(w.ok());
  // rfind with position 0 tests for a prefix. The text after it contains a system-chosen port and
  // cannot be compared whole.
  EXPECT_EQ(w.error().message().rfind("write udp ", 0), 0u) << w.error().message();
}

// A batch goes to the kernel in calls of many datagrams: each arrives as it would from its own
// write, in order, and one the kernel refuses (too large for a datagram) fails alone.
TEST(UDPClient, ABatchArrivesDatagramByDatagram) {
  Receiver r;
  ASSERT_TRUE(r.ok());
  auto c = NewClient("udp", "127.0.0.1:" + std::to_string(r.port()));
  ASSERT_TRUE(c.ok()) << c.error().message();
  std::vector<std::string> texts;
  // 150 datagrams need several kernel calls of at most 64. The texts differ in content and length:
  // number 10 is "a10" and number 149 is "aaaaa149".
  for (int i = 0; i < 150; ++i)
    texts.push_back(std::string(static_cast<size_t>(i % 9), 'a') + std::to_string(i));
  texts[0].clear();                     // an empty datagram
  // Index 70 falls inside the second group, not at its start, so the client has to stop partway,
  // report this one and resume at 71.
  texts[70] = std::string(70000, 'x');  // more than a datagram holds
  // Built after the edits above, because a view taken earlier could point at replaced text.
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  std::vector<std::pair<size_t, runtime::Result<size_t>>> results;
  (*c)->WriteBatch(views,
                   [&](size_t i, const runtime::Result<size_t>& w) { results.emplace_back(i, w); });
  ASSERT_EQ(results.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].first, i);
    const auto& w = results[i].second;
    if (i == 70) {
      ASSERT_FALSE(w.ok());
      EXPECT_EQ(w.error().message().rfind("write udp ", 0), 0u) << w.error().message();
      // Skips the receive too: the refused datagram never arrives, and reading here would shift
      // all later comparisons by one.
      continue;
    }
    ASSERT_TRUE(w.ok()) << w.error().message();
    EXPECT_EQ(*w, texts[i].size());
    EXPECT_EQ(r.Next(), texts[i]);
  }

  ASSERT_TRUE((*c)->Close().ok());
  // The count reaches the full number only if the closed client reports every datagram, including
  // the empty and the oversized one.
  size_t failed = 0;
  (*c)->WriteBatch(views, [&](size_t, const runtime::Result<size_t>& w) { failed += !w.ok(); });
  EXPECT_EQ(failed, texts.size()) << "a closed client writes nothing";
}

TEST(UDPClient, EmptyHostIsTheLoopback) {
  Receiver r;
  ASSERT_TRUE(r.ok());
  auto c = NewClient("udp4", ":" + std::to_string(r.port()));
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ((*c)->Addr(), "127.0.0.1:" + std::to_string(r.port()));
  (void)(*c)->Write("x");
  EXPECT_EQ(r.Next(), "x");
}

TEST(UDPClient, IPv6Loopback) {
  Receiver r(AF_INET6);
  if (!r.ok()) GTEST_SKIP() << "no IPv6 loopback";
  const std::string addr = "[::1]:" + std::to_string(r.port());
  // Plain "udp" prefers IPv4, but a literal IPv6 address resolves to nothing else, so both names
  // must reach the same receiver.
  for (const char* network : {"udp", "udp6"}) {
    auto c = NewClient(network, addr);
    ASSERT_TRUE(c.ok()) << c.error().message();
    // The brackets are stripped for the lookup and put back when the address is printed.
    EXPECT_EQ((*c)->Addr(), addr);
    (void)(*c)->Write(network);
    EXPECT_EQ(r.Next(), network);
  }
}

TEST(UDPClient, AddressErrors) {
  struct Case {
    const char* network;
    const char* address;
    const char* error;
  };
  // These cases fail before a socket is opened. The errors quote the part that was being checked:
  // the whole address while splitting, only "70000" for the port, and the host without brackets
  // for a family mismatch.
  const std::vector<Case> cases = {
      {"udp", "127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"udp", "a:b:1", "address a:b:1: too many colons in address"},
      {"udp", "[::1:1", "address [::1:1: missing ']' in address"},
      {"udp", "[::1]", "address [::1]: missing port in address"},
      {"udp", "127.0.0.1:70000", "address 70000: invalid port"},
      {"udp", "127.0.0.1:no-such-service-x", "lookup udp/no-such-service-x: unknown port"},
      {"udp4", "[::1]:1", "address ::1: no suitable address found"},
      {"udp6", "127.0.0.1:1", "address 127.0.0.1: no suitable address found"},
  };
  for (const auto& c : cases) {
    auto r = NewClient(c.network, c.address);
    ASSERT_FALSE(r.ok()) << c.address;
    EXPECT_EQ(r.error().message(), c.error) << c.address;
  }
}

}  // namespace
}  // namespace qx::aggregator
