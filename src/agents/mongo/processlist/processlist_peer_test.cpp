// The collector against the MongoDB test server: its currentOp commands, the classification
// and aggregation of real and scripted operations, the long-running events and the stops.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

#include "agents/dbconnectors/mongo-connector/reconnect.h"
#include "agents/mongo/processlist/processlist.h"
#include "core/ident/ident.h"
#include "core/runtime/mutex.h"
#include "core/runtime/task.h"
#include "peers/mongo_peer.h"
#include "support/captured_log.h"
#include "support/mongo_testing.h"
#include "support/paths.h"
#include "support/wait_until.h"

namespace qx::processlist {
namespace {

using namespace std::chrono_literals;
using Points = std::map<std::string, double>;

// The digest queue's stand-in: remembers every offer.
class RecordingDigests final : public DigestQueue {
 public:
  int QueueQueryDigest(const apiclient::Query& q) override {
    runtime::MutexLock l(mu_);
    got_.push_back(q);
    return 0;
  }
  std::vector<apiclient::Query> Got() {
    runtime::MutexLock l(mu_);
    return got_;
  }

 private:
  runtime::Mutex mu_;
  std::vector<apiclient::Query> got_ QX_GUARDED_BY(mu_);
};

class RecordingConnections final : public ConnectionTable {
 public:
  void AddConnectionMetaFromProcesslist(int64_t id, std::string_view client,
                                        std::string_view user) override {
    runtime::MutexLock l(mu_);
    got_.push_back(std::to_string(id) + " " + std::string(client) + " " + std::string(user));
  }
  std::vector<std::string> Got() {
    runtime::MutexLock l(mu_);
    return got_;
  }

 private:
  runtime::Mutex mu_;
  std::vector<std::string> got_ QX_GUARDED_BY(mu_);
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PeerProcesslist : public testsupport::MongoPeerTest<> {
 protected:
  void SetUp() override {
    ResetMongo();
    mongo_->SetCollection("admin.$cmd.currentOp", "null");
    // The default database is not admin: currentOp must still reach admin.
    auto conn = ConnectToMongo({.db = "shop", .timeout = 2000ms});
    ASSERT_TRUE(conn);
    c_.conn = FromConnector(conn);
    c_.out = out_;
    c_.ticks = ticks_;
    c_.digests = digests_;
    c_.events = events_;
    c_.state = checkin::StartWithTimeout("getProcesslist", 0s, runtime::RealClock());
    c_.host_id = 7;
    c_.clock = &runtime::RealClock();
  }
  void TearDown() override { Stop(); }

  void Start() {
    task_ = runtime::Thread("processlist", [this] {
      GetProcesslist(c_);
      done_.Close();
    });
  }
  void Stop() {
    ticks_.Close();
    if (task_.joinable()) task_.Join();
  }
  // A new collector run on new queues, as at the start of a test.
  void Fresh() {
    Stop();
    ticks_ = runtime::Chan<runtime::Time>(1);
    out_ = runtime::Chan<telemetry::Sample>(1);
    done_ = runtime::Chan<runtime::Unit>(0);
    c_ = Collector{};
    SetUp();
  }

  // The points of the sample made for a tick at `second`.
  Points Tick(uint32_t second) {
    EXPECT_TRUE(ticks_.Send(runtime::Time(std::chrono::seconds(second))));
    auto s = testsupport::RecvWithin(out_, "the sample of second " + std::to_string(second));
    EXPECT_TRUE(s.has_value());
    if (!s) return {};
    EXPECT_EQ(s->Host, 7u);
    EXPECT_EQ(s->Timestamp.seconds(), second);
    Points p;
    for (const auto& [name, sp] : *s->Points) {
      EXPECT_EQ(sp.Type, 'g') << name;
      p[name] = sp.Value;
    }
    return p;
  }

  Collector c_;
  runtime::Chan<runtime::Time> ticks_{1};
  runtime::Chan<telemetry::Sample> out_{1};
  runtime::Chan<apiclient::Event> events_{10};
  runtime::Chan<runtime::Unit> done_{0};
  std::shared_ptr<RecordingDigests> digests_ = std::make_shared<RecordingDigests>();
  runtime::Thread task_;
};

// Every point of one family (and its totals) in `p`.
Points Family(const Points& p, const std::string& family) {
  Points out;
  const std::string a = "mongo.processlist." + family + ".",
                    b = "mongo.totals.processlist." + family + ".";
  for (const auto& [k, v] : p) {
    if (k.rfind(a, 0) == 0 || k.rfind(b, 0) == 0) out[k] = v;
  }
  return out;
}

std::string Q(uint64_t id) { return fmt::format("{:016x}", id); }

TEST_F(PeerProcesslist, AsksEveryKindOnAdminInOrder) {
  Start();
  Tick(100);
  std::vector<std::string> kinds;
  for (const auto& c : mongo_->CommandsNamed("currentOp")) {
    EXPECT_EQ(c.at("db"), "admin");
    const auto& doc = c.at("doc");
    EXPECT_EQ(doc.at("currentOp"), nlohmann::json({{"$numberInt", "1"}}));
    EXPECT_EQ(c.at("command"), "currentOp");  // the first element, as sent
    kinds.push_back(doc.at("op").get<std::string>());
  }
  EXPECT_EQ(kinds, OperationKinds());
  // The kinds the server really reports are among them.
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "remove"), kinds.end());
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "getmore"), kinds.end());
}

