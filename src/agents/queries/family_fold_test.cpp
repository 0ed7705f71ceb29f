/*
 * Drives FamilyFold by hand, with scripted events, a manual clock and ticks at chosen seconds, and
 * compares the emitted points, the queued query tags and the families that remain. The clock given
 * to the fold and the time passed to Tick are separate: the first governs the quantile gate and is
 * handed to the detector, the second stamps the sample. The later tests run the tag-rate guard
 * over many seconds, then call handleHighTagRate directly with prepared tag maps. The switch that
 * turns tagging off is process-wide, so the fixture restores it around each test.
 */
#include "agents/queries/family_fold.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "agents/dbagent/options/options.h"
#include "agents/eventreporter/eventreporter.h"
#include "agents/queries/test_event.h"
#include "agents/qx-docpulse/statements/queryevent/queryevent.h"
#include "support/captured_log.h"

namespace qx::queries {
namespace {

using namespace std::chrono_literals;
using Points = std::map<std::string, std::pair<double, char>>;
using testing::Event;

constexpr int64_t kStart = 1700000010;  // a multiple of 90 (the tag-rate buckets)

runtime::Time At(int64_t s) { return runtime::Time(std::chrono::seconds(s)); }

// Needs a sample whose point map is set, as it is in those returned by Tick.
Points Of(const telemetry::Sample& s) {
  Points out;
  for (const auto& [name, p] : *s.Points) out[name] = {p.Value, p.Type};
  return out;
}

// The points whose names begin with `prefix`.
Points With(const Points& all, const std::string& prefix) {
  Points out;
  for (const auto& [name, p] : all) {
    // Searching backwards from position 0 can match only at the start of the name, so this is a
    // prefix test.
    if (name.rfind(prefix, 0) == 0) out[name] = p;
  }
  return out;
}

// The thirteen band points, with the given counts by band number (1-based).
Points Bands(std::map<int, double> counts = {}) {
  const char* names[] = {
      "0000000us_0000100us", "0000100us_0000500us", "0000500us_0001000us", "0001000us_0005000us",
      "0005000us_0010000us", "0010000us_0020000us", "0020000us_0040000us", "0040000us_0080000us",
      "0080000us_0160000us", "0160000us_0320000us", "0320000us_0640000us", "0640000us_1000000us",
      "1000000us_inf",
  };
  Points out;
  for (int i = 0; i < 13; ++i) {
    out[std::string("host.totals.queries.latency.band_") + names[i] + ".count"] = {counts[i + 1],
                                                                                   'c'};
  }
  return out;
}

// Keeps a copy of each event before it decides on the answer, so a test can also inspect an event
// whose sending failed.
class FakeEvents final : public eventreporter::EventClient {
 public:
  apiclient::Reply Create(apiclient::Event& e) override {
    sent.push_back(e);
    if (fail) return runtime::Error("HTTP Status Code: 503 Service Unavailable [sending 10 bytes]");
    return apiclient::Reply();
  }
  std::vector<apiclient::Event> sent;
  bool fail = false;
};

class FamilyFoldTest : public ::testing::Test {
 protected:
  // Tagging is switched on again both before and after, because a test that makes the guard react
  // would otherwise change the ones that follow.
  void SetUp() override { dbagent::SetDisableTagging(false); }
  void TearDown() override { dbagent::SetDisableTagging(false); }

  // Sets the host only. The expected names with "qx_docpulse" and "mongo", and the tag rate of 10,
  // rest on the default values of Settings.
  Settings Defaults() {
    Settings s;
    s.host_id = 42;
    return s;
  }
  // Takes whatever is queued without waiting. Each call leaves the channel empty, so the next
  // check sees only its own tags.
  std::vector<QueryTag> Drain() {
    std::vector<QueryTag> out;
    while (auto t = tags_.TryRecv()) out.push_back(*t);
    return out;
  }

