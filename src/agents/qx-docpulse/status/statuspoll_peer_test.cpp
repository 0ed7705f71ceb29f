// The status poll against the MongoDB test server: the command it sends, the sample of each
// tick, the error memory, the connection event of an unreachable server and a restart seen
// through real replies.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>

#include "agents/dbconnectors/mongo-connector/reconnect.h"
#include "agents/qx-docpulse/status/restart.h"
#include "agents/qx-docpulse/status/statuspoll.h"
#include "core/runtime/task.h"
#include "peers/mongo_peer.h"
#include "support/captured_log.h"
#include "support/mongo_testing.h"
#include "support/paths.h"
#include "support/wait_until.h"

namespace qx::docpulse {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kSecond = 1700000123;

// The metric names the agent makes of the standalone world's reply (its reviewed golden file).
std::set<std::string> GoldenNames() {
  std::ifstream in(qx::testsupport::SourceDir() +
                   "/tests/fixtures/serverstatus/golden/otel-admin40-4.0.25.txt");
  std::set<std::string> out;
  for (std::string line; std::getline(in, line);) out.insert(line.substr(0, line.find('\t')));
  return out;
}

class StatusPoll : public testsupport::MongoPeerTest<> {
 protected:
  void SetUp() override {
    SetRestartExit([q = exited_] { (void)q.TrySend(runtime::Unit{}); });
    ResetMongo("standalone-6.0");
    conn_ = ConnectToMongo({.clock = &reconnect_clock_});
    ASSERT_TRUE(conn_);
    s_.host_id = 42;
    s_.clock = &clock_;
    poll_ =
        runtime::Thread("getStatus", [this] { getStatus(*conn_, samples_, events_, ticks_, s_); });
  }
  void TearDown() override {
    ticks_.Close();
    poll_.Join();
    ResetRestartExit();
  }

  void Tick(uint32_t second = kSecond) { ASSERT_TRUE(ticks_.Send(ts::Ts(second).Time() + 2ms)); }
  telemetry::Sample NextSample() {
    auto s = testsupport::RecvWithin(samples_, "the poll's sample");
    EXPECT_TRUE(s.has_value());
    return s ? *s : telemetry::Sample{};
  }

  runtime::ManualClock clock_;
  runtime::ManualClock reconnect_clock_;  // the client's back-off before connecting again
  runtime::Chan<runtime::Unit> exited_{2};
  runtime::Chan<telemetry::Sample> samples_{4};
  runtime::Chan<apiclient::Event> events_{8};
  runtime::Chan<runtime::Time> ticks_{0};
  StatusPollSettings s_;
  std::shared_ptr<mongoconnector::MongoDBConnector> conn_;
  runtime::Thread poll_;
};

TEST_F(StatusPoll, OneSampleForEachTick) {
  Tick(kSecond);
  telemetry::Sample a = NextSample();
  Tick(kSecond + 1);
  telemetry::Sample b = NextSample();
  EXPECT_EQ(a.Host, 42u);
  EXPECT_EQ(a.Timestamp, ts::Ts(kSecond));
  EXPECT_EQ(b.Timestamp, ts::Ts(kSecond + 1));
  std::set<std::string> names;
  for (const auto& [name, point] : *a.Points) names.insert(name);
  EXPECT_EQ(names, GoldenNames());
  const auto* up = a.Find("mongo.status.uptime");
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(up->Type, 'g');
  EXPECT_GE(up->Value, 59);  // the world's reply, moved by the seconds since it was loaded
  EXPECT_GE(b.Find("mongo.status.uptime")->Value, up->Value);

  auto cmds = mongo_->CommandsNamed("serverStatus");
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0]["db"], "admin");
  EXPECT_EQ(cmds[0]["doc"]["serverStatus"], nlohmann::json({{"$numberInt", "1"}}));
  EXPECT_TRUE(events_.TryRecv() == std::nullopt);
}

TEST_F(StatusPoll, ErrorsAreLoggedThroughAStickyMemory) {
  testsupport::CapturedLog log;
  const char* fault = R"({"command": "serverStatus", "kind": "error", "times": 1,
      "error": {"code": 13, "codeName": "Unauthorized",
                "errmsg": "not authorized on admin to execute command { serverStatus: 1 }"}})";
  auto warnings = [&] {
    int n = 0;
    for (const auto& l : log.Lines()) {
      if (l.rfind("[WARN] getStatus: ", 0) == 0) {
        ++n;
        EXPECT_NE(l.find("not authorized on admin"), std::string::npos) << l;
      }
    }
    return n;
  };
  mongo_->Fault(fault);
  Tick(kSecond);      // fails: no sample
  Tick(kSecond + 1);  // the fault is spent
  EXPECT_EQ(NextSample().Timestamp, ts::Ts(kSecond + 1));
  EXPECT_EQ(warnings(), 1);
  mongo_->Fault(fault);  // again, after a success, within 5 minutes: silent
  Tick(kSecond + 2);
  Tick(kSecond + 3);
  EXPECT_EQ(NextSample().Timestamp, ts::Ts(kSecond + 3));
  EXPECT_EQ(warnings(), 1);
  clock_.Advance(5min);
  mongo_->Fault(fault);
  Tick(kSecond + 4);
  Tick(kSecond + 5);
  EXPECT_EQ(NextSample().Timestamp, ts::Ts(kSecond + 5));
  EXPECT_EQ(warnings(), 2);
  EXPECT_TRUE(events_.TryRecv() == std::nullopt);  // a refusal is no connection error
}

