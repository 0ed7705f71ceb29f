// The replica-set tracker against the MongoDB test server: the real replies of a secondary and
// an arbiter, the oplog window read from "local", scripted state sequences and the back-off of
// a command that keeps failing.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "agents/qx-docpulse/replset/replset.h"
#include "core/runtime/task.h"
#include "core/ts/ts.h"
#include "peers/mongo_peer.h"
#include "support/mongo_testing.h"
#include "support/paths.h"
#include "support/wait_until.h"

namespace qx::replset {
namespace {

using namespace std::chrono_literals;

// Each test prepares the server's replies and the oplog collections, starts TrackReplSetStatus on
// a task of its own, and steers it only through the tick queue. Results come back through the
// sample, event, state and warning queues, which the fixture shares with that task. A tick that
// yields a sample is awaited by receiving it. Where no sample is expected, the test closes the
// ticks and joins the task before it reads the warnings, so that the last tick has been handled.
constexpr uint32_t kSecond = 1700000000;

class ReplSetPeer : public testsupport::MongoPeerTest<> {
 protected:
  void SetUp() override {
    conn_ = Connect("rs-secondary");
    ASSERT_TRUE(conn_);
    s_.host_id = 9;
    s_.oplog_window = OplogWindowReader(conn_);
    // The lambda holds its own handle to the warning queue, and TrySend drops a line when the
    // queue is full, so logging cannot stall the tracker.
    s_.warn = [w = warnings_](const std::string& prefix, const std::string& e) {
      (void)w.TrySend(prefix + " " + e);
    };
  }
  // Called after the test has set up its first reply, because the task reads the connection and
  // the settings from here on.
  void Start() {
    task_ = runtime::Thread("TrackReplSetStatus", [this] {
      TrackReplSetStatus(*conn_, samples_, events_, ticks_, changes_, s_);
    });
  }
  // Closing the ticks ends the tracker's loop, so the join can return. The order matters: joining
  // first would wait forever. Tests that have already joined skip the second step.
  void TearDown() override {
    ticks_.Close();
    if (task_.joinable()) task_.Join();
  }
  // Ticks at `second` and waits until the tick has been served (its sample, or its warning).
  void Tick(uint32_t second, bool sample = true) {
    ASSERT_TRUE(ticks_.Send(ts::Ts(second).Time()));
    if (!sample) return;
    auto s =
        testsupport::RecvWithin(samples_, "the sample of the tick at " + std::to_string(second));
    ASSERT_TRUE(s.has_value());
    last_ = std::move(*s);
  }
  // Reads the latest sample; -1 means that the point is absent, which differs from a gauge that
  // was sent as 0.
  double Point(const std::string& name) const {
    const auto* p = last_.Find(name);
    return p ? p->Value : -1;
  }
  // The middle entry has time 5, older than both ends, so a reader that took the smallest
  // timestamp instead of the first entry in natural order would get a far larger window.
  void Oplog(const std::string& coll, uint32_t first, uint32_t last) {
    mongo_->SetCollection("local." + coll,
                          "[{\"ts\": {\"$timestamp\": {\"t\": " + std::to_string(first) +
                              ", \"i\": 1}}, \"op\": \"n\"}, {\"ts\": {\"$timestamp\": {\"t\": 5, "
                              "\"i\": 1}}, \"op\": \"n\"}, {\"ts\": {\"$timestamp\": {\"t\": " +
                              std::to_string(last) + ", \"i\": 3}}, \"op\": \"i\"}]");
  }

