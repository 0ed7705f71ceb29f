#include "xnet/xnet.h"

#include <gtest/gtest.h>

#include "xnet/transport.h"

namespace qx::xnet {
namespace {

TEST(XnetAddr, GetBindStr) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"0:27017", "[::]:27017"},
      {"[::1]:27017", "[::1]:27017"},
      {"127.0.0.1:27017", "127.0.0.1:27017"},
      {"localhost:27017", ""},
      {"1.2.3.4:70000", ""},
      {"0:1", "[::]:1"},
      {"1:1", ""},
      {"::ffff:10.0.0.1:27017", "10.0.0.1:27017"},
      {"fe80::1:80", "[fe80::1]:80"},
      {"[::1]27017", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetBindStr(c.in), c.want) << c.in;
}

TEST(XnetAddr, ParsePort) {
  struct Case {
    const char* in;
    std::optional<int> want;
  } cases[] = {
      {"27017", 27017}, {"0", 0},         {"65535", 65535}, {"00080", 80},  {"65536", {}},
      {"99999", {}},    {"000080", {}},   {"", {}},         {"+1", {}},     {"-1", {}},
      {" 1", {}},       {"1 ", {}},       {"2701a", {}},    {"123456", {}}, {"27017 ", {}},
      {"0x10", {}},     {"\xd9\xa1", {}},  // U+0661, a digit elsewhere
  };
  for (const auto& c : cases) EXPECT_EQ(ParsePort(c.in), c.want) << c.in;
}

TEST(XnetAddr, GetIPandPortStr) {
  EXPECT_EQ(GetIPandPortStr("::ffff:10.0.0.1:27017"),
            (std::pair<std::string, int>{"10.0.0.1", 27017}));
  EXPECT_EQ(GetIPandPortStr("0:27017"), (std::pair<std::string, int>{"", 0}));
  EXPECT_EQ(GetIPandPortStr("[2001:db8::1]:5"), (std::pair<std::string, int>{"2001:db8::1", 5}));
  EXPECT_EQ(GetIPStr("[::ffff:1.2.3.4]"), "1.2.3.4");
  EXPECT_EQ(GetIPStr("x"), "");
  EXPECT_EQ(GetIPStr("[::1"), "");
}

TEST(XnetAddr, SplitHostAndPort) {
  using P = std::pair<std::string, int>;
  EXPECT_EQ(SplitHostAndPort("dbhost:27017"), (P{"dbhost", 27017}));
  EXPECT_EQ(SplitHostAndPort("[fe80::1]:27017"), (P{"fe80::1", 27017}));
  EXPECT_EQ(SplitHostAndPort("db host:1"), (P{"", 0}));
  EXPECT_EQ(SplitHostAndPort(":27017"), (P{"", 0}));
  EXPECT_EQ(SplitHostAndPort("h:"), (P{"", 0}));
  EXPECT_EQ(SplitHostAndPort("a@b:1"), (P{"", 0}));
}

TEST(XnetAddr, GetOrResolveBindStr) {
  EXPECT_EQ(GetOrResolveBindStr("0:27017"), std::vector<std::string>{"[::]:27017"});
  auto local = GetOrResolveBindStr("localhost:27017");
  ASSERT_FALSE(local.empty());
  for (const auto& b : local) {
    EXPECT_TRUE(b == "127.0.0.1:27017" || b == "[::1]:27017") << b;
  }
  EXPECT_TRUE(GetOrResolveBindStr("no such host:1").empty());
}

TEST(XnetProxySelection, LinkLocalHostsBypassAnExplicitProxy) {
  EXPECT_EQ(ExplicitProxyFor("http://p:3128", "169.254.169.254"), "");
  EXPECT_EQ(ExplicitProxyFor("http://p:3128", "169.2.0.1"), "http://p:3128");
  EXPECT_EQ(ExplicitProxyFor("http://p:3128", "api.example.com"), "http://p:3128");
}

TEST(XnetProxySelection, Environment) {
  EnvProxySelector s("web:3128", "https://secure:443",
                     "*.corp.example, .svc, 10.0.0.0/8, 192.168.1.1, db:8443");
  struct Case {
    const char* scheme;
    const char* host;
    const char* port;
    const char* want;
  } cases[] = {
      {"https", "api.example.com", "", "https://secure:443"},
      {"http", "api.example.com", "", "http://web:3128"},
      {"https", "localhost", "", ""},
      {"https", "127.0.0.9", "", ""},
      {"https", "::1", "", ""},
      {"https", "a.corp.example", "", ""},
      {"https", "corp.example", "", "https://secure:443"},  // "*." names subdomains only
      {"https", "x.svc", "", ""},
      {"https", "svc", "", "https://secure:443"},
      {"https", "10.2.3.4", "", ""},
      {"https", "192.168.1.1", "", ""},
      {"https", "db", "8443", ""},
      {"https", "db", "", "https://secure:443"},
      {"https", "sub.db", "8443", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.ProxyFor(c.scheme, c.host, c.port), c.want) << c.host << ":" << c.port;
  }
  EnvProxySelector all("", "http://p:1", "*");
  EXPECT_EQ(all.ProxyFor("https", "api.example.com", ""), "");
  EnvProxySelector socks("", "socks5://s:1080", "");
  EXPECT_EQ(socks.ProxyFor("https", "api.example.com", ""), "socks5h://s:1080");
}

TEST(XnetWarnings, InsecureSettings) {
  EXPECT_TRUE(InsecureSettingsWarnings(Settings{}, "https://api.example", "").empty());
  EXPECT_TRUE(InsecureSettingsWarnings(Settings{}, "HTTPS://api.example", "https://sg").empty());
  auto w = InsecureSettingsWarnings(Settings{"", false, true}, "http://api.example", "http://sg:1");
  ASSERT_EQ(w.size(), 3u);
  EXPECT_NE(w[0].find("skip-certs"), std::string::npos);
  EXPECT_NE(w[1].find("\"http://api.example\" is not https"), std::string::npos);
  EXPECT_NE(w[2].find("security-gateway \"http://sg:1\""), std::string::npos);
  // A password in either address is never written.
  w = InsecureSettingsWarnings(Settings{}, "http://u:pw1@api.example", "http://u:pw2@sg:1");
  ASSERT_EQ(w.size(), 2u);
  EXPECT_NE(w[0].find("\"http://u:xxxxx@api.example\" is not https"), std::string::npos) << w[0];
  EXPECT_NE(w[1].find("\"http://u:xxxxx@sg:1\" is not https"), std::string::npos) << w[1];
}

TEST(XnetHeader, CanonicalKeys) {
  EXPECT_EQ(CanonicalHeaderKey("x-qx-meta-credential-type"), "X-Qx-Meta-Credential-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-QX-Wait-Exclusion-Refresh"), "X-Qx-Wait-Exclusion-Refresh");
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
  Header h;
  h.Add("content-type", "a");
  h.Set("Content-Type", "b");
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "b");
  EXPECT_EQ(h.entries().size(), 1u);
}

TEST(XnetRoots, BuiltinBundleParses) {
  EXPECT_GT(BuiltinRootsCount(), 50);
  EXPECT_EQ(BuiltinRootsPEM().substr(0, 27), "-----BEGIN CERTIFICATE-----");
}

}  // namespace
}  // namespace qx::xnet