  runtime::ManualClock clock_{At(kStart)};
  // The fold gets a copy of this handle and sends into the same queue. It drops tags when full, so
  // a test that compares them must stay within 64 between two drains.
  runtime::Chan<QueryTag> tags_{64};
};

// One second of a scripted stream: every family, both counters and the thirteen bands.
TEST_F(FamilyFoldTest, OneSecondOfEvents) {
  FamilyFold fold(Defaults(), tags_, nullptr, clock_);
  Event e1;
  e1.id = 0xab;
  e1.db = "shop01";
  e1.user = "app";
  e1.origin = "10.1.2.3:51234";
  e1.verb = "find";
  // 2 ms here and 150 ms in e2 make the expected sum of 152000 µs, and fall into bands 4 and 9.
  e1.duration = 2'000'000;
  // Below one µs on purpose: the lock time point is expected to be present with the value 0.
  e1.lock = 999;
  e1.examined = 10;
  e1.sent = 3;
  e1.noIndex = true;
  Event e2 = e1;  // the same query, slow, 100 µs later: past the quantile gate's reach
  e2.duration = 150'000'000;
  e2.slow = true;
  e2.noIndex = false;
  e2.lock = 0;
  e2.examined = 20;
  e2.sent = 1;
  Event e3;  // a cursor operation: rows only
  e3.id = 0xcd;
  e3.db = "shop01";
  e3.verb = "getmore";
  e3.cursor = true;
  e3.duration = 5'000'000;
  e3.sent = 7;
  Event e4;  // a command counts even without a duration
  e4.action = "command";
  e4.id = 0xef;
  e4.verb = "isMaster";
  Event e5;  // an action letter of no family
  e5.action = "update";
  // A large row count, so that the event would be plain to see in the totals if it were not
  // ignored.
  e5.sent = 1000;

  // Opens the quantile gate for e1, since 1 ms is more than 333333 ns.
  clock_.Advance(1ms);
  fold.Add(e1);
  // Only 100 µs after e1, so the 150 ms of e2 stay out of the streams. That is why the p99 below
  // is 2000 µs.
  clock_.Advance(100us);
  fold.Add(e2);
  fold.Add(e3);
  fold.Add(e4);
  fold.Add(e5);
  // e5 is missing: its action begins with "u", which has no slot, and Add returns before it
  // changes anything.
  EXPECT_EQ(fold.Processed(), 4u);

  auto s = fold.Tick(At(kStart + 1));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Host, 42u);
  EXPECT_EQ(s->Timestamp, ts::Ts(kStart + 1));
  Points want = Bands({{4, 1}, {9, 1}});
  // The points shared by the families that received both e1 and e2. Flags are 1 because only e1
  // lacked an index and only e2 was slow.
  auto family = [&](const std::string& p, double count, double time_us, double examined,
                    double sent) {
    want[p + ".tput"] = {count, 'c'};
    want[p + ".time_us"] = {time_us, 'c'};
    want[p + ".lock_time_us"] = {0, 'c'};
    want[p + ".p99_latency_us"] = {2000, 'c'};
    want[p + ".rows_examined.tput"] = {examined, 'c'};
    want[p + ".rows_sent.tput"] = {sent, 'c'};
    want[p + ".no_index.tput"] = {1, 'c'};
    want[p + ".slow.tput"] = {1, 'c'};
  };
  // Three counted events, e1, e2 and e4. The rows sent are 3 + 1 + 7 = 11, as the cursor operation
  // e3 adds its rows without being counted.
  family("host.totals.queries", 3, 152000, 30, 11);
  family("host.queries.q.00000000000000ab", 2, 152000, 30, 4);
  // e3 has the same database, so its 7 rows appear here too while the count stays 2.
  family("host.dbs.shop?", 2, 152000, 30, 11);
  family("host.users.app", 2, 152000, 30, 4);
  family("host.callers.10_1_2_3", 2, 152000, 30, 4);
  family("host.verbs.find", 2, 152000, 30, 4);
  want["host.queries.q.00000000000000cd.rows_sent.tput"] = {7, 'c'};
  want["host.verbs.getmore.rows_sent.tput"] = {7, 'c'};
  want["host.queries.c.00000000000000ef.tput"] = {1, 'c'};
  want["host.queries.c.00000000000000ef.time_us"] = {0, 'c'};
  // e4 names no database and therefore falls into the shared unknown family.
  want["host.dbs.unknown_database.tput"] = {1, 'c'};
  want["host.dbs.unknown_database.time_us"] = {0, 'c'};
  want["host.verbs.ismaster.tput"] = {1, 'c'};
  want["host.verbs.ismaster.time_us"] = {0, 'c'};
  want["agents.qx_docpulse.queries.tput"] = {4, 'd'};
  want["host.totals.queries.digest_truncated.tput"] = {0, 'd'};
  EXPECT_EQ(Of(*s), want);

  // e4 contributes nothing: an unknown database makes a family but no tag, and the event has no
  // user or origin. e3 has only its database.
  const std::vector<QueryTag> tags = Drain();
  const std::vector<QueryTag> want_tags = {
      {0xab, "db", "shop01"}, {0xab, "user", "app"}, {0xab, "origin", "10_1_2_3"},
      {0xab, "db", "shop01"}, {0xab, "user", "app"}, {0xab, "origin", "10_1_2_3"},
      {0xcd, "db", "shop01"},
  };
  EXPECT_EQ(tags, want_tags);

