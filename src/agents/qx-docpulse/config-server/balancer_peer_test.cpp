// The balancer trackers against the MongoDB test server's config server: the settings document
// and its flips, the status rounds only while this server is the primary, and the errors that
// end the status tracker.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "agents/qx-docpulse/config-server/balancer.h"
#include "core/runtime/task.h"
#include "peers/mongo_peer.h"
#include "support/captured_log.h"
#include "support/mongo_testing.h"

namespace qx::configserver {
namespace {

using namespace std::chrono_literals;
using P = std::map<std::string, double>;

// The second of tick 0; the tests name later ticks by their offset from it.
constexpr uint32_t kSecond = 1700000000;

// Flattens a sample to name and value. One without points becomes an empty map, so the tests can
// also expect the bare samples of an idle balancer.
P Points(const telemetry::Sample& s) {
  P out;
  if (s.Points) {
    for (const auto& [name, p] : *s.Points) out[name] = p.Value;
  }
  return out;
}

// Runs one tracker at a time on its own thread and drives it through the tick and change queues.
// Results are collected from the sample and event queues, and the commands it sent from the test
// server's record.
class BalancerPeer : public testsupport::MongoPeerTest<> {
 protected:
  void SetUp() override {
    conn_ = Connect("configsvr");
    ASSERT_TRUE(conn_);
  }
  // Closing the ticks is what makes a tracker return, so it must come before the join. A tracker
  // that a test has already joined is no longer joinable and is skipped.
  void TearDown() override {
    ticks_.Close();
    changes_.Close();
    if (task_.joinable()) task_.Join();
  }
  void StartConfig() {
    task_ = runtime::Thread("TrackBalancerConfig", [this] {
      TrackBalancerConfig(*conn_, samples_, events_, ticks_, {.host_id = 4});
    });
  }
  void StartStatus() {
    task_ = runtime::Thread("TrackBalancerStatus", [this] {
      TrackBalancerStatus(*conn_, samples_, events_, ticks_, changes_, {.host_id = 4});
    });
  }
  // Hands the tick over; the tracker has served the previous one by then (no queue).
  void Tick(uint32_t i) { ASSERT_TRUE(ticks_.Send(ts::Ts(kSecond + i).Time())); }
  // Hands the tick over and waits until the server has answered the find it caused, so that a
  // change of the world made next cannot reach that find.
  void TickServed(uint32_t i) {
    Tick(i);
    // Counts the finds expected so far, which holds only if each tick causes exactly one; a test
    // must not mix this with plain Tick calls to the config tracker.
    ++finds_;
    for (int n = 0; n < 20000; ++n) {
      auto f = mongo_->CommandsNamed("find");
      // A find is recorded before its answer is filled in, so its presence alone does not show
      // that the old document was served.
      if (f.size() >= finds_ && !f[finds_ - 1]["answer"].is_null()) return;
      runtime::SleepFor(runtime::RealClock(), 1ms);
    }
    FAIL() << "find of tick " << i << " not answered";
  }
  // Ends the tracker once it has served every tick sent.
  void Finish() {
    ticks_.Close();
    task_.Join();
  }
  // Takes what is queued without waiting. Call it after the tracker has ended, or samples still on
  // their way are missed.
  std::vector<P> SamplesSoFar() {
    std::vector<P> out;
    while (auto s = samples_.TryRecv()) out.push_back(Points(*s));
    return out;
  }
  std::vector<std::string> EventsSoFar() {
    std::vector<std::string> out;
    while (auto e = events_.TryRecv()) out.push_back(e->Type + ": " + e->Message);
    return out;
  }
  // Replaces the whole collection with one document, so the next find sees the new setting.
  void Balancer(bool stopped) {
    mongo_->SetCollection("config.settings",
                          std::string(R"([{"_id": "balancer", "mode": "full", "stopped": )") +
                              (stopped ? "true" : "false") + "}]");
  }
  nlohmann::json Status(bool in_round, int rounds) {
    return {{"mode", "full"}, {"inBalancerRound", in_round}, {"numBalancerRounds", rounds}};
  }