// The real reply of a 5.0 server: three internal operations, the agent's own aggregate (on a
// namespace with two dots: unknown) and one awaitable hello.
TEST_F(PeerProcesslist, RealServerReply) {
  Start();
  Points p = Tick(100);
  EXPECT_EQ(p["mongo.processlist.total_inprog"], 5);
  EXPECT_EQ(p["mongo.processlist.total_internal"], 3);
  EXPECT_EQ(p["mongo.processlist.total_unknown"], 1);
  EXPECT_EQ(p["mongo.processlist.total_active"], 1);
  EXPECT_EQ(p["mongo.processlist.total_inactive"], 0);
  auto got = digests_->Got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Id, ident::IDFromString(got[0].Digest));
  EXPECT_EQ(got[0].Digest.rfind("hello(", 0), 0u) << got[0].Digest;
  EXPECT_EQ(p["mongo.processlist.callers.192_168_208_1.time_us"], 798689);
  EXPECT_EQ(p["mongo.processlist.callers.127_0_0_1.unknown"], 1);
  EXPECT_EQ(p["mongo.processlist.query." + Q(got[0].Id) + ".count"], 1);
  EXPECT_EQ(p["mongo.processlist.op.command.count"], 1);
  Stop();  // the check-in is marked after the sample went out
  EXPECT_EQ(c_.state->Get(), checkin::kOK);
}

// A realistic mix: the real operations of a 6.0/7.0 server (a COLLSCAN find with one effective
// user, an awaitable hello, an internal oplog applier, an oplog getmore on a namespace with two
// dots) and scripted ones for the edge cases.
constexpr const char* kScripted = R"([
  {"op": "insert", "ns": "shop.orders", "client": "10.0.0.5:51234", "active": true,
   "connectionId": 201, "secs_running": 3, "microsecs_running": 0, "waitingForLock": true,
   "locks": {"Global": "w", "Database": "w", "Collection": "X"},
   "lockStats": {"Global": {"timeAcquiringMicros": {"w": 100}},
                 "Collection": {"timeAcquiringMicros": {"r": 5, "W": 2}}},
   "effectiveUsers": [{"user": "a", "db": "admin"}, {"user": "b", "db": "admin"}],
   "command": {"insert": "orders", "documents": [{"x": 1}], "ordered": true}},
  {"op": "remove", "ns": "shop.orders", "client": "10.0.0.5:51240", "active": true,
   "connectionId": 202, "microsecs_running": 2500, "locks": {"Global": "rw"},
   "effectiveUsers": [{"user": "app", "db": "shop"}],
   "command": {"q": {"sku": "a1"}, "limit": 0}},
  {"op": "remove", "ns": "shop.orders", "client": "10.0.0.5:51241", "active": true,
   "connectionId": 203, "microsecs_running": 40, "command": {"limit": 0}},
  {"op": "none", "ns": "", "client": "[::1]:5000", "active": false, "connectionId": 204},
  {"op": "query", "ns": "shop.system.profile", "client": "10.0.0.6:1", "active": true,
   "connectionId": 205, "microsecs_running": 9, "command": {"find": "system.profile"}}
])";