  // Families stay until the minute expiry, cleared: the next second has only the counters.
  auto next = fold.Tick(At(kStart + 2));
  // A sample is still made because the per-query families remain in their maps, even though they
  // have nothing to emit.
  ASSERT_TRUE(next.has_value());
  Points quiet = Bands();
  quiet["agents.qx_docpulse.queries.tput"] = {4, 'd'};
  quiet["host.totals.queries.digest_truncated.tput"] = {0, 'd'};
  EXPECT_EQ(Of(*next), quiet);
}

// What one event makes of its database, user, caller and verb.
TEST_F(FamilyFoldTest, NamesOfFamiliesAndQueryTags) {
  struct Case {
    const char* name;
    void (*tweak)(Settings&, Event&);
    std::vector<std::string> families;  // names of the ".tput" points but the totals
    std::vector<QueryTag> tags;
  } cases[] = {
      {"empty database",
       [](Settings&, Event& e) { e.db = ""; },
       {"host.dbs.unknown_database", "host.queries.q.0000000000000001"},
       {}},
      {"digits digested in the family, not in the tag",
       [](Settings&, Event& e) { e.db = "shard01"; },
       {"host.dbs.shard?", "host.queries.q.0000000000000001"},
       {{1, "db", "shard01"}}},
      {"digits kept",
       [](Settings& s, Event& e) {
         // With digesting off the family key equals the tag value.
         s.digest_metrics = false;
         e.db = "shard01";
       },
       {"host.dbs.shard01", "host.queries.q.0000000000000001"},
       {{1, "db", "shard01"}}},
      {"white space trimmed, then reduced",
       [](Settings&, Event& e) { e.db = " \xc2\xa0My-Shop\t"; },
       {"host.dbs.my_shop", "host.queries.q.0000000000000001"},
       {{1, "db", "my_shop"}}},
      {"a database reduced to nothing",
       [](Settings&, Event& e) { e.db = "--"; },
       {"host.dbs.unknown_database", "host.queries.q.0000000000000001"},
       {}},
      {"unknown_user forms a family, no tag",
       [](Settings&, Event& e) {
         e.db = "a";
         // The name is reduced to lower case before it is compared, so this spelling also counts
         // as the unknown user and gets no tag.
         e.user = "Unknown_User";
       },
       {"host.dbs.a", "host.queries.q.0000000000000001", "host.users.unknown_user"},
       {{1, "db", "a"}}},
      {"caller without port",
       [](Settings&, Event& e) {
         e.db = "a";
         e.origin = "10.1.2.3:51234";
       },
       {"host.callers.10_1_2_3", "host.dbs.a", "host.queries.q.0000000000000001"},
       {{1, "db", "a"}, {1, "origin", "10_1_2_3"}}},
      {"families switched off",
       [](Settings& s, Event& e) {
         // With the three kinds switched off their query tags disappear as well, not just their
         // families.
         s.disable_db_metrics = s.disable_user_metrics = s.disable_caller_metrics = true;
         e.db = "a";
         e.user = "u";
         e.origin = "h:1";
       },
       {"host.queries.q.0000000000000001"},
       {}},
      {"verb reduced",
       [](Settings&, Event& e) {
         e.db = "a";
         e.verb = "Find-And-Modify";
       },
       {"host.dbs.a", "host.queries.q.0000000000000001", "host.verbs.find_and_modify"},
       {{1, "db", "a"}}},
      {"action letters",
       [](Settings&, Event& e) {
         e.db = "a";
         // Only the first letter selects the map, so any word beginning with "f" would do.
         e.action = "fetch";
       },
       {"host.dbs.a", "host.queries.f.0000000000000001"},
       {{1, "db", "a"}}},
  };
  for (const auto& c : cases) {
    Settings s = Defaults();
    Event e;
    // A positive duration makes the event counted. Without it the families would have no tput
    // point and could not be collected below.
    e.duration = 1000;
    c.tweak(s, e);
    // Made after the tweak because the fold copies the settings.
    FamilyFold fold(s, tags_, nullptr, clock_);
    fold.Add(e);
    auto sample = fold.Tick(At(kStart + 1));
    ASSERT_TRUE(sample.has_value()) << c.name;
    std::vector<std::string> got;
    for (const auto& [name, p] : Of(*sample)) {
      const std::string suffix = ".tput";
      // Keeps the throughput points of single families. Names that end in another suffix, the
      // agent's own counters and the totals are left out; the rest arrive sorted, so the lists in
      // the table must be in alphabetical order.
      if (name.size() > suffix.size() && name.ends_with(suffix) &&
          name.find(".latency.") == std::string::npos && name.rfind("agents.", 0) != 0 &&
          name.rfind("host.totals.", 0) != 0) {
        got.push_back(name.substr(0, name.size() - suffix.size()));
      }
    }
    EXPECT_EQ(got, c.families) << c.name;
    EXPECT_EQ(Drain(), c.tags) << c.name;
  }
}

TEST_F(FamilyFoldTest, IgnoredEventsChangeNothing) {
  FamilyFold fold(Defaults(), tags_, nullptr, clock_);
  // Carries a duration and a database, so it would be counted and tagged if the blacklist check
  // did not come first.
  Event blacklisted;
  blacklisted.blacklisted = true;
  blacklisted.duration = 1000;
  blacklisted.db = "a";
  Event no_action;
  no_action.action = "";
  no_action.duration = 1000;
  fold.Add(blacklisted);
  fold.Add(no_action);
  EXPECT_EQ(fold.Processed(), 0u);
  EXPECT_EQ(fold.FamilyCount(), 0u);
  EXPECT_FALSE(fold.Tick(At(kStart + 1)).has_value());  // no per-query family, no dry-run
  EXPECT_TRUE(Drain().empty());
}

TEST_F(FamilyFoldTest, QuantileGateLetsOneEventInPerInterval) {
  FamilyFold fold(Defaults(), tags_, nullptr, clock_);
  Event a;
  a.duration = 7'000'000;
  Event b = a;
  b.duration = 9'000'000;
  // The gate compares with "at least", so a wait of exactly one interval lets the event in.
  clock_.Advance(333333ns);  // exactly the interval since the start
  fold.Add(a);
  // Well short of another interval: b is counted but its duration does not reach the streams.
  clock_.Advance(100us);
  fold.Add(b);
  auto s = fold.Tick(At(kStart + 1));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Find("host.totals.queries.tput")->Value, 2);
  // 7000 µs is the duration of a alone; had b entered, the larger 9000 would be expected. Both
  // events still appear in the histogram's 5 to 10 ms band, which has no gate.
  EXPECT_EQ(s->Find("host.totals.queries.p99_latency_us")->Value, 7000);
  EXPECT_EQ(s->Find("host.queries.q.0000000000000001.p99_latency_us")->Value, 7000);
  EXPECT_EQ(With(Of(*s), "host.totals.queries.latency.band_0005000us")
                .at("host.totals.queries.latency.band_0005000us_0010000us.count")
                .first,
            2);
  // An event at the very start (no time since the start) stays out of the streams.
  FamilyFold fresh(Defaults(), tags_, nullptr, clock_);
  // The fold has just read the same clock time in its constructor, so the time since the last
  // insertion is 0.
  fresh.Add(a);
  auto t = fresh.Tick(At(kStart + 2));
  EXPECT_EQ(t->Find("host.totals.queries.p99_latency_us"), nullptr);
  EXPECT_EQ(t->Find("host.totals.queries.tput")->Value, 1);
}

