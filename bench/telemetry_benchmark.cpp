// Metric-name reductions on database and collection names as servers report them, and the
// round of a sample through the aggregator sender (set one point, flatten).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/aggregator/aggregator.h"
#include "core/telemetry/telemetry.h"

namespace qx::telemetry {
namespace {

const std::vector<std::string>& Names() {
  static const std::vector<std::string> names = {
      "admin",
      "orders",
      "Customer-Profiles",
      "analytics_2024_q3",
      "user.sessions.v2",
      "ReportingDB-EU-West-1",
      "inventory.items",
      "app_events_archive_2023_12_31",
      "system.profile",
      "tenant_0042_billing",
      "Caf\xc3\xa9-Ventes",
      "shard07.chunks.metadata",
  };
  return names;
}

size_t TotalBytes() {
  size_t n = 0;
  for (const auto& s : Names()) n += s.size();
  return n;
}

template <std::string (*F)(std::string_view)>
void BM_Reduce(benchmark::State& state) {
  const auto& names = Names();
  for (auto _ : state) {
    for (const auto& n : names) benchmark::DoNotOptimize(F(n));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * names.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes()));
}
BENCHMARK_TEMPLATE(BM_Reduce, ScrubMetricNameComponent)->Name("BM_ScrubMetricNameComponent");
BENCHMARK_TEMPLATE(BM_Reduce, ScrubMetricName)->Name("BM_ScrubMetricName");
BENCHMARK_TEMPLATE(BM_Reduce, DigestNumbers)->Name("BM_DigestNumbers");

// A metric name built in one reused buffer: "host.dbs." + component + ".size".
void BM_ScrubComponentAppend(benchmark::State& state) {
  const auto& names = Names();
  std::string buf;
  for (auto _ : state) {
    for (const auto& n : names) {
      buf.assign("host.dbs.");
      ScrubMetricNameComponent(buf, n);
      buf.append(".size");
      benchmark::DoNotOptimize(buf.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * names.size()));
}
BENCHMARK(BM_ScrubComponentAppend);

// What the aggregator sender does with each sample: count it, set its own point, flatten.
void BM_SampleSetOneAndFlatten(benchmark::State& state) {
  const int points = static_cast<int>(state.range(0));
  Sample s{1, ts::Ts(1700000000u), std::make_shared<PointMap>()};
  for (int i = 0; i < points; ++i) {
    s.Set({"mongo.status.opcounters.metric_" + std::to_string(i), double(i), 'd'});
  }
  for (auto _ : state) {
    s.Set({"agents.qx_docpulse.metrics_sent.count", double(s.Size()), 'c'});
    benchmark::DoNotOptimize(s.GetObservations());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (points + 1)));
}
BENCHMARK(BM_SampleSetOneAndFlatten)->Arg(40)->Arg(480);

// The packed sender's walk of sample maps built elsewhere: many maps of a second's points, more
// than the caches hold, each packed into datagrams straight from its nodes.
void BM_PackColdMaps(benchmark::State& state) {
  const int maps = 256, points = static_cast<int>(state.range(0));
  std::vector<std::shared_ptr<PointMap>> all;
  for (int m = 0; m < maps; ++m) {
    Sample s{1, ts::Ts(1700000000u), std::make_shared<PointMap>()};
    for (int i = 0; i < points; ++i) {
      s.Set({"host.tables.tenant_" + std::to_string(m) + "_orders_" + std::to_string(i) +
                 ".data_length",
             double(i), 'g'});
    }
    all.push_back(s.Points);
  }
  std::vector<char> buf(aggregator::kMaxDatagramSize);
  size_t datagrams = 0;
  for (auto _ : state) {
    for (const auto& p : all) {
      for (auto it = p->cbegin(); it != p->cend();) {
        const auto packed =
            aggregator::encodeObservationsBinbuf(1, ts::Ts(1700000000u), it, p->cend(), buf);
        if (packed.Count == 0) break;
        it = std::next(it, static_cast<std::ptrdiff_t>(packed.Count));
        benchmark::DoNotOptimize(packed.Datagram.data());
        ++datagrams;
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * maps * points);
  benchmark::DoNotOptimize(datagrams);
}
BENCHMARK(BM_PackColdMaps)->Arg(1000);

}  // namespace
}  // namespace qx::telemetry
