// The poller against the shared MongoDB test server: real listCollections, find, getMore on
// "system.profile" collections filled with the real profiler entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "agents/qx-docpulse/statements/profiler/poller/poller.h"
#include "agents/qx-docpulse/statements/queryevent/queryevent.h"
#include "core/polytick/polytick.h"
#include "support/captured_log.h"
#include "support/mongo_testing.h"

namespace qx::profilerpoller {
namespace {

using runtime::Chan;
using runtime::Time;
using std::chrono::milliseconds;
using std::chrono::seconds;

int64_t Ms(Time t) {
  return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}

class PeerProfiler : public testsupport::MongoPeerTest<> {
 protected:
  void SetUp() override {
    conn_ = Connect("standalone-6.0");
    ASSERT_NE(conn_, nullptr);
    server_ = FromConnector(conn_);
  }

  // Real entries in `db`, one per time.
  void Profile(const std::string& db, const std::vector<int64_t>& ts_ms, bool append = false) {
    mongo_->Control("POST", "/profile",
                    nlohmann::json{{"db", db}, {"ts_ms", ts_ms}, {"append", append}}.dump());
  }

  // The size collector's list: `dbs` under a new generation, served from the next tick on.
  void NewGeneration(std::set<std::string> dbs) {
    runtime::MutexLock l(mu_);
    list_ = std::make_shared<const std::set<std::string>>(std::move(dbs));
    ++gen_;
  }
  DatabaseList List() {
    return [this] {
      runtime::MutexLock l(mu_);
      (void)served_.TrySend(gen_);
      return std::make_pair(gen_, list_);
    };
  }
  // Ticks until the feeder has been served generation `gen`.
  void TickUntilServed(uint64_t gen) {
    for (int i = 0; i < 10000; ++i) {
      clock_.Advance(seconds(1));
      uint64_t g = 0;
      while (served_.RecvFor(g, milliseconds(20), runtime::RealClock()) ==
             runtime::RecvStatus::kValue) {
        if (g >= gen) return;
      }
    }
    FAIL() << "generation " << gen << " never served";
  }
  // The next `n` reads; fewer (and a failure) when they do not come within 60 s.
  std::multiset<std::string> WaitReads(size_t n) {
    std::multiset<std::string> out;
    const auto deadline = runtime::SteadyNow() + seconds(60);
    while (out.size() < n) {
      std::string db;
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - runtime::SteadyNow());
      const auto got = reads_.RecvFor(db, std::max(left, milliseconds(0)), runtime::RealClock());
      if (got == runtime::RecvStatus::kTimeout) {
        ADD_FAILURE() << "only " << out.size() << " of " << n << " reads within 60 s";
        break;
      }
      out.insert(got == runtime::RecvStatus::kValue ? db : "(closed)");
    }
    return out;
  }
  // The finds on system.profile of `db`, in order.
  std::vector<nlohmann::json> Finds(const std::string& db) {
    std::vector<nlohmann::json> out;
    for (auto& c : mongo_->CommandsNamed("find")) {
      if (c.at("db") == db && c.at("doc").at("find") == "system.profile") out.push_back(c);
    }
    return out;
  }
  // A number in canonical extended JSON, whatever its BSON type.
  static int64_t Number(const nlohmann::json& v) {
    for (const char* k : {"$numberInt", "$numberLong"}) {
      if (v.is_object() && v.contains(k)) return std::stoll(v.at(k).get<std::string>());
    }
    return v.is_number_integer() ? v.get<int64_t>() : -1;
  }
  static int64_t Date(const nlohmann::json& v) {
    return std::stoll(v.at("$date").at("$numberLong").get<std::string>());
  }

