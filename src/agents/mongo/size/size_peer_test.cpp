// The size collector's three loops against the MongoDB test server, with ticks sent by the
// test (or by tickers on a manual clock) and a signal after each server read.
#include <gtest/gtest.h>

#include <utility>

#include "agents/checkin/checkin.h"
#include "agents/dbagent/options/options.h"
#include "agents/mongo/size/size.h"
#include "core/runtime/mutex.h"
#include "core/runtime/scope_exit.h"
#include "core/runtime/task.h"
#include "peers/mongo_peer.h"
#include "support/captured_log.h"
#include "support/mongo_testing.h"
#include "support/queue_subscriber.h"
#include "support/wait_until.h"
#include "support/watched_subscriber.h"

namespace qx::size {
namespace {

using namespace std::chrono_literals;
using runtime::Chan;
using runtime::Time;

// The server of the test peer, telling the test after every read and optionally making a
// collection-name read take `slow` on the manual clock.
class Signalling final : public Server {
 public:
  Signalling(std::shared_ptr<Server> inner, runtime::ManualClock* clock)
      : inner_(std::move(inner)), clock_(clock) {}

  mongoconnector::DriverResult<std::vector<std::string>> DatabaseNames() override {
    auto r = inner_->DatabaseNames();
    (void)reads.Send("databases");
    return r;
  }
  mongoconnector::DriverResult<std::vector<std::string>> CollectionNames(
      const std::string& db) override {
    auto r = inner_->CollectionNames(db);
    if (slow.count() > 0 && clock_) clock_->Advance(slow);
    (void)reads.Send("collections " + db);
    return r;
  }
  mongoconnector::DriverResult<CollectionStatsResponse> CollStats(const Namespace& ns) override {
    if (late.count() > 0 && clock_) clock_->Advance(std::exchange(late, {}));
    auto r = inner_->CollStats(ns);
    (void)reads.Send("stats " + ns.database + "." + ns.table);
    return r;
  }

  Chan<std::string> reads{100000};
  runtime::Duration slow{0};
  // Time that passes as the next collStats begins, on the task's own thread: the test cannot
  // advance the clock itself once it sees a read, since the task may not yet have stamped that
  // read's success.
  runtime::Duration late{0};

 private:
  std::shared_ptr<Server> inner_;
  runtime::ManualClock* clock_;
};

class Events final : public action::EventClient {
 public:
  apiclient::Reply Create(apiclient::Event& e) override {
    runtime::MutexLock l(mu_);
    got_.push_back(e);
    return apiclient::Reply();
  }
  std::vector<apiclient::Event> Got() {
    runtime::MutexLock l(mu_);
    return got_;
  }

 private:
  runtime::Mutex mu_;
  std::vector<apiclient::Event> got_ QX_GUARDED_BY(mu_);
};

class PeerSize : public testsupport::MongoPeerTest<> {
 protected:
  void SetUp() override {
    dbagent::MutableOpts().digest_metrics = true;
    auto conn = Connect("standalone-6.0", 2000ms);
    ASSERT_TRUE(conn);
    server_ = std::make_shared<Signalling>(FromConnector(conn), &clock_);
    s_.clock = &clock_;
    s_.events = events_;
    s_.host_id = 9;
  }
  void TearDown() override {
    ticks_.Close();
    if (task_.joinable()) task_.Join();
  }

  void Collections(const std::vector<std::string>& names) {
    for (const auto& ns : names) mongo_->SetCollection(ns, "[]");
  }
  // Sends `v` twice: the second send returns once the loop took the first, and the copy left
  // in the slot changes nothing, whenever the loop takes it.
  template <class T>
  static void HandOver(const Chan<T>& c, const T& v) {
    ASSERT_TRUE(c.Send(v));
    ASSERT_TRUE(c.Send(v));
  }
  std::string Read() {
    return testsupport::RecvWithin(server_->reads, "the next read on the server")
        .value_or("(closed)");
  }
  void Tick(uint32_t second) { ASSERT_TRUE(ticks_.Send(Time(std::chrono::seconds(second)))); }
  // The statistics loop on the ticks the test sends.
  void TableData() {
    testsupport::QueueSubscriber sub("genTableData", ticks_);
    genTableData(*server_, namespaces_, out_, sub, s_);
  }

