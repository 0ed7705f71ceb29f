// The transport on its own against the recording HTTPS peer and tinyproxy.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "core/runtime/task.h"
#include "peers/peers.h"
#include "support/wait_until.h"
#include "xnet/transport.h"
#include "xnet/xnet.h"

namespace qx::xnet {
namespace {

class PeerTransport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new testpeers::HttpsPeer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    testing::SetSystemRootsFile(peer_->ca_file());
    ASSERT_TRUE(NetSetup(Settings{}).ok());
    peer_->SetRules("{}");
    peer_->Reset();
  }
  void TearDown() override { testing::SetSystemRootsFile(""); }

  static Request Get(const std::string& path) {
    Request r;
    r.method = "GET";
    r.url = peer_->url() + path;
    return r;
  }

  static inline testpeers::HttpsPeer* peer_ = nullptr;
};

TEST_F(PeerTransport, HTTP11GzipRepliesAndChunkedBodies) {
  peer_->SetRules(R"({"/gz": {"body": "hello", "gzip": true}, "/plain": {"body": "hi"}})");

  Outcome a = RoundTrip(Get("/gz"));
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a.response()->body, "hello");  // undone by the transport
  EXPECT_TRUE(a.response()->uncompressed);
  EXPECT_EQ(a.response()->content_length, -1);
  EXPECT_FALSE(a.response()->header.Has("Content-Encoding"));

  Request own = Get("/gz");
  own.header.Set("Accept-Encoding", "gzip");
  Outcome b = RoundTrip(own);
  ASSERT_TRUE(b.ok());
  EXPECT_NE(b.response()->body, "hello");  // asked for explicitly: left compressed
  EXPECT_EQ(b.response()->header.Get("Content-Encoding"), "gzip");

  class Chunks : public BodyReader {
   public:
    runtime::Result<size_t> Read(char* buf, size_t n) override {
      if (sent_ >= 3 || n < 4) return size_t{0};
      ++sent_;
      std::memcpy(buf, "abcd", 4);
      return size_t{4};
    }
    int sent_ = 0;
  } chunks;
  Request put;
  put.method = "PUT";
  put.url = peer_->url() + "/plain";
  put.stream = &chunks;
  Outcome c = RoundTrip(put);
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto reqs = peer_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(testpeers::HeaderOf(reqs[0], "Accept-Encoding"), "gzip");
  EXPECT_EQ(reqs[2]["method"], "PUT");
  EXPECT_EQ(reqs[2]["body"], "abcdabcdabcd");
  EXPECT_EQ(testpeers::HeaderOf(reqs[2], "Transfer-Encoding"), "chunked");
}

// Shutdown ends the exchanges waiting on a peer that no longer answers; later ones go ahead.
TEST_F(PeerTransport, CancelInFlightEndsWaitingExchangesOnly) {
  peer_->SetRules(R"({"/hang": {"delay": 120}, "/plain": {"body": "hi"}})");
  std::optional<Outcome> hung;
  runtime::Thread t("hang", [&] { hung = RoundTrip(Get("/hang")); });
  const bool asked = testsupport::WaitUntil([&] { return !peer_->Requests().empty(); });
  CancelInFlight();
  t.Join();
  ASSERT_TRUE(asked) << "the /hang request did not reach the peer within 60 s";
  ASSERT_TRUE(hung);
  ASSERT_FALSE(hung->ok());
  EXPECT_EQ(hung->error().message(), "Get \"" + peer_->url() + "/hang\": context canceled");

  Outcome after = RoundTrip(Get("/plain"));
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(after.response()->body, "hi");
}

// Nothing a caller passes may become a line of its own on the wire; the error names the field,
// never its value.
TEST_F(PeerTransport, ControlBytesAreRefusedBeforeSending) {
  const std::string url = peer_->url() + "/x";
  struct Case {
    const char* what;
    std::string method = "GET";
    std::string path = "/x";
    std::string name = "Authorization";
    std::string value = "Bearer tok";
    std::string err;  // "" when the request goes out
  } cases[] = {
      {"CR LF in a value", "GET", "/x", "Authorization", "Bearer tok\r\nX-Injected: yes",
       "Get \"" + url + "\": net/http: invalid header field value for \"Authorization\""},
      {"LF alone", "GET", "/x", "Authorization", "tok\nX-Injected: yes",
       "Get \"" + url + "\": net/http: invalid header field value for \"Authorization\""},
      {"NUL", "GET", "/x", "X-Id", std::string("a\0b", 3),
       "Get \"" + url + "\": net/http: invalid header field value for \"X-Id\""},
      {"DEL", "GET", "/x", "X-Id", "a\x7f",
       "Get \"" + url + "\": net/http: invalid header field value for \"X-Id\""},
      {"a name with a colon", "GET", "/x", "X-A: b\r\nX-Injected", "v",
       "Get \"" + url + "\": net/http: invalid header field name \"X-A: b\\r\\nX-Injected\""},
      {"a method with a blank", "GET / HTTP/1.1\r\nX-Injected: yes\r\n", "/x", "X-Id", "v",
       "net/http: invalid method \"GET / HTTP/1.1\\r\\nX-Injected: yes\\r\\n\""},
      {"CR LF in the URL", "GET", "/x\r\nX-Injected: yes", "X-Id", "v",
       "parse \"" + peer_->url() +
           "/x\\r\\nX-Injected: yes\": net/url: invalid control "
           "character in URL"},
      {"a tab is allowed in a value", "GET", "/x", "X-Id", "a\tb", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    peer_->Reset();
    Request r;
    r.method = c.method;
    r.url = peer_->url() + c.path;
    r.header.Add(c.name, c.value);
    Outcome out = RoundTrip(r);
    if (c.err.empty()) {
      ASSERT_TRUE(out.ok()) << out.error().message();
      ASSERT_EQ(peer_->Requests().size(), 1u);
      EXPECT_EQ(testpeers::HeaderOf(peer_->Requests()[0], "X-Id"), "a\tb");
      continue;
    }
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), c.err);
    EXPECT_FALSE(out.response());
    EXPECT_TRUE(peer_->Requests().empty());
  }
}

