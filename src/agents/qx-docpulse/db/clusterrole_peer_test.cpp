// Cluster role and registration for each role the test server plays, against the recording
// cloud peer.
#include <gtest/gtest.h>

#include "agents/qx-docpulse/db/clusterrole.h"
#include "peers/api_peer_test.h"
#include "peers/mongo_peer.h"
#include "support/captured_log.h"
#include "support/mongo_testing.h"

namespace qx::docpulse {
namespace {

using nlohmann::json;

// Stacks the two peer fixtures, so one test has both a scripted database server (mongo_) and a
// cloud that records requests (peer_).
class ClusterRolePeer : public testsupport::MongoPeerTest<testpeers::ApiPeerTest> {
 protected:
  // The two rules return different ids on purpose: a second registration sent to /v2/hosts/100
  // proves that the id returned by the first was carried over.
  void SetUp() override {
    ConnectToPeer();
    ResetMongo();
    api_ = apiclient::NewClient("tok");
    // The host joins cluster 100; cluster 100 joins 200.
    peer_->SetRules(R"({"PUT /v2/hosts/42/cluster": {"body_json": {"cluster": 100}},
                        "PUT /v2/hosts/100/cluster": {"body_json": {"cluster": 200}}})");
  }
  // "PUT <path> <name>" of every registration the cloud received.
  std::vector<std::string> Registrations() {
    // Keeps the order in which the cloud received the requests, so comparing the list also checks
    // that the set is registered before the cluster.
    std::vector<std::string> out;
    for (const auto& r : peer_->Requests()) {
      if (r["method"] != "PUT") continue;
      // The recorded body is a string that itself holds JSON, so it is parsed a second time to
      // reach the name. A registration with an empty name ends in the separating space.
      out.push_back(r["path"].get<std::string>() + " " +
                    json::parse(r["body"].get<std::string>())["name"].get<std::string>());
    }
    return out;
  }

  std::shared_ptr<apiclient::Client> api_;
};

// Runs detection and registration end to end for each world. Standalone servers register once,
// replica-set members and config servers twice, with the second path using id 100, and the router
// once, directly under the cluster.
TEST_F(ClusterRolePeer, RoleAndHierarchyOfEachWorld) {
  const std::string cluster = "5f2bfc9e8a5ea9b2b7d2c1a0";
  struct Case {
    std::string world;
    ClusterRole role;
    int32_t wire;
    std::string line;
    std::vector<std::string> registrations;
    // Only the worlds with two registrations use this name, to look up the cached id and the log
    // line.
    std::string set = "replset";
  } cases[] = {
      {"standalone-6.0",
       ClusterRole::kMongod,
       17,
       "Connected to a mongod. Max wire version 17  ,role  mongod",
       {"/v2/hosts/42/cluster "}},
      {"standalone-4.4",
       ClusterRole::kMongod,
       9,
       "Connected to a mongod. Max wire version 9  ,role  mongod",
       {"/v2/hosts/42/cluster "}},
      {"rs-primary-4.2",
       ClusterRole::kMongod,
       8,
       "Connected to a mongod. Max wire version 8  ,role  mongod",
       {"/v2/hosts/42/cluster replset", "/v2/hosts/100/cluster " + cluster}},
      {"rs-secondary-5.0",
       ClusterRole::kMongod,
       13,
       "Connected to a mongod. Max wire version 13  ,role  mongod",
       {"/v2/hosts/42/cluster replset", "/v2/hosts/100/cluster " + cluster}},
      {"configsvr-4.2",
       ClusterRole::kConfigServer,
       8,
       "Connected to a mongo config-server instance. Max wire version 8",
       {"/v2/hosts/42/cluster mongo-mongodb-sharded-configsvr", "/v2/hosts/100/cluster " + cluster},
       "mongo-mongodb-sharded-configsvr"},
      {"mongos-4.4",
       ClusterRole::kMongos,
       9,
       "Connected to a mongos instance. Max wire version 9",
       {"/v2/hosts/42/cluster " + cluster}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.world);
    // The world is chosen before connecting, since the connection made below must meet the right
    // server. The peer is reset because Registrations() reads whatever it has recorded, and each
    // case expects only its own requests.
    mongo_->SetWorld(c.world);
    peer_->Reset();
    testsupport::CapturedLog log;
    auto conn = ConnectToMongo();
    const RoleResult r = GetClusterRole(*conn);
    EXPECT_EQ(r.role, c.role);
    EXPECT_EQ(r.max_wire_version, c.wire);
    EXPECT_TRUE(log.Has("[INFO] " + c.line)) << log.Text();
    // A cache local to each case, not the process-wide one, keeps ids learned in one world from
    // satisfying the checks of the next.
    ClusterNameIDCache cache;
    ClusterIDManager m(conn, api_, 42, false, cache);
    auto st = setClusterID(r.role, 42, m);
    EXPECT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(Registrations(), c.registrations);
    // Only a chain of two registrations has both a set id and a cluster id to check.
    if (c.role != ClusterRole::kMongos && c.registrations.size() == 2) {
      EXPECT_EQ(cache.GetID(c.set), std::optional<uint64_t>(100));
      EXPECT_EQ(cache.GetID(cluster), std::optional<uint64_t>(200));
      EXPECT_TRUE(log.Has("[INFO] set replica set to " + c.set + " (ID 100)"));
      EXPECT_TRUE(log.Has("[INFO] set cluster to " + cluster + " (ID 200)"));
    }
  }
}

// The role is passed in directly, so only the registration runs. The server is still queried,
// which is why the set name reaches the log, but each registration returns 0 before it reaches the
// client or the cache.
TEST_F(ClusterRolePeer, DryRunSendsNothing) {
  mongo_->SetWorld("rs-primary-4.2");
  testsupport::CapturedLog log;
  ClusterNameIDCache cache;
  ClusterIDManager m(ConnectToMongo(), api_, 42, true, cache);
  ASSERT_TRUE(setClusterID(ClusterRole::kMongod, 42, m).ok());
  EXPECT_TRUE(peer_->Requests().empty());
  EXPECT_FALSE(cache.GetID("replset"));
  EXPECT_TRUE(log.Has("[INFO] set replica set to replset (ID 0)"));
}

TEST_F(ClusterRolePeer, FailedTests) {
  mongo_->SetWorld("standalone-6.0");
  testsupport::CapturedLog log;
  // Commands on "shop" leave the driver's own handshake on "admin" alone.
  auto conn = ConnectToMongo({.db = "shop"});
  mongo_->Fault(R"({"command": "isMaster", "db": "shop", "kind": "error",
                    "error": {"code": 1, "codeName": "InternalError", "errmsg": "boom"}})");
  // The router test fails on the injected error, which leaves kUnknown and wire version 0. The
  // standalone server then answers the config-server test with the error for a missing replica
  // set, so detection falls through to its last log line.
  RoleResult r = GetClusterRole(*conn);
  EXPECT_EQ(r.role, ClusterRole::kUnknown);
  EXPECT_EQ(r.max_wire_version, 0);
  EXPECT_TRUE(log.Has("[WARN] Error determining mongod/s instance type: (InternalError) boom"));
  // Not in a replica set: the line with the role that has no name.
  EXPECT_TRUE(
      log.Has("[INFO] Connected to a mongod. Max wire version 0  ,role  unknown cluster role: 0"))
      << log.Text();