  std::shared_ptr<mongoconnector::MongoDBConnector> conn_;
  Settings s_;
  runtime::Chan<telemetry::Sample> samples_{4};
  runtime::Chan<apiclient::Event> events_{16};
  runtime::Chan<std::string> changes_{1};
  // No buffer: a tick is handed directly to the tracker and does not pile up ahead of it.
  runtime::Chan<runtime::Time> ticks_{0};
  runtime::Chan<std::string> warnings_{64};
  telemetry::Sample last_;
  runtime::Thread task_;
};

TEST_F(ReplSetPeer, RealSecondaryWithTheOplogWindowOfOplogRs) {
  Oplog("oplog.rs", 1601297807, 1601384207);     // one day
  // This collection would give a window of 7 s, so the 86400 expected below shows which one was
  // read.
  Oplog("oplog.$main", 1601384200, 1601384207);  // listed too, not read
  Start();
  Tick(kSecond);
  EXPECT_EQ(Point("mongo.repl.delay_us"), 0);  // the capture's optimes are equal
  EXPECT_EQ(Point("mongo.repl.oplog_window_s"), 86400);
  // Headroom is the window less the lag: 86400 - 0.
  EXPECT_EQ(Point("mongo.repl.headroom_s"), 86400);
  EXPECT_EQ(Point("mongo.repl.in_error"), 0);
  EXPECT_EQ(Point("mongo.repl.sync_s"), 0);
  EXPECT_EQ(last_.Timestamp, ts::Ts(kSecond));
  EXPECT_EQ(changes_.TryRecv(), std::optional<std::string>("SECONDARY"));

  auto cmds = mongo_->CommandsNamed("replSetGetStatus");
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0]["db"], "admin");
  EXPECT_EQ(cmds[0]["doc"]["replSetGetStatus"], nlohmann::json({{"$numberInt", "1"}}));
  std::vector<nlohmann::json> sorts;
  for (const auto& f : mongo_->CommandsNamed("find")) {
    EXPECT_EQ(f["db"], "local");
    EXPECT_EQ(f["doc"]["find"], "oplog.rs");
    sorts.push_back(f["doc"]["sort"]);
  }
  // Two finds on the same collection, in this order: ascending natural order for the oldest entry,
  // then descending for the newest.
  EXPECT_EQ(sorts, (std::vector<nlohmann::json>{{{"$natural", {{"$numberInt", "1"}}}},
                                                {{"$natural", {{"$numberInt", "-1"}}}}}));
}

TEST_F(ReplSetPeer, RealSecondaryLaggingThreeSeconds) {
  std::ifstream in(qx::testsupport::SourceDir() +
                   "/tests/fixtures/real/replset/datadog-replSetGetStatus-replica-secondary.json");
  nlohmann::json reply = nlohmann::json::parse(in);
  // The next step moves the optime of member 0, which makes a lag only if that member is the
  // primary.
  ASSERT_EQ(reply["members"][0]["stateStr"], "PRIMARY");
  // The date is in milliseconds, so 3000 puts the primary 3 s ahead: 3000000 in microseconds, and
  // a headroom of 86400 - 3 = 86397.
  reply["members"][0]["optimeDate"]["$date"] =
      reply["members"][0]["optimeDate"]["$date"].get<int64_t>() + 3000;
  mongo_->SetReply("replSetGetStatus", reply.dump());
  Oplog("oplog.rs", 1601297807, 1601384207);
  Start();
  Tick(kSecond);
  EXPECT_EQ(Point("mongo.repl.delay_us"), 3000000);
  EXPECT_EQ(Point("mongo.repl.oplog_window_s"), 86400);
  EXPECT_EQ(Point("mongo.repl.headroom_s"), 86397);
}

TEST_F(ReplSetPeer, WindowFromOplogMainAndNoWindowWithoutAnOplog) {
  Oplog("oplog.$main", 1601384107, 1601384207);
  // With "oplog.rs" gone the reader falls back to "oplog.$main": 1601384207 - 1601384107 = 100 s.
  mongo_->SetCollection("local.oplog.rs", "null");
  Start();
  Tick(kSecond);
  EXPECT_EQ(Point("mongo.repl.oplog_window_s"), 100);
  // Removed between two ticks of one run, which shows that the window is read again at the second
  // tick. Its loss drops the window and the headroom but leaves the lag.
  mongo_->SetCollection("local.oplog.$main", "null");
  Tick(kSecond + 1);
  EXPECT_EQ(Point("mongo.repl.oplog_window_s"), -1);
  EXPECT_EQ(Point("mongo.repl.headroom_s"), -1);
  EXPECT_EQ(Point("mongo.repl.delay_us"), 0);
}

