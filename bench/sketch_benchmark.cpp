// The fixed-size query structures on their hot paths and at creation: the sketches' updates
// over a sketch sized as the query-tag, rejected-database and filter sketches are, a reset, and
// the digest queue's LRU set pushing a stream of query ids with repeats. Items are keys.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "agents/proto/utils/u64lru/u64lru.h"
#include "core/stats/sketch/lastseen32/lastseen32.h"
#include "core/stats/sketch/lastseen32p/lastseen32p.h"
#include "core/stats/sketch/set/set.h"

namespace qx {
namespace {

std::vector<uint64_t> Keys(size_t n, uint64_t distinct) {
  std::mt19937_64 g(7);
  std::vector<uint64_t> out(n);
  for (auto& k : out) k = 0x9e3779b97f4a7c15ull * (g() % distinct + 1);
  return out;
}

void BM_SetUpdate(benchmark::State& st) {
  auto s = set::NewSketch(st.range(0));
  const auto keys = Keys(4096, 2 * static_cast<uint64_t>(st.range(0)));
  for (auto _ : st) {
    for (uint64_t k : keys) benchmark::DoNotOptimize(s->Update(k));
  }
  st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(keys.size()));
}
BENCHMARK(BM_SetUpdate)->Arg(7500)->Arg(1000000);

// The last-seen sketches share their update loop; New makes the sketch.
template <auto New>
void BM_LookupAndUpdate(benchmark::State& st) {
  auto s = New(st.range(0));
  const auto keys = Keys(4096, 2 * static_cast<uint64_t>(st.range(0)));
  uint32_t now = 1;
  for (auto _ : st) {
    for (uint64_t k : keys) benchmark::DoNotOptimize(s->LookupAndUpdate(k, now));
    ++now;
  }
  st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(keys.size()));
}
BENCHMARK(BM_LookupAndUpdate<lastseen32::NewSketch>)->Arg(1000)->Arg(100000);
BENCHMARK(BM_LookupAndUpdate<lastseen32p::NewSketch>)->Arg(7500)->Arg(100000);

// A reset after a handful of keys, as a sample filter's sketch sees in a quiet interval.
void BM_LastSeen32Reset(benchmark::State& st) {
  auto s = lastseen32::NewSketch(st.range(0));
  const auto keys = Keys(64, 1u << 30);
  for (auto _ : st) {
    for (uint64_t k : keys) (void)s->Update(k, 5);
    s->Reset();
  }
}
BENCHMARK(BM_LastSeen32Reset)->Arg(1000)->Arg(100000);

// Creation and first use of a few keys: what a structure costs at start.
void BM_NewLastSeen32pAndTouch(benchmark::State& st) {
  const auto keys = Keys(16, 1u << 30);
  for (auto _ : st) {
    auto s = lastseen32p::NewSketch(st.range(0));
    for (uint64_t k : keys) benchmark::DoNotOptimize(s->LookupAndUpdate(k, 9));
  }
}
BENCHMARK(BM_NewLastSeen32pAndTouch)->Arg(7500)->Arg(100000);

void BM_LruPush(benchmark::State& st) {
  const auto cap = static_cast<uint32_t>(st.range(0));
  auto l = u64lru::Lru::New(cap);
  const auto keys = Keys(4096, 2 * static_cast<uint64_t>(cap));
  for (auto _ : st) {
    for (uint64_t k : keys) benchmark::DoNotOptimize(l->Push(k));
  }
  st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(keys.size()));
}
BENCHMARK(BM_LruPush)->Arg(1000)->Arg(100000);

void BM_NewLruAndFill(benchmark::State& st) {
  const auto keys = Keys(256, 1u << 30);
  for (auto _ : st) {
    auto l = u64lru::Lru::New(static_cast<uint32_t>(st.range(0)));
    for (uint64_t k : keys) benchmark::DoNotOptimize(l->Push(k));
  }
}
BENCHMARK(BM_NewLruAndFill)->Arg(1000)->Arg(100000);

}  // namespace
}  // namespace qx