TEST_F(FamilyFoldTest, MinuteExpiry) {
  FamilyFold fold(Defaults(), tags_, nullptr, clock_);
  Event old;
  old.id = 1;
  old.db = "old";
  old.duration = 1000;
  Event rows_only;  // never counted
  rows_only.id = 2;
  // A cursor operation creates its per-query family and joins the unknown database, but adds only
  // rows, so neither family has a count to keep it.
  rows_only.cursor = true;
  rows_only.sent = 1;
  fold.Add(old);
  fold.Add(rows_only);
  ASSERT_TRUE(fold.Tick(At(kStart + 1)).has_value());  // emitted and cleared
  Event fresh;
  fresh.id = 3;
  fresh.db = "fresh";
  fresh.duration = 1000;
  fold.Add(fresh);  // after the last emission: stays
  // The tick above reset the counts of q.1 and dbs.old, and q.2 never had one. Only the families
  // touched by the event after that tick are kept.
  fold.MinuteTick(At(kStart + 30));
  auto s = fold.Tick(At(kStart + 31));
  ASSERT_TRUE(s.has_value());
  const Points p = Of(*s);
  EXPECT_TRUE(p.count("host.queries.q.0000000000000003.tput"));
  EXPECT_TRUE(p.count("host.dbs.fresh.tput"));
  EXPECT_EQ(fold.FamilyCount(), 2u);  // q.3 and dbs.fresh
  // The tick at 31 s has cleared the two remaining families and no event followed, so now they go
  // as well.
  fold.MinuteTick(At(kStart + 90));
  EXPECT_EQ(fold.FamilyCount(), 0u);
  // Without a per-query family nothing is sent: no sample, no checkpoint.
  EXPECT_FALSE(fold.Tick(At(kStart + 91)).has_value());
}

TEST_F(FamilyFoldTest, DryRunEmitsEverySecond) {
  Settings s = Defaults();
  // Lifts both early returns in Tick, so a sample with empty bands and zero counters comes out
  // although no event was ever added.
  s.dry_run = true;
  FamilyFold fold(s, tags_, nullptr, clock_);
  auto sample = fold.Tick(At(kStart + 1));
  ASSERT_TRUE(sample.has_value());
  Points want = Bands();
  want["agents.qx_docpulse.queries.tput"] = {0, 'd'};
  want["host.totals.queries.digest_truncated.tput"] = {0, 'd'};
  EXPECT_EQ(Of(*sample), want);
}

TEST_F(FamilyFoldTest, TruncatedDigestsAndUncountedTotalsWait) {
  FamilyFold fold(Defaults(), tags_, nullptr, clock_);
  Event cursor;
  // Makes the event uncounted, so its rows reach the totals but do not cause them to be emitted.
  cursor.cursor = true;
  cursor.truncated = true;
  cursor.sent = 5;
  fold.Add(cursor);
  auto s = fold.Tick(At(kStart + 1));
  EXPECT_EQ(s->Find("host.totals.queries.digest_truncated.tput")->Value, 1);
  // The totals had no counted event: neither emitted nor cleared.
  EXPECT_EQ(s->Find("host.totals.queries.rows_sent.tput"), nullptr);
  Event counted;
  counted.duration = 1000;
  counted.sent = 1;
  fold.Add(counted);
  s = fold.Tick(At(kStart + 2));
  // 5 rows held over from the first second plus 1 from this one.
  EXPECT_EQ(s->Find("host.totals.queries.rows_sent.tput")->Value, 6);
  // The processed count covers both seconds, and includes the uncounted cursor operation.
  EXPECT_EQ(s->Find("agents.qx_docpulse.queries.tput")->Value, 2);
}

