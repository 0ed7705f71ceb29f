// The usage-counter poller against the shared MongoDB test server and its real top replies.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "agents/checkin/checkin.h"
#include "agents/qx-docpulse/statements/top/top.h"
#include "support/captured_log.h"
#include "support/mongo_testing.h"

namespace qx::top {
namespace {

// Runs the poller synchronously on the test's own thread, so samples, the server's record of
// commands and log lines are read only after the poller has returned.
class PeerTop : public testsupport::MongoPeerTest<> {
 protected:
  void SetUp() override {
    conn_ = Connect("standalone-6.0");
    ASSERT_NE(conn_, nullptr);
  }
  // Polls once per queued tick and returns what it sent.
  std::vector<telemetry::Sample> Poll(int ticks_n) {
    // Room for every tick, because all of them are sent before anything reads; a smaller queue
    // would block the loop below.
    runtime::Chan<runtime::Time> ticks(static_cast<size_t>(ticks_n));
    for (int i = 0; i < ticks_n; ++i) {
      EXPECT_TRUE(ticks.Send(runtime::Time(std::chrono::seconds(1800000000 + i))));
    }
    // Closing ends the poller once it has taken the queued ticks; with the queue left open it
    // would wait for more unless a refusal ended it.
    ticks.Close();
    // Nobody receives while the poller runs, so one slot per tick keeps its sends from blocking.
    runtime::Chan<telemetry::Sample> out(static_cast<size_t>(ticks_n));
    auto state =
        checkin::StartWithTimeout("GetTopQueryMetrics", runtime::Duration(0), runtime::RealClock());
    GetTopQueryMetrics(out, ticks, *state, Settings{42, FromConnector(conn_)});
    // Lets the Recv loop end after the last queued sample instead of waiting.
    out.Close();
    std::vector<telemetry::Sample> got;
    while (auto s = out.Recv()) got.push_back(*s);
    return got;
  }
  static std::map<std::string, double> Values(const telemetry::Sample& s) {
    std::map<std::string, double> m;
    for (const auto& [k, v] : *s.Points) m[k] = v.Value;
    return m;
  }

  std::shared_ptr<mongoconnector::MongoDBConnector> conn_;
};

TEST_F(PeerTop, RealReplyGivesTheExactPoints) {
  auto samples = Poll(1);
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].Host, 42u);
  EXPECT_EQ(samples[0].Timestamp, ts::Ts(1800000000u));
  // The host totals add only the "total" kinds: 3 + 3 + 3 = 9 operations and 70838 + 21215 + 17424
  // = 109477 us.
  std::map<std::string, double> want = {{"host.totals.queries.tput", 9},
                                        {"host.totals.queries.time_us", 109477}};
  // Each pair is count, then time. In test_bar, total is writelock plus commands (2 + 1 = 3, 2878
  // + 67960 = 70838) and insert repeats writelock, so summing every kind would count operations
  // more than once.
  const std::map<std::string, std::map<std::string, std::pair<double, double>>> kinds = {
      {"test_bar",
       {{"total", {3, 70838}},
        {"writelock", {2, 2878}},
        {"insert", {2, 2878}},
        {"commands", {1, 67960}}}},
      {"test_foo",
       {{"total", {3, 21215}},
        {"writelock", {2, 3943}},
        {"insert", {2, 3943}},
        {"commands", {1, 17272}}}},
      {"test_orders",
       {{"total", {3, 17424}},
        {"writelock", {2, 738}},
        {"insert", {2, 738}},
        {"commands", {1, 16686}}}},
  };
  for (const auto& [ns, ks] : kinds) {
    for (const auto& [k, v] : ks) {
      want["mongo.top." + ns + "." + k + ".tput"] = v.first;
      want["mongo.top." + ns + "." + k + ".time_us"] = v.second;
    }
  }
  // Comparing whole maps also fails on a point that should not be there.
  EXPECT_EQ(Values(samples[0]), want);
  auto tops = mongo_->CommandsNamed("top");
  ASSERT_EQ(tops.size(), 1u);
  EXPECT_EQ(tops[0].at("db"), "admin");
}

TEST_F(PeerTop, OtherRealReply) {
  mongo_->Control("POST", "/top", R"({"fixture": "percona"})");
  auto samples = Poll(1);
  ASSERT_EQ(samples.size(), 1u);
  auto v = Values(samples[0]);
  EXPECT_TRUE(v.count("host.totals.queries.tput"));
  for (const auto& [name, value] : v) {
    EXPECT_TRUE(name.rfind("mongo.top.dummy_", 0) == 0 || name.rfind("host.totals.", 0) == 0)
        << name;
  }
}

TEST_F(PeerTop, UnauthorizedStopsThePollerAfterOneWarning) {
  mongo_->Fault(
      R"({"command": "top", "kind": "error", "error": {"code": 13, "codeName": "Unauthorized",)"
      R"( "errmsg": "not authorized on admin to execute command { top: 1 }"}})");
  // Capturing starts after SetUp has connected, so the exact comparison below sees only what is
  // logged from here on.
  testsupport::CapturedLog log;
  auto samples = Poll(5);
  EXPECT_TRUE(samples.empty());
  EXPECT_EQ(mongo_->CommandsNamed("top").size(), 1u) << "no second try";
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"[WARN] GetQueryMetrics: no privileges for top; exiting"}));
}

TEST_F(PeerTop, OtherErrorsAreRetriedEveryTick) {
  // An error after which the connection is kept: after a shutdown error (InterruptedAtShutdown)
  // the driver drops it, and connecting again waits on the client's back-off.
  mongo_->Fault(R"({"command": "top", "kind": "error", "times": 2,)"
                R"( "error": {"code": 11601, "codeName": "Interrupted",)"
                R"( "errmsg": "operation was interrupted"}})");
  testsupport::CapturedLog log;
  auto samples = Poll(3);
  // The fault lasts for two commands: the first two ticks fail with one log line each, and the
  // third gives the sample.
  EXPECT_EQ(samples.size(), 1u);
  EXPECT_EQ(mongo_->CommandsNamed("top").size(), 3u);
  EXPECT_EQ(log.Lines().size(), 2u);
}

}  // namespace
}  // namespace qx::top
