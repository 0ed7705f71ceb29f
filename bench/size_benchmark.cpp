// One ranking round of the size collector's statistics tick: the batch of least recently read
// collections and the sample of the six top-N lists and the databases, over collections spread
// evenly across 100 databases, every one already read. And the figures of one collStats reply
// (a real server's, with its storage engine's section), read as the tick reads them and, for
// comparison, through a full decode.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agents/dbconnectors/mongo-connector/reply_fields.h"
#include "agents/mongo/size/size.h"
#include "support/paths.h"

namespace qx::size {
namespace {

// Letters only, so that every name stays its own entry when digits are digested.
std::string Letters(int64_t i) {
  std::string s;
  do {
    s.push_back(static_cast<char>('a' + i % 26));
    i /= 26;
  } while (i > 0);
  return s;
}

std::vector<tableWork> Collections(int64_t n) {
  std::vector<tableWork> t;
  t.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    const double v = static_cast<double>((i * 7919) % 100003);
    t.push_back(tableWork{{"tenant_db_" + Letters(i % 100), "Collection-" + Letters(i) + "_events"},
                          1 + i % 500,
                          {v, v * 64, 64, v * 80, static_cast<double>(1 + i % 5), v * 16},
                          {},
                          {}});
    SetMetricNames(t.back());  // as the statistics task does once per new collection
  }
  // In the order the statistics task holds them (a map by namespace).
  std::sort(t.begin(), t.end(), [](const tableWork& a, const tableWork& b) { return a.ns < b.ns; });
  return t;
}

void BM_RankingRound(benchmark::State& state) {
  const auto tables = Collections(state.range(0));
  std::vector<const tableWork*> ptrs;
  for (const auto& t : tables) ptrs.push_back(&t);
  size_t points = 0;
  for (auto _ : state) {
    auto batch = rankLimit(ptrs, 1);
    auto p = SizePoints(ptrs, 50, 50);
    benchmark::DoNotOptimize(batch);
    points = p ? p->size() : 0;
    benchmark::DoNotOptimize(p);
  }
  state.counters["points"] = static_cast<double>(points);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RankingRound)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNLogN);

mongoconnector::Reply RealCollStats() {
  std::ifstream in(testsupport::FixturesDir() + "/sizes/datadog-collstats-foo-mongos.json");
  std::stringstream json;
  json << in.rdbuf();
  auto doc = bsondoc::FromJSON(json.str());
  auto bytes = doc.ok() ? bsondoc::Encode(*doc) : runtime::Result<std::string>(doc.error());
  return mongoconnector::Reply(bytes.ok() ? *bytes : std::string());
}

void BM_CollStatsFromReply(benchmark::State& state) {
  const auto reply = RealCollStats();
  for (auto _ : state) benchmark::DoNotOptimize(CollStatsFromReply(reply));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_CollStatsFromReply);

void BM_CollStatsFullDecode(benchmark::State& state) {
  const auto reply = RealCollStats();
  for (auto _ : state) {
    auto doc = reply.Decode();
    benchmark::DoNotOptimize(mongoconnector::NumberOf(doc->Get("count")));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_CollStatsFullDecode);

}  // namespace
}  // namespace qx::size