TEST_F(PeerProcesslist, RealisticMixByHand) {
  // Ordered: a command's first element names it.
  auto real = nlohmann::ordered_json::parse(ReadFile(
      qx::testsupport::FixturesDir() + "/currentop/datadog-currentOp-aggregate-standalone.json"));
  auto all = real;
  for (auto& op : nlohmann::ordered_json::parse(kScripted)) all.push_back(op);
  mongo_->SetCollection("admin.$cmd.currentOp", all.dump());
  auto connections = std::make_shared<RecordingConnections>();
  c_.track_connections = true;
  c_.connections = connections;
  Start();
  Points p = Tick(100);

  EXPECT_EQ(p["mongo.processlist.total_inprog"], 9);
  EXPECT_EQ(p["mongo.processlist.total_internal"], 1);
  EXPECT_EQ(p["mongo.processlist.total_inactive"], 1);
  EXPECT_EQ(p["mongo.processlist.total_unknown"], 3);
  EXPECT_EQ(p["mongo.processlist.total_active"], 4);
  EXPECT_EQ(p["mongo.processlist.total_blocked"], 1);
  EXPECT_EQ(p["mongo.processlist.total_collscan"], 1);

  auto caller = [](const std::string& host, double count, double active, double unknown,
                   double time, double lock, double blocked, double collscan) {
    const std::string b = "mongo.processlist.callers." + host;
    return Points{{b + ".count", count},           {b + ".active", active},
                  {b + ".unknown", unknown},       {b + ".time_us", time},
                  {b + ".lock_time_us", lock},     {b + ".blocked", blocked},
                  {b + ".no_index.tput", collscan}};
  };
  Points callers;
  for (const auto& part : {
           caller("10_135_127_234", 1, 1, 0, 954999, 0, 0, 0),
           caller("192_168_65_1", 1, 1, 0, 167, 0, 0, 1),
           caller("10_131_62_131", 1, 0, 1, 0, 0, 0, 1),
           caller("10_0_0_5", 3, 2, 1, 3002500, 107, 1, 0),
           caller("1", 1, 0, 0, 0, 0, 0, 0),  // [::1]:5000
           caller("10_0_0_6", 1, 0, 1, 0, 0, 0, 0),
           Points{{"mongo.totals.processlist.callers.count", 8},
                  {"mongo.totals.processlist.callers.active", 4},
                  {"mongo.totals.processlist.callers.unknown", 3},
                  {"mongo.totals.processlist.callers.time_us", 3957666},
                  {"mongo.totals.processlist.callers.lock_time_us", 107},
                  {"mongo.totals.processlist.callers.blocked", 1},
                  {"mongo.totals.processlist.callers.no_index.tput", 2}},
       }) {
    callers.insert(part.begin(), part.end());
  }
  EXPECT_EQ(Family(p, "callers"), callers);

  // One effective user counts; two count for no one.
  EXPECT_EQ(Family(p, "users"), (Points{{"mongo.processlist.users.test.count", 1},
                                        {"mongo.processlist.users.test.time_us", 167},
                                        {"mongo.processlist.users.test.lock_time_us", 0},
                                        {"mongo.processlist.users.test.blocked", 0},
                                        {"mongo.processlist.users.test.no_index.tput", 1},
                                        {"mongo.processlist.users.app.count", 1},
                                        {"mongo.processlist.users.app.time_us", 2500},
                                        {"mongo.processlist.users.app.lock_time_us", 0},
                                        {"mongo.processlist.users.app.blocked", 0},
                                        {"mongo.processlist.users.app.no_index.tput", 0},
                                        {"mongo.totals.processlist.users.count", 2},
                                        {"mongo.totals.processlist.users.time_us", 2667},
                                        {"mongo.totals.processlist.users.lock_time_us", 0},
                                        {"mongo.totals.processlist.users.blocked", 0},
                                        {"mongo.totals.processlist.users.no_index.tput", 1}}));

  // Lock modes: "X" and "rw" are no mode; unknown operations add no lock entries.
  EXPECT_EQ(Family(p, "lock.collection"), Points{});
  auto lockg = Family(p, "lock.global");
  EXPECT_EQ(lockg["mongo.processlist.lock.global.intent_shared.count"], 1);
  EXPECT_EQ(lockg["mongo.processlist.lock.global.intent_exclusive.blocked"], 1);
  EXPECT_EQ(lockg["mongo.processlist.lock.global.intent_exclusive.lock_time_us"], 107);
  EXPECT_EQ(lockg["mongo.totals.processlist.lock.global.count"], 2);
  EXPECT_EQ(lockg.size(), 15u);
  EXPECT_EQ(Family(p, "lock.database")["mongo.processlist.lock.database.intent_exclusive.count"],
            1);
  auto ops = Family(p, "op");
  EXPECT_EQ(ops["mongo.totals.processlist.op.count"], 4);
  for (const char* op : {"query", "command", "insert", "remove"}) {
    EXPECT_EQ(ops[std::string("mongo.processlist.op.") + op + ".count"], 1) << op;
  }

  // The digests, in the order the operations came (by kind), each with its query point.
  auto got = digests_->Got();
  std::vector<std::string> texts;
  for (const auto& q : got) {
    texts.push_back(q.Digest);
    EXPECT_EQ(q.Id, ident::IDFromString(q.Digest));
    EXPECT_EQ(q.Created, 0u);
    EXPECT_TRUE(q.Type.empty());
    EXPECT_EQ(p["mongo.processlist.query." + Q(q.Id) + ".count"], 1) << q.Digest;
  }
  EXPECT_EQ(texts,
            (std::vector<std::string>{
                "hello(hellook:?, maxawaittimems:?, topologyversion:{counter:?, processid:?})",
                "products.find(comment:?, filter:{$and:{data:{$gt:?}}, {message:?}})",
                "orders.insert(documents:?, ordered:?)",
                // A remove digests as a delete of its "q" filter.
                "orders.delete(sku:?)"}));
  EXPECT_EQ(Family(p, "query")["mongo.totals.processlist.query.count"], 4);

  // Connection tracking: every operation with a client and a connection id, in the order of
  // the kinds asked (command, query, insert, remove, getmore, none); two users record none.
  EXPECT_EQ(connections->Got(),
            (std::vector<std::string>{"493074 10.135.127.234:56374 ", "104 192.168.65.1:39517 test",
                                      "205 10.0.0.6:1 ", "201 10.0.0.5:51234 ",
                                      "202 10.0.0.5:51240 app", "203 10.0.0.5:51241 ",
                                      "1392 10.131.62.131:45658 ", "204 [::1]:5000 "}));
}

