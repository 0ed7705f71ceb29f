// The uploader against the recording peers: one as the cloud, one as the security gateway.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "agents/metricagent/upload/sampleupload.h"
#include "peers/peers.h"
#include "support/queue_subscriber.h"
#include "support/stub_state.h"
#include "xnet/xnet.h"

namespace qx::metricagent {
namespace {

using nlohmann::json;

struct NoState : testsupport::StubState {
  NoState() : StubState("sendQuerySamplesToAPI") {}
};

// Each test runs the uploader with API clients that talk to two local HTTPS peers, so the
// assertions read the JSON that went over the wire, not objects in memory.
class PeerUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xnet::NetSetup(xnet::Settings{}).ok());
    apiclient::SetBaseURI(cloud_.url());
    api_ = apiclient::NewClient("tok");
    sgclient::SetBaseURI(gateway_.url());
    sg_ = sgclient::NewClient("");
  }
  UploadConfig Config(bool with_gateway) {
    UploadConfig c;
    c.add_samples = [api = api_](const std::vector<apiclient::QuerySample>& b) {
      return api->Queries.AddSamples(b);
    };
    // Without a gateway save_samples stays empty, which makes the gateway step do nothing and
    // leaves texts and plans in the cloud request.
    if (with_gateway) {
      c.save_samples = [sg = sg_](const std::vector<sgclient::QuerySample>& r) {
        return sg->Queries.SaveSamples(r);
      };
    }
    return c;
  }
  // One cycle over `samples`; the samples as the cloud received them.
  json Upload(const std::vector<SampleRef>& samples, const UploadConfig& c) {
    // A test may call Upload several times; without the reset the loop at the end would find the
    // request of an earlier call. The gateway's rules are set before this and have to outlive it.
    cloud_.Reset();
    gateway_.Reset();
    QuerySampleQueue q(16);
    for (const auto& s : samples) EXPECT_TRUE(q.TrySend(s));
    // Closing now lets the call below run on the test's own thread: a closed queue still gives up
    // what it holds, and the uploader returns after that cycle though the ticks stay open.
    q.Close();
    runtime::Chan<runtime::Time> ticks(1);
    EXPECT_TRUE(ticks.TrySend(runtime::Time{}));
    NoState state;
    testsupport::QueueSubscriber sub("sendQuerySamplesToAPI", ticks);
    SendQuerySamplesToAPI(q, sub, state, c);
    for (const auto& r : cloud_.Requests()) {
      if (r["method"] == "POST" && r["path"].get<std::string>().ends_with("/queries/samples")) {
        return json::parse(r["body"].get<std::string>());
      }
    }
    // An empty array means that no samples were posted, which is how the disabled sampling check
    // sees it.
    return json::array();
  }
  static SampleRef S(uint64_t id, std::string text, std::string plan = "") {
    auto s = std::make_shared<apiclient::QuerySample>();
    s->Query = id;
    s->Text = std::move(text);
    // An empty argument leaves Plan absent, which the gateway request writes as null.
    if (!plan.empty()) s->Plan = apiclient::RawJson::Text(plan);  // as samples carry it
    return s;
  }
  static std::string Text(const json& sample) {
    // A text that does not decode becomes "?", so it cannot pass for a withheld, empty one.
    auto b = apiclient::Base64Decode(sample["text"].get<std::string>());
    return b.ok() ? *b : "?";
  }

  testpeers::HttpsPeer cloud_{true}, gateway_{true};
  std::shared_ptr<apiclient::Client> api_;
  std::shared_ptr<sgclient::Client> sg_;
};

TEST_F(PeerUpload, RulesReachTheCloud) {
  re2::RE2 app(R"(app=\w+)");
  struct Case {
    const char* name;
    UploadConfig config;
    std::string text, want_text, want_reason;
  } cases[] = {
      {"plain", Config(false), "db.c.find()", "db.c.find()", ""},
      {"text disabled", Config(false), "db.c.find()", "", "text-disabled"},
      {"comment only", Config(false), "db.c.find() /* app=shop */", "/* app=shop */", ""},
      {"comment missing", Config(false), "db.c.find()", "", "comments-empty"},
  };
  cases[1].config.disable_sampling_text = true;
  cases[2].config.comment_only = true;
  // The config holds a plain pointer, so the pattern has to outlive each upload that uses it.
  cases[2].config.comment_pattern = &app;
  cases[3].config.comment_only = true;
  for (auto& c : cases) {
    json body = Upload({S(1, c.text)}, c.config);
    ASSERT_EQ(body.size(), 1u) << c.name;
    EXPECT_EQ(Text(body[0]), c.want_text) << c.name;
    EXPECT_EQ(body[0].value("textEmptyReason", ""), c.want_reason) << c.name;
  }
  UploadConfig off = Config(false);
  off.disable_sampling = true;
  EXPECT_TRUE(Upload({S(1, "x")}, off).empty());
}

TEST_F(PeerUpload, GatewayKeepsTextsAndPlans) {
  gateway_.SetRules(R"({"/v1/queries/samples": {"body": "{\"hashes\":[\"h1\",\"h2\"]}"}})");
  json body =
      Upload({S(1, "db.a.find()", R"({"stage":"COLLSCAN"})"), S(2, "db.b.find()")}, Config(true));
  ASSERT_EQ(body.size(), 2u);
  // Hashes are matched to records by position, so the first sample gets h1 and the second h2.
  EXPECT_EQ(Text(body[0]), "QXSG:h1");
  EXPECT_FALSE(body[0].contains("plan"));
  EXPECT_EQ(Text(body[1]), "QXSG:h2");
  auto sent = gateway_.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      sent[0]["body"],
      R"x([{"text":"db.a.find()","plan":{"stage":"COLLSCAN"},"planErrMsg":""},{"text":"db.b.find()","plan":null,"planErrMsg":""}])x");
}

TEST_F(PeerUpload, GatewayMismatchWithholdsFromTheCloud) {
  // One hash for two records does not tell which one it belongs to, so not even the first sample
  // gets it, and both texts and the plan are withheld.
  gateway_.SetRules(R"({"/v1/queries/samples": {"body": "{\"hashes\":[\"h1\"]}"}})");
  json body =
      Upload({S(1, "db.a.find()", R"({"stage":"COLLSCAN"})"), S(2, "db.b.find()")}, Config(true));
  ASSERT_EQ(body.size(), 2u);
  for (const auto& s : body) {
    EXPECT_EQ(Text(s), "");
    EXPECT_FALSE(s.contains("plan"));
  }
}

}  // namespace
}  // namespace qx::metricagent
