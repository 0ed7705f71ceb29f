#include "xnet/proxy/proxy.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/runtime/clock.h"
#include "peers/peers.h"

namespace qx::proxy {
namespace {

// ---- URLs and FromURL ----

TEST(ProxyURL, ParsesUserPasswordHost) {
  auto u = ParseURL("SOCKS5://us%40er:p%3Ass@127.0.0.1:1080/x?y");
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_EQ(u->scheme, "socks5");
  EXPECT_EQ(u->user, "us@er");
  EXPECT_EQ(u->password, "p:ss");
  EXPECT_TRUE(u->has_password);
  EXPECT_EQ(u->host, "127.0.0.1:1080");
  EXPECT_EQ(u->Redacted(), "socks5://us@er:xxxxx@127.0.0.1:1080");
}

TEST(ProxyURL, ParseErrorsHideThePassword) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"://x", "parse \"://x\": missing protocol scheme"},
      {"http://u:secret@h:port",
       "parse \"http://u:xxxxx@h:port\": invalid port \":port\" after host"},
      {"http://h\x01", "parse \"http://h\\x01\": net/url: invalid control character in URL"},
      {"http://u:p%zz@h", "parse \"http://u:xxxxx@h\": invalid URL escape \"%zz\""},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_FALSE(u.ok()) << c.in;
    EXPECT_EQ(u.error().message(), c.err);
  }
}

TEST(ProxyFromURL, PortsAndSchemes) {
  struct Case {
    const char* in;
    const char* err;  // "" for success
    const char* host_after;
  } cases[] = {
      {"socks5://proxy.example", "", "proxy.example:1080"},
      {"socks://[::1]", "", "[::1]:1080"},
      {"socks5://h:0", "proxy: invalid port in h:0", "h:0"},
      {"socks5://h:65536", "proxy: invalid port in h:65536", "h:65536"},
      {"http://h:3128", "proxy: unknown scheme: http", "h:3128"},
      {"socks5://", "proxy: invalid URL", ""},
      {"socks5://a]b", "proxy: invalid Host a]b", "a]b"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.ok()) << c.in;
    auto d = FromURL(*u, Direct());
    if (*c.err) {
      ASSERT_FALSE(d.ok()) << c.in;
      EXPECT_EQ(d.error().message(), c.err);
    } else {
      EXPECT_TRUE(d.ok()) << c.in << ": " << d.error().message();
    }
    EXPECT_EQ(u->host, c.host_after) << c.in;
  }
}

TEST(ProxySplitHostPort, GoForms) {
  EXPECT_EQ(SplitHostPort("h:1")->first, "h");
  EXPECT_EQ(SplitHostPort("[::1]:80")->first, "::1");
  EXPECT_EQ(SplitHostPort(":80")->first, "");
  EXPECT_EQ(SplitHostPort("h").error().message(), "address h: missing port in address");
  EXPECT_EQ(SplitHostPort("a:b:c").error().message(), "address a:b:c: too many colons in address");
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
}

// ---- the per-host chooser ----

class Named : public Dialer {
 public:
  runtime::Result<Conn> Dial(std::string_view, std::string_view) override {
    return runtime::Error("unused");
  }
};

