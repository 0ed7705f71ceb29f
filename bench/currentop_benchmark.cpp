// One currentOp command as the current-operations collector runs it, through the real client
// against the MongoDB test server (a 4.2 standalone): the lease, the command, the checked
// stream, the reply's checks and the reading of its operations. The CPU column is this
// thread's processor time, kernel included; the client is single-threaded, so that is all the
// agent spends on it (the server is another process). "user_us" and "sys_us" split it per
// command (getrusage of the thread), "switches" the thread's context switches per command (its
// waits for the server). The load average at the start is in the context: the machine may be
// shared.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <fstream>
#include <memory>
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

const int kContext = [] {
  benchmark::AddCustomContext("loadavg", LoadAverage());
  return 0;
}();

}  // namespace
}  // namespace qx::processlist
