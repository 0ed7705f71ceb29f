// One currentOp command as the current-operations collector runs it, through the real client
// against the MongoDB test server (a 4.2 standalone): the lease, the command, the checked
// stream, the reply's checks and the reading of its operations. The CPU column is this
// thread's processor time, kernel included; the client is single-threaded, so that is all the
// agent spends on it (the server is another process). "user_us" and "sys_us" split it per
// command (getrusage of the thread), "switches" the thread's context switches per command (its
// waits for the server). The load average at the start is in the context: the machine may be
// shared.
//
// BM_CollectorTick and BM_CollectorTickCanned run the collector's whole tick (its 25 commands,
// the decoding, digests and aggregation, the sample) over a busy server's operations: a tenth
// of a second of the soak's load, 100 operations of 1000 shapes. The canned one serves the
// replies captured from the server without a socket, so that instruction counts of the
// collector's own work are steady (valgrind --tool=callgrind, calls of Run::Tick).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "agents/dbconnectors/mongo-connector/connector.h"
#include "agents/dbconnectors/mongo-connector/mongo_client.h"
#include "agents/mongo/processlist/processlist.h"
#include "core/runtime/clock.h"
#include "peers/mongo_peer.h"

namespace qx::processlist {
namespace {

testpeers::MongoPeerOptions World() {
  testpeers::MongoPeerOptions o;
  o.world = "standalone-4.2";
  return o;
}

struct Server {
  testpeers::MongoPeer peer{World()};
  std::shared_ptr<mongoconnector::MongoDBConnector> conn;
  std::string error;

  Server() {
    mongoconnector::ClientOptions o;
    o.host = peer.host();
    o.port = peer.port();
    o.clock = &runtime::RealClock();
    auto client = mongoconnector::Client::Create(o);
    if (!client.ok()) {
      error = client.error().message();
      return;
    }
    if (auto st = (*client)->Ping(); !st.ok()) {
      error = st.error().message();
      return;
    }
    conn = mongoconnector::MongoDBConnector::New(*client, "admin");
  }
};

Server& TheServer() {
  static Server* s = new Server();
  return *s;
}

struct Usage {
  double user_us = 0, sys_us = 0, switches = 0;
};

Usage ThreadUsage() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + t.tv_usec; };
  return {us(u.ru_utime), us(u.ru_stime), static_cast<double>(u.ru_nvcsw + u.ru_nivcsw)};
}

std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// {currentOp: 1, op: <kind>}, encoded once as the collector encodes it.
mongoconnector::Command CurrentOp(const std::string& kind) {
  auto c = mongoconnector::Command::Encode(bsondoc::Document{{"currentOp", 1}, {"op", kind}});
  return std::move(c).value();
}

// Runs `one` (an error text, empty on success) on every command of `commands` in each
// iteration, and reports the counters per command.
template <class One>
void Measure(benchmark::State& state, const std::vector<mongoconnector::Command>& commands,
             const One& one) {
  Server& s = TheServer();
  if (!s.conn) {
    state.SkipWithError(("no test server: " + s.error).c_str());
    return;
  }
  const Usage before = ThreadUsage();
  for (auto _ : state) {
    for (const mongoconnector::Command& cmd : commands) {
      if (const std::string e = one(*s.conn, cmd); !e.empty()) {
        state.SkipWithError(e.c_str());
        return;
      }
    }
  }
  const Usage after = ThreadUsage();
  const auto n = static_cast<double>(state.iterations() * commands.size());
  state.counters["user_us"] = (after.user_us - before.user_us) / n;
  state.counters["sys_us"] = (after.sys_us - before.sys_us) / n;
  state.counters["switches"] = (after.switches - before.switches) / n;
}

// As the collector runs a command: the reply read in place, its operations kept and then
// each decoded.
std::string Collected(const mongoconnector::MongoDBConnector& conn,
                      const mongoconnector::Command& cmd) {
  TickOperations ops;
  auto st = conn.ReadCommandDefaultDB(cmd, [&ops](std::span<const uint8_t> r) { ops.Add(r); });
  if (!st.ok()) return st.error().message();
  ops.ForEach([](const InProgressData& op) { benchmark::DoNotOptimize(op); });
  return {};
}

// The world has no insert in progress, as in a quiet second.
void BM_CurrentOp(benchmark::State& state) { Measure(state, {CurrentOp("insert")}, Collected); }
BENCHMARK(BM_CurrentOp)->MinTime(0.5);

// The same through a copy of the reply's bytes, as the other collectors read their commands.
void BM_CurrentOpReply(benchmark::State& state) {
  const bsondoc::Document cmd{{"currentOp", 1}, {"op", "insert"}};
  Measure(state, {CurrentOp("insert")},
          [&cmd](const mongoconnector::MongoDBConnector& conn, const mongoconnector::Command&) {
            auto r = conn.RunCommandDefaultDB(cmd);
            if (!r.ok()) return r.error().message();
            auto pl = DecodeProcessList(*r);
            benchmark::DoNotOptimize(pl);
            return std::string();
          });
}
BENCHMARK(BM_CurrentOpReply)->MinTime(0.5);

// One tick's commands, every operation kind in turn (those that match the world's operations
// come back with them).
void BM_CurrentOpTick(benchmark::State& state) {
  std::vector<mongoconnector::Command> cmds;
  for (const std::string& kind : OperationKinds()) cmds.push_back(CurrentOp(kind));
  Measure(state, cmds, Collected);
}
BENCHMARK(BM_CurrentOpTick)->MinTime(0.5);

// ---- the collector's whole tick over a busy server ----