TEST(ProxyPerHost, BypassList) {
  auto socks = std::make_shared<Named>();
  auto direct = std::make_shared<Named>();
  PerHost p(socks, direct);
  p.AddFromString(" 10.1.0.0/16, 192.168.5.5 ,*.corp.example, db.local., ,bad/net");
  struct Case {
    const char* host;
    bool bypass;
  } cases[] = {
      {"10.1.200.3", true},         {"10.2.0.1", false},        {"192.168.5.5", true},
      {"::ffff:192.168.5.5", true}, {"a.corp.example", true},   {"corp.example", true},
      {"xcorp.example", false},     {"db.local", true},         {"DB.local", false},
      {"sub.db.local", false},      {"api.example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p.DialerForHost(c.host) == direct, c.bypass) << c.host;
  }
}

TEST(ProxyFromEnvironment, VariablesInOrder) {
  unsetenv("SOCKS_SERVER");
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");
  setenv("ALL_PROXY", "http://web-proxy:3128", 1);  // not SOCKS: passed over
  setenv("all_proxy", "127.0.0.1:1", 1);
  auto d = FromEnvironment();
  EXPECT_NE(d, Direct());
  EXPECT_EQ(dynamic_cast<PerHost*>(d.get()), nullptr);
  setenv("no_proxy", "localhost", 1);
  EXPECT_NE(dynamic_cast<PerHost*>(FromEnvironment().get()), nullptr);
  unsetenv("all_proxy");
  EXPECT_EQ(FromEnvironment(), Direct());
  unsetenv("ALL_PROXY");
  unsetenv("no_proxy");
}

// ---- the SOCKS5 exchange against a scripted proxy ----

// Accepts one connection, records what the client sent and answers with `script`.
class ScriptedProxy {
 public:
  explicit ScriptedProxy(std::string script, size_t expect_bytes)
      : script_(std::move(script)), expect_(expect_bytes) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 1);
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedProxy() {
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string received() {
    if (thread_.joinable()) thread_.join();
    return got_;
  }

 private:
  void Serve() {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    // The whole answer at once; the client reads it piece by piece. The connection closes
    // after the expected bytes or a short silence.
    send(c, script_.data(), script_.size(), MSG_NOSIGNAL);
    timeval tv{0, 300000};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[1024];
    while (got_.size() < expect_) {
      ssize_t r = recv(c, buf, sizeof buf, 0);
      if (r <= 0) break;
      got_.append(buf, static_cast<size_t>(r));
    }
    close(c);
  }
  std::string script_;
  size_t expect_;
  int fd_;
  int port_;
  std::string got_;
  std::thread thread_;
};

std::shared_ptr<Dialer> Socks(const std::string& url_text) {
  auto u = ParseURL(url_text);
  EXPECT_TRUE(u.ok());
  return *FromURL(*u, Direct());
}

std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

TEST(ProxySocks5, ExchangeErrors) {
  struct Case {
    std::string script;
    std::string target;
    std::string err;  // "" for success
  } cases[] = {
      {Bytes({5, 0xff}), "h:80", "requires authentication"},
      {Bytes({4, 0}), "h:80", "has unexpected version 4"},
      {Bytes({5, 2, 1, 1}), "h:80", "rejected username/password"},
      {Bytes({5, 0, 5, 5, 0, 1}), "h:80", "failed to connect: connection refused"},
      {Bytes({5, 0, 5, 12, 0, 1}), "h:80", "failed to connect: unknown error"},
      {Bytes({5, 0, 5, 0, 0, 9}), "h:80", "got unknown address type 9 from SOCKS5 proxy at "},
      {Bytes({5, 0, 5, 0, 0, 3, 0, 0x1f, 0x90}), "h:80", ""},
      {Bytes({5, 0, 5, 0, 0, 1, 1, 2, 3, 4, 0, 80}), "h:80", ""},
      {Bytes({5, 0}), "h:x", "proxy: failed to parse port number: x"},
      {Bytes({5, 0}), "h:70000", "proxy: port number out of range: 70000"},
      {Bytes({5, 0, 5, 0}), "h:80", "failed to read connect reply from SOCKS5 proxy at "},
  };
  for (const auto& c : cases) {
    ScriptedProxy p(c.script, 1 << 20);
    auto d = Socks("socks5://user:pw@" + p.addr());
    auto conn = d->Dial("tcp", c.target);
    if (c.err.empty()) {
      EXPECT_TRUE(conn.ok()) << conn.error().message();
    } else {
      ASSERT_FALSE(conn.ok()) << c.err;
      EXPECT_NE(conn.error().message().find(c.err), std::string::npos) << conn.error().message();
      EXPECT_EQ(conn.error().message().substr(0, 7), "proxy: ");
    }
  }
}

TEST(ProxySocks5, GreetingAndConnectRequestBytes) {
  struct Case {
    std::string url;
    std::string target;
    std::string want;
  } cases[] = {
      // user and password: methods 0 and 2, then RFC 1929, then a name destination
      {"socks5://u:pw@", "db.example:443",
       Bytes({5, 2, 0, 2, 1, 1, 'u', 2, 'p', 'w', 5, 1, 0, 3, 10}) + "db.example" +
           Bytes({1, 0xbb})},
      // no user: method 0 only; an IPv4-mapped IPv6 destination travels as IPv4
      {"socks5://", "[::ffff:10.0.0.1]:80", Bytes({5, 1, 0, 5, 1, 0, 1, 10, 0, 0, 1, 0, 80})},
      {"socks5://", "[2001:db8::1]:80",
       Bytes({5, 1, 0, 5, 1, 0, 4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80})},
      // a user name of 256 bytes: no authentication offered
      {"socks5://" + std::string(256, 'x') + ":p@", "h:1",
       Bytes({5, 1, 0, 5, 1, 0, 3, 1, 'h', 0, 1})},
  };
  for (const auto& c : cases) {
    // The proxy accepts method 2 only when offered; answer accordingly, then succeed.
    bool auth = c.want[1] == 2;
    std::string script = auth ? Bytes({5, 2, 1, 0}) : Bytes({5, 0});
    script += Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
    ScriptedProxy p(script, c.want.size());
    auto d = Socks(c.url + p.addr());
    auto conn = d->Dial("tcp", c.target);
    EXPECT_TRUE(conn.ok()) << conn.error().message();
    conn->Close();
    EXPECT_EQ(p.received(), c.want) << c.target;
  }
}

TEST(ProxySocks5, LongNameIsRefusedBeforeConnectRequest) {
  ScriptedProxy p(Bytes({5, 0}), 3);
  auto d = Socks("socks5://" + p.addr());
  std::string name(256, 'a');
  auto conn = d->Dial("tcp", name + ":80");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message(), "proxy: destination hostname too long: " + name);
  EXPECT_EQ(p.received(), Bytes({5, 1, 0}));
}

