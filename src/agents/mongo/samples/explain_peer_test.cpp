// The explain against the shared MongoDB test server through the real driver.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agents/mongo/samples/explain.h"
#include "peers/mongo_peer.h"
#include "support/mongo_testing.h"
#include "support/paths.h"

namespace qx::samples {
namespace {

// Converts readable JSON to the BSON bytes a request carries. A parse failure is recorded without
// stopping the test, and the empty document then stands in.
std::string Raw(const std::string& json) {
  auto d = bsondoc::FromJSON(json);
  EXPECT_TRUE(d.ok());
  auto b = bsondoc::Encode(d.ok() ? *d : bsondoc::Document{});
  return b.ok() ? *b : "";
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Connects a real ConnectorTarget to the test server for each test. The products collection is
// created up front so that explain and listIndexes have something to work on.
class PeerExplain : public testsupport::MongoPeerTest<> {
 protected:
  void SetUp() override {
    conn_ = Connect("standalone-6.0");
    ASSERT_TRUE(conn_);
    mongo_->SetCollection("integration.products", R"([{"_id": 1}])");
    target_ = std::make_unique<ConnectorTarget>(conn_);
  }
  // ExplainRequest holds only string views, so the encoded bytes are kept in the fixture's keep_
  // for as long as the request uses them. No reject callback is passed, which also exercises the
  // null check in ExplainQuery.
  runtime::Result<ExplainResult> Explain(const std::string& raw) {
    keep_ = Raw(raw);
    ExplainRequest req{0x42, "text", keep_, "integration", false, "products", false};
    return ExplainQuery(*target_, req, nullptr);
  }
  // Finds the first recorded command of that name. The result is a JSON null when it was never
  // sent, so tests check is_null before looking inside.
  nlohmann::json Sent(const std::string& command) {
    for (const auto& c : mongo_->Commands()) {
      if (c["command"] == command) return c;
    }
    return nullptr;
  }
  std::shared_ptr<mongoconnector::MongoDBConnector> conn_;
  std::unique_ptr<ConnectorTarget> target_;
  std::string keep_;
};

// Covers the whole path: the commands as the server received them and the plan text compared byte
// for byte with a stored file. The filter is on data, which has no index, so no_index is expected.
TEST_F(PeerExplain, FindPlanFromTheRealReply) {
  auto r = Explain(R"({"find": "products", "filter": {"data": {"$gt": 0.5}}})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->no_index);
  EXPECT_EQ(r->plan, ReadFile(qx::testsupport::FixturesDir() +
                              "/../explain_plans/standalone-6.0.15.plan.json"));
  auto explain = Sent("explain");
  ASSERT_FALSE(explain.is_null());
  EXPECT_EQ(explain["db"], "integration");
  EXPECT_EQ(explain["doc"]["explain"]["find"], "products");
  // No verbosity is sent, which leaves the choice to the server.
  EXPECT_FALSE(explain["doc"].contains("verbosity"));
  auto list = Sent("listIndexes");
  ASSERT_FALSE(list.is_null());
  // The limit is sent as a 64-bit integer, so extended JSON shows it as a $numberLong string and
  // not as a plain 1000.
  EXPECT_EQ(list["doc"]["maxTimeMS"]["$numberLong"], "1000");
}

// The indexes are seeded under a special collection name on the test server. Finding message_1 in
// the plan shows that the listing travelled through the driver's reply and into the Internal part.
TEST_F(PeerExplain, ListedIndexesAndHint) {
  mongo_->SetCollection("integration.$indexes.products",
                        R"([{"v": 2, "key": {"_id": 1}, "name": "_id_"},
                           {"v": 2, "key": {"message": 1}, "name": "message_1"}])");
  auto r = Explain(R"({"find": "products"})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_NE(r->plan.find(R"("name":"message_1")"), std::string::npos) << r->plan;
}

// A find on a field without an index, so the plan scans the collection and an index is
// suggested; only a listing that was read can say the suggestion does not exist yet.
TEST_F(PeerExplain, HintOnlyFromAListingThatWasRead) {
  // A fixed reply pins the parsed query and the COLLSCAN, so the listing is the only thing that
  // varies between the cases.
  mongo_->SetReply("explain", R"({"ok": 1, "queryPlanner": {"plannerVersion": 1,
      "namespace": "integration.products", "parsedQuery": {"sku": {"$eq": "a-1"}},
      "winningPlan": {"stage": "COLLSCAN"}}})");
  struct Case {
    const char* name;
    const char* list_reply;  // the first listIndexes batch
    bool hint;
  } cases[] = {
      {"listed", R"({"ok": 1, "cursor": {"id": {"$numberLong": "0"},
          "ns": "integration.products", "firstBatch": [{"v": 2, "key": {"_id": 1}, "name": "_id_"}]}})",
       true},
      {"no cursor", R"({"ok": 1})", false},
      {"no first batch", R"({"ok": 1, "cursor": {"id": {"$numberLong": "0"},
          "ns": "integration.products"}})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mongo_->SetReply("listIndexes", c.list_reply);
    auto r = Explain(R"({"find": "products", "filter": {"sku": "a-1"}})");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->no_index);
    // The suggestion comes from the parsed query alone, so it is present in all three cases, even
    // when no listing could be read.
    EXPECT_NE(r->plan.find(R"("suggestedIndex":["sku"])"), std::string::npos) << r->plan;
    // The hint and the Indexes member appear together here: both need a valid first batch, and the
    // two malformed replies provide neither.
    EXPECT_EQ(r->plan.find("ExplainHints") != std::string::npos, c.hint) << r->plan;
    EXPECT_EQ(r->plan.find(R"("Indexes")") != std::string::npos, c.hint) << r->plan;
  }
  mongo_->Clear();
}

// The driver turns these failures into errors before CheckReply can see a reply, so the test
// covers the other authorization check in ExplainQuery. Code 13 is recognised by its number, 8000
// by "authoriz" in its text, and code 2 by neither.
TEST_F(PeerExplain, RefusalsAsTheDriverReportsThem) {
  struct Case {
    const char* error;
    bool unauthorized;
  } cases[] = {
      {R"({"code": 13, "codeName": "Unauthorized", "errmsg": "not allowed"})", true},
      {R"({"code": 8000, "codeName": "AtlasError", "errmsg": "user is not authorized"})", true},
      {R"({"code": 2, "codeName": "BadValue", "errmsg": "bad"})", false},
  };
  for (const auto& c : cases) {
    // The case's error object is spliced in as the last value, and the closing brace completes the
    // JSON.
    mongo_->Fault(std::string(R"({"kind": "error", "command": "explain", "error": )") + c.error +
                  "}");
    auto r = Explain(R"({"find": "products"})");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(IsNotAuthorized(r.error()), c.unauthorized) << c.error << r.error().message();
    // Cleared in each round so that the next case starts without the previous fault.
    mongo_->Fault(R"({"kind": "clear"})");
  }
}

}  // namespace
}  // namespace qx::samples