constexpr int kBusyOperations = 100;
constexpr int kBusyShapes = 1000;

// The server's currentOp lists `operations` of the load's shapes while it lives.
class Backlog {
 public:
  Backlog(testpeers::MongoPeer& peer, int operations) : peer_(peer) {
    peer_.Control("POST", "/backlog",
                  nlohmann::json{{"operations", operations}, {"distinct", kBusyShapes}}.dump());
  }
  ~Backlog() { peer_.SetCollection("admin.$cmd.currentOp", "null"); }
  Backlog(const Backlog&) = delete;
  Backlog& operator=(const Backlog&) = delete;

 private:
  testpeers::MongoPeer& peer_;
};

class CountingDigests final : public DigestQueue {
 public:
  int QueueQueryDigest(const apiclient::Query&) override {
    offers.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  std::atomic<uint64_t> offers{0};
};

// Each command's reply as captured from the server, served in place without a socket.
class CannedConn final : public MongoConn {
 public:
  explicit CannedConn(std::map<std::string, std::string> replies) : replies_(std::move(replies)) {}
  mongoconnector::DriverResult<mongoconnector::Reply> RunCommand(
      std::string_view, const bsondoc::Document&) override {
    return Unserved();
  }
  mongoconnector::DriverResult<mongoconnector::Reply> RunCommandDefaultDB(
      const bsondoc::Document&) override {
    return Unserved();
  }
  mongoconnector::DriverStatus ReadCommandDefaultDB(
      const mongoconnector::Command& command, const mongoconnector::ReplyReader& read) override {
    auto it = replies_.find(command.bytes());
    if (it == replies_.end()) return Unserved();
    read(std::span(reinterpret_cast<const uint8_t*>(it->second.data()), it->second.size()));
    return {};
  }

 private:
  static mongoconnector::DriverError Unserved() {
    return {mongoconnector::ErrorKind::kOther, "not captured"};
  }
  std::map<std::string, std::string> replies_;
};

// The replies of one tick's commands, by the command's encoding; empty on a failure.
std::map<std::string, std::string> Capture(const mongoconnector::MongoDBConnector& conn) {
  std::map<std::string, std::string> out;
  for (const std::string& kind : OperationKinds()) {
    auto r = conn.RunCommandDefaultDB(bsondoc::Document{{"currentOp", 1}, {"op", kind}});
    if (!r.ok()) return {};
    out.emplace(CurrentOp(kind).bytes(), r->bytes());
  }
  return out;
}

// A collector run one tick at a time on the calling thread.
class TickRig {
 public:
  explicit TickRig(std::shared_ptr<MongoConn> conn) {
    using namespace std::chrono_literals;
    c_.out = out_;
    c_.digests = digests_;
    c_.state = checkin::StartWithTimeout("getProcesslist", 0s, runtime::RealClock());
    c_.conn = std::move(conn);
    c_.host_id = 1;
    c_.clock = &runtime::RealClock();
  }
  // The points of one tick's sample; 0 when it made none.
  size_t Tick() {
    runtime::Chan<runtime::Time> ticks(1);
    (void)ticks.Send(runtime::Time(std::chrono::seconds(1)));
    ticks.Close();
    c_.ticks = ticks;
    GetProcesslist(c_);
    auto s = out_.TryRecv();
    return s ? s->Points->size() : 0;
  }
  uint64_t offers() const { return digests_->offers.load(); }

 private:
  runtime::Chan<telemetry::Sample> out_{1};
  std::shared_ptr<CountingDigests> digests_ = std::make_shared<CountingDigests>();
  Collector c_;
};

void RunTicks(benchmark::State& state, TickRig& rig) {
  const Usage before = ThreadUsage();
  size_t points = 0;
  for (auto _ : state) {
    points = rig.Tick();
    if (points == 0) {
      state.SkipWithError("no sample");
      return;
    }
  }
  const Usage after = ThreadUsage();
  const auto n = static_cast<double>(state.iterations());
  state.counters["user_us"] = (after.user_us - before.user_us) / n;
  state.counters["sys_us"] = (after.sys_us - before.sys_us) / n;
  state.counters["points"] = static_cast<double>(points);
  state.counters["digests"] = static_cast<double>(rig.offers()) / n;
}

void BM_CollectorTick(benchmark::State& state) {
  Server& s = TheServer();
  if (!s.conn) {
    state.SkipWithError(("no test server: " + s.error).c_str());
    return;
  }
  Backlog busy(s.peer, kBusyOperations);
  TickRig rig(FromConnector(s.conn));
  RunTicks(state, rig);
}
BENCHMARK(BM_CollectorTick)->MinTime(1.0)->Unit(benchmark::kMicrosecond);

void BM_CollectorTickCanned(benchmark::State& state) {
  Server& s = TheServer();
  if (!s.conn) {
    state.SkipWithError(("no test server: " + s.error).c_str());
    return;
  }
  std::map<std::string, std::string> replies;
  {
    Backlog busy(s.peer, kBusyOperations);
    replies = Capture(*s.conn);
  }
  if (replies.empty()) {
    state.SkipWithError("the replies could not be captured");
    return;
  }
  TickRig rig(std::make_shared<CannedConn>(std::move(replies)));
  RunTicks(state, rig);
}
BENCHMARK(BM_CollectorTickCanned)->MinTime(1.0)->Unit(benchmark::kMicrosecond);

const int kContext = [] {
  benchmark::AddCustomContext("loadavg", LoadAverage());
  return 0;
}();

}  // namespace
}  // namespace qx::processlist
