// The router's pool collector against the MongoDB test server's router: the real reply's six
// points each tick, missing fields as 0, and errors that never stop it.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "agents/qx-docpulse/router/connpool.h"
#include "core/runtime/task.h"
#include "peers/mongo_peer.h"
#include "support/captured_log.h"
#include "support/mongo_testing.h"
#include "support/wait_until.h"

namespace qx::router {
namespace {

using namespace std::chrono_literals;

// Ticks carry this second plus a small index, so Tick(2) sends 1700000002. The tests compare
// hosts, values and types, not sample times.
constexpr uint32_t kSecond = 1700000000;

// Runs the real collector on its own thread against the peer, fed by hand through ticks_ and read
// back through samples_.
class ConnPoolPeer : public testsupport::MongoPeerTest<> {
 protected:
  void SetUp() override {
    conn_ = Connect("mongos");
    ASSERT_TRUE(conn_);
    state_ =
        checkin::StartWithTimeout("getConnPoolStats", runtime::Duration(0), runtime::RealClock());
    task_ = runtime::Thread("getConnPoolStats", [this] {
      GetConnPoolStats(*conn_, *state_, ticks_, samples_, {.host_id = 8});
    });
  }
  // Closing the ticks has to come before the join: the collector waits on that channel, so a join
  // first would wait for a thread that has no reason to end.
  void TearDown() override {
    ticks_.Close();
    task_.Join();
  }
  void Tick(uint32_t i) { ASSERT_TRUE(ticks_.Send(ts::Ts(kSecond + i).Time())); }
  // A missing sample fails the expectation and gives an empty map, so the caller's comparison
  // fails too instead of reading through an absent value.
  std::map<std::string, std::pair<double, char>> Next() {
    std::map<std::string, std::pair<double, char>> out;
    auto s = testsupport::RecvWithin(samples_, "the pool sample");
    EXPECT_TRUE(s.has_value());
    if (!s || !s->Points) return out;
    EXPECT_EQ(s->Host, 8u);
    for (const auto& [name, p] : *s->Points) out[name] = {p.Value, p.Type};
    return out;
  }

  std::shared_ptr<mongoconnector::MongoDBConnector> conn_;
  std::shared_ptr<checkin::State> state_;
  runtime::Chan<telemetry::Sample> samples_{8};
  // With no buffer, a send completes only when the collector takes the tick, which means it has
  // finished the one before. The tests use this to know when a tick has been served.
  runtime::Chan<runtime::Time> ticks_{0};
  runtime::Thread task_;
};

TEST_F(ConnPoolPeer, SixPointsEachTickFromTheRealReply) {
  using M = std::map<std::string, std::pair<double, char>>;
  // The created total is expected as 692 at both ticks: the running total itself is sent, not the
  // difference between two replies.
  const M want = {
      {"mongo.connpool.totals.num_client_connections", {4, 'g'}},
      {"mongo.connpool.totals.num_ascoped_connections", {0, 'g'}},
      {"mongo.connpool.totals.inuse", {0, 'g'}},
      {"mongo.connpool.totals.available", {3, 'g'}},
      {"mongo.connpool.totals.created.tput", {692, 'd'}},
      {"mongo.connpool.totals.refreshing", {0, 'g'}},
  };
  Tick(0);
  EXPECT_EQ(Next(), want);
  Tick(1);
  EXPECT_EQ(Next(), want);
  EXPECT_EQ(state_->Get(), "OK");
  auto cmds = mongo_->CommandsNamed("connPoolStats");
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0]["db"], "admin");
  EXPECT_EQ(cmds[0]["doc"]["connPoolStats"], nlohmann::json({{"$numberInt", "1"}}));

  // The numbers come as a plain integer, a wrapped long and a double, and two of the six fields
  // are left out.
  mongo_->SetReply("connPoolStats",
                   R"({"numClientConnections": 7, "totalInUse": {"$numberLong": "2"},
                       "totalAvailable": 1.0, "totalCreated": 90})");
  Tick(2);
  auto got = Next();
  EXPECT_EQ(got["mongo.connpool.totals.refreshing"], std::make_pair(0.0, 'g')) << "missing: 0";
  EXPECT_EQ(got["mongo.connpool.totals.num_client_connections"], std::make_pair(7.0, 'g'));
  EXPECT_EQ(got["mongo.connpool.totals.inuse"], std::make_pair(2.0, 'g'));
  EXPECT_EQ(got.size(), 6u);
}

TEST_F(ConnPoolPeer, ErrorsAreLoggedEveryTickAndNeverStopTheCollector) {
  testsupport::CapturedLog log;
  mongo_->Fault(R"({"command": "connPoolStats", "kind": "error", "times": 2,
      "error": {"code": 13, "codeName": "Unauthorized", "errmsg": "not authorized"}})");
  Tick(0);
  Tick(1);
  Tick(2);  // the fault is spent
  auto got = Next();
  EXPECT_EQ(got.size(), 6u);
  int warnings = 0;
  // A comparison adds 1 when it holds, so only lines that match this text exactly are counted.
  for (const auto& l : log.Lines()) {
    warnings += l == "[WARN] getConnPoolStats: (Unauthorized) not authorized";
  }
  EXPECT_EQ(warnings, 2);

  mongo_->SetReply("connPoolStats", R"({"totalInUse": 1.5})");  // not a whole number
  Tick(3);
  Tick(4);  // taken once tick 3 has been served
  // Tick 4 meets the same bad reply, so the check-in reads Error whether or not that tick has been
  // finished.
  EXPECT_EQ(state_->Get(), "Error");
  mongo_->Clear();
  Tick(5);
  Tick(6);  // tick 5 has been served: its sample is sent and the check-in updated
  (void)Next();
  EXPECT_EQ(state_->Get(), "OK");
}

}  // namespace
}  // namespace qx::router
