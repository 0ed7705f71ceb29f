// The client against the recording HTTPS peer, microsocks and tinyproxy on loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "api-client/apiclient.h"
#include "peers/api_peer_test.h"
#include "xnet/xnet.h"

namespace qx::apiclient {
namespace {

using nlohmann::json;

class CapturingLog : public Logger {
 public:
  void Warnf(std::string_view m) override { lines.emplace_back(m); }
  std::vector<std::string> lines;
};

class PeerClient : public testpeers::ApiPeerTest {
 protected:
  void SetUp() override {
    ConnectToPeer();
    api_ = NewClient("tok-123");
  }
  void TearDown() override { xnet::testing::SetSystemRootsFile(""); }

  json Last() {
    auto r = peer_->Requests();
    EXPECT_FALSE(r.empty());
    return r.empty() ? json() : r.back();
  }

  std::shared_ptr<Client> api_;
};
Event SampleEvent() {
  Event e;
  e.Start = 1700000000;
  e.UUID = "u-1";
  e.Host = 7;
  e.Type = "Agent Startup";
  e.Duration = 1.5;
  e.Level = "info";
  e.Message = "a<b&c";
  return e;
}

QuerySample SampleQuery() {
  QuerySample s;
  s.Query = 42;
  s.Database = "db";
  s.User = "u";
  s.Origin = "o";
  s.ApplicationName = "app";
  s.Host = 7;
  s.Ts = 5;
  s.Latency = 0.25;
  s.Text = "find x";
  s.Internal = {{"k", "v"}};
  return s;
}

TEST_F(PeerClient, EveryCalledOperation) {
  struct Case {
    const char* name;
    std::function<Reply(Client&)> call;
    const char* method;
    const char* path;
    const char* query;
    const char* body;  // "" for no body
  };
  ConfigData cfg;
  cfg.Elems["secret-x"] = ConfigElem{"v", "cli", false};
  cfg.Elems["secret-y"] = ConfigElem{"", "", false};
  cfg.Elems["secretly"] = ConfigElem{"v", "", false};
  cfg.Elems["api-token"] = ConfigElem{"<sensitive>", "env", true};
  cfg.Elems["z"] = ConfigElem{};
  std::vector<Case> cases = {
      {"CheckIn",
       [](Client& c) {
         return c.Agents.CheckIn(7, "qx-docpulse",
                                 AgentStatus{12, "1.0", 1, "", 2, {{"t", "OK", "", 3}}});
       },
       "POST", "/v2/hosts/7/agents/qx-docpulse/checkin", "",
       R"({"pid":12,"version":"1.0","started":1,"sha":"","ts":2,"tasks":[{"name":"t","status":"OK","event":"","ts":3}]})"},
      {"PublishFeatures",
       [](Client& c) {
         return c.Agents.PublishFeatures(
             7, "qx-docpulse", {AgentFeature{"DB Connection", "d", "Ok", "info", "", {}, 9}});
       },
       "POST", "/v2/hosts/7/agents/qx-docpulse/features", "",
       R"([{"name":"DB Connection","description":"d","state":"Ok","severity":"info","extra":"","ts":9}])"},
      {"GetConfig", [](Client& c) { return c.Agents.GetConfig(7, "qx-docpulse"); }, "GET",
       "/v2/hosts/7/agents/qx-docpulse/config", "", "{}"},
      {"ReportConfig", [&](Client& c) { return c.Agents.ReportConfig(7, "qx-docpulse", cfg); },
       "PUT", "/v2/hosts/7/agents/qx-docpulse/config/current", "version=1",
       R"({"Elems":{"api-token":{"value":"\u003csensitive\u003e","source":"env","sensitive":true},"secret-x":{"value":"secret","source":"cli"},"secret-y":{"value":""},"secretly":{"value":"v"},"z":{"value":null}}})"},
      {"SendProfile",
       [](Client& c) { return c.Agents.SendProfile(7, "qx-docpulse", "cpu", "\x01\x02"); }, "POST",
       "/v2/hosts/7/agents/qx-docpulse/profiles/cpu", "", R"("AQI=")"},
      {"Asserts.Create",
       [](Client& c) {
         Assert a;
         a.Host = 7;
         a.CheckTs = 100;
         a.Condition = "agent.db.connection";
         a.Passed = true;
         a.Message = "m";
         a.Severity = "info";
         return c.Asserts.Create({a});
       },
       "POST", "/v2/asserts/asserts", "",
       R"([{"id":0,"host":7,"assertType":0,"checkTs":100,"lastSeen":0,"passed":true,"suppressed":0,"userSuppressed":0,"condition":"agent.db.connection","message":"m","severity":"info"}])"},
      {"Events.Create",
       [](Client& c) {
         Event e = SampleEvent();
         return c.Events.Create(e);
       },
       "POST", "/v2/events", "",
       R"({"start":1700000000,"uuid":"u-1","host":7,"type":"Agent Startup","group":"system","metric":"","duration":1.5,"level":"info","score":0,"digest":"0","message":"a\u003cb\u0026c","meta":""})"},
      {"Hosts.List",
       [](Client& c) {
         return c.Hosts.List({{{"id", "7"}}, {{"x", "a b"}}});
       },
       "GET", "/v2/hosts", "id=7&x=a+b", "{}"},
      {"PutConfig",
       [](Client& c) {
         return c.Hosts.PutConfig(7, {{"role", "mongod"}});
       },
       "PUT", "/v2/hosts/7/config", "", R"({"role":"mongod"})"},
      {"GetCredentials", [](Client& c) { return c.Hosts.GetCredentials(7, "mongo"); }, "GET",
       "/v2/hosts/7/credentials", "type=mongo", "{}"},
      {"SetCredentials",
       [](Client& c) {
         return c.Hosts.SetCredentials(7, "mongo", {{"user", "u"}});
       },
       "PUT", "/v2/hosts/7/credentials", "type=mongo", R"({"user":"u"})"},
      {"ModifyProperties",
       [](Client& c) {
         return c.Hosts.ModifyProperties(7, StringMap{{"description", "M"}});
       },
       "PUT", "/v2/hosts/7", "", R"({"description":"M"})"},
      {"ReportVariables",
       [](Client& c) {
         return c.Hosts.ReportVariables(7, {{"b", "2"}, {"a", "1"}});
       },
       "PUT", "/v2/hosts/7/variables", "", R"({"a":"1","b":"2"})"},
      {"SetCluster", [](Client& c) { return c.Hosts.SetCluster(7, "  rs0 \t"); }, "PUT",
       "/v2/hosts/7/cluster", "", R"({"name":"rs0"})"},
      {"ModifyTags",
       [](Client& c) {
         return c.Hosts.ModifyTags(7, TagsPayload{{{"env", "prod"}}, {"old"}});
       },
       "PUT", "/v2/hosts/7/tags", "",
       R"({"additions":[{"key":"env","value":"prod"}],"removals":["old"]})"},
      {"BulkCreate",
       [](Client& c) {
         Query q;
         q.Id = 42;
         q.Digest = "db.c.find";
         return c.Queries.BulkCreate({q});
       },
       "PUT", "/v2/queries", "",
       R"([{"id":"42","created":0,"type":"","digest":"db.c.find","tags":null}])"},
      {"AddSamples", [](Client& c) { return c.Queries.AddSamples({SampleQuery()}); }, "POST",
       "/v2/queries/samples", "",
       R"([{"query":"42","db":"db","user":"u","origin":"o","applicationName":"app","host":7,"ts":5,"latency":0.25,"text":"ZmluZCB4","truncated":false,"FailedRules":null}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_->Reset();
    if (std::string(c.name) == "SetCluster")
      peer_->SetRules(R"({"*": {"body": "{\"cluster\":1}"}})");
    Reply r = c.call(*api_);
    peer_->SetRules("{}");
    EXPECT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.StatusCode(), 200);
    auto reqs = peer_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    const json& q = reqs[0];
    EXPECT_EQ(q["method"], c.method);
    EXPECT_EQ(q["path"], c.path);
    EXPECT_EQ(q["query"], c.query);
    EXPECT_EQ(q["body"], c.body);
    EXPECT_TRUE(q["gzip_ok"].get<bool>());
    EXPECT_EQ(testpeers::HeaderOf(q, "Content-Encoding"), *c.body ? "gzip" : "");
    EXPECT_EQ(testpeers::HeaderOf(q, "Content-Type"), "application/json");
    EXPECT_EQ(testpeers::HeaderOf(q, "Accept"), "application/json");
    EXPECT_EQ(testpeers::HeaderOf(q, "Cache-Control"), "no-cache, no-store");
    EXPECT_EQ(testpeers::HeaderOf(q, "Pragma"), "no-cache");
    EXPECT_EQ(testpeers::HeaderOf(q, "Authorization"), "Bearer tok-123");
    EXPECT_EQ(testpeers::HeaderOf(q, "User-Agent"), "pellucor-go-api-client/v0.2.4");
  }
}

TEST_F(PeerClient, EventGroupDefaultIsWrittenBack) {
  Event e = SampleEvent();
  ASSERT_TRUE(api_->Events.Create(e).ok());
  EXPECT_EQ(e.Group, "system");
  e.Group = "db";
  ASSERT_TRUE(api_->Events.Create(e).ok());
  EXPECT_EQ(json::parse(std::string(Last()["body"]))["group"], "db");
}

TEST_F(PeerClient, BodylessRequestAndCounters) {
  Stats before = api_->GetStats();
  Reply r = api_->Hosts.GetConfig(7);
  ASSERT_TRUE(r.ok());
  json q = Last();
  EXPECT_EQ(q["body_len"], 0);
  EXPECT_EQ(testpeers::HeaderOf(q, "Content-Type"), "application/json");
  EXPECT_FALSE(testpeers::HasHeader(q, "Content-Encoding"));
  ASSERT_TRUE(api_->Hosts.PutConfig(5, {{"role", "mongod"}}).ok());
  int sent = Last()["body_len"];
  Stats after = api_->GetStats();
  EXPECT_EQ(after.requests, before.requests + 2);
  EXPECT_EQ(after.bytes_by_key["hosts"], before.bytes_by_key["hosts"] + sent);
  EXPECT_LT(sent, static_cast<int>(std::string(R"({"role":"mongod"})").size()) + 30);
  Stats all = GetStats();
  EXPECT_GE(all.requests, after.requests);
}

TEST_F(PeerClient, StatusErrorsKeepTheResponse) {
  peer_->SetRules(R"({"/v2/hosts/7/config": {"status": 404, "body": "{\"a\":\"b\"}"},
                      "/v2/events": {"status": 500}})");
  auto r = api_->Hosts.GetConfig(7);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "HTTP Status Code: 404 Not Found [sending 0 bytes]");
  EXPECT_EQ(r.StatusCode(), 404);
  EXPECT_EQ(r->at("a"), "b");  // still decoded
  Event e = SampleEvent();
  auto r2 = api_->Events.Create(e);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().message(), "HTTP Status Code: 500 Internal Server Error [sending " +
                                      std::to_string(Last()["body_len"].get<int>()) + " bytes]");
}