TEST_F(StatusPoll, UnreachableServerRaisesConnectionEvent) {
  mongo_->Fault(R"({"kind": "refuse"})");
  Tick(kSecond);
  auto e = testsupport::RecvWithin(events_, "the connection error event");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Type, "Database Connection Error");
  EXPECT_EQ(e->Level, "warn");
  EXPECT_EQ(e->Host, 42u);
  EXPECT_EQ(e->Start, kSecond);
  EXPECT_TRUE(e->Metric.empty());
  EXPECT_TRUE(IsUnreachable(e->Message)) << e->Message;
  mongo_->ClearFaults();
  // Once the server is back the poll goes on (the first polls may still fail while the driver
  // finds the server again, each raising the event again), each tick after the client's wait
  // before connecting again.
  bool sampled = false;
  for (uint32_t s = kSecond + 1; s < kSecond + 20 && !sampled; ++s) {
    reconnect_clock_.Advance(mongoconnector::ReconnectBackoff::kLongest);
    Tick(s);
    std::optional<telemetry::Sample> got;
    std::optional<apiclient::Event> again;
    sampled =
        testsupport::SelectWithin(runtime::Select().Recv(samples_, &got).Recv(events_, &again),
                                  "a sample or another connection error") == 0;
    if (again) {
      EXPECT_EQ(again->Type, "Database Connection Error");
    }
  }
  EXPECT_TRUE(sampled);
}

// Another command meets the dropped connection and, once its wait is over, finds nothing
// listening: the poll's own command is then not sent at all while connecting waits. Its error
// names serverStatus and ends in the unreachable server's, so the event is still raised.
TEST_F(StatusPoll, APollNotSentWhileConnectingWaitsStillReportsAnUnreachableServer) {
  testsupport::CapturedLog log;
  Tick(kSecond);
  NextSample();
  mongo_->Fault(R"({"kind": "refuse"})");
  auto lost = conn_->RunCommandDefaultDB({{"currentOp", 1}});
  ASSERT_FALSE(lost.ok());
  reconnect_clock_.Advance(mongoconnector::ReconnectBackoff::kFirst);
  auto attempt = conn_->RunCommandDefaultDB({{"currentOp", 1}});
  ASSERT_FALSE(attempt.ok());
  ASSERT_TRUE(IsUnreachable(attempt.error().message())) << attempt.error().message();
  Tick(kSecond + 1);
  auto e = testsupport::RecvWithin(events_, "the connection error event");
  mongo_->ClearFaults();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Type, "Database Connection Error");
  EXPECT_EQ(e->Start, kSecond + 1);
  EXPECT_EQ(e->Message,
            "Failed to send \"serverStatus\" command with database \"admin\": not connecting "
            "again for 200ms after: " +
                attempt.error().message());
  EXPECT_TRUE(log.Has("[WARN] getStatus: " + e->Message)) << log.Text();
}

TEST_F(StatusPoll, FallingUptimeOfRealRepliesIsARestart) {
  mongo_->Script(R"({"command": "serverStatus", "replies": [
      {"version": "6.0.11", "uptime": {"$numberDouble": "4000.0"}},
      {"version": "6.0.11", "uptime": {"$numberDouble": "4001.0"}},
      {"version": "6.0.11", "uptime": {"$numberDouble": "120.0"}}]})");
  for (uint32_t s = kSecond; s < kSecond + 3; ++s) {
    Tick(s);
    const double want = s == kSecond + 2 ? 120 : 4000 + (s - kSecond);
    EXPECT_EQ(NextSample().Find("mongo.status.uptime")->Value, want);
  }
  auto e = testsupport::RecvWithin(events_, "the restart event");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Type, "Database Server Restart");
  EXPECT_EQ(e->Message, "uptime 4001 -> 120");
  ASSERT_TRUE(testsupport::PendingWithin(clock_, 1, "the restart's wait"));
  clock_.Advance(5s);
  EXPECT_TRUE(testsupport::RecvWithin(exited_, "the restart's exit").has_value());
  EXPECT_TRUE(events_.TryRecv() == std::nullopt);  // no "connections": no connection event
}

}  // namespace
}  // namespace qx::docpulse
