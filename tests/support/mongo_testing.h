// Peer tests of the collectors: a connector to the shared MongoDB test server, which is first
// set to the given world with its record, scripts and faults cleared.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "agents/dbconnectors/mongo-connector/connector.h"
#include "peers/mongo_peer.h"

namespace qx::testsupport {

inline std::shared_ptr<mongoconnector::MongoDBConnector> ConnectToPeer(
    testpeers::MongoPeer& peer, const std::string& world,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(1500)) {
  peer.Clear();
  peer.SetWorld(world);
  peer.Reset();
  mongoconnector::ClientOptions o;
  o.host = "127.0.0.1";
  o.port = peer.port();
  o.timeout = timeout;
  auto c = mongoconnector::Client::Create(o);
  EXPECT_TRUE(c.ok()) << c.error().message();
  if (!c.ok()) return nullptr;
  return mongoconnector::MongoDBConnector::New(*c, "admin");
}

}  // namespace qx::testsupport
