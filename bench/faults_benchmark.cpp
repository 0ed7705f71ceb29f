// The fault stage's work per sample: pairing the sample's points into an observation and
// feeding it to the registry's stall detector (its two grids: select, then update every model)
// and pile-up detector; and the whole stage task, a sample in and out through its queues.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "agents/afd/afd.h"
#include "agents/mongo/faults/faults.h"
#include "agents/mongo/faults/pairing.h"
#include "core/runtime/task.h"

namespace qx::faults {
namespace {

constexpr char kOps[] = "mongo.status.opcounters.total";
constexpr char kInflight[] = "mongo.status.inflight_ops.total";

// A status sample of `extra` + 2 points: the counter and the operations in flight of second t.
telemetry::Sample StatusSample(uint32_t t, double ops, int extra) {
  telemetry::Sample s{1, ts::Ts(t), std::make_shared<telemetry::PointMap>()};
  for (int i = 0; i < extra; ++i) s.Set({"mongo.status.metric_" + std::to_string(i), 1, 'g'});
  s.Set({kOps, ops, 'd'});
  s.Set({kInflight, t % 2 ? 52.0 : 50.0, 'g'});
  return s;
}

// A steady server (both grids past their warm-up, models selectable): the common case.
void PairAndDetect(benchmark::State& state, const std::vector<std::string>& detectors) {
  agentafd::FaultDetector registry;
  if (!registry.Register(detectors).ok()) {
    state.SkipWithError("register");
    return;
  }
  Pairing pairing(kOps);
  // One sample per second, reused so that only the stage's work is measured.
  std::vector<telemetry::Sample> samples;
  for (uint32_t t = 1; t <= 64; ++t) samples.push_back(StatusSample(t, 0, 200));
  uint32_t t = 1;
  double ops = 0;
  auto step = [&] {
    telemetry::Sample& s = samples[t % samples.size()];
    s.Timestamp = ts::Ts(t);
    ops += t % 2 ? 1010 : 1000;
    (*s.Points)[kOps].Value = ops;
    if (auto o = pairing.Add(s, kInflight)) {
      benchmark::DoNotOptimize(registry.AddObservation(o->time, o->throughput, o->concurrency));
    }
    ++t;
  };
  for (int i = 0; i < 3000; ++i) step();
  for (auto _ : state) step();
  if (!registry.NewEvents().empty()) state.SkipWithError("a fault in a steady series");
}

void BM_PairAndDetect(benchmark::State& state) { PairAndDetect(state, {"stall", "pile-up"}); }
void BM_PairAndDetectDisk(benchmark::State& state) {
  PairAndDetect(state, {"stall:disk", "pile-up"});
}
BENCHMARK(BM_PairAndDetect);
BENCHMARK(BM_PairAndDetectDisk);

// The stage task itself: each sample is sent in and taken out again before the next.
void BM_StageRoundTrip(benchmark::State& state) {
  runtime::Chan<telemetry::Sample> in(400), out(400);
  runtime::Chan<apiclient::Event> events(40), tracker(5);
  runtime::Chan<runtime::Unit> done(0);
  StageConfig c{in,
                out,
                events,
                tracker,
                kOps,
                {kInflight},
                "mongo.status.pellucor_faults",
                "MongoDB Server",
                done};
  c.disable_pileup_detector = false;
  c.clock = &runtime::RealClock();
  c.uptime = [] { return 100; };
  runtime::Thread stage("detectFaults", [c] { DetectFaults(c); });
  uint32_t t = 1;
  double ops = 0;
  auto step = [&] {
    ops += t % 2 ? 1010 : 1000;
    (void)in.Send(StatusSample(t++, ops, 0));
    benchmark::DoNotOptimize(out.Recv());
  };
  for (int i = 0; i < 3000; ++i) step();
  for (auto _ : state) step();
  in.Close();
  stage.Join();
}
BENCHMARK(BM_StageRoundTrip);

}  // namespace
}  // namespace qx::faults