  std::shared_ptr<mongoconnector::MongoDBConnector> conn_;
  // Roomy enough for a whole test: samples are read only at the end, and a full queue would block
  // the tracker.
  runtime::Chan<telemetry::Sample> samples_{64};
  runtime::Chan<apiclient::Event> events_{64};
  // Without a slot, a send returns only when the tracker takes the tick. This fixes the order of
  // ticks and state changes, which arrive on separate queues.
  runtime::Chan<runtime::Time> ticks_{0};
  runtime::Chan<std::string> changes_{0};  // no slot: a state is taken when the send returns
  runtime::Thread task_;
  size_t finds_ = 0;
};

// Ticks 0 and 1 find the balancer on, 2 and 3 off, 4 on again, and 5 and 6 find no document. The
// repeated readings show that only a flip raises an event.
TEST_F(BalancerPeer, ConfigFlipsRaiseEventsAndEnabledIsSentWhileOn) {
  testsupport::CapturedLog log;
  StartConfig();
  TickServed(0);  // the world's document: on; the first reading raises nothing
  TickServed(1);
  Balancer(true);
  TickServed(2);
  TickServed(3);
  Balancer(false);
  TickServed(4);
  mongo_->SetCollection("config.settings", "[]");
  TickServed(5);
  TickServed(6);
  Finish();
  // The three samples belong to ticks 0, 1 and 4; neither the off ticks nor the failed ones send
  // any.
  EXPECT_EQ(SamplesSoFar(), (std::vector<P>{{{"mongo.balancer.enabled", 1}},
                                            {{"mongo.balancer.enabled", 1}},
                                            {{"mongo.balancer.enabled", 1}}}));
  EXPECT_EQ(EventsSoFar(), (std::vector<std::string>{
                               "Balancer Config Change: Balancer config changed to disabled",
                               "Balancer Config Change: Balancer config changed to enabled"}));
  EXPECT_TRUE(log.Has("[INFO] Balancer state changed to disabled"));
  EXPECT_TRUE(log.Has("[INFO] Balancer state changed to enabled"));
  int missing = 0;
  for (const auto& l : log.Lines())
    missing += l == "[WARN] TrackBalancerConfig: no documents in result";
  EXPECT_EQ(missing, 2) << "at every tick without the document";

  auto finds = mongo_->CommandsNamed("find");
  ASSERT_FALSE(finds.empty());
  EXPECT_EQ(finds[0]["db"], "config");
  EXPECT_EQ(finds[0]["doc"]["find"], "settings");
  EXPECT_EQ(finds[0]["doc"]["filter"], nlohmann::json({{"_id", "balancer"}}));
}

// The script gives one reply per poll: idle at second 1, round 4 at seconds 2 to 4, round 5 at
// second 5. Skipped ticks must not use up a reply, or the expected times would shift.
TEST_F(BalancerPeer, StatusPollsOnlyWhilePrimaryAndStartsAfreshOnANewState) {
  mongo_->Script(nlohmann::json{
      {"command", "_configsvrBalancerStatus"},
      {"replies",
       {Status(false, 3), Status(true, 4), Status(true, 4), Status(true, 4), Status(true, 5)}}}
                     .dump());
  StartStatus();
  Tick(0);  // no state yet
  ASSERT_TRUE(changes_.Send("PRIMARY"));
  for (uint32_t i = 1; i <= 5; ++i) Tick(i);
  // Ticks 6 and 7 are taken but cause no command, and the change drops the timing of round 5.
  ASSERT_TRUE(changes_.Send("SECONDARY"));
  Tick(6);
  Tick(7);
  ASSERT_TRUE(changes_.Send("PRIMARY"));
  // The first poll at second 8 starts the round anew, without the earlier 3 seconds as its
  // previous length. The second poll at the same second shows that a current time of 0 is still
  // sent.
  Tick(8);  // the last scripted reply again, from the initial state
  Tick(8);
  Finish();
  EXPECT_EQ(SamplesSoFar(),
            (std::vector<P>{
                {},
                {{"mongo.balancer.running", 1}},
                {{"mongo.balancer.running", 1}, {"mongo.balancer.current_round.time_s", 1}},
                {{"mongo.balancer.running", 1}, {"mongo.balancer.current_round.time_s", 2}},
                {{"mongo.balancer.running", 1}, {"mongo.balancer.previous_round.time_s", 3}},
                {{"mongo.balancer.running", 1}},
                {{"mongo.balancer.running", 1}, {"mongo.balancer.current_round.time_s", 0}}}));
  // Only round 4 is reported: round 5 was cut off by the state change and is still running at the
  // end.
  EXPECT_EQ(EventsSoFar(),
            (std::vector<std::string>{
                "Balancer Round Complete: Balancer round 4 finished after 3 seconds"}));
  auto cmds = mongo_->CommandsNamed("_configsvrBalancerStatus");
  ASSERT_EQ(cmds.size(), 7u) << "ticks 1-5 and twice at second 8";
  EXPECT_EQ(cmds[0]["db"], "admin");
  EXPECT_EQ(cmds[0]["doc"]["_configsvrBalancerStatus"], nlohmann::json({{"$numberInt", "1"}}));
}

// Each case brings about one failure of the status command and checks its log line, and whether
// the tracker gives up or carries on.
TEST_F(BalancerPeer, StatusErrors) {
  struct Case {
    const char* name;
    const char* world;
    const char* fault;  // null: none
    const char* line;
    bool ends;
  };
  const Case cases[] = {
      {"a data server has no such command", "rs-primary", nullptr,
       "[WARN] TrackBalancerStatus: _configsvrBalancerStatus unsupported; exiting", true},
      {"not authorized", "configsvr",
       R"({"command": "_configsvrBalancerStatus", "kind": "error", "error": {"code": 13,
           "codeName": "Unauthorized", "errmsg": "not authorized on admin to execute command"}})",
       "[WARN] TrackBalancerStatus: _configsvrBalancerStatus not authorized; exiting", true},
      {"another error", "configsvr",
       R"({"command": "_configsvrBalancerStatus", "kind": "error", "times": 1, "error": {
           "code": 189, "codeName": "PrimarySteppedDown", "errmsg": "stepping down"}})",
       "[WARN] TrackBalancerStatus: (PrimarySteppedDown) stepping down", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mongo_->Clear();
    mongo_->SetWorld(c.world);
    if (c.fault) mongo_->Fault(c.fault);
    // Each case needs open queues, as an earlier one may have closed them. They are replaced
    // before the thread starts, since the tracker is handed these members.
    ticks_ = runtime::Chan<runtime::Time>(0);
    changes_ = runtime::Chan<std::string>(0);
    testsupport::CapturedLog log;
    StartStatus();
    // Must precede the tick, which would otherwise be skipped without sending the command that
    // fails.
    ASSERT_TRUE(changes_.Send("PRIMARY"));
    Tick(0);
    if (c.ends) {
      // Joins with the ticks still open, so this would hang if the tracker did not end on the
      // error.
      task_.Join();  // it returns by itself
    } else {
      Tick(1);  // still polling: the fault is spent, a good reply follows
      Tick(2);
      Finish();
      // Ticks 1 and 2 give one sample each; the failed tick 0 gives none.
      EXPECT_EQ(SamplesSoFar().size(), 2u);
    }
    EXPECT_TRUE(log.Has(c.line)) << log.Text();
    int warnings = 0;
    for (const auto& l : log.Lines()) warnings += l.rfind("[WARN] TrackBalancerStatus", 0) == 0;
    // One warning per case also shows that the tracker did not log the same failure again.
    EXPECT_EQ(warnings, 1);
    (void)SamplesSoFar();
  }
}

}  // namespace
}  // namespace qx::configserver
