// The aggregation rules of the current-operations collector, without a server.
#include "agents/mongo/processlist/processlist.h"

#include <gtest/gtest.h>

#include <map>

namespace qx::processlist {
namespace {

TEST(LockAlias, Modes) {
  const std::map<std::string, std::string> cases = {{"R", "shared"},
                                                    {"W", "exclusive"},
                                                    {"r", "intent_shared"},
                                                    {"w", "intent_exclusive"},
                                                    {"X", ""},
                                                    {"rw", ""},
                                                    {"", ""},
                                                    {"RR", ""}};
  for (const auto& [mode, want] : cases) EXPECT_EQ(lockAlias(mode), want) << mode;
}

TEST(Aggregation, AddProcessRules) {
  InProgressData op;
  op.Active = true;
  op.SecsRunning = 2;  // microsecs 0: seconds count
  op.WaitingForLock = true;
  op.PlanSummary = "COLLSCAN";
  op.LockStats.Global.TimeAcquiringMicros = {1, 2, 3, 4};
  op.LockStats.OpLog.TimeAcquiringMicros.BigW = 10;
  op.LockStats.ReplicationStateTransition.TimeAcquiringMicros.SmallR = 100;
  op.LockStats.Global.AcquireCount.BigR = 1000;  // not a time
  EXPECT_EQ(op.LockStats.LockTimeSum(), 120);

  aggregationsData agg;
  agg.addProcess("users", false, "", op);  // an empty value adds nothing
  agg.addProcess("callers", false, "Host-A", op);
  agg.addProcess("callers", true, "host a", op);  // the same reduced value, unknown
  op.MicroSecsRunning = 5;
  op.Active = false;
  op.WaitingForLock = false;
  op.PlanSummary = "IXSCAN";
  agg.addProcess("callers", false, "host_a", op);  // inactive: counted only

  const auto& f = agg.families();
  EXPECT_EQ(f.count("users"), 0u);
  const familyData& d = f.at("callers").at("host_a");
  EXPECT_EQ(d.count, 3);
  EXPECT_EQ(d.active, 1);
  EXPECT_EQ(d.unknown, 1);
  EXPECT_EQ(d.timeUs, 2000000);
  EXPECT_EQ(d.lockTimeUs, 120);
  EXPECT_EQ(d.blocked, 2);
  EXPECT_EQ(d.collscan, 2);
}

TEST(Aggregation, MetricsAndTotals) {
  aggregationsData agg;  // "callers" exists but has no values: no points
  InProgressData op;
  op.Active = true;
  op.MicroSecsRunning = 7;
  agg.addProcess("op", false, "query", op);
  agg.addProcess("op", false, "insert", op);
  telemetry::PointMap points;
  addCurrentOpMetrics(points, agg, "mongo.processlist.");
  std::map<std::string, double> got;
  for (const auto& [k, v] : points) got[k] = v.Value;
  const std::map<std::string, double> want = {
      {"mongo.processlist.op.query.count", 1},
      {"mongo.processlist.op.query.time_us", 7},
      {"mongo.processlist.op.query.lock_time_us", 0},
      {"mongo.processlist.op.query.blocked", 0},
      {"mongo.processlist.op.query.no_index.tput", 0},
      {"mongo.processlist.op.insert.count", 1},
      {"mongo.processlist.op.insert.time_us", 7},
      {"mongo.processlist.op.insert.lock_time_us", 0},
      {"mongo.processlist.op.insert.blocked", 0},
      {"mongo.processlist.op.insert.no_index.tput", 0},
      {"mongo.totals.processlist.op.count", 2},
      {"mongo.totals.processlist.op.time_us", 14},
      {"mongo.totals.processlist.op.lock_time_us", 0},
      {"mongo.totals.processlist.op.blocked", 0},
      {"mongo.totals.processlist.op.no_index.tput", 0},
  };
  EXPECT_EQ(got, want);
}

TEST(Decode, LenientFields) {
  // Wrong types read as absent; an element of inprog that is no document is an empty operation.
  auto doc = bsondoc::FromJSON(R"({"ok": 1, "inprog": [
      {"active": "yes", "connectionId": {"$numberLong": "5"}, "secs_running": 1.0,
       "op": 3, "client": "a:1", "effectiveUsers": [{"user": "u"}, 7],
       "locks": {"Global": "r", "OpLog": "w"}, "lockStats": {"oplog": {"timeAcquiringMicros":
       {"W": 4}}}}, 5]})");
  ASSERT_TRUE(doc.ok());
  auto raw = bsondoc::Encode(*doc);
  ASSERT_TRUE(raw.ok());
  auto pl = DecodeProcessList(mongoconnector::Reply(*raw));
  ASSERT_TRUE(pl.ok());
  ASSERT_EQ(pl->InProg.size(), 2u);
  const auto& op = pl->InProg[0];
  EXPECT_FALSE(op.Active);
  EXPECT_EQ(op.ConnectionID, 5);
  EXPECT_EQ(op.RunningUs(), 1000000);
  EXPECT_EQ(op.Op, "");
  EXPECT_EQ(op.Client, "a:1");
  ASSERT_EQ(op.EffectiveUsers.size(), 2u);
  EXPECT_EQ(op.EffectiveUsers[0].User, "u");
  EXPECT_EQ(op.Locks.Global, "r");
  EXPECT_EQ(op.Locks.OpLog, "w");
  EXPECT_EQ(op.LockStats.LockTimeSum(), 4);
  EXPECT_EQ(pl->InProg[1].Client, "");

  EXPECT_FALSE(DecodeProcessList(mongoconnector::Reply("\x05")).ok());
}

}  // namespace
}  // namespace qx::processlist