TEST_F(PeerClient, RedirectsAreRefused) {
  peer_->SetRules(R"({"*": {"redirect": "https://elsewhere.example/x", "status": 302}})");
  Event e = SampleEvent();
  auto r = api_->Events.Create(e);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Post \"https://elsewhere.example/x\": api-client does not follow HTTP redirects");
  EXPECT_EQ(r.StatusCode(), 302);
  EXPECT_EQ(peer_->Requests().size(), 1u);
}

TEST_F(PeerClient, TransportFailure) {
  testpeers::RefusingPort refusing;
  int port = refusing.port();
  SetBaseURI("https://127.0.0.1:" + std::to_string(port));
  auto r = api_->Hosts.GetConfig(7);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Get \"https://127.0.0.1:" + std::to_string(port) +
                                     "/v2/hosts/7/config\": dial tcp 127.0.0.1:" +
                                     std::to_string(port) + ": connect: connection refused");
  EXPECT_FALSE(r.response());
}

// A token holding a line break would add header lines of its own; it never leaves the process.
TEST_F(PeerClient, ATokenWithControlBytesNeverReachesThePeer) {
  auto api = NewClient("tok\r\nX-Injected: yes");
  auto r = api->Hosts.GetConfig(7);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Get \"" + peer_->url() +
                "/v2/hosts/7/config\": net/http: invalid header field value for \"Authorization\"");
  EXPECT_TRUE(peer_->Requests().empty());
}