// A server fallen behind lists a backlog: a tick keeps the first operations, in the order the
// kinds are asked, up to its bounds (10000 operations, 8 MiB of them), and says once, at the
// first tick that cuts, how many it left out; once they fit again, how many in all.
TEST_F(PeerProcesslist, BacklogBeyondATickIsCut) {
  struct Case {
    const char* name;
    int operations, bytes;  // of the backlog: the load's shapes, 1 in 5 a "command"
    double inprog;          // kept
    Points ops;             // kept by kind
    const char* line;
  };
  const Case cases[] = {
      {"by count",
       12000,
       0,
       10000,
       {{"mongo.processlist.op.command.count", 2400},
        {"mongo.processlist.op.query.count", 4800},
        {"mongo.processlist.op.update.count", 2800}},
       "[WARN] getProcesslist: 2000 of 12000 operations in progress left out: a tick keeps at "
       "most 10000 operations, of at most 8388608 bytes"},
      {"by bytes",
       2000,
       8192,
       1024,
       {{"mongo.processlist.op.command.count", 400}, {"mongo.processlist.op.query.count", 624}},
       "[WARN] getProcesslist: 976 of 2000 operations in progress left out: a tick keeps at "
       "most 10000 operations, of at most 8388608 bytes"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Fresh();
    testsupport::CapturedLog log;
    mongo_->Control("POST", "/backlog",
                    nlohmann::json{{"operations", k.operations}, {"bytes", k.bytes}}.dump());
    Start();
    auto lines = [&] {
      std::vector<std::string> out;
      for (const auto& l : log.Lines()) {
        if (l.find("getProcesslist") != std::string::npos) out.push_back(l);
      }
      return out;
    };
    for (uint32_t second : {100, 101}) {
      Points p = Tick(second);
      EXPECT_EQ(p["mongo.processlist.total_inprog"], k.inprog);
      EXPECT_EQ(p["mongo.processlist.total_active"], k.inprog);
      Points ops = Family(p, "op");
      for (const auto& [name, want] : k.ops) EXPECT_EQ(ops[name], want) << name;
    }
    EXPECT_EQ(lines(), std::vector<std::string>{k.line});
    mongo_->Control("POST", "/backlog", R"({"operations": 10})");
    EXPECT_EQ(Tick(102)["mongo.processlist.total_inprog"], 10);
    const std::string cut = std::to_string(2 * (k.operations - static_cast<int>(k.inprog)));
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           k.line, "[INFO] getProcesslist: the operations in progress fit again; " +
                                       cut + " were left out over 2 ticks"}));
  }
}

