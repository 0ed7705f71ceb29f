/*
 * Checks the login report against a test Mongo peer that knows one user, root. The single test
 * moves through a good login, a failed command, a malformed reply and an anonymous connection,
 * clearing what it injected along the way.
 */
#include <gtest/gtest.h>

#include "agents/mongo/privileges/privileges.h"
#include "peers/mongo_peer.h"
#include "support/captured_log.h"
#include "support/mongo_testing.h"

namespace qx::privileges {
namespace {

class Privileges : public testsupport::MongoPeerTest<> {
 protected:
  static void SetUpTestSuite() {
    testpeers::MongoPeerOptions o;
    o.users = {"root:root-Secret1"};
    StartMongoPeer(o);
  }
};

TEST_F(Privileges, TheLoggedInUserAndItsRoles) {
  testsupport::CapturedLog log;
  auto conn = ConnectToMongo({.user = "root", .pass = "root-Secret1"});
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

  mongo_->Fault(R"({"command": "connectionStatus", "kind": "error",
                 "error": {"code": 13, "codeName": "Unauthorized", "errmsg": "no"}})");
  Log(*conn);
  EXPECT_TRUE(log.Has("[WARN] connectionStatus failed: (Unauthorized) no"));
  mongo_->ClearFaults();
  // The reply says ok, but its user list is a number, so Pairs returns a decode error and Get
  // passes it on.
  mongo_->Script(
      R"({"command": "connectionStatus", "reply": {"ok": 1, "authInfo": {"authenticatedUsers": 5}}})");
  EXPECT_FALSE(Get(*conn).ok());
  // Nobody logged in: empty lists.
  mongo_->Clear();
  // The first connection logged in as root, so the empty case needs a second one made without
  // credentials.
  auto anon = ConnectToMongo();
  auto info = Get(*anon);
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->AuthUsers.empty());
}

}  // namespace
}  // namespace qx::privileges