TEST_F(PeerClient, ReplyDecoding) {
  struct Case {
    const char* rule;
    const char* err;  // "" for none
  } cases[] = {
      {R"({"body": "{\"a\":1}"})", "json: cannot unmarshal number into Go value of type string"},
      {R"({"body": "nope"})", "invalid character 'o' in literal null (expecting 'u')"},
      {R"({"body": "{\"a\":"})", "unexpected EOF"},
      {R"({"body": "", "no_length": true})", ""},
      {R"({"body": "{\"a\":\"x\"} trailing"})", ""},
      {R"({"body": "{\"a\":\"x\"}", "gzip": true})", ""},
  };
  for (const auto& c : cases) {
    peer_->SetRules(std::string(R"({"*": )") + c.rule + "}");
    auto r = api_->Agents.GetConfig(7, "a");
    if (*c.err) {
      ASSERT_FALSE(r.ok()) << c.rule;
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      EXPECT_TRUE(r.ok()) << c.rule << ": " << r.error().message();
    }
  }
}

TEST_F(PeerClient, UnexpectedPayloadIsLogged) {
  auto log = std::make_shared<CapturingLog>();
  peer_->SetRules(R"({"*": {"body": "line1\n)" + std::string(60, 'x') + R"("}})");
  ASSERT_TRUE(api_->Hosts.PutConfig(7, {{"a", "b"}}).ok());  // no log set: nothing
  api_->SetLog(log);
  ASSERT_TRUE(api_->Hosts.PutConfig(7, {{"a", "b"}}).ok());
  ASSERT_EQ(log->lines.size(), 1u);
  EXPECT_EQ(log->lines[0],
            "PUT /hosts/7/config unexpected payload[66] \"line1." + std::string(44, 'x') + "\"");
  peer_->SetRules(R"({"*": {"status": 500, "body": "oops"}})");
  EXPECT_FALSE(api_->Hosts.PutConfig(7, {{"a", "b"}}).ok());
  EXPECT_EQ(log->lines.size(), 1u);
}