TEST_F(PeerProcesslist, NoOperationsIsAnErrorWithoutSample) {
  mongo_->SetCollection("admin.$cmd.currentOp", "[]");
  Start();
  ASSERT_TRUE(ticks_.Send(runtime::Time(100s)));
  // The next tick is taken only once the first is done; no sample came in between.
  ASSERT_TRUE(ticks_.Send(runtime::Time(101s)));
  ASSERT_TRUE(ticks_.Send(runtime::Time(102s)));
  EXPECT_FALSE(out_.TryRecv().has_value());
  EXPECT_EQ(c_.state->Get(), checkin::kError);
}

constexpr const char* kLong = R"([
  {"op": "query", "ns": "shop.orders", "client": "10.0.0.5:1", "active": true,
   "connectionId": 7, "microsecs_running": 10000000, "command": {"find": "orders"}},
  {"op": "query", "ns": "shop.orders", "client": "10.0.0.5:2", "active": true,
   "connectionId": 8, "microsecs_running": 10500000, "command": {"find": "orders"}}
])";

TEST_F(PeerProcesslist, LongRunningOncePerExcursion) {
  mongo_->SetCollection("admin.$cmd.currentOp", kLong);
  c_.long_running_threshold = 10s;
  Start();
  Tick(100);
  auto e = events_.TryRecv();
  ASSERT_TRUE(e.has_value());
  const uint64_t id = ident::IDFromString(digests_->Got().at(0).Digest);
  EXPECT_EQ(e->Type, "Long Running Query");
  EXPECT_EQ(e->Level, "info");
  EXPECT_EQ(e->Host, 7u);
  EXPECT_EQ(e->Digest, id);
  EXPECT_EQ(e->Duration, 10.5);
  EXPECT_EQ(e->UUID.size(), 32u);
  EXPECT_GT(e->Start, 0u);
  EXPECT_EQ(e->Metric, "host.queries.q." + Q(id) + ".time_us");
  // 10.5 s prints as Go prints it: rounded half to even.
  EXPECT_EQ(e->Message,
            "Query " + Q(id) + " on namespace 'shop.orders' has been running for 10 seconds.");
  EXPECT_FALSE(events_.TryRecv().has_value());  // 10 s exactly is not above 10 s

  Tick(101);  // still running: no new event
  EXPECT_FALSE(events_.TryRecv().has_value());
  // A tick in which the connection is not above the threshold ends the excursion.
  mongo_->SetCollection("admin.$cmd.currentOp", R"([{"op": "query", "ns": "shop.orders",
      "client": "10.0.0.5:2", "active": true, "connectionId": 8, "microsecs_running": 5,
      "command": {"find": "orders"}}])");
  Tick(102);
  EXPECT_FALSE(events_.TryRecv().has_value());
  mongo_->SetCollection("admin.$cmd.currentOp", kLong);
  Tick(103);
  EXPECT_TRUE(events_.TryRecv().has_value());
  EXPECT_FALSE(events_.TryRecv().has_value());
}

TEST_F(PeerProcesslist, NoEventsWithoutThreshold) {
  mongo_->SetCollection("admin.$cmd.currentOp", kLong);
  Start();
  Tick(100);
  EXPECT_FALSE(events_.TryRecv().has_value());
}

TEST_F(PeerProcesslist, FailedCommands) {
  struct Case {
    const char* name;
    const char* fault;
    bool stops;
    std::vector<std::string> lines;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"unsupported",
       R"({"command": "currentOp", "kind": "error",
           "error": {"code": 59, "codeName": "CommandNotFound",
                     "errmsg": "no such command: 'currentOp'"}})",
       true,
       {"[WARN] getProcesslist: currentOp unsupported; exiting : (CommandNotFound) no such "
        "command: 'currentOp'"},
       checkin::kWarn},
      {"unauthorized",
       R"({"command": "currentOp", "kind": "error",
           "error": {"code": 13, "codeName": "Unauthorized", "errmsg": "not authorized"}})",
       true,
       {"[WARN] getProcesslist: no privileges for currentOp; exiting : (Unauthorized) not "
        "authorized",
        "[WARN] getProcesslist(...):(Unauthorized) not authorized"},
       checkin::kError},
      {"other, two kinds",
       R"({"command": "currentOp", "kind": "error", "times": 2,
           "error": {"code": 2, "codeName": "BadValue", "errmsg": "bad"}})",
       false,
       {"[WARN] getProcesslist(...):(BadValue) bad", "[WARN] getProcesslist(...):(BadValue) bad"},
       checkin::kOK},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fresh();
    testsupport::CapturedLog log;
    mongo_->Fault(tc.fault);
    Start();
    ASSERT_TRUE(ticks_.Send(runtime::Time(100s)));
    if (tc.stops) {
      // returned without the ticks ending
      (void)testsupport::RecvWithin(done_, "the collector's return");
      EXPECT_FALSE(out_.TryRecv().has_value());
    } else {
      auto s = testsupport::RecvWithin(out_, "the sample after the failed kind");
      ASSERT_TRUE(s.has_value());
      // The first kind ("command") failed; "none" still brought the internal operations.
      EXPECT_EQ(s->Find("mongo.processlist.total_internal")->Value, 3);
      EXPECT_EQ(s->Find("mongo.processlist.total_active")->Value, 0);
    }
    std::vector<std::string> lines;
    for (const auto& l : log.Lines()) {
      if (l.find("getProcesslist") != std::string::npos) lines.push_back(l);
    }
    EXPECT_EQ(lines, tc.lines);
    Stop();  // the check-in is marked after the sample went out: read it once the run ended
    EXPECT_EQ(c_.state->Get(), tc.status);
  }
}

