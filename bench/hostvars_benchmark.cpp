// One collection's flattening work on the real replies: the parsed options, and on a primary
// the replica-set status and configuration written as JSON (every update-variables seconds).
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>

#include "agents/qx-docpulse/hostvars/hostvars.h"
#include "support/paths.h"

namespace qx::hostvars {
namespace {

// Text that does not parse as JSON gives an empty document instead of an error, so a caller learns
// of it only from what it then looks up or decodes.
bsondoc::Document Fixture(const char* name) {
  std::ifstream in(qx::testsupport::FixturesDir() + "/" + name);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto d = bsondoc::FromJSON(text);
  return d.ok() ? *d : bsondoc::Document{};
}

// Answers each lookup from its argument, so the timed loop never waits on DNS. A host comes back
// as its own canonical name with the trailing dot of an absolute DNS name: "db1" gives "db1.".
class SameName final : public NameResolver {
 public:
  runtime::Result<std::string> LookupCNAME(const std::string& host) override { return host + "."; }
  runtime::Result<std::vector<std::string>> LookupAddr(const std::string& ip) override {
    return std::vector<std::string>{ip};
  }
};

void BM_CmdLineOpts(benchmark::State& state) {
  auto d = Fixture("cmdline/datadog-getCmdLineOpts-replica-primary.json");
  CmdLineOpts o;
  o.Argv = {"/opt/bitnami/mongodb/bin/mongod", "--config=/opt/bitnami/mongodb/conf/mongodb.conf"};
  if (const auto* p = d.Get("parsed")) o.Parsed = *p->get_if<bsondoc::Document>();
  // The options are built once, outside the loop; a new map per pass makes every iteration insert
  // its variables afresh rather than overwrite the last pass's.
  for (auto _ : state) {
    Variables v;
    LoadToMap(o, v);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_CmdLineOpts);

void BM_ReplicaSet(benchmark::State& state) {
  auto status =
      DecodeReplSetStatus(Fixture("replset/datadog-replSetGetStatus-replica-primary.json"));
  int64_t ok = 0;
  auto config = DecodeReplSetConfig(Fixture("replset/datadog-replSetGetConfig.json"), ok);
  // Both results are dereferenced in the loop, so neither may hold an error past this point.
  if (!status.ok() || !config.ok()) {
    state.SkipWithError("fixtures not decoded");
    return;
  }
  SameName r;
  for (auto _ : state) {
    Variables v;
    // Status and configuration go into the same map, so one iteration covers both; only the
    // configuration takes the resolver.
    LoadToMap(*status, v);
    LoadToMap(*config, v, r);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ReplicaSet);

}  // namespace
}  // namespace qx::hostvars