TEST_F(PeerClient, SetClusterReplies) {
  struct Case {
    const char* rule;
    int64_t id;
    const char* err;
  } cases[] = {
      {R"({"body": "{\"cluster\":42}"})", 42, ""},
      {R"({"body": "{\"cluster\":0}"})", 0, ""},
      {R"({"status": 201, "body": "{\"cluster\":42}"})", 0, "unexpected http status"},
      {R"({"body": "{}"})", 0, "cluster field invalid or not present"},
      {R"({"body": "{\"cluster\":-1}"})", 0, "cluster field invalid or not present"},
      {R"({"body": "{\"cluster\":\"x\"}"})", 0,
       "json: cannot unmarshal string into Go value of type int"},
  };
  for (const auto& c : cases) {
    peer_->SetRules(std::string(R"({"*": )") + c.rule + "}");
    auto r = api_->Hosts.SetCluster(7, "rs0");
    EXPECT_EQ(*r, c.id) << c.rule;
    if (*c.err) {
      ASSERT_FALSE(r.ok()) << c.rule;
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      EXPECT_TRUE(r.ok()) << r.error().message();
    }
  }
}

TEST_F(PeerClient, CredentialsMetaAndEmptyType) {
  peer_->SetRules(
      R"({"*": {"body": "{\"user\":\"u\"}", "headers": {"x-qx-meta-credential-type": "api"}}})");
  auto r = api_->Hosts.GetCredentials(7, "mongo");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->at("user"), "u");
  EXPECT_EQ(r.response()->Meta().at("Credential-Type"), "api");
  EXPECT_EQ(r.response()->Header.Get("X-Qx-Meta-Credential-Type"), "api");
  peer_->Reset();
  auto e = api_->Hosts.GetCredentials(7, "");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "empty host type");
  auto bad = api_->Hosts.GetCredentials(7, "mongo&type=x");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(peer_->Requests().empty());
}