// While connecting to the server waits, the kinds of a tick that are not sent fail for one
// reason, which is logged once a tick; a kind that fails on its own keeps its own line.
TEST_F(PeerProcesslist, KindsNotSentWhileConnectingWaitsGiveOneLineATick) {
  runtime::ManualClock backoff;  // the client's wait before connecting again
  auto conn = ConnectToMongo({.db = "shop", .timeout = 2000ms, .clock = &backoff});
  ASSERT_TRUE(conn);
  c_.conn = FromConnector(conn);
  ticks_ = runtime::Chan<runtime::Time>(0);  // a send returns once the tick before has ended
  c_.ticks = ticks_;
  testsupport::CapturedLog log;
  // The first kind is refused by the server, the second reply by the client's check, which
  // closes the connection: the other kinds are not sent.
  mongo_->Script(R"({"command": "currentOp", "times": 2, "replies": [
      {"ok": 0, "code": 2, "codeName": "BadValue", "errmsg": "bad"},
      {"$fault": {"kind": "corrupt", "how": "kind0-length-huge"}}]})");
  Start();
  auto lines = [&] {
    std::vector<std::string> out;
    for (const auto& l : log.Lines()) {
      if (l.find("getProcesslist") != std::string::npos) out.push_back(l);
    }
    return out;
  };
  for (uint32_t second : {100, 101, 102}) {
    ASSERT_TRUE(ticks_.Send(runtime::Time(std::chrono::seconds(second))));
  }
  // Ticks 100 and 101 have ended; 102 runs, refused as a whole too.
  EXPECT_EQ(mongo_->CommandsNamed("currentOp").size(), 2u);
  const std::vector<std::string> got = lines();
  ASSERT_GE(got.size(), 4u) << log.Text();
  EXPECT_EQ(got[0], "[WARN] getProcesslist(...):(BadValue) bad");
  EXPECT_EQ(got[1].rfind("[WARN] getProcesslist(...):invalid reply: ", 0), 0u) << got[1];
  const std::string refused =
      "[WARN] getProcesslist(...):Failed to send \"currentOp\" command with database "
      "\"admin\": not connecting again for 100ms after: invalid reply: ";
  EXPECT_EQ(got[2].rfind(refused, 0), 0u) << got[2];
  EXPECT_EQ(got[3], got[2]);
  backoff.Advance(mongoconnector::ReconnectBackoff::kFirst);
  ASSERT_TRUE(ticks_.Send(runtime::Time(std::chrono::seconds(103))));
  // Connected again: every kind of tick 103 answered (102 may have sent a part of its own).
  bool whole = false;
  for (int i = 0; i < 2 && !whole; ++i) {
    auto s = testsupport::RecvWithin(out_, "a sample once connected again");
    ASSERT_TRUE(s.has_value());
    whole = s->Timestamp.seconds() == 103;
    if (whole) {
      EXPECT_EQ(s->Find("mongo.processlist.total_internal")->Value, 3);
    }
  }
  EXPECT_TRUE(whole);
  // One line for each tick's refusals, whichever kinds they were.
  const std::vector<std::string> all = lines();
  EXPECT_LE(all.size(), 5u) << log.Text();
  for (size_t i = 3; i < all.size(); ++i) EXPECT_EQ(all[i], got[2]);
}

}  // namespace
}  // namespace qx::processlist