TEST_F(FamilyFoldTest, ExplainEventsCountButAddNoFlags) {
  FamilyFold fold(Defaults(), tags_, nullptr, clock_);
  Event e;
  e.db = "a";
  e.duration = 2000;
  e.sent = 3;
  e.warnings = 2;
  e.slow = e.bad_index = e.noIndex = true;
  e.error = "E11000";
  // The first tag marks the event as an explain. The second is an ordinary one, there to show that
  // it is ignored along with the first.
  e.tags = {{"qxopts", "sampleexplain"}, {"app", "web"}};
  fold.Add(e);
  Event plain = e;
  plain.id = 2;
  // Everything else stays equal, so the differences between queries 1 and 2 come from the mark
  // alone.
  plain.tags.clear();
  fold.Add(plain);
  auto s = fold.Tick(At(kStart + 1));
  const Points p = Of(*s);
  const Points explained = With(p, "host.queries.q.0000000000000001.");
  // Count, time and rows remain, while warnings, the three flags and the error are gone. There is
  // no p99 point because the clock has not moved and the gate is closed.
  const Points want_explained = {
      {"host.queries.q.0000000000000001.tput", {1, 'c'}},
      {"host.queries.q.0000000000000001.time_us", {2, 'c'}},
      {"host.queries.q.0000000000000001.rows_sent.tput", {3, 'c'}},
  };
  EXPECT_EQ(explained, want_explained);
  const Points flagged = With(p, "host.queries.q.0000000000000002.");
  EXPECT_EQ(flagged.at("host.queries.q.0000000000000002.warnings.tput").first, 2);
  EXPECT_EQ(flagged.at("host.queries.q.0000000000000002.no_good_index.tput").first, 1);
  EXPECT_EQ(flagged.at("host.queries.q.0000000000000002.errors.mongo.e11000.tput").first, 1);
  EXPECT_TRUE(fold.Tags().empty());
  // The explain event has the same database, but its query tags are dropped before sending.
  const std::vector<QueryTag> want_tags = {{2, "db", "a"}};  // none from the explain event
  EXPECT_EQ(Drain(), want_tags);
}

// Comment tags: tag families and query tags, and the guard's decision each second.
TEST_F(FamilyFoldTest, TagFamiliesAndTheYoungDetector) {
  FamilyFold fold(Defaults(), tags_, nullptr, clock_);
  // Adds `events` tagged events and ticks at second `s`. The tag reqid gets a new value per event,
  // s * 100 + i, which stays distinct as long as there are fewer than 100 events. The clock is not
  // moved here.
  auto second = [&](int64_t s, int events) {
    for (int i = 0; i < events; ++i) {
      Event e;
      e.id = static_cast<uint64_t>(100 + i);
      e.duration = 1000;
      e.tags = {{"App", "Web"}, {"", "x"}, {"reqid", std::to_string(s * 100 + i)}};
      fold.Add(e);
    }
    return *fold.Tick(At(s));
  };
  // Twelve tagged events in a second of a detector younger than 180 s: dropped.
  telemetry::Sample s = second(kStart + 1, 12);
  Points p = Of(s);
  EXPECT_TRUE(With(p, "host.queries.tagged.").empty());
  EXPECT_EQ(p.count("host.totals.queries.tagged.tput"), 0u);
  // The gauge is written although the families were dropped. It counts tagged events, not tags,
  // hence 12 and not 24.
  EXPECT_EQ(p.at("agents.qx_docpulse.tags.per_tag_totals"), std::make_pair(12.0, 'g'));
  EXPECT_EQ(p.count("agents.qx_docpulse.tags.avg_tput"), 1u);
  EXPECT_EQ(p.count("agents.qx_docpulse.tags.primed"), 0u);
  EXPECT_EQ(p.count("agents.qx_docpulse.tags.high_rate"), 0u);
  EXPECT_TRUE(fold.Tags().empty());
  EXPECT_EQ(fold.TaggedTotals().Count, 0u);
  // Query tags: app=web and reqid=..., the tag with an empty name skipped.
  std::vector<QueryTag> tags = Drain();
  // Twelve events with two usable tags each. Holding back the families does not hold back the
  // query tags, which Add has already queued.
  ASSERT_EQ(tags.size(), 24u);
  EXPECT_EQ(tags[0], (QueryTag{100, "app", "web"}));
  EXPECT_EQ(tags[1], (QueryTag{100, "reqid", std::to_string((kStart + 1) * 100)}));

  // Fewer than max-avg-digest-rate: emitted although not primed.
  s = second(kStart + 2, 3);
  p = Of(s);
  EXPECT_EQ(p.at("host.queries.tagged.app.web.tput"), std::make_pair(3.0, 'c'));
  EXPECT_EQ(p.at("host.totals.queries.tagged.tput"), std::make_pair(3.0, 'c'));
  // Three different values of reqid make three families. They have no p99 point, since the gate
  // has been closed all along.
  EXPECT_EQ(With(p, "host.queries.tagged.reqid.").size(), 3 * 2u);  // tput and time_us each

  // From 180 s on (no run over the threshold under way) the detector is primed: emitted.
  clock_.Advance(180s);
  s = second(kStart + 181, 12);
  p = Of(s);
  EXPECT_EQ(p.at("agents.qx_docpulse.tags.primed"), std::make_pair(1.0, 'g'));
  EXPECT_EQ(p.at("host.totals.queries.tagged.tput"), std::make_pair(12.0, 'c'));
}

