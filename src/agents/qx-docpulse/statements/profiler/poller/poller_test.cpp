/*
 * Tests the poller's parts one at a time: the gatekeeper, the settings check, the names feeder,
 * the window store and a single read. The reads run on the test's own thread against FakeServer,
 * which serves rows set beforehand and records the filter and projection of each find. Each read
 * test has its own WindowStore and ManualClock, so the windows come out as exact numbers. Nothing
 * drains the metrics queue while a read runs, and a read waits for room there, so that queue must
 * be large enough for all the events its rows give.
 */
#include "agents/qx-docpulse/statements/profiler/poller/poller.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/captured_log.h"
#include "support/wait_until.h"

namespace qx::profilerpoller {
namespace {

using bsondoc::Document;
using std::chrono::seconds;

// Where both lists are given, the block list is ignored: "shop" stands in both in the last case
// and still passes. "Shop" is refused where "shop" is allowed, which pins the exact comparison.
TEST(ProfilerGateKeeper, AllowWinsOverBlock) {
  struct Case {
    std::vector<std::string> allow, block;
    // Empty means that building the gatekeeper must log nothing.
    std::string line;
    std::map<std::string, bool> verdicts;
  };
  const Case cases[] = {
      {{}, {}, "", {{"admin", true}, {"shop", true}}},
      {{"shop"},
       {},
       "[INFO] will attempt profile monitoring of only DBs [shop]",
       {{"shop", true}, {"admin", false}, {"Shop", false}}},
      {{},
       {"admin", "config"},
       "[INFO] will attempt profile monitoring of all DBs not in [admin config]",
       {{"admin", false}, {"config", false}, {"local", true}, {"shop", true}}},
      {{"shop", "hr"},
       {"shop"},
       "[INFO] will attempt profile monitoring of only DBs [shop hr]",
       {{"shop", true}, {"hr", true}, {"admin", false}}},
  };
  for (const auto& c : cases) {
    testsupport::CapturedLog log;
    auto gate = NewAllowBlockProfilerGateKeeper(c.allow, c.block);
    for (const auto& [db, want] : c.verdicts) EXPECT_EQ(gate(db), want) << db;
    const auto lines = log.Lines();
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.line);
    }
  }
}

TEST(ProfilerConfig, LevelNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"0", "off"}, {"1", "slowOp"}, {"2", "all"}, {"5", "?\?\?(5)"}, {"", "?\?\?()"}};
  for (const auto& [v, text] : cases) EXPECT_EQ(profilingLevel{v}.String(), text);
}

// The queue has room for n ticks, so filling it never waits for a reader. It is left open, so a
// wait that took more ticks than it holds would block instead of ending.
Ticks TicksQueue(int n) {
  Ticks t(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) (void)t.Send(runtime::Time(seconds(i)));
  return t;
}

// Two combinations pass without a warning: level 2 with rate 1, whatever the threshold, and level
// 1 with rate 1 and threshold 0. Level 2 with rate 0.500 warns because of the rate alone, level 1
// with threshold 100 because of the threshold alone.
TEST(ProfilerConfig, WarnsExactlyWhenTheSettingsCannotFeedThePoller) {
  struct Case {
    std::map<std::string, std::string> vars;
    bool warns;
    std::string mode, rate, slow;
    // Shows how long the check waited. With both awaited variables known from the start it takes
    // one tick and leaves 9; when they never become known it takes 6 and leaves 4.
    size_t ticks_left;  // of 10
  };
  // The wait needs this variable as well as the sample rate, so cases built on it end their wait
  // at the first tick.
  const std::map<std::string, std::string> base = {{"opts_parsed_config", "{}"}};
  // Works on a copy of the base map, so no case sees another's settings.
  auto with = [&base](std::string level, std::string rate, std::string slow) {
    auto m = base;
    m["profiler_level"] = level;
    m["profiler_sample_rate"] = rate;
    m["profiler_slow_query_ms"] = slow;
    return m;
  };
  const Case cases[] = {
      {with("1", "1", "100"), true, "slowOp", "1", "100", 9},
      {with("2", "1", "100"), false, "", "", "", 9},
      {with("1", "1", "0"), false, "", "", "", 9},
      {with("2", "0.500", "0"), true, "all", "0.500", "0", 9},
      {with("0", "1", "0"), true, "off", "1", "0", 9},
      {{}, true, "off", "1", "100", 4},  // never known: six ticks, then the defaults
  };
  for (const auto& c : cases) {
    testsupport::CapturedLog log;
    Ticks ticks = TicksQueue(10);
    checkProfilerConfig(ticks, [&c](const std::string& n) -> std::pair<std::string, bool> {
      auto it = c.vars.find(n);
      // A name absent from the case is reported as unknown, not as known with an empty value; the
      // last case depends on this to reach the defaults.
      if (it == c.vars.end()) return {"", false};
      return {it->second, true};
    });
    EXPECT_EQ(ticks.Len(), c.ticks_left);
    const auto lines = log.Lines();
    if (!c.warns) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    // The three lines are a heading and the two accepted combinations, each shown beside the
    // current values.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[WARN] GetProfilerQueryMetrics: MISCONFIGURED, profiler requires one of-");
    EXPECT_EQ(lines[1], "[WARN]   operationProfiling:  mode=\"" + c.mode +
                            "\" (expected \"all\") ; slowOpSampleRate=" + c.rate + " (expected 1)");
    EXPECT_EQ(lines[2], "[WARN]   operationProfiling:  mode=\"" + c.mode +
                            "\" (expected \"slowOp\") ; slowOpSampleRate=" + c.rate +
                            " (expected 1) ; slowOpThresholdMs=" + c.slow + " (expected 0)");
  }
}