  std::shared_ptr<mongoconnector::MongoDBConnector> conn_;
  std::shared_ptr<ProfileServer> server_;
  Chan<std::string> reads_{4096};  // every read, once its outcome is recorded
  runtime::ManualClock clock_{Time(std::chrono::floor<seconds>(runtime::RealClock().Now()))};
  runtime::Mutex mu_;
  uint64_t gen_ QX_GUARDED_BY(mu_) = 0;
  std::shared_ptr<const std::set<std::string>> list_ QX_GUARDED_BY(mu_) =
      std::make_shared<const std::set<std::string>>();
  Chan<uint64_t> served_{100000};
};

TEST_F(PeerProfiler, DatabasesOfOneRefreshAreEachReadOnceWithTheExactFilter) {
  const std::vector<std::string> dbs = {"shop", "hr",   "sales", "stock",
                                        "web",  "mail", "auth",  "logs"};
  auto ticker = polytick::New(seconds(1), seconds(-1), clock_);
  Chan<EventPtr> sampled(8192);
  Chan<telemetry::Sample> out(4096);
  Poller p;
  p.out_metrics = out;
  p.one_sec = ticker;
  p.server = server_;
  p.database_names = List();
  p.host_var = [](const std::string& n) -> std::pair<std::string, bool> {
    if (n == "profiler_level") return {"2", true};
    if (n == "profiler_sample_rate") return {"1", true};
    if (n == "profiler_slow_query_ms") return {"100", true};
    return {"{}", true};
  };
  p.sample_task = [sampled](Chan<EventPtr> events) {
    while (auto ev = events.Recv()) (void)sampled.Send(*ev);
  };
  p.clock = &clock_;
  p.on_read = [this](const std::string& db, bool) {
    if (db != "admin" && db != "config" && db != "local" && db != "system") (void)reads_.Send(db);
  };
  WindowStore windows;
  p.windows = &windows;
  testsupport::CapturedLog log;
  runtime::Thread poller("poller", [&p] { GetProfilerQueryMetrics(p); });
  std::atomic<size_t> metric_points{0};
  runtime::Thread metrics_out("drain", [out, &metric_points] {
    while (auto s = out.Recv()) metric_points += s->Size();
  });

  TickUntilServed(0);  // the settings check is over; the system databases went by
  // Refresh 1: eight databases with four entries each, shop with 150 (more than a first batch).
  const int64_t t1 = Ms(clock_.Now());
  for (const auto& db : dbs) {
    std::vector<int64_t> ts;
    const int n = db == "shop" ? 150 : 4;
    for (int i = 0; i < n; ++i) ts.push_back(t1 - 5000 + i);
    Profile(db, ts);
  }
  NewGeneration({dbs.begin(), dbs.end()});
  TickUntilServed(1);
  EXPECT_EQ(WaitReads(8), std::multiset<std::string>(dbs.begin(), dbs.end()));

  // Refresh 2: two more entries in shop only; every database is read again (each gave entries).
  clock_.Advance(seconds(2));
  Profile("shop", {Ms(clock_.Now()) - 1000, Ms(clock_.Now()) - 999}, /*append=*/true);
  NewGeneration({dbs.begin(), dbs.end()});
  TickUntilServed(2);
  EXPECT_EQ(WaitReads(8), std::multiset<std::string>(dbs.begin(), dbs.end()));

  // Refresh 3: shop gave entries and is read again; the others gave none and are held back.
  NewGeneration({dbs.begin(), dbs.end()});
  TickUntilServed(3);
  EXPECT_EQ(WaitReads(1), std::multiset<std::string>{"shop"});

  // 180 s after their empty reads the others are read again.
  clock_.Advance(seconds(181));
  NewGeneration({dbs.begin(), dbs.end()});
  TickUntilServed(4);
  EXPECT_EQ(WaitReads(8), std::multiset<std::string>(dbs.begin(), dbs.end()));

  ticker->Stop();
  poller.Join();
  out.Close();  // its producer here is the poller's metrics task, which has ended
  metrics_out.Join();

  // Every entry once: 7 x 4 + 150 + 2.
  std::map<std::string, std::multiset<int64_t>> seen;
  size_t total = 0;
  while (auto ev = sampled.TryRecv()) {
    auto* e = dynamic_cast<queryevent::QueryEvent*>(ev->get());
    ASSERT_NE(e, nullptr);
    seen[e->Qdatabase].insert(Ms(e->Qtimestamp));
    ++total;
    EXPECT_TRUE(e->Qdigest == "update customers" || e->Qdigest == "customers.find(age:{$gt:?})")
        << e->Qdigest;
  }
  EXPECT_EQ(total, 7u * 4 + 150 + 2);
  for (const auto& [db, ts] : seen) {
    EXPECT_EQ(std::set<int64_t>(ts.begin(), ts.end()).size(), ts.size()) << db << " read twice";
  }
  EXPECT_EQ(seen["shop"].size(), 152u);
  EXPECT_EQ(seen["mail"].size(), 4u);

  // The exact filter and projection; each database's window starts where its last ended.
  const std::vector<std::string> keys = {
      "op",        "ns",       "command",   "query",        "client",         "user",
      "appName",   "ts",       "millis",    "docsExamined", "execStats",      "nreturned",
      "ninserted", "ndeleted", "nModified", "cursorid",     "responseLength", "planSummary",
      "locks"};
  for (const auto& db : dbs) {
    SCOPED_TRACE(db);
    auto finds = Finds(db);
    ASSERT_EQ(finds.size(), db == "shop" ? 4u : 3u);
    for (size_t i = 0; i < finds.size(); ++i) {
      const auto& doc = finds[i].at("doc");
      EXPECT_EQ(doc.at("filter").at("op"), nlohmann::json({{"$ne", "getmore"}}));
      const auto& ts = doc.at("filter").at("ts");
      EXPECT_EQ(ts.size(), 2u);
      if (i == 0) {
        EXPECT_EQ(Date(ts.at("$lte")) - Date(ts.at("$gt")), 60000);
      } else {
        EXPECT_EQ(Date(ts.at("$gt")),
                  Date(finds[i - 1].at("doc").at("filter").at("ts").at("$lte")));
      }
      std::vector<std::string> got;
      for (auto& [k, v] : doc.at("projection").items()) {
        got.push_back(k);
        EXPECT_EQ(v, nlohmann::json({{"$numberInt", "1"}})) << k;
      }
      std::sort(got.begin(), got.end());
      auto want = keys;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want);
      for (const char* opt : {"sort", "limit", "skip"}) EXPECT_FALSE(doc.contains(opt));
      ASSERT_TRUE(doc.contains("batchSize")) << "a reply is bounded by its entries";
      EXPECT_EQ(Number(doc.at("batchSize")), kProfileBatchSize);
    }
  }
  EXPECT_GT(metric_points.load(), 0u) << "the query metrics emitted the events' families";
  const auto getmores = mongo_->CommandsNamed("getMore");
  EXPECT_FALSE(getmores.empty()) << "shop's 150 entries need a getMore";
  for (const auto& g : getmores) {
    const auto& doc = g.at("doc");
    ASSERT_TRUE(doc.contains("batchSize")) << doc.dump();
    EXPECT_EQ(Number(doc.at("batchSize")), kProfileBatchSize);
  }
  EXPECT_TRUE(log.Has("[INFO] GetProfilerQueryMetrics active")) << log.Text();
  const auto lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "[INFO] GetProfilerQueryMetrics started");
  EXPECT_EQ(lines.back(), "[INFO] GetProfilerQueryMetrics exiting");
}

}  // namespace
}  // namespace qx::profilerpoller