TEST_F(FamilyFoldTest, TaggingOffMakesNoTagsAndNoDetector) {
  // Must come before the fold is built, because the constructor decides whether there is a
  // detector.
  dbagent::SetDisableTagging(true);
  FamilyFold fold(Defaults(), tags_, nullptr, clock_);
  EXPECT_EQ(fold.TagDetector(), nullptr);
  Event e;
  e.db = "a";
  e.duration = 1000;
  e.tags = {{"app", "web"}};
  fold.Add(e);
  EXPECT_TRUE(fold.Tags().empty());
  // Not even the database tag is queued: the switch covers all query tags, not just those from
  // comments.
  EXPECT_TRUE(Drain().empty());
  auto s = fold.Tick(At(kStart + 1));
  EXPECT_TRUE(With(Of(*s), "agents.qx_docpulse.tags.").empty());
}

// New distinct tags at 12 a second for minutes: the guard reacts once, switches tag metrics
// off, reports the event, and keeps no detector.
TEST_F(FamilyFoldTest, SustainedHighTagRateSwitchesTaggingOff) {
  testsupport::CapturedLog log;
  auto events = std::make_shared<FakeEvents>();
  FamilyFold fold(Defaults(), tags_, events, clock_);
  int64_t reacted_at = 0;
  // Ends with the first reaction or after 15 minutes, so a guard that does nothing fails the check
  // below rather than looping on.
  for (int64_t sec = kStart + 1; sec < kStart + 900 && reacted_at == 0; ++sec) {
    clock_.AdvanceTo(At(sec));
    for (int i = 0; i < 12; ++i) {
      Event e;
      e.id = static_cast<uint64_t>(i);
      e.duration = 1000;
      // A value that no other event has, while the query ids repeat from 0 to 11. Only the number
      // of distinct tags grows.
      e.tags = {{"reqid", std::to_string(sec * 100 + i)}};
      fold.Add(e);
    }
    (void)Drain();
    (void)fold.Tick(At(sec));
    if (dbagent::DisableTagging()) reacted_at = sec;
    // Runs the minute expiry as the real loop would, so the reaction has to come from the tags
    // that accumulate between two expiries.
    if ((sec - kStart) % 60 == 0) fold.MinuteTick(At(sec));
  }
  ASSERT_NE(reacted_at, 0) << "no reaction";
  EXPECT_EQ(fold.TagDetector(), nullptr);
  // The reaction is reported just once.
  ASSERT_EQ(events->sent.size(), 1u);
  const apiclient::Event& ev = events->sent[0];
  EXPECT_EQ(ev.Type, "High Distinct Tag Rate");
  EXPECT_EQ(ev.Level, "warn");
  EXPECT_EQ(ev.Host, 42u);
  EXPECT_EQ(ev.Metric, "agents.qx_docpulse.tags.avg_tput");
  // The event starts at the clock's time, which the loop had moved to the second of the reaction.
  EXPECT_EQ(ev.Start, static_cast<uint32_t>(reacted_at));
  EXPECT_EQ(ev.UUID.size(), 32u);
  // Matched only up to the bracket, because the numbers after it depend on how many tag families
  // were held at that second.
  EXPECT_NE(log.Text().find("tag reqid triggered the Tag Rate detector ["), std::string::npos);
  EXPECT_TRUE(log.Has("[WARN] cannot blacklist individual tags [\"reqid\"]; disabling tag metrics"))
      << log.Text();

  // From now on: no query tags, no tag families.
  Event e;
  e.db = "a";
  e.duration = 1000;
  e.tags = {{"reqid", "x"}};
  fold.Add(e);
  EXPECT_TRUE(fold.Tags().empty());
  EXPECT_TRUE(Drain().empty());
}

