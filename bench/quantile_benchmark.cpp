// Inserts into the targeted-quantile stream of the query families (target 0.99): values in
// random, ascending and descending order, per value; queries, from the buffer (k values, sorted
// on the query) and from the summary; and the per-family second (a few values, the p99, a
// reset).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "perks/quantile/quantile.h"

namespace qx::quantile {
namespace {

std::vector<double> Values(int order) {
  std::vector<double> v(1 << 20);
  std::mt19937_64 g(1);
  std::lognormal_distribution<double> latency(13, 1.5);  // nanoseconds, around 0.4 ms
  for (double& x : v) x = latency(g);
  if (order == 1) std::sort(v.begin(), v.end());
  if (order == 2) std::sort(v.rbegin(), v.rend());
  return v;
}

void BM_Insert(benchmark::State& state) {
  const std::vector<double> v = Values(static_cast<int>(state.range(0)));
  Stream s = NewTargeted({0.99});
  s.SetEpsilon(state.range(1) == 0 ? 0.01 : 0.001);
  size_t i = 0;
  for (auto _ : state) {
    s.Insert(v[i]);
    i = (i + 1) & (v.size() - 1);
  }
  benchmark::DoNotOptimize(s.Query(0.99));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["summary"] = static_cast<double>(s.SummarySize());
}
BENCHMARK(BM_Insert)
    ->ArgNames({"order", "eps"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}});  // order: random, ascending, descending; eps 0.01, 0.001

// A query of k buffered values, inserted unsorted since the last query: the sort and the
// nearest rank.
void BM_QueryBuffer(benchmark::State& state) {
  const std::vector<double> v = Values(0);
  const auto k = static_cast<size_t>(state.range(0));
  // Streams filled in batches with the timer paused, so that pausing costs little per query.
  std::vector<Stream> streams(1024, NewTargeted({0.99}));
  size_t next = streams.size();
  size_t i = 0;
  for (auto _ : state) {
    if (next == streams.size()) {
      state.PauseTiming();
      for (Stream& s : streams) {
        s.Reset();
        for (size_t j = 0; j < k; ++j) s.Insert(v[i++ & (v.size() - 1)]);
      }
      next = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(streams[next++].Query(0.99));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_QueryBuffer)->ArgName("k")->Arg(4)->Arg(100)->Arg(499);

// A query of the summary of a million values, nothing buffered.
void BM_QuerySummary(benchmark::State& state) {
  const std::vector<double> v = Values(0);
  Stream s = NewTargeted({0.99});
  s.SetEpsilon(state.range(0) == 0 ? 0.01 : 0.001);
  for (double x : v) s.Insert(x);
  (void)s.Query(0.99);  // flushes what is left in the buffer
  for (auto _ : state) benchmark::DoNotOptimize(s.Query(0.99));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["summary"] = static_cast<double>(s.SummarySize());
}
BENCHMARK(BM_QuerySummary)->ArgName("eps")->Arg(0)->Arg(1);  // 0.01, 0.001

void BM_FamilySecond(benchmark::State& state) {
  const std::vector<double> v = Values(0);
  Stream s = NewTargeted({0.99});
  size_t i = 0;
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k) s.Insert(v[i++ & (v.size() - 1)]);
    benchmark::DoNotOptimize(s.Query(0.99));
    s.Reset();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FamilySecond);

}  // namespace
}  // namespace qx::quantile
