// The gateway client against the recording HTTPS peer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "peers/peers.h"
#include "security-gateway/client/sgclient.h"
#include "xnet/xnet.h"

namespace qx::sgclient {
namespace {

// Runs the real client over HTTPS against a local peer that answers by rules and records what it
// received. Each test sets the peer's rules, calls SaveSamples, then checks the decoded reply, the
// error text or the recorded request. The address, root file and network policy are process-wide,
// so SetUp points them at this test's own peer before it creates the client.
class PeerGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    xnet::testing::SetSystemRootsFile(peer_.ca_file());
    ASSERT_TRUE(xnet::NetSetup(xnet::Settings{}).ok());
    SetBaseURI(peer_.url());
    sg_ = NewClient("");
  }
  // The root file outlives the fixture, so it is reset here; otherwise a later test would still
  // use the file of a peer that is gone.
  void TearDown() override { xnet::testing::SetSystemRootsFile(""); }
  testpeers::HttpsPeer peer_;
  std::shared_ptr<Client> sg_;
};

TEST_F(PeerGateway, SaveSamplesSendsRecordsAndReadsHashes) {
  peer_.SetRules(
      R"({"/v1/queries/samples": {"body": "{\"hashes\":[\"h1\",\"h2\"],\"known\":1,\"queued\":2,\"overload\":0}"}})");
  // The first record has an empty plan and no id, the second a plan with spare spaces and an id,
  // so one request covers null, compaction and the left-out key.
  auto r =
      sg_->Queries.SaveSamples({QuerySample{"select 1", {""}, "", ""},
                                QuerySample{"find", {R"({ "stage" : "COLLSCAN" })"}, "e", "id9"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->hashes, (std::vector<std::string>{"h1", "h2"}));
  EXPECT_EQ(r->known, 1);
  EXPECT_EQ(r->queued, 2);
  auto reqs = peer_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/v1/queries/samples");
  EXPECT_EQ(
      reqs[0]["body"],
      R"([{"text":"select 1","plan":null,"planErrMsg":""},{"text":"find","plan":{"stage":"COLLSCAN"},"planErrMsg":"e","qxsgId":"id9"}])");
  // The empty token still produces the header, with nothing after "Bearer ".
  EXPECT_EQ(testpeers::HeaderOf(reqs[0], "Authorization"), "Bearer ");
  EXPECT_EQ(testpeers::HeaderOf(reqs[0], "User-Agent"), "pellucor-go-sg-client/v0.1");
  EXPECT_EQ(testpeers::HeaderOf(reqs[0], "Content-Encoding"), "gzip");
  EXPECT_EQ(testpeers::HeaderOf(reqs[0], "Cache-Control"), "no-cache, no-store");
}

TEST_F(PeerGateway, Failures) {
  // The broken plan fails while the body is being encoded, before a request exists.
  auto bad = sg_->Queries.SaveSamples({QuerySample{"t", {"{not json"}, "", ""}});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(peer_.Requests().empty());  // nothing sent

  peer_.SetRules(R"({"*": {"status": 500, "body": "{\"hashes\":[\"h\"]}"}})");
  auto r = sg_->Queries.SaveSamples({QuerySample{"t", {""}, "", ""}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "HTTP Status Code: 500 Internal Server Error");
  // The result holds an error and a decoded body at once, so the hashes can be read although ok()
  // is false.
  EXPECT_EQ(r->hashes, std::vector<std::string>{"h"});

  peer_.SetRules(R"({"*": {"status": 307, "redirect": "https://other.example/v1"}})");
  auto red = sg_->Queries.SaveSamples({QuerySample{"t", {""}, "", ""}});
  ASSERT_FALSE(red.ok());
  // The error names the redirect's target, not the address that was posted to.
  EXPECT_EQ(red.error().message(),
            "Post \"https://other.example/v1\": sg-client does not follow HTTP redirects");
}

// A reply of the wrong shape: Go's texts, the first mismatch named, the rest still read.
TEST_F(PeerGateway, ReplyOfTheWrongShape) {
  // The known column is what must be left in the reply after the error. With hashes of the wrong
  // type, known is still read as 3; when known itself does not fit, it stays 0. "Known" in the
  // first case also shows that keys match without regard to case, and 9223372036854775808 is one
  // more than an int64 can hold.
  const struct {
    std::string body, error;
    int64_t known;
  } cases[] = {
      {R"({"Known":"1","queued":2})",
       "json: cannot unmarshal string into Go struct field SaveSamplesResponse.known of type int64",
       0},
      {R"({"known":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field "
       "SaveSamplesResponse.known of type int64",
       0},
      {R"({"known":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field SaveSamplesResponse.known of type "
       "int64",
       0},
      {R"({"hashes":"h","known":3})",
       "json: cannot unmarshal string into Go struct field SaveSamplesResponse.hashes of type "
       "[]string",
       3},
      {"true", "json: cannot unmarshal bool into Go value of type client.SaveSamplesResponse", 0},
      {"[1]", "json: cannot unmarshal array into Go value of type client.SaveSamplesResponse", 0},
  };
  for (const auto& c : cases) {
    nlohmann::json rules;
    rules["*"]["body"] = c.body;
    peer_.SetRules(rules.dump());
    auto r = sg_->Queries.SaveSamples({QuerySample{"t", {""}, "", ""}});
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().message(), c.error) << c.body;
    EXPECT_EQ(r->known, c.known) << c.body;
  }
}

}  // namespace
}  // namespace qx::sgclient