  // The step above logged "Connected to a mongod", so the log is emptied before checking that the
  // text is absent.
  log.Clear();
  mongo_->Fault(R"({"command": "replSetGetStatus", "kind": "error",
                    "error": {"code": 13, "codeName": "Unauthorized", "errmsg": "not authorized"}})");
  // This error text is not the one for a missing replica set, so detection returns kUnknown early
  // and never reaches the final log line.
  r = GetClusterRole(*conn);
  EXPECT_EQ(r.role, ClusterRole::kUnknown);
  EXPECT_TRUE(
      log.Has("[WARN] Error determining mongod instance type: (Unauthorized) not authorized"));
  EXPECT_FALSE(log.Text().find("Connected to a mongod") != std::string::npos);

  // A failing registration step stops it with that error.
  mongo_->Clear();
  mongo_->Fault(R"({"command": "serverStatus", "kind": "error",
                    "error": {"code": 13, "codeName": "Unauthorized", "errmsg": "not authorized"}})");
  ClusterNameIDCache cache;
  ClusterIDManager m(conn, api_, 42, false, cache);
  // Reading the server status is the first step for this role, so its error returns before any
  // registration is sent.
  auto st = setClusterID(ClusterRole::kMongod, 42, m);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "(Unauthorized) not authorized");
  EXPECT_TRUE(peer_->Requests().empty());
  // The standalone world has no version document in its config database. The query itself
  // succeeds, and the missing document is reported as the error.
  mongo_->SetWorld("standalone-6.0");
  EXPECT_FALSE(ClusterIDManager(conn, api_, 42, false, cache).GetConfigVersion().ok());
  EXPECT_TRUE(log.Has("[WARN] GetConfigVersion err: no documents in result"));
}

TEST(ClusterRoleNames, AreTotal) {
  EXPECT_EQ(String(ClusterRole::kMongod), "mongod");
  EXPECT_EQ(String(ClusterRole::kConfigServer), "config-server");
  EXPECT_EQ(String(ClusterRole::kMongos), "mongos");
  EXPECT_EQ(String(ClusterRole::kUnknown), "unknown cluster role: 0");
  // The enum has int as its fixed underlying type, so 7 is a valid value to hold even though no
  // enumerator has it.
  EXPECT_EQ(String(static_cast<ClusterRole>(7)), "unknown cluster role: 7");
  EXPECT_EQ(NameForHostDescription(ClusterRole::kMongod), "MongoDB");
  EXPECT_EQ(NameForHostDescription(ClusterRole::kConfigServer), "MongoCS");
  EXPECT_EQ(NameForHostDescription(ClusterRole::kMongos), "MongoS");
  EXPECT_EQ(NameForHostDescription(ClusterRole::kUnknown), "unknown cluster role: 0");
  EXPECT_FALSE(Known(ClusterRole::kUnknown));
  EXPECT_TRUE(Known(ClusterRole::kMongos));
}

}  // namespace
}  // namespace qx::docpulse
