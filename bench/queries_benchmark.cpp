// One second's fold of 10,000 query events into the metric families, then the emission, as the
// profiler and server-log pollers feed it: a few hundred distinct queries over a handful of
// databases, users, callers and verbs. Items are events. Then the emission alone, of such a
// second and of a second without events.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "agents/queries/family_fold.h"
#include "agents/queries/test_event.h"

namespace qx::queries {
namespace {

std::vector<testing::Event> Events(size_t n) {
  std::mt19937_64 g(1);
  std::lognormal_distribution<double> latency(13, 1.5);
  const char* dbs[] = {"shop", "shop_eu01", "analytics", "Users-2024", "inventory"};
  const char* users[] = {"app", "report", "admin", ""};
  const char* verbs[] = {"find", "aggregate", "update", "insert", "getmore", "count"};
  const char* actions[] = {"query", "query", "query", "command", "fetch"};
  std::vector<testing::Event> out(n);
  for (auto& e : out) {
    e.id = 0x9e3779b97f4a7c15ull * (g() % 300 + 1);
    e.action = actions[g() % 5];
    e.db = dbs[g() % 5];
    e.user = users[g() % 4];
    e.origin = "10.0.0." + std::to_string(g() % 20) + ":" + std::to_string(40000 + g() % 2000);
    e.verb = verbs[g() % 6];
    e.cursor = e.verb == "getmore";
    e.duration = static_cast<int64_t>(latency(g));
    e.lock = e.duration / 10;
    e.examined = g() % 1000;
    e.sent = g() % 100;
    e.slow = e.duration > 100'000'000;
  }
  return out;
}

Settings FoldSettings() {
  Settings s;
  s.host_id = 1;
  return s;
}

// A fold as the pollers feed it, one second of events at a time.
struct Folding {
  runtime::ManualClock clock;
  FamilyFold fold{FoldSettings(), runtime::Chan<QueryTag>(kQueryTagQueueSize), nullptr, clock};
  runtime::Time second = clock.Now();

  // The events spread over the next second; `second` is then its end.
  void Add(const std::vector<testing::Event>& events) {
    const auto gap = std::chrono::nanoseconds(std::chrono::seconds(1)) / events.size();
    for (const auto& e : events) {
      clock.Advance(gap);
      fold.Add(e);
    }
    second += std::chrono::seconds(1);
  }
};

void BM_FoldOneSecond(benchmark::State& state) {
  const auto events = Events(10000);
  Folding f;
  for (auto _ : state) {
    f.Add(events);
    benchmark::DoNotOptimize(f.fold.Tick(f.second));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * events.size()));
  state.counters["families"] = static_cast<double>(f.fold.FamilyCount());
}
BENCHMARK(BM_FoldOneSecond)->Unit(benchmark::kMillisecond);

// The emission alone: the second's sample of every family the fold holds.
void BM_EmitSecond(benchmark::State& state) {
  const auto events = Events(10000);
  Folding f;
  size_t points = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.Add(events);
    state.ResumeTiming();
    auto s = f.fold.Tick(f.second);
    points = s ? s->Size() : 0;
    benchmark::DoNotOptimize(s);
  }
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_EmitSecond)->Unit(benchmark::kMicrosecond);

// A second without events: every family the fold holds is passed over.
void BM_EmitQuietSecond(benchmark::State& state) {
  Folding f;
  f.Add(Events(10000));
  (void)f.fold.Tick(f.second);
  for (auto _ : state) {
    f.second += std::chrono::seconds(1);
    benchmark::DoNotOptimize(f.fold.Tick(f.second));
  }
  state.counters["families"] = static_cast<double>(f.fold.FamilyCount());
}
BENCHMARK(BM_EmitQuietSecond)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qx::queries
