// The query path's selection: the sample filter chain on one event (a few hundred distinct
// queries, mostly ordinary, some long-running), and an offer to the digest queue of an id it
// already knows (what nearly every event of a busy server costs). Items are events.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

#include "agents/dbagent/samples/samplestats.h"
#include "agents/queries/digestqueue.h"
#include "agents/queries/test_event.h"

namespace qx {
namespace {

std::vector<queries::testing::Event> Events(size_t n) {
  std::mt19937_64 g(1);
  std::lognormal_distribution<double> latency(13, 1.5);
  std::vector<queries::testing::Event> out(n);
  for (auto& e : out) {
    e.id = 0x9e3779b97f4a7c15ull * (g() % 300 + 1);
    e.text = "db.orders.find({status: \"A\", qty: {$lt: 30}})";
    e.duration = static_cast<int64_t>(latency(g));
  }
  return out;
}

void BM_SampleFilterChain(benchmark::State& state) {
  auto events = Events(10000);
  filter::FilterChain chain = dbagent::NewSampleFilterChain(dbagent::SampleSettings{});
  runtime::Time now(std::chrono::seconds(1700000000));
  size_t i = 0, sampled = 0;
  for (auto _ : state) {
    auto& e = events[i++ % events.size()];
    if (i % 100 == 0) now += std::chrono::seconds(1);  // 100 events a second
    filter::Result r = chain.Check(now, e);
    sampled += r.Sample() && !r.Drop();
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["sampled"] = static_cast<double>(sampled);
}
BENCHMARK(BM_SampleFilterChain);

void BM_DigestQueueKnownOffer(benchmark::State& state) {
  runtime::Chan<runtime::Time> ticks(0);
  auto q = std::move(*queries::NewDigestQueue(2000, 20000, 0,
                                              queries::FromAPIClient(apiclient::NewClient("t")),
                                              ticks, nullptr, runtime::RealClock()));
  apiclient::Query rec;
  rec.Digest = "db.orders.find(status:?,qty:{$lt:?})";
  for (uint64_t id = 1; id <= 1000; ++id) {
    rec.Id = id;
    (void)q->QueueQueryDigest(rec);
  }
  uint64_t id = 0;
  for (auto _ : state) {
    rec.Id = id++ % 1000 + 1;
    benchmark::DoNotOptimize(q->QueueQueryDigest(rec));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  ticks.Close();
  q->Done().Wait();
}
BENCHMARK(BM_DigestQueueKnownOffer);

}  // namespace
}  // namespace qx