// With the ticks closed at once and no variable known, the check must still return, and it then
// judges the defaults, which warn.
TEST(ProfilerConfig, ClosedTicksEndTheWait) {
  Ticks ticks(1);
  ticks.Close();
  testsupport::CapturedLog log;
  checkProfilerConfig(ticks, [](const std::string&) { return std::pair<std::string, bool>(); });
  EXPECT_EQ(log.Lines().size(), 3u);
}

// Takes up to n names and stops at the first that does not come. Asking for more than are expected
// therefore also proves that no extra name was sent.
std::vector<std::string> Drain(runtime::Chan<std::string>& names, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    auto v = testsupport::RecvWithin(names, "database name " + std::to_string(i + 1));
    if (!v) break;
    out.push_back(*v);
  }
  return out;
}

// The feeder calls the source on its own thread, so the generation and the list are read and
// changed under the mutex.
TEST(ProfilerNames, SystemDatabasesFirstThenEachNewGeneration) {
  runtime::Mutex mu;
  uint64_t gen = 0;
  auto list = std::make_shared<std::set<std::string>>(std::set<std::string>{"shop", "hr"});
  DatabaseList source = [&] {
    runtime::MutexLock l(mu);
    return std::make_pair(gen, std::shared_ptr<const std::set<std::string>>(list));
  };
  Ticks ticks(1);
  auto [names, feeder] =
      getDatabaseNames(ticks, NewAllowBlockProfilerGateKeeper({}, {"admin", "hr"}), source);
  // "admin" is missing because the gatekeeper applies to the system databases too. They arrive
  // before any tick has been sent.
  EXPECT_EQ(Drain(names, 3), (std::vector<std::string>{"config", "local", "system"}));
  ASSERT_TRUE(ticks.Send(runtime::Time()));
  // The first tick delivers the list although its generation is 0, so 0 must not count as already
  // seen. "hr" is blocked.
  EXPECT_EQ(Drain(names, 1), (std::vector<std::string>{"shop"}));
  // The same generation again sends nothing; a new one with the same names sends them again.
  ASSERT_TRUE(ticks.Send(runtime::Time()));
  {
    // The second tick may still be queued when the generation changes. Either way one of the two
    // remaining ticks sees generation 1 first and sends "shop", and the other sends nothing.
    runtime::MutexLock l(mu);
    gen = 1;
  }
  ASSERT_TRUE(ticks.Send(runtime::Time()));
  ticks.Close();
  // Five are asked for and one comes: the feeder closes the queue after the last tick, which ends
  // the drain early.
  EXPECT_EQ(Drain(names, 5), (std::vector<std::string>{"shop"}));
  feeder.Join();
  EXPECT_TRUE(names.Closed());
}

// A server whose profiler collections are maps from db to entries; records every find.
class FakeServer final : public ProfileServer {
 public:
  struct Find {
    std::string db;
    Document filter, projection;
  };
  struct Db {
    bool has_profile = true;
    std::vector<Document> rows = {};
    // The first makes the find itself fail; the second ends the cursor with an error after all
    // rows were handed out. Empty means no error.
    std::string find_error = {}, end_error = {};
  };

