// Peer tests against the shared MongoDB test server: connectors to it, and the fixture that
// starts one server for a test suite.
//
//   class PeerTop : public testsupport::MongoPeerTest<> {
//    protected:
//     void SetUp() override { conn_ = Connect("standalone-6.0"); ASSERT_TRUE(conn_); }
//   };
//   // users or TLS: the suite starts its server itself
//   class Startup : public testsupport::MongoPeerTest<testpeers::ApiPeerTest> {
//    protected:
//     static void SetUpTestSuite() {
//       testpeers::MongoPeerOptions o;
//       o.users = {"root:pw"};
//       StartMongoPeer(o);
//     }
//   };
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "agents/dbconnectors/mongo-connector/connector.h"
#include "core/runtime/clock.h"
#include "peers/mongo_peer.h"

namespace qx::testsupport {

// How a test's connector reaches the server.
struct MongoConnectOptions {
  std::string user{};  // empty: no authentication
  std::string pass{};
  std::string db = "admin";  // the connector's default database
  std::chrono::milliseconds timeout{1500};
  // The client's back-off before connecting again: a test that moves time sets its own.
  runtime::Clock* clock = &runtime::RealClock();
};

// Removes the scripts and faults of `peer` and forgets its record; with a world, switches the
// server to it (collections reloaded, cursors and profiler levels reset).
inline void ResetPeer(testpeers::MongoPeer& peer, const std::string& world = "") {
  peer.Clear();
  peer.Reset();
  if (!world.empty()) peer.SetWorld(world);
}

// A connector to `peer`; null, with a failure of the test, when the client cannot be made.
inline std::shared_ptr<mongoconnector::MongoDBConnector> ConnectTo(
    const testpeers::MongoPeer& peer, const MongoConnectOptions& how = {}) {
  mongoconnector::ClientOptions o;
  o.host = peer.host();
  o.port = peer.port();
  o.user = how.user;
  o.pass = how.pass;
  o.timeout = how.timeout;
  o.clock = how.clock;
  auto c = mongoconnector::Client::Create(o);
  EXPECT_TRUE(c.ok()) << c.error().message();
  if (!c.ok()) return nullptr;
  return mongoconnector::MongoDBConnector::New(*c, how.db);
}

// The base of a suite's tests: one server (`mongo_`) for the whole suite, started after the
// suite set-up of `Base` (testpeers::ApiPeerTest for tests that also need the cloud peer) and
// stopped before its tear-down.
template <class Base = ::testing::Test>
class MongoPeerTest : public Base {
 protected:
  static void SetUpTestSuite() { StartMongoPeer(); }
  static void TearDownTestSuite() {
    delete mongo_;
    mongo_ = nullptr;
    Base::TearDownTestSuite();
  }

  // The suite set-up with a server started with `options` (users, TLS): a suite that needs
  // them makes this its SetUpTestSuite.
  static void StartMongoPeer(testpeers::MongoPeerOptions options = {}) {
    Base::SetUpTestSuite();
    mongo_ = new testpeers::MongoPeer(std::move(options));
  }

  static void ResetMongo(const std::string& world = "") { ResetPeer(*mongo_, world); }
  static std::shared_ptr<mongoconnector::MongoDBConnector> ConnectToMongo(
      const MongoConnectOptions& how = {}) {
    return ConnectTo(*mongo_, how);
  }
  // The server reset to `world`, and a connector to it.
  static std::shared_ptr<mongoconnector::MongoDBConnector> Connect(
      const std::string& world,
      std::chrono::milliseconds timeout = std::chrono::milliseconds(1500)) {
    ResetPeer(*mongo_, world);
    return ConnectTo(*mongo_, {.timeout = timeout});
  }

  static inline testpeers::MongoPeer* mongo_ = nullptr;
};

}  // namespace qx::testsupport