TEST(ProxySocks5, NetworkMustBeTCP) {
  auto d = Socks("socks5://127.0.0.1:1");
  EXPECT_EQ(d->Dial("udp", "h:1").error().message(),
            "proxy: no support for SOCKS5 proxy connections of type udp");
}

// ---- against microsocks ----

// A loopback echo server for checking the stream past the proxy.
class Echo {
 public:
  Echo() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[64];
      ssize_t r = recv(c, buf, sizeof buf, 0);
      if (r > 0) send(c, buf, static_cast<size_t>(r), MSG_NOSIGNAL);
      close(c);
    });
  }
  ~Echo() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
  std::thread thread_;
};

TEST(PeerMicrosocks, ConnectsWithAndWithoutPassword) {
  struct Case {
    std::string user, pw, url_user;
    std::string err;
  } cases[] = {
      {"", "", "", ""},
      {"agent", "s3cret", "agent:s3cret@", ""},
      {"agent", "s3cret", "agent:wrong@", "rejected username/password"},
      {"agent", "s3cret", "", "requires authentication"},
  };
  for (const auto& c : cases) {
    Echo echo;
    testpeers::Socks5Proxy proxy(c.user, c.pw);
    auto d = Socks("socks5://" + c.url_user + "127.0.0.1:" + std::to_string(proxy.port()));
    auto conn = d->Dial("tcp", "127.0.0.1:" + std::to_string(echo.port()));
    if (!c.err.empty()) {
      ASSERT_FALSE(conn.ok());
      EXPECT_NE(conn.error().message().find(c.err), std::string::npos) << conn.error().message();
      EXPECT_EQ(conn.error().message().find("s3cret"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    auto dl = runtime::SteadyNow() + std::chrono::seconds(5);
    ASSERT_TRUE(conn->WriteAll("ping", 4, dl).ok());
    char buf[4];
    ASSERT_TRUE(conn->ReadFull(buf, 4, dl).ok());
    EXPECT_EQ(std::string(buf, 4), "ping");
  }
}

TEST(ProxyDialTCP, RefusedAndUnknownNetwork) {
  testpeers::RefusingPort refusing;
  int port = refusing.port();
  auto c = DialTCP("tcp", "127.0.0.1:" + std::to_string(port), std::chrono::seconds(2), {});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

}  // namespace
}  // namespace qx::proxy