  runtime::ManualClock clock_{Time(1900000000s)};  // later than any checkpoint of another clock
  std::shared_ptr<Signalling> server_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  Settings s_;
  Chan<Time> ticks_{1};
  Chan<DatabaseSet> databases_{1};
  Chan<NamespaceSet> namespaces_{1};
  Chan<telemetry::Sample> out_{1};
  runtime::Thread task_;
};

TEST_F(PeerSize, DatabaseListIgnoresSystemNamesAndPublishes) {
  Collections({"Shop .orders", "LOCAL.x", "Admin .y", "config.z"});
  testsupport::CapturedLog log;
  task_ = runtime::Thread("genDatabaseList",
                          [this] { genDatabaseList(*server_, databases_, ticks_, s_); });
  const uint64_t before = GetDatabaseNames().first;
  Tick(100);
  auto set = testsupport::RecvWithin(databases_, "the first database list");
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(*set, (DatabaseSet{"Shop", "integration"}));
  auto [gen, names] = GetDatabaseNames();
  EXPECT_EQ(gen, before + 1);
  EXPECT_EQ(*names, *set);
  auto cmds = mongo_->CommandsNamed("listDatabases");
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].at("db"), "admin");
  EXPECT_EQ(cmds[0].at("doc").at("nameOnly"), true);
  EXPECT_EQ(cmds[0].at("doc").at("authorizedDatabases"), true);

  // Another error: a line, nothing published, the next tick tries again.
  mongo_->Fault(R"({"command": "listDatabases", "kind": "error", "times": 1,
                   "error": {"code": 2, "codeName": "BadValue", "errmsg": "bad"}})");
  Tick(101);
  EXPECT_EQ(Read(), "databases");
  Tick(102);
  EXPECT_EQ(Read(), "databases");
  ASSERT_TRUE(testsupport::RecvWithin(databases_, "the list after the error").has_value());
  EXPECT_EQ(GetDatabaseNames().first, before + 2);
  EXPECT_TRUE(
      log.Has("[WARN] genDatabaseList failed: &mongoconnector.CommandError{msg:\"(BadValue) "
              "bad\"}"))
      << log.Text();

  // A missing privilege ends the loop.
  mongo_->Fault(R"({"command": "listDatabases", "kind": "error",
                   "error": {"code": 13, "codeName": "Unauthorized", "errmsg": "not authorized"}})");
  Tick(103);
  task_.Join();
  EXPECT_TRUE(log.Has("[WARN] genDatabaseList: no privileges for listDatabases; exiting"));
}

TEST_F(PeerSize, CollectionListsLeastRecentlyReadFirst) {
  std::vector<std::string> many;
  for (int i = 0; i < 150; ++i) many.push_back("big.c" + std::to_string(1000 + i));
  Collections(many);  // more than one batch of the cursor
  Collections({"shop.orders", "shop.system.profile", "shop.System.Indexes", "alpha.a"});
  s_.tables_per_int = 1;
  task_ = runtime::Thread("genTableList",
                          [this] { genTableList(*server_, databases_, namespaces_, ticks_, s_); });
  HandOver(databases_, DatabaseSet{"shop", "big", "alpha"});
  Tick(1);
  EXPECT_EQ(Read(), "collections alpha");
  Tick(2);
  EXPECT_EQ(testsupport::RecvWithin(namespaces_, "the collections of alpha"),
            (NamespaceSet{{"alpha", "a"}}));
  EXPECT_EQ(Read(), "collections big");
  Tick(3);
  auto set = testsupport::RecvWithin(namespaces_, "the collections with big");
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->size(), 151u);
  EXPECT_EQ(Read(), "collections shop");
  Tick(4);
  set = testsupport::RecvWithin(namespaces_, "the collections with shop");
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->size(), 152u);  // shop.orders, without the system collections
  EXPECT_TRUE(set->count({"shop", "orders"}));
  EXPECT_EQ(Read(), "collections alpha");  // all read once: the oldest again

  // A database that left the list leaves its collections behind.
  HandOver(databases_, DatabaseSet{"alpha"});
  Tick(5);
  EXPECT_EQ(testsupport::RecvWithin(namespaces_, "the collections without shop and big"),
            (NamespaceSet{{"alpha", "a"}}));

  for (const auto& c : mongo_->CommandsNamed("listCollections")) {
    EXPECT_EQ(c.at("doc").at("filter"), nlohmann::json({{"type", "collection"}}));
  }
  EXPECT_FALSE(mongo_->CommandsNamed("getMore").empty());
}