  runtime::Result<std::vector<std::string>> CollectionNames(const std::string& db) override {
    runtime::MutexLock l(mu_);
    auto it = dbs_.find(db);
    // A name never passed to Set makes the listing fail, which differs from a database that exists
    // without a profiler collection.
    if (it == dbs_.end()) return runtime::Error("no such database");
    std::vector<std::string> names = {"orders"};
    if (it->second.has_profile) names.push_back("system.profile");
    return names;
  }
  runtime::Result<std::unique_ptr<RowCursor>> FindProfile(const std::string& db,
                                                          const Document& filter,
                                                          const Document& projection) override {
    runtime::MutexLock l(mu_);
    // Recorded before the error check, so failed finds are counted too and their windows can be
    // compared.
    finds_.push_back({db, filter, projection});
    Db& d = dbs_[db];
    if (!d.find_error.empty()) return runtime::Error(d.find_error);
    // The cursor gets its own copy of the rows, so a later Set does not disturb a read in
    // progress.
    return std::unique_ptr<RowCursor>(std::make_unique<Cursor>(d.rows, d.end_error));
  }

  void Set(const std::string& db, Db d) {
    runtime::MutexLock l(mu_);
    dbs_[db] = std::move(d);
  }
  std::vector<Find> Finds() {
    runtime::MutexLock l(mu_);
    return finds_;
  }

 private:
  // Hands out each row's bytes, as the driver's cursor does.
  class Cursor final : public RowCursor {
   public:
    Cursor(std::vector<Document> rows, std::string end) : rows_(std::move(rows)), end_(end) {}
    runtime::Result<std::optional<std::string_view>> Next() override {
      if (i_ < rows_.size()) {
        auto b = bsondoc::Encode(rows_[i_++]);
        if (!b.ok()) return b.error();
        // The returned view points into this member, so the bytes stay valid until the next call
        // overwrites them, as RowCursor requires.
        last_ = std::move(*b);
        return std::optional<std::string_view>(last_);
      }
      if (!end_.empty()) return runtime::Error(end_);
      return std::optional<std::string_view>();
    }

   private:
    std::vector<Document> rows_;
    std::string end_;
    std::string last_;
    size_t i_ = 0;
  };

  runtime::Mutex mu_;
  std::map<std::string, Db> dbs_ QX_GUARDED_BY(mu_);
  std::vector<Find> finds_ QX_GUARDED_BY(mu_);
};

Document Update(const std::string& ns) {
  return Document{{"op", "update"}, {"ns", ns}, {"millis", 1}};
}