TEST_F(PeerClient, DryRunSendsOnlyReads) {
  api_->SetReadOnly(true);
  Stats before = api_->GetStats();
  Event e = SampleEvent();
  std::vector<Reply> writes = {api_->Events.Create(e), api_->Hosts.PutConfig(7, {{"a", "b"}}),
                               api_->Agents.CheckIn(7, "a", {}), api_->Hosts.Delete(7)};
  for (const auto& w : writes) {
    EXPECT_TRUE(w.ok());
    EXPECT_EQ(w.StatusCode(), 200);
    EXPECT_EQ(w.response()->Status, "200 OK");
  }
  EXPECT_EQ(api_->GetStats().requests, before.requests);
  auto sc = api_->Hosts.SetCluster(7, "x");
  EXPECT_EQ(sc.error().message(), "cluster field invalid or not present");
  EXPECT_TRUE(api_->Agents.GetConfig(7, "a").ok());
  auto reqs = peer_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "GET");
}

TEST_F(PeerClient, TimeOutCancelsTheRequest) {
  peer_->SetRules(R"({"*": {"delay": 3}})");
  api_->SetTimeoutForTesting(std::chrono::milliseconds(800));
  auto r = api_->Hosts.GetConfig(7);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("context deadline exceeded"), std::string::npos)
      << r.error().message();
}

TEST_F(PeerClient, ConcurrentRequests) {
  Stats before = api_->GetStats();
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (!api_->Hosts.ReportVariables(7, {{"k", "v"}}).ok()) ++failures;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(api_->GetStats().requests, before.requests + 80);
  EXPECT_EQ(peer_->Requests().size(), 80u);
}

// ---- certificates ----

TEST_F(PeerClient, CertificatePolicy) {
  // The test CA stands for the system's roots here.
  EXPECT_TRUE(api_->Hosts.GetConfig(7).ok());
  xnet::testing::SetSystemRootsFile("");
  auto r = api_->Hosts.GetConfig(7);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("x509: certificate signed by unknown authority"),
            std::string::npos)
      << r.error().message();
  ASSERT_TRUE(xnet::NetSetup(xnet::Settings{"", false, true}).ok());
  EXPECT_TRUE(api_->Hosts.GetConfig(7).ok());
  // The built-in roots replace the (test) system roots, so the private CA is refused.
  xnet::testing::SetSystemRootsFile(peer_->ca_file());
  ASSERT_TRUE(xnet::NetSetup(xnet::Settings{"", true, false}).ok());
  EXPECT_FALSE(api_->Hosts.GetConfig(7).ok());
  EXPECT_GT(xnet::BuiltinRootsCount(), 50);
}

// ---- proxies ----