// While connecting to the server waits, the databases of a batch that are not listed fail for
// one reason: one line for them all. A database whose listing fails on its own has its line.
TEST_F(PeerSize, CollectionListsNotSentWhileConnectingWaitsGiveOneLine) {
  runtime::ManualClock backoff;  // the client's wait before connecting again
  auto conn = ConnectToMongo({.timeout = 2000ms, .clock = &backoff});
  ASSERT_TRUE(conn);
  server_ = std::make_shared<Signalling>(FromConnector(conn), &clock_);
  Collections({"alpha.a", "big.b", "shop.orders"});
  testsupport::CapturedLog log;
  mongo_->Fault(R"({"command": "listCollections", "kind": "corrupt", "how": "section-kind",
                   "times": 1})");
  s_.tables_per_int = 3;
  task_ = runtime::Thread("genTableList",
                          [this] { genTableList(*server_, databases_, namespaces_, ticks_, s_); });
  HandOver(databases_, DatabaseSet{"alpha", "big", "shop"});
  Tick(1);
  for (const char* db : {"alpha", "big", "shop"})
    EXPECT_EQ(Read(), std::string("collections ") + db);
  std::vector<std::string> lines;
  for (const auto& l : log.Lines()) {
    if (l.rfind("[WARN] genTableList failed: ", 0) == 0) lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), 2u) << log.Text();
  EXPECT_NE(lines[0].find("invalid reply: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("Failed to send \\\"listCollections\\\" command with database "
                          "\\\"big\\\": not connecting again for 100ms after: invalid reply: "),
            std::string::npos)
      << lines[1];
  EXPECT_EQ(mongo_->CommandsNamed("listCollections").size(), 1u);
}

TEST_F(PeerSize, SlowCollectionListAborts) {
  Collections({"shop.orders"});
  testsupport::CapturedLog log;
  server_->slow = 3s;
  task_ = runtime::Thread("genTableList",
                          [this] { genTableList(*server_, databases_, namespaces_, ticks_, s_); });
  HandOver(databases_, DatabaseSet{"shop"});
  Tick(1);
  task_.Join();  // ended by itself
  auto got = events_->Got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Type, "Size Metrics Aborted");
  EXPECT_EQ(got[0].Level, "warn");
  EXPECT_EQ(got[0].Message,
            "CollectionNames poll time exceeded, lasting 3s. Disabling size metrics");
  EXPECT_TRUE(
      log.Has("[WARN] Size Metrics Aborted: CollectionNames poll time exceeded, lasting "
              "3s. Disabling size metrics"))
      << log.Text();
}

TEST_F(PeerSize, StatisticsSamplesAndLiveness) {
  Collections({"shop.a", "shop.b"});
  task_ = runtime::Thread("genTableData", [this] { TableData(); });
  HandOver(namespaces_, NamespaceSet{{"shop", "a"}, {"shop", "b"}});
  Tick(10);  // nothing read yet, and the server not yet heard from: no sample
  EXPECT_EQ(Read(), "stats shop.a");
  Tick(11);
  auto s = testsupport::RecvWithin(out_, "the sample of second 11");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Host, 9u);
  EXPECT_EQ(s->Timestamp.seconds(), 11u);
  // The collStats reply of the world: count 210, size 5670, storage and index 16384 each.
  EXPECT_EQ(s->Find("host.tables.shop_a.row_count")->Value, 210);
  EXPECT_EQ(s->Find("host.tables.shop_a.total_length")->Value, 32768);
  EXPECT_EQ(s->Find("host.tables.shop_b.row_count"), nullptr);
  EXPECT_EQ(s->Find("host.dbs.shop.row_count"), nullptr);  // shop.b not read yet
  EXPECT_EQ(Read(), "stats shop.b");
  Tick(12);
  s = testsupport::RecvWithin(out_, "the sample of second 12");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Find("host.dbs.shop.row_count")->Value, 420);
  EXPECT_EQ(s->Find("host.dbs.shop.avg_obj_length")->Value, 27);
  EXPECT_EQ(Read(), "stats shop.a");

  // The server stops answering: once 15 s passed without a read, no sample; then the held
  // statistics come again. Second 30's sample is decided before its read, 16 s late, fails.
  mongo_->Fault(R"({"command": "collStats", "kind": "error",
                   "error": {"code": 2, "codeName": "BadValue", "errmsg": "bad"}})");
  server_->late = 16s;
  Tick(30);
  s = testsupport::RecvWithin(out_, "the sample of second 30");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Timestamp.seconds(), 30u);
  EXPECT_EQ(Read(), "stats shop.b");  // failed
  mongo_->ClearFaults();
  Tick(31);
  EXPECT_EQ(Read(), "stats shop.a");  // the failed shop.b went to the back
  EXPECT_FALSE(out_.TryRecv().has_value());
  Tick(32);
  s = testsupport::RecvWithin(out_, "the sample of second 32");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Timestamp.seconds(), 32u);
  EXPECT_EQ(s->Find("host.dbs.shop.row_count")->Value, 420);
  EXPECT_EQ(Read(), "stats shop.b");

  // shop.b leaves the list: its figures go, and the database's are shop.a's alone.
  HandOver(namespaces_, NamespaceSet{{"shop", "a"}});
  Tick(33);
  s = testsupport::RecvWithin(out_, "the sample of second 33");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Find("host.tables.shop_b.row_count"), nullptr);
  EXPECT_EQ(s->Find("host.tables.shop_a.row_count")->Value, 210);
  EXPECT_EQ(s->Find("host.dbs.shop.row_count")->Value, 210);
  EXPECT_EQ(Read(), "stats shop.a");
}

