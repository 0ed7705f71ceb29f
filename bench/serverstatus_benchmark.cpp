// Decoding a serverStatus reply and flattening it into the points of one sample: the work of
// the status poll every second, on the largest real replies with WiredTiger statistics.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "agents/qx-docpulse/serverstatus/serverstatus.h"
#include "fixtures/serverstatus/fixtures.h"

namespace qx::serverstatus {
namespace {

std::vector<uint8_t> Reply(const char* name, fixtures::Dialect d) {
  return fixtures::LoadReply(fixtures::RealServerStatusPath(name), d);
}

void Run(benchmark::State& state, const std::vector<uint8_t>& reply) {
  if (reply.empty()) {
    state.SkipWithError("fixture not readable");
    return;
  }
  size_t points = 0;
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
  for (auto _ : state) {
    ServerStatus status;
    benchmark::DoNotOptimize(status.UnmarshalBSON(reply.data(), reply.size()).ok());
  }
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
  for (auto _ : state) benchmark::DoNotOptimize(MakeStatusPoints(status));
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
  for (auto _ : state) {
    telemetry::Sample s{1, {}, points.Make(status)};
    s.Set({"agents.qx_docpulse.metrics_sent.count", static_cast<double>(s.Size()), 'c'});
    benchmark::DoNotOptimize(s.Points);
  }
}
BENCHMARK(BM_FlattenReused_4_2_8);

// The status poll's second: a new record decoded, then its points made by the kept StatusPoints.
void BM_Poll_4_2_8(benchmark::State& state) {
  static const auto reply =
      Reply("percona-exporter-get_diagnostic_data-4.2.8.json", fixtures::Dialect::kGoJson);
  StatusPoints points;
  size_t n = 0;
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
  state.counters["points"] = static_cast<double>(n);
}
BENCHMARK(BM_Poll_4_2_8);

}  // namespace
}  // namespace qx::serverstatus