TEST_F(PeerTransport, PasswordsInURLsAreMasked) {
  testpeers::RefusingPort refusing;
  const int dead = refusing.port();
  Request r = Get("");
  r.url = "https://agent:s3cret@127.0.0.1:" + std::to_string(dead) + "/v2/x";
  Outcome refused = RoundTrip(r);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message().rfind(
                "Get \"https://agent:xxxxx@127.0.0.1:" + std::to_string(dead) + "/v2/x\": ", 0),
            0u)
      << refused.error().message();

  peer_->SetRules(R"({"*": {"redirect": "https://u:hidden@elsewhere.example/x"}})");
  Outcome redirected = RoundTrip(Get("/x"));
  ASSERT_FALSE(redirected.ok());
  EXPECT_EQ(redirected.error().message(),
            "Get \"https://u:xxxxx@elsewhere.example/x\": stopped after redirect");

  r.url = "https://agent:s3cret@127.0.0.1/\x01";
  Outcome bad = RoundTrip(r);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().find("s3cret"), std::string::npos) << bad.error().message();
}

// A reply may not grow past a few MiB (kMaxReplyBody), as sent or once gzip is undone: a small
// gzip bomb or an endless body fails the exchange instead of filling memory.
TEST_F(PeerTransport, RepliesAreBounded) {
  ASSERT_EQ(kMaxReplyBody, 4u << 20);
  const std::string too_large = "reply body larger than 4194304 bytes";
  peer_->SetRules(R"({"/bomb": {"gzip_zeros": 32000000}, "/endless": {"endless": true},
                      "/fits": {"gzip_zeros": 4000000}})");
  for (const char* path : {"/bomb", "/endless"}) {
    SCOPED_TRACE(path);
    Outcome out = RoundTrip(Get(path));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), "Get \"" + peer_->url() + path + "\": " + too_large);
  }
  Outcome fits = RoundTrip(Get("/fits"));
  ASSERT_TRUE(fits.ok()) << fits.error().message();
  EXPECT_EQ(fits.response()->body, std::string(4000000, '\0'));
  // Asked for by the caller: the bomb comes back compressed, as it was sent.
  Request own = Get("/bomb");
  own.header.Set("Accept-Encoding", "gzip");
  Outcome raw = RoundTrip(own);
  ASSERT_TRUE(raw.ok()) << raw.error().message();
  EXPECT_LT(raw.response()->body.size(), 1u << 20);
}

TEST_F(PeerTransport, CorruptGzipRepliesFail) {
  peer_->SetRules(R"({"*": {"body_b64": "H4sIAAAAAAAAA8tIzcnJBwCGphA2", "headers":
                      {"Content-Encoding": "gzip"}}})");  // cut short
  Outcome out = RoundTrip(Get("/x"));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "Get \"" + peer_->url() + "/x\": unexpected EOF");
}

// Failures on the way through a proxy name the proxy, never the destination.
TEST_F(PeerTransport, ProxyFailuresNameTheProxy) {
  testpeers::RefusingPort refusing;
  const int dead = refusing.port();
  testpeers::HttpProxy elsewhere(dead);  // tunnels only to a port nobody serves
  const std::string p = std::to_string(elsewhere.port());
  struct Case {
    std::string proxy_uri;
    std::string err;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(dead),
       "proxyconnect tcp: dial tcp 127.0.0.1:" + std::to_string(dead) +
           ": connect: connection refused"},
      {"http://agent:s3cret@127.0.0.1:" + p,
       "proxyconnect tcp 127.0.0.1:" + p + ": tunnel refused with status 403"},
      {"socks5://127.0.0.1:" + std::to_string(dead),
       "dial tcp 127.0.0.1:" + std::to_string(dead) + ": connect: connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy_uri);
    ASSERT_TRUE(NetSetup(Settings{c.proxy_uri, false, false}).ok());
    Outcome out = RoundTrip(Get("/x"));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), "Get \"" + peer_->url() + "/x\": " + c.err);
  }
}

// Without a port, an HTTP proxy is reached on 80 and an HTTPS one on 443 (not on 1080).
TEST_F(PeerTransport, ProxyWithoutAPortUsesTheSchemesPort) {
  for (const char* scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    const int port = std::string(scheme) == "http" ? 80 : 443;
    if (testpeers::CanConnect(port)) GTEST_SKIP() << "something listens on port " << port;
    ASSERT_TRUE(NetSetup(Settings{std::string(scheme) + "://127.0.0.1", false, false}).ok());
    Outcome out = RoundTrip(Get("/x"));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), "Get \"" + peer_->url() +
                                         "/x\": proxyconnect tcp: dial tcp 127.0.0.1:" +
                                         std::to_string(port) + ": connect: connection refused");
  }
}

}  // namespace
}  // namespace qx::xnet