TEST_F(ReplSetPeer, RealArbiterHasNoLag) {
  mongo_->SetWorld("rs-primary");
  // The arbiter capture, as the server sends it: self on the arbiter, members lagging.
  std::ifstream in(qx::testsupport::SourceDir() +
                   "/tests/fixtures/real/replset/datadog-replSetGetStatus-replica-arbiter.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  mongo_->SetReply("replSetGetStatus", text);
  Start();
  Tick(kSecond);
  EXPECT_EQ(Point("mongo.repl.delay_us"), -1);
  EXPECT_EQ(Point("mongo.repl.in_error"), 0);
  EXPECT_EQ(changes_.TryRecv(), std::optional<std::string>("ARBITER"));
}

TEST_F(ReplSetPeer, ScriptedInitialSyncAndStateChanges) {
  // The numeric state stays 5 while the text changes, so the expected changes follow from
  // "stateStr" alone. Health comes both as a double and as an integer.
  auto status = [](const char* self_state, int health) {
    return nlohmann::json{
        {"set", "rs0"},
        {"members",
         {{{"name", "a:27017"}, {"stateStr", "PRIMARY"}, {"state", 1}, {"health", 1.0}},
          {{"name", "b:27017"},
           {"stateStr", self_state},
           {"state", 5},
           {"health", 1.0},
           {"self", true}},
          {{"name", "c:27017"}, {"stateStr", "SECONDARY"}, {"state", 2}, {"health", health}}}}};
  };
  mongo_->Script(nlohmann::json{
      {"command", "replSetGetStatus"},
      {"replies", {status("STARTUP2", 1), status("STARTUP2", 1), status("SECONDARY", 0)}}}
                     .dump());
  Start();
  Tick(kSecond);
  ASSERT_TRUE(ticks_.Send(ts::Ts(kSecond + 1).Time()));
  EXPECT_TRUE(testsupport::RecvWithin(samples_, "the second tick's sample").has_value());
  // Sent directly because the Tick helper takes whole seconds only.
  ASSERT_TRUE(ticks_.Send(ts::Ts(kSecond + 95).Time() + 500ms));
  auto s = testsupport::RecvWithin(samples_, "the sample 95 s later");
  ASSERT_TRUE(s.has_value());
  last_ = std::move(*s);
  // Counted from the first STARTUP2 tick; counting from the second would give 94.5. The gauge
  // keeps the half second that the event's message cuts off.
  EXPECT_EQ(Point("mongo.repl.sync_s"), 95.5);
  // The third reply gives member c health 0, which is enough to raise the flag although this
  // server's own member is healthy.
  EXPECT_EQ(Point("mongo.repl.in_error"), 1);
  // Read without waiting: the events of a tick are expected in the queue by the time its sample
  // arrives.
  std::vector<std::string> got;
  while (auto e = events_.TryRecv()) got.push_back(e->Type + ": " + e->Message);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "Replica Sync Started: Replica is syncing with the primary",
                     "Replica Sync Completed: Replica has finished its initial sync in 95 seconds",
                     "Replica Set State Change: State changed from STARTUP2 to SECONDARY"}));
}

TEST_F(ReplSetPeer, ReplyWithoutSelfIsWarnedAtEveryTick) {
  mongo_->SetReply("replSetGetStatus", R"({"set": "rs0", "members": [
      {"name": "a:27017", "stateStr": "PRIMARY", "state": 1, "health": 1.0},
      {"name": "b:27017", "stateStr": "SECONDARY", "state": 2, "health": 1.0}]})");
  Start();
  // No sample comes for these replies, so the ticks are sent without waiting for one.
  for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(ticks_.Send(ts::Ts(kSecond + i).Time()));
  ticks_.Close();
  task_.Join();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(warnings_.TryRecv(),
              std::optional<std::string>(
                  "TrackReplSetStatus: processStatus: no self returned among replication members"));
  }
  EXPECT_EQ(warnings_.TryRecv(), std::nullopt);
  EXPECT_FALSE(samples_.TryRecv().has_value());
}

TEST_F(ReplSetPeer, FailingCommandIsWarnedWithBackOff) {
  mongo_->Fault(R"({"command": "replSetGetStatus", "kind": "error",
      "error": {"code": 76, "codeName": "NoReplicationEnabled",
                "errmsg": "not running with --replSet"}})");
  Start();
  std::vector<uint32_t> at;
  // Eighteen ticks, 0 to 17, so that the fourth warning, at second 17, falls on the last one.
  for (uint32_t i = 0; i <= 17; ++i) {
    ASSERT_TRUE(ticks_.Send(ts::Ts(kSecond + i).Time()));
  }
  ticks_.Close();
  task_.Join();
  for (uint32_t i = 0; auto w = warnings_.TryRecv(); ++i) {
    EXPECT_EQ(*w, "TrackReplSetStatus: (NoReplicationEnabled) not running with --replSet");
    at.push_back(i);
  }
  EXPECT_EQ(at.size(), 4u) << "written at seconds 0, 3, 8 and 17";
  EXPECT_FALSE(samples_.TryRecv().has_value());
}

}  // namespace
}  // namespace qx::replset
