#include <gtest/gtest.h>

#include "agents/mongo/privileges/privileges.h"
#include "peers/mongo_peer.h"
#include "support/captured_log.h"

namespace qx::privileges {
namespace {

std::shared_ptr<mongoconnector::MongoDBConnector> Connect(const testpeers::MongoPeer& peer,
                                                          const std::string& user,
                                                          const std::string& pass) {
  mongoconnector::ClientOptions o;
  o.host = "127.0.0.1";
  o.port = peer.port();
  o.user = user;
  o.pass = pass;
  o.timeout = std::chrono::milliseconds(1500);
  auto c = mongoconnector::Client::Create(o);
  EXPECT_TRUE(c.ok());
  return mongoconnector::MongoDBConnector::New(*c, "admin");
}

TEST(Privileges, TheLoggedInUserAndItsRoles) {
  testpeers::MongoPeerOptions po;
  po.users = {"root:root-Secret1"};
  testpeers::MongoPeer peer(po);
  testsupport::CapturedLog log;
  auto conn = Connect(peer, "root", "root-Secret1");
  auto st = GetStatus(*conn);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(String(*st), "{1 {[{root admin}] [{root admin}]}}");
  Log(*conn);
  EXPECT_TRUE(
      log.Has("[INFO] privileges: privileges.AuthInfoData{AuthUsers: []*privileges.AuthUsersData{"
              "&privileges.AuthUsersData{User: \"root\", Db: \"admin\"}}, AuthUserRoles: "
              "[]*privileges.AuthUserRolesData{&privileges.AuthUserRolesData{Role: \"root\", Db: "
              "\"admin\"}}}"))
      << log.Text();

  peer.Fault(R"({"command": "connectionStatus", "kind": "error",
                 "error": {"code": 13, "codeName": "Unauthorized", "errmsg": "no"}})");
  Log(*conn);
  EXPECT_TRUE(log.Has("[WARN] connectionStatus failed: (Unauthorized) no"));
  peer.ClearFaults();
  peer.Script(
      R"({"command": "connectionStatus", "reply": {"ok": 1, "authInfo": {"authenticatedUsers": 5}}})");
  EXPECT_FALSE(Get(*conn).ok());
  // Nobody logged in: empty lists.
  peer.Clear();
  auto anon = Connect(peer, "", "");
  auto info = Get(*anon);
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->AuthUsers.empty());
}

}  // namespace
}  // namespace qx::privileges