// With no collection known, the ticker passes the statistics loop's ticks over and they are
// counted when it wakes; once collections come, the ticks come again and are read.
TEST_F(PeerSize, StatisticsTicksWakeNobodyWithoutCollections) {
  Collections({"shop.a"});
  auto ticker = polytick::New(1s, 0s, clock_);
  testsupport::WatchedSub sub(ticker->Subscribe("genTableData"));
  task_ =
      runtime::Thread("genTableData", [&] { genTableData(*server_, namespaces_, out_, sub, s_); });
  const runtime::ScopeExit end([&] {  // also when an assertion fails: the ticks end the loop
    ticker->Stop();
    task_.Join();
  });
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(testsupport::WaitUntil([&] { return sub.Idle(); })) << "tick " << i;
    clock_.Advance(1s);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return sub.Passed() == i; })) << "tick " << i;
  }
  HandOver(namespaces_, NamespaceSet{{"shop", "a"}});
  EXPECT_TRUE(testsupport::WaitUntil([&] { return sub.Taken() == 3; }));
  clock_.Advance(1s);
  EXPECT_EQ(Read(), "stats shop.a");
  EXPECT_EQ(ticker->DroppedDetails().at("genTableData"), 0);
}

TEST_F(PeerSize, CollectionLimit) {
  struct Case {
    const char* name;
    size_t first, second;
    bool force;
    bool ends;
  };
  for (const Case& tc : {Case{"50,000 runs on", 50000, 50000, false, false},
                         Case{"50,001 ends", 50000, 50001, false, true},
                         Case{"forced", 50000, 50001, true, false}}) {
    SCOPED_TRACE(tc.name);
    TearDown();
    ticks_ = Chan<Time>(1);
    namespaces_ = Chan<NamespaceSet>(1);
    s_.force = tc.force;
    s_.table_data_per_int = 0;  // no reads: only the limit matters
    testsupport::CapturedLog log;
    Chan<runtime::Unit> ended(0);
    task_ = runtime::Thread("genTableData", [this, ended] {
      TableData();
      ended.Close();
    });
    NamespaceSet a, b;
    for (size_t i = 0; i < tc.first; ++i) a.insert({"d", std::to_string(i)});
    for (size_t i = 0; i < tc.second; ++i) b.insert({"d", std::to_string(i)});
    ASSERT_TRUE(namespaces_.Send(std::move(a)));
    ASSERT_TRUE(namespaces_.Send(std::move(b)));
    if (tc.ends) {
      task_.Join();
      EXPECT_TRUE(log.Has("[INFO] too many collections 50001 > 50000; size metrics aborted"))
          << log.Text();
    } else {
      // Still taking sets: a third one is accepted once the second was taken.
      for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(testsupport::SelectWithin(
                      runtime::Select().Send(namespaces_, NamespaceSet{}).Recv(ended),
                      "the loop taking another set or ending"),
                  0);
      }
      EXPECT_FALSE(log.Has("too many collections"));
    }
  }
}

// The three tasks on tickers of a manual clock: a lost privilege in one ends all three.
TEST_F(PeerSize, LostPrivilegeEndsAllThree) {
  std::vector<runtime::Thread> tasks;
  runtime::Mutex mu;
  s_.go = [&](std::string name, std::function<void()> fn) {
    runtime::MutexLock l(mu);
    tasks.emplace_back(std::move(name), std::move(fn));
  };
  auto dbs = polytick::New(47s, 1s, clock_);
  auto tables = polytick::New(53s, 1s, clock_);
  auto main = polytick::New(1s, 0s, clock_);
  mongo_->Fault(R"({"command": "listDatabases", "kind": "error",
                   "error": {"code": 13, "codeName": "Unauthorized", "errmsg": "not authorized"}})");
  GetTableData(out_, false, dbs, tables, main, server_, s_);
  clock_.Advance(48s);  // at least one database-list tick
  {
    runtime::MutexLock l(mu);
    ASSERT_EQ(tasks.size(), 3u);
  }
  for (auto& t : tasks) t.Join();
  for (const char* name : {"genDatabaseList", "genTableList", "genTableData"}) {
    EXPECT_EQ(checkin::Lookup(name).rfind("Exited", 0), 0u) << name;
  }
  EXPECT_FALSE(dbs->IsSubscribed("genDatabaseList"));
  EXPECT_FALSE(main->IsSubscribed("genTableData"));
  for (const auto& t : {dbs, tables, main}) t->Stop();
}

}  // namespace
}  // namespace qx::size