TEST_F(PeerClient, ThroughSocks5) {
  testpeers::Socks5Proxy open;
  testpeers::Socks5Proxy locked("agent", "s3cret");
  std::string lp = std::to_string(locked.port());
  struct Case {
    std::string proxy_uri;
    std::string err;
  } cases[] = {
      {"socks5://127.0.0.1:" + std::to_string(open.port()), ""},
      {"socks5://agent:s3cret@127.0.0.1:" + lp, ""},
      {"socks://agent:s3cret@127.0.0.1:" + lp, ""},
      {"socks5://agent:wrong@127.0.0.1:" + lp,
       "proxy: SOCKS5 proxy at 127.0.0.1:" + lp + " rejected username/password"},
      {"socks5://127.0.0.1:" + lp,
       "proxy: SOCKS5 proxy at 127.0.0.1:" + lp + " requires authentication"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy_uri);
    ASSERT_TRUE(xnet::NetSetup(xnet::Settings{c.proxy_uri, false, false}).ok());
    SetBaseURI(peer_->url());
    auto r = api_->Hosts.GetConfig(7);
    if (c.err.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().message().find(c.err), std::string::npos) << r.error().message();
      EXPECT_EQ(r.error().message().find("wrong"), std::string::npos);
    }
  }
}

TEST_F(PeerClient, ThroughHttpProxy) {
  testpeers::HttpProxy proxy(peer_->port());
  ASSERT_TRUE(xnet::NetSetup(
                  xnet::Settings{"http://127.0.0.1:" + std::to_string(proxy.port()), false, false})
                  .ok());
  EXPECT_TRUE(api_->Hosts.GetConfig(7).ok());
  // A proxy that is down fails the request: the proxy was in the path.
  testpeers::RefusingPort refusing;
  int dead = refusing.port();
  ASSERT_TRUE(
      xnet::NetSetup(xnet::Settings{"http://127.0.0.1:" + std::to_string(dead), false, false})
          .ok());
  EXPECT_FALSE(api_->Hosts.GetConfig(7).ok());
}

TEST_F(PeerClient, ProxyFromEnvironment) {
  testpeers::Socks5Proxy socks;
  testpeers::RefusingPort refusing;
  int dead = refusing.port();
  std::string dead_proxy = "http://127.0.0.1:" + std::to_string(dead);
  // No proxy-uri: the variables are never read.
  setenv("HTTPS_PROXY", dead_proxy.c_str(), 1);
  setenv("ALL_PROXY", ("socks5://127.0.0.1:" + std::to_string(dead)).c_str(), 1);
  ASSERT_TRUE(xnet::NetSetup(xnet::Settings{"", false, false}).ok());
  EXPECT_TRUE(api_->Hosts.GetConfig(7).ok());
  // auto: the SOCKS variable wins over HTTPS_PROXY.
  setenv("ALL_PROXY", ("socks5://127.0.0.1:" + std::to_string(socks.port())).c_str(), 1);
  ASSERT_TRUE(xnet::NetSetup(xnet::Settings{"auto", false, false}).ok());
  EXPECT_TRUE(api_->Hosts.GetConfig(7).ok());
  setenv("ALL_PROXY", ("socks5://127.0.0.1:" + std::to_string(dead)).c_str(), 1);
  ASSERT_TRUE(xnet::NetSetup(xnet::Settings{"auto", false, false}).ok());
  EXPECT_FALSE(api_->Hosts.GetConfig(7).ok());
  // auto without SOCKS: HTTPS_PROXY applies, but loopback is never proxied.
  unsetenv("ALL_PROXY");
  ASSERT_TRUE(xnet::NetSetup(xnet::Settings{"auto", false, false}).ok());
  EXPECT_TRUE(api_->Hosts.GetConfig(7).ok());
  unsetenv("HTTPS_PROXY");
}

TEST_F(PeerClient, BadProxyURIs) {
  struct Case {
    const char* uri;
    const char* err;
  } cases[] = {
      {"ftp://proxy:21", "unknown scheme ftp"},
      {"socks5://h:0", "proxy: invalid port in h:0"},
      {"http://u:pw@h:x", "parse \"http://u:xxxxx@h:x\": invalid port \":x\" after host"},
  };
  for (const auto& c : cases) {
    auto st = xnet::NetSetup(xnet::Settings{c.uri, false, false});
    ASSERT_FALSE(st.ok()) << c.uri;
    EXPECT_EQ(st.error().message(), c.err);
  }
}

}  // namespace
}  // namespace qx::apiclient
