/*
 * Checks the poller without a server, in two layers. The TopPoints tests feed hand-built replies
 * through DecodeTop and TopPoints and compare the resulting names and values. The TopPoller tests
 * run GetTopQueryMetrics on the test's thread with a scripted command runner, then look at what is
 * left in the tick queue, the samples, the log and the reported states. The tick queues stay open
 * there, so a scripted refusal is what brings the call back.
 */
#include "agents/qx-docpulse/statements/top/top.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>

#include "agents/checkin/checkin.h"
#include "support/captured_log.h"

namespace qx::top {
namespace {

using bsondoc::Document;

// Takes the time first, then the count: Kind(120, 3) is 3 operations in 120 us.
Document Kind(int64_t time, int64_t count) {
  return Document{{"time", bsondoc::Value::Int64(time)}, {"count", bsondoc::Value::Int64(count)}};
}

// Flattens a reply to name and value. A null point map comes back as an empty map, which is how a
// case expects "no points"; a decoding failure also returns empty but has already failed the test.
std::map<std::string, double> Points(const Document& reply) {
  auto totals = DecodeTop(reply);
  EXPECT_TRUE(totals.ok());
  std::map<std::string, double> out;
  if (!totals.ok()) return out;
  auto points = TopPoints(*totals);
  if (!points) return out;
  for (const auto& [name, s] : *points) {
    EXPECT_EQ(s.Type, 'd') << name;
    out[name] = s.Value;
  }
  return out;
}

TEST(TopPoints, CountersPerCollectionAndKindWithHostTotals) {
  struct Case {
    std::string name;
    Document totals;
    std::map<std::string, double> points;
  };
  // In the last case only shop.Orders and hr.people count: the host totals are 3 + 4 = 7
  // operations and 1 + 2 = 3 us. The readLock operation is left out of them, since only "total" is
  // added. A name without a dot, one with nothing before the dot, and the config and system
  // databases give no points. Names come out in lower case with the dot turned into an underscore.
  const Case cases[] = {
      {"only system namespaces and the note",
       Document{{"note", "all times in microseconds"},
                {"admin.system.roles", Document{{"total", Kind(15, 1)}}},
                {"local.oplog.rs", Document{{"total", Kind(15, 1)}}}},
       {}},
      {"a kind without time gets no time point",
       Document{{"shop.orders", Document{{"total", Kind(120, 3)}, {"getmore", Kind(0, 2)}}}},
       {{"mongo.top.shop_orders.total.tput", 3},
        {"mongo.top.shop_orders.total.time_us", 120},
        {"mongo.top.shop_orders.getmore.tput", 2},
        {"host.totals.queries.tput", 3},
        {"host.totals.queries.time_us", 120}}},
      {"a count of 0 gives nothing, whatever the time",
       Document{{"shop.orders", Document{{"total", Kind(10, 1)}, {"readLock", Kind(50, 0)}}}},
       {{"mongo.top.shop_orders.total.tput", 1},
        {"mongo.top.shop_orders.total.time_us", 10},
        {"host.totals.queries.tput", 1},
        {"host.totals.queries.time_us", 10}}},
      {"totals add up over namespaces; names are reduced",
       Document{{"shop.Orders", Document{{"total", Kind(1, 3)}, {"readLock", Kind(1, 1)}}},
                {"hr.people", Document{{"total", Kind(2, 4)}}},
                {"bare", Document{{"total", Kind(5, 5)}}},
                {".hidden", Document{{"total", Kind(5, 5)}}},
                {"config.x", Document{{"total", Kind(5, 5)}}},
                {"system.y", Document{{"total", Kind(5, 5)}}}},
       {{"mongo.top.shop_orders.total.tput", 3},
        {"mongo.top.shop_orders.total.time_us", 1},
        {"mongo.top.shop_orders.readlock.tput", 1},
        {"mongo.top.shop_orders.readlock.time_us", 1},
        {"mongo.top.hr_people.total.tput", 4},
        {"mongo.top.hr_people.total.time_us", 2},
        {"host.totals.queries.tput", 7},
        {"host.totals.queries.time_us", 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Points(Document{{"totals", c.totals}, {"ok", 1.0}}), c.points);
  }
}

// A counter may arrive as a double. 2635115240.0 is whole, and too large for a signed 32-bit
// integer, so it also shows that the value is not narrowed; 1.5 is not whole and makes the entire
// decoding fail.
TEST(TopPoints, WholeDoublesReadAsCountersOthersFail) {
  EXPECT_EQ(Points(Document{{"totals",
                             Document{{"a.b", Document{{"total", Document{{"time", 2635115240.0},
                                                                          {"count", 1}}}}}}}})
                .at("mongo.top.a_b.total.time_us"),
            2635115240.0);
  EXPECT_FALSE(
      DecodeTop(
          Document{{"totals", Document{{"a.b", Document{{"total", Document{{"time", 1.5}}}}}}}})
          .ok());
}

// Scripted replies, one per tick.
struct Script {
  // Needs a reply for every tick the poller serves: front() on an empty deque is undefined.
  std::deque<runtime::Result<Document>> replies;
  CommandRunner Runner() {
    // Holds a pointer to this Script, which must therefore outlive the runner and stay where it
    // is.
    return [this](const Document& cmd) -> runtime::Result<Document> {
      EXPECT_EQ(cmd, (Document{{"top", 1}}));
      auto r = replies.front();
      replies.pop_front();
      return r;
    };
  }
};

TEST(TopPoller, FailuresRetryUntilTheServerRefusesThePrivilege) {
  Script script;
  const Document good{{"totals", Document{{"shop.orders", Document{{"total", Kind(120, 3)}}}}}};
  // One reply per tick, giving the states Error, Warn, Warn, OK, Error in turn. Only the fourth
  // makes a sample, so its timestamp is 1000 + 3. The two Warn replies, one with just a note and
  // one without totals, log nothing.
  script.replies = {
      runtime::Error("socket error"), Document{{"totals", Document{{"note", "x"}}}},
      Document{{"ok", 1.0}}, good,
      runtime::Error("(Unauthorized) not authorized on admin to execute command", "13")};
  runtime::Chan<runtime::Time> ticks(10);
  for (int i = 0; i < 7; ++i)
    ASSERT_TRUE(ticks.Send(runtime::Time(std::chrono::seconds(1000 + i))));
  runtime::Chan<telemetry::Sample> out(10);
  auto state =
      checkin::StartWithTimeout("GetTopQueryMetrics", runtime::Duration(0), runtime::RealClock());
  std::vector<std::string> states;
  state->Subscribe([&states](const std::string& s) { states.push_back(s); });
  testsupport::CapturedLog log;
  GetTopQueryMetrics(out, ticks, *state, Settings{7, script.Runner()});
  // Seven ticks less the five served leaves two.
  EXPECT_EQ(ticks.Len(), 2u) << "it stopped at the refusal";
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"[WARN] GetQueryMetrics: top failed: socket error",
                                      "[WARN] GetQueryMetrics: no privileges for top; exiting"}));
  ASSERT_EQ(out.Len(), 1u);
  auto sample = *out.TryRecv();
  EXPECT_EQ(sample.Host, 7u);
  EXPECT_EQ(sample.Timestamp, ts::Ts(1003u));
  // Tput and time_us for shop_orders.total, and the two host totals.
  EXPECT_EQ(sample.Size(), 4u);
  EXPECT_EQ(states, (std::vector<std::string>{"Error", "Warn", "Warn", "OK", "Error"}));
}

// The error here carries no code, unlike the "13" above, so the word in its text alone has to stop
// the poller. A retry would run past the single scripted reply.
TEST(TopPoller, AnUnauthorizedTextAlsoStopsIt) {
  Script script;
  script.replies = {runtime::Error("command top requires authentication: Unauthorized")};
  runtime::Chan<runtime::Time> ticks(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ticks.Send(runtime::Time()));
  runtime::Chan<telemetry::Sample> out(1);
  auto state =
      checkin::StartWithTimeout("GetTopQueryMetrics", runtime::Duration(0), runtime::RealClock());
  testsupport::CapturedLog log;
  GetTopQueryMetrics(out, ticks, *state, Settings{1, script.Runner()});
  EXPECT_EQ(ticks.Len(), 2u);
  EXPECT_EQ(log.Lines().size(), 1u);
}

}  // namespace
}  // namespace qx::top
