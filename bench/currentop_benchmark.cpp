// One currentOp command as the current-operations collector runs it, through the real client
// against the MongoDB test server (a 4.2 standalone): the lease, the command, the checked
// stream, the reply's checks and its decoding. The CPU column is this thread's processor time,
// kernel included; the client is single-threaded, so that is all the agent spends on it (the
// server is another process). "user_us" and "sys_us" split it per command (getrusage of the
// thread), "switches" the thread's context switches per command (its waits for the server). The
// load average at the start is in the context: the machine may be shared.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <memory>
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

void PerCommand(benchmark::State& state, const Usage& before, double commands) {
  const Usage after = ThreadUsage();
  state.counters["user_us"] = (after.user_us - before.user_us) / commands;
  state.counters["sys_us"] = (after.sys_us - before.sys_us) / commands;
  state.counters["switches"] = (after.switches - before.switches) / commands;
}

std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// {currentOp: 1, op: "insert"} as the collector runs and decodes it; the world has no insert in
// progress, as in a quiet second.
void BM_CurrentOp(benchmark::State& state) {
  Server& s = TheServer();
  if (!s.conn) {
    state.SkipWithError(("no test server: " + s.error).c_str());
    return;
  }
  auto conn = FromConnector(s.conn);
  const bsondoc::Document cmd{{"currentOp", 1}, {"op", "insert"}};
  const Usage before = ThreadUsage();
  for (auto _ : state) {
    auto r = conn->RunCommandDocumentDefaultDB(cmd);
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    ProcessList pl = DecodeProcessList(std::move(*r));
    benchmark::DoNotOptimize(pl);
  }
  PerCommand(state, before, static_cast<double>(state.iterations()));
}
BENCHMARK(BM_CurrentOp)->MinTime(0.5);

// The same through the reply's bytes, as the other collectors read their commands.
void BM_CurrentOpReply(benchmark::State& state) {
  Server& s = TheServer();
  if (!s.conn) {
    state.SkipWithError(("no test server: " + s.error).c_str());
    return;
  }
  const bsondoc::Document cmd{{"currentOp", 1}, {"op", "insert"}};
  const Usage before = ThreadUsage();
  for (auto _ : state) {
    auto r = s.conn->RunCommandDefaultDB(cmd);
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    auto pl = DecodeProcessList(*r);
    benchmark::DoNotOptimize(pl);
  }
  PerCommand(state, before, static_cast<double>(state.iterations()));
}
BENCHMARK(BM_CurrentOpReply)->MinTime(0.5);

// One tick's commands, every operation kind in turn (those that match the world's operations
// come back with them).
void BM_CurrentOpTick(benchmark::State& state) {
  Server& s = TheServer();
  if (!s.conn) {
    state.SkipWithError(("no test server: " + s.error).c_str());
    return;
  }
  auto conn = FromConnector(s.conn);
  std::vector<bsondoc::Document> cmds;
  for (const std::string& kind : OperationKinds()) {
    cmds.push_back(bsondoc::Document{{"currentOp", 1}, {"op", kind}});
  }
  const Usage before = ThreadUsage();
  for (auto _ : state) {
    for (const auto& cmd : cmds) {
      auto r = conn->RunCommandDocumentDefaultDB(cmd);
      if (!r.ok()) {
        state.SkipWithError(r.error().message().c_str());
        return;
      }
      ProcessList pl = DecodeProcessList(std::move(*r));
      benchmark::DoNotOptimize(pl);
    }
  }
  PerCommand(state, before, static_cast<double>(state.iterations() * cmds.size()));
}
BENCHMARK(BM_CurrentOpTick)->MinTime(0.5);

const int kContext = [] {
  benchmark::AddCustomContext("loadavg", LoadAverage());
  return 0;
}();

}  // namespace
}  // namespace qx::processlist