// The record the pollers queue: never a comment tag, warning, error or bad index; slow from
// 100 ms on; no action means a query.
TEST_F(FamilyFoldTest, TheQueryEventRecordOfThePollers) {
  FamilyFold fold(Defaults(), tags_, nullptr, clock_);
  queryevent::QueryEvent e;
  e.Qid = 0x1234;
  e.Qdatabase = "shop";
  e.Quser = "app";
  e.Qorigin = "10.0.0.1:5000";
  e.Qverb = "find";
  e.Qduration = 150'000'000;
  e.QlockTime = 2'000'000;
  e.QrowsExamined = 100;
  e.QrowsSent = 10;
  e.QnoIndex = true;
  // Opens the quantile gate, so that the p99 point can be expected below.
  clock_.Advance(1ms);
  fold.Add(e);
  auto s = fold.Tick(At(kStart + 1));
  ASSERT_TRUE(s.has_value());
  const Points p = Of(*s);
  // The id 0x1234 appears in the name as sixteen hex digits with leading zeros.
  const std::string q = "host.queries.q.0000000000001234";
  const Points want = {
      {q + ".tput", {1, 'c'}},
      {q + ".time_us", {150000, 'c'}},
      {q + ".lock_time_us", {2000, 'c'}},
      {q + ".p99_latency_us", {150000, 'c'}},
      {q + ".rows_examined.tput", {100, 'c'}},
      {q + ".rows_sent.tput", {10, 'c'}},
      {q + ".no_index.tput", {1, 'c'}},
      {q + ".slow.tput", {1, 'c'}},
  };
  EXPECT_EQ(With(p, q + "."), want);
  EXPECT_EQ(With(p, "host.totals.queries.latency."), Bands({{9, 1}}));
  for (const auto& [name, v] : p) {
    // ".tagged" has no closing dot because it must also catch the tagged totals, whose name
    // continues in a different way from the tag families.
    for (const char* absent : {".warnings.", ".errors.", ".no_good_index.", ".tagged"}) {
      EXPECT_EQ(name.find(absent), std::string::npos) << name;
    }
  }
  const std::vector<QueryTag> want_tags = {
      {0x1234, "db", "shop"}, {0x1234, "user", "app"}, {0x1234, "origin", "10_0_0_1"}};
  EXPECT_EQ(Drain(), want_tags);
  EXPECT_TRUE(fold.Tags().empty());
}

// New distinct tags (and query ids) at a high rate for ten minutes, steadily or in bursts that
// keep the guard from ever seeing three high buckets in a row: the families never outgrow what
// one minute brings (the minute expiry), and the steady rate ends with tag metrics off and no
// tag family left.
TEST_F(FamilyFoldTest, ManyDistinctTagsStayBounded) {
  constexpr int kRate = 30;  // new tags a second; the guard's threshold is 10
  struct Case {
    const char* name;
    int (*new_tags)(int64_t sec);  // in the second `sec` since the start
    bool reacts;
  } cases[] = {
      {"steady", [](int64_t) { return kRate; }, true},
      // Two 90-second buckets at the rate, then one at 1 a second: the run of high buckets is
      // broken before it reaches three.
      {"bursts", [](int64_t sec) { return sec % 270 < 180 ? kRate : 1; }, false},
  };
  for (const auto& c : cases) {
    dbagent::SetDisableTagging(false);
    runtime::ManualClock clock{At(kStart)};
    // An empty channel handle: the fold then skips sending, so nothing has to be drained here.
    FamilyFold fold(Defaults(), runtime::Chan<QueryTag>(), nullptr, clock);
    size_t largest_tags = 0, largest_families = 0;
    uint64_t id = 0;
    int64_t reacted_at = 0;
    for (int64_t sec = 1; sec <= 600; ++sec) {
      clock.AdvanceTo(At(kStart + sec));
      for (int i = 0; i < c.new_tags(sec); ++i) {
        Event e;
        // A new id for each event as well, so per-query families grow as fast as tag families.
        e.id = ++id;
        e.duration = 1000;
        e.tags = {{"reqid", std::to_string(id)}};
        fold.Add(e);
      }
      // Measured before the tick, which may drop the tag families. Afterwards the peak of the
      // second would be lost.
      largest_tags = std::max(largest_tags, fold.Tags().size());
      largest_families = std::max(largest_families, fold.FamilyCount());
      (void)fold.Tick(At(kStart + sec));
      if (sec % 60 == 0) fold.MinuteTick(At(kStart + sec));
      if (reacted_at == 0 && dbagent::DisableTagging()) reacted_at = sec;
      // Checked in each second from the reaction on, while tagged events keep coming, so a tag
      // family that came back later would fail.
      if (reacted_at != 0) {
        ASSERT_TRUE(fold.Tags().empty()) << c.name << " at " << sec;
        ASSERT_EQ(fold.TagDetector(), nullptr) << c.name;
      }
    }
    EXPECT_EQ(reacted_at != 0, c.reacts) << c.name << " reacted at " << reacted_at;
    // One minute at 30 new tags a second gives at most 1800.
    EXPECT_LE(largest_tags, 60u * kRate) << c.name;
    // Tag and per-query families, and the one database family "unknown_database".
    EXPECT_LE(largest_families, 2 * 60u * kRate + 1) << c.name;
    if (!c.reacts) {
      // The tag families were emitted, so kept until the expiry: the bound is not idle.
      EXPECT_GT(largest_tags, 30u * kRate) << c.name;
    }
  }
}

