// Decoding a serverStatus reply and flattening it into the points of one sample: the work of
// the status poll every second, on the largest real replies with WiredTiger statistics.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "agents/qx-docpulse/serverstatus/serverstatus.h"
#include "fixtures/serverstatus/fixtures.h"

// Allocations through operator new, counted where the build replaces it (not with tcmalloc).
namespace {
std::atomic<uint64_t> news{0};
}  // namespace

#ifdef QX_BENCH_COUNT_NEW
// g++ takes the replaced operators for the library's and the free for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  news.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif

namespace qx::serverstatus {
namespace {

// Reports the allocations per iteration since `from` (where they are counted).
void CountAllocations(benchmark::State& state, uint64_t from) {
#ifdef QX_BENCH_COUNT_NEW
  state.counters["allocs"] = static_cast<double>(news.load() - from) /
                             static_cast<double>(std::max<int64_t>(1, state.iterations()));
#else
  (void)state;
  (void)from;
#endif
}

std::vector<uint8_t> Reply(const char* name, fixtures::Dialect d) {
  return fixtures::LoadReply(fixtures::RealServerStatusPath(name), d);
}

void Run(benchmark::State& state, const std::vector<uint8_t>& reply) {
  if (reply.empty()) {
    state.SkipWithError("fixture not readable");
    return;
  }
  size_t points = 0;
  const uint64_t from = news.load();
  for (auto _ : state) {
    ServerStatus status;
    auto s = status.UnmarshalBSON(reply.data(), reply.size());
    if (!s.ok()) {
      state.SkipWithError(s.error().message().c_str());
      return;
    }
    auto p = MakeStatusPoints(status);
    points = p->size();
    benchmark::DoNotOptimize(p);
  }
  CountAllocations(state, from);
  state.counters["points"] = static_cast<double>(points);
  state.counters["reply_bytes"] = static_cast<double>(reply.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}

// 4.2.8, 36 KB of BSON: the largest real reply, with WiredTiger, tcmalloc and 7 lock resources.
void BM_DecodeAndFlatten_4_2_8(benchmark::State& state) {
  static const auto reply =
      Reply("percona-exporter-get_diagnostic_data-4.2.8.json", fixtures::Dialect::kGoJson);
  Run(state, reply);
}
BENCHMARK(BM_DecodeAndFlatten_4_2_8);

// 4.0.25, 35 KB, typed as the server sent it.
void BM_DecodeAndFlatten_4_0_25(benchmark::State& state) {
  static const auto reply = Reply("otel-admin40-4.0.25.json", fixtures::Dialect::kExtended);
  Run(state, reply);
}
BENCHMARK(BM_DecodeAndFlatten_4_0_25);

// The decoding alone, on the same 4.2.8 reply.
void BM_Decode_4_2_8(benchmark::State& state) {
  static const auto reply =
      Reply("percona-exporter-get_diagnostic_data-4.2.8.json", fixtures::Dialect::kGoJson);
  const uint64_t from = news.load();
  for (auto _ : state) {
    ServerStatus status;
    benchmark::DoNotOptimize(status.UnmarshalBSON(reply.data(), reply.size()).ok());
  }
  CountAllocations(state, from);
}
BENCHMARK(BM_Decode_4_2_8);

// The flattening alone (building the points and freeing them), on the same reply.
void BM_Flatten_4_2_8(benchmark::State& state) {
  static const auto reply =
      Reply("percona-exporter-get_diagnostic_data-4.2.8.json", fixtures::Dialect::kGoJson);
  ServerStatus status;
  if (!status.UnmarshalBSON(reply.data(), reply.size()).ok()) {
    state.SkipWithError("fixture does not decode");
    return;
  }
  const uint64_t from = news.load();
  for (auto _ : state) benchmark::DoNotOptimize(MakeStatusPoints(status));
  CountAllocations(state, from);
}
BENCHMARK(BM_Flatten_4_2_8);

// The points made by a StatusPoints kept across seconds, as the status poll makes them: each
// map comes back once its holder (here the loop, having added the sender's count point) lets go.
void BM_FlattenReused_4_2_8(benchmark::State& state) {
  static const auto reply =
      Reply("percona-exporter-get_diagnostic_data-4.2.8.json", fixtures::Dialect::kGoJson);
  ServerStatus status;
  if (!status.UnmarshalBSON(reply.data(), reply.size()).ok()) {
    state.SkipWithError("fixture does not decode");
    return;
  }
  StatusPoints points;
  (void)points.Make(status);  // the first second builds the map
  const uint64_t from = news.load();
  for (auto _ : state) {
    telemetry::Sample s{1, {}, points.Make(status)};
    s.Set({"agents.qx_docpulse.metrics_sent.count", static_cast<double>(s.Size()), 'c'});
    benchmark::DoNotOptimize(s.Points);
  }
  CountAllocations(state, from);
}
BENCHMARK(BM_FlattenReused_4_2_8);

// The status poll's second: a new record decoded, then its points made by the kept StatusPoints.
void BM_Poll_4_2_8(benchmark::State& state) {
  static const auto reply =
      Reply("percona-exporter-get_diagnostic_data-4.2.8.json", fixtures::Dialect::kGoJson);
  StatusPoints points;
  size_t n = 0;
  {
    ServerStatus first;  // the first second builds the map
    if (first.UnmarshalBSON(reply.data(), reply.size()).ok()) (void)points.Make(first);
  }
  const uint64_t from = news.load();
  for (auto _ : state) {
    ServerStatus status;
    if (!status.UnmarshalBSON(reply.data(), reply.size()).ok()) {
      state.SkipWithError("fixture does not decode");
      return;
    }
    telemetry::Sample s{1, {}, points.Make(status)};
    n = s.Size();
    s.Set({"agents.qx_docpulse.metrics_sent.count", static_cast<double>(n), 'c'});
    benchmark::DoNotOptimize(s.Points);
  }
  CountAllocations(state, from);
  state.counters["points"] = static_cast<double>(n);
}
BENCHMARK(BM_Poll_4_2_8);

}  // namespace
}  // namespace qx::serverstatus