int64_t Ms(runtime::Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The read of "hr" between the two of "shop" shows that windows are kept per database. The second
// read of "shop" starts at t0, where its first ended, and ends 2500 + 1000 = 3500 ms later.
TEST(ProfilerRead, ExactFilterProjectionAndWindowsPerDatabase) {
  FakeServer server;
  server.Set("shop", {true, {Update("shop.orders")}});
  server.Set("hr", {true, {Update("hr.people")}});
  WindowStore windows;
  runtime::ManualClock clock(runtime::Time(std::chrono::milliseconds(1'700'000'000'123)));
  runtime::Chan<EventPtr> metrics(16), samples(16);
  const int64_t t0 = Ms(clock.Now());

  EXPECT_TRUE(getProfilerQueryMetrics("shop", server, windows, metrics, samples, clock));
  clock.Advance(std::chrono::milliseconds(2500));
  EXPECT_TRUE(getProfilerQueryMetrics("hr", server, windows, metrics, samples, clock));
  clock.Advance(seconds(1));
  EXPECT_TRUE(getProfilerQueryMetrics("shop", server, windows, metrics, samples, clock));

  const auto finds = server.Finds();
  ASSERT_EQ(finds.size(), 3u);
  auto window = [](const Document& f) {
    const Document& ts = f.Get("ts")->get<Document>();
    return std::make_pair(ts.Get("$gt")->get<bsondoc::DateTime>().ms,
                          ts.Get("$lte")->get<bsondoc::DateTime>().ms);
  };
  EXPECT_EQ(window(finds[0].filter), std::make_pair(t0 - 60'000, t0));
  EXPECT_EQ(window(finds[1].filter), std::make_pair(t0 + 2500 - 60'000, t0 + 2500))
      << "another database's read does not move this one's window";
  EXPECT_EQ(window(finds[2].filter), std::make_pair(t0, t0 + 3500));
  EXPECT_EQ(*finds[0].filter.Get("op"), bsondoc::Value(Document{{"$ne", "getmore"}}));
  EXPECT_EQ(finds[0].projection.size(), 19u);
  for (const auto& e : finds[0].projection) EXPECT_EQ(e.value, bsondoc::Value(1)) << e.name;
  EXPECT_EQ(metrics.Len(), 3u);
  EXPECT_EQ(samples.Len(), 3u);
}

// After the failed find the clock moves on 10 s, yet the next window still starts at t0 - 60 s,
// not at t0 - 50 s. The start is fixed by the first claim, so entries from those 10 s are not
// skipped.
TEST(ProfilerRead, AFailedFindLeavesTheWindowWhereItWas) {
  FakeServer server;
  server.Set("shop", {true, {}, "not primary"});
  WindowStore windows;
  runtime::ManualClock clock;
  runtime::Chan<EventPtr> metrics(4), samples(4);
  const int64_t t0 = Ms(clock.Now());
  testsupport::CapturedLog log;
  EXPECT_FALSE(getProfilerQueryMetrics("shop", server, windows, metrics, samples, clock));
  EXPECT_TRUE(log.Has("[WARN] \"shop\" profile : not primary")) << log.Text();
  // Replaces the whole entry, which also clears the find error.
  server.Set("shop", {true, {Update("shop.orders")}});
  clock.Advance(seconds(10));
  EXPECT_TRUE(getProfilerQueryMetrics("shop", server, windows, metrics, samples, clock));
  const auto finds = server.Finds();
  ASSERT_EQ(finds.size(), 2u);
  EXPECT_EQ(finds[1].filter.Get("ts")->get<Document>().Get("$gt")->get<bsondoc::DateTime>().ms,
            t0 - 60'000);
}

// A second claim on "shop" is refused while the first is held, but "hr" is free. After the commit
// the next window starts at t = 1000 s, the committed end, and no longer 60 s back.
TEST(ProfilerRead, ClaimedWindowsAreNotSharedByTwoReads) {
  WindowStore windows;
  const runtime::Time t(seconds(1000));
  auto first = windows.Claim("shop", t);
  ASSERT_TRUE(first);
  EXPECT_FALSE(windows.Claim("shop", t + seconds(1)));
  EXPECT_TRUE(windows.Claim("hr", t + seconds(1)));
  windows.Commit("shop", first->end);
  auto next = windows.Claim("shop", t + seconds(2));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->start, t);
}

// The result follows whether an entry was read, with two exceptions: a cursor closed explicitly
// gives true even with no entries, and a dropped database gives false even after one. An entry
// counts although it yields no event or fails to decode.
TEST(ProfilerRead, Outcomes) {
  struct Case {
    std::string name;
    FakeServer::Db db;
    bool missing_db;
    bool ok;
    std::string line;
  };
  const Case cases[] = {
      {"entries", {true, {Update("shop.orders")}}, false, true, ""},
      {"no entries", {true, {}}, false, false, "[DEBUG] \"shop\" profile iteration for 0 records"},
      {"no profiler collection",
       {false, {}},
       false,
       false,
       "[DEBUG] \"shop\" profile failed: collection does not exist"},
      {"listing fails", {}, true, false, "[DEBUG] LisCollections failed: no such database"},
      {"closed explicitly",
       {true, {}, "", "cursor Closed explicitly"},
       false,
       true,
       "[DEBUG] \"shop\" profile finished"},
      {"database dropped",
       {true, {Update("shop.orders")}, "", "database dropped during read"},
       false,
       false,
       "[DEBUG] \"shop\" database dropped"},
      {"other iteration error",
       {true, {Update("shop.orders")}, "", "socket error"},
       false,
       true,
       "[WARN] \"shop\" profile iteration failed: socket error"},
      {"rows that give no event still count",
       {true, {Document{{"op", "killcursors"}}}},
       false,
       true,
       ""},
      {"a row with an unusable value is logged and read up to it",
       {true, {Document{{"op", "update"}, {"ns", "shop.orders"}, {"millis", "slow"}}}},
       false,
       true,
       "[DEBUG] Error during decode of profiler row: error decoding key millis: cannot decode "
       "string into an integer type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    if (!c.missing_db) server.Set("shop", c.db);
    WindowStore windows;
    runtime::ManualClock clock;
    runtime::Chan<EventPtr> metrics(4), samples(4);
    // Most of the expected lines are logged at debug level, so the capture has to be lowered to
    // it.
    testsupport::CapturedLog log(log::DEBUG);
    EXPECT_EQ(getProfilerQueryMetrics("shop", server, windows, metrics, samples, clock), c.ok);
    if (!c.line.empty()) {
      EXPECT_TRUE(log.Has(c.line)) << log.Text();
    }
  }
}

// The samples queue has room for one of the three events. The other two are dropped without
// holding up the read, and the metrics queue still receives all three.
TEST(ProfilerRead, AFullSamplesQueueLosesOnlyTheSample) {
  FakeServer server;
  server.Set("shop", {true, {Update("shop.a"), Update("shop.b"), Update("shop.c")}});
  WindowStore windows;
  runtime::ManualClock clock;
  runtime::Chan<EventPtr> metrics(8), samples(1);
  EXPECT_TRUE(getProfilerQueryMetrics("shop", server, windows, metrics, samples, clock));
  EXPECT_EQ(metrics.Len(), 3u);
  EXPECT_EQ(samples.Len(), 1u);
}

}  // namespace
}  // namespace qx::profilerpoller