class TagRateReaction : public FamilyFoldTest {
 protected:
  // Families of `names` tag names with `values` values each, plus `extra` of the name reqid.
  static TagMap Families(int names, int values, int extra = 0) {
    TagMap m;
    for (int n = 0; n < names; ++n) {
      for (int v = 0; v < values; ++v) {
        // The families stay empty, since handleHighTagRate looks only at the keys and their
        // number.
        m[query::Tag{"name" + std::to_string(n), std::to_string(v)}] =
            std::make_unique<familyStats>();
      }
    }
    for (int v = 0; v < extra; ++v) {
      m[query::Tag{"reqid", std::to_string(v)}] = std::make_unique<familyStats>();
    }
    return m;
  }
};

TEST_F(TagRateReaction, MisfireBelowTenTimesTheRate) {
  // Later than any misfire of other tests, and of an earlier repetition of this one.
  static int64_t runs = 0;
  // The time of the last info line is process-wide and cannot be reset, so the test picks a time
  // far beyond the other tests' clocks. Steps of 1000 s keep repetitions more than 300 s apart.
  runtime::ManualClock clock{At(2100000000 + 1000 * runs++)};
  // Captures debug output too, because the second misfire is logged only there.
  testsupport::CapturedLog log(log::DEBUG);
  FakeEvents events;
  // Misfires from other tests may already be counted, so the expectations are relative to this
  // value.
  const uint64_t before = TagRateMisfires();
  const TagMap tags = Families(8, 10);  // 80 < 100
  EXPECT_FALSE(handleHighTagRate(tags, 42, &events, Defaults(), clock));
  // One second short of the 300 s pause, so the next misfire goes to debug.
  clock.Advance(299s);
  EXPECT_FALSE(handleHighTagRate(tags, 42, &events, Defaults(), clock));
  // Now exactly 300 s after the first misfire, which is enough for another info line. The debug
  // line in between did not restart the pause.
  clock.Advance(1s);
  EXPECT_FALSE(handleHighTagRate(tags, 42, &events, Defaults(), clock));
  EXPECT_EQ(TagRateMisfires(), before + 3);
  const auto line = [&](uint64_t n) {
    return "tagrate detector misfire: 80 < 100 tags; misfire number " + std::to_string(n);
  };
  EXPECT_TRUE(log.Has("[INFO] " + line(before + 1))) << log.Text();
  EXPECT_TRUE(log.Has("[DEBUG] " + line(before + 2))) << log.Text();
  EXPECT_TRUE(log.Has("[INFO] " + line(before + 3))) << log.Text();
  EXPECT_FALSE(dbagent::DisableTagging());
  EXPECT_TRUE(events.sent.empty());
}

TEST_F(TagRateReaction, OneNameAboveTheSquareRoot) {
  testsupport::CapturedLog log;
  FakeEvents events;
  // 37 × 10 + 30 = 400, whose root is 20. The 37 other names have 10 values each and are not
  // blamed.
  const TagMap tags = Families(37, 10, 30);  // 400 families; reqid has 30 > 20
  EXPECT_TRUE(handleHighTagRate(tags, 42, &events, Defaults(), clock_));
  EXPECT_TRUE(dbagent::DisableTagging());
  EXPECT_TRUE(
      log.Has("[INFO] tag reqid triggered the Tag Rate detector [30 in 400; 38 tag names], "
              "blocking"))
      << log.Text();
  EXPECT_TRUE(
      log.Has("[WARN] cannot blacklist individual tags [\"reqid\"]; disabling tag metrics"));
  ASSERT_EQ(events.sent.size(), 1u);
  EXPECT_EQ(events.sent[0].Message,
            "High distinct tag rate detected. Tag metrics disabled. Please contact Pellucor for "
            "support.");
  EXPECT_EQ(events.sent[0].Start, static_cast<uint32_t>(kStart));
}

TEST_F(TagRateReaction, ManyNamesNoneAboveTheSquareRoot) {
  testsupport::CapturedLog log;
  FakeEvents events;
  events.fail = true;
  // 40 × 10 = 400 again, but no name has more than 10 values against a limit of 20, so the blame
  // falls on the number of names.
  const TagMap tags = Families(40, 10);
  EXPECT_TRUE(handleHighTagRate(tags, 42, &events, Defaults(), clock_));
  EXPECT_TRUE(dbagent::DisableTagging());
  EXPECT_TRUE(log.Has("[WARN] too many tag names [40 names for 400 tags], disabling tag metrics"))
      << log.Text();
  EXPECT_TRUE(
      log.Has("[WARN] Failed to send high distinct tag rate event [High distinct tag rate "
              "detected. Tag metrics disabled. Please contact Pellucor for support.]: "
              "HTTP Status Code: 503 Service Unavailable [sending 10 bytes]"))
      << log.Text();
  // One attempt only: the failure is logged and the event is not sent again.
  EXPECT_EQ(events.sent.size(), 1u);
  // Without a client nothing is sent, the reaction is the same.
  dbagent::SetDisableTagging(false);
  EXPECT_TRUE(handleHighTagRate(tags, 42, nullptr, Defaults(), clock_));
  EXPECT_TRUE(dbagent::DisableTagging());
}

}  // namespace
}  // namespace qx::queries
