// One poll of the server-log poller over a getLog answer of 1024 real JSON lines (the 6.0 log),
// as a busy server gives it (every line new) and as a quiet one does (none new: every line is
// still decoded to be judged).
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "agents/qx-docpulse/statements/slowlog/slowlog.h"
#include "agents/qx-docpulse/statements/slowlog_common/slowlog_common.h"
#include "core/gzip/gzip.h"
#include "support/paths.h"

namespace {

using qx::slowlog::EventPtr;

class Window final : public qx::slowlog::LogSource {
 public:
  qx::runtime::Result<std::vector<std::string>> GetLog() override { return lines; }
  std::vector<std::string> lines;
};

Window& Answer() {
  static Window* w = [] {
    auto* out = new Window();
    std::ifstream in(
        qx::testsupport::FixturesDir() + "/log-json/hatchet-sample-mongod-6.0.11.log.gz",
        std::ios::binary);
    std::string gz((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto plain = qx::gzip::Decompress(gz, 64 << 20);
    if (!plain.ok()) return out;
    std::istringstream s(*plain);
    std::string line;
    // Past the start-up lines, into the slow operations.
    for (int i = 0; i < 2000 && std::getline(s, line); ++i) {
    }
    while (out->lines.size() < 1024 && std::getline(s, line)) out->lines.push_back(line);
    return out;
  }();
  return *w;
}

void Poll(benchmark::State& state, bool fresh) {
  Window& w = Answer();
  if (w.lines.size() < 1024) {
    state.SkipWithError("fixture missing");
    return;
  }
  qx::runtime::Chan<EventPtr> metrics(2048), samples(2048);
  qx::slowlog_common::SetWatermark({});
  if (!fresh) (void)qx::slowlog::fetchLogLines(w, metrics, samples);  // the watermark at the end
  uint64_t events = 0;
  for (auto _ : state) {
    if (fresh) qx::slowlog_common::SetWatermark({});
    auto r = qx::slowlog::fetchLogLines(w, metrics, samples);
    if (r.ok()) events += r->events;
    state.PauseTiming();
    while (metrics.TryRecv()) {
    }
    while (samples.TryRecv()) {
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(w.lines.size()));
  state.counters["events/poll"] =
      static_cast<double>(events) / static_cast<double>(state.iterations());
}

void BM_PollAllNew(benchmark::State& state) { Poll(state, true); }
void BM_PollNoneNew(benchmark::State& state) { Poll(state, false); }
BENCHMARK(BM_PollAllNew)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PollNoneNew)->Unit(benchmark::kMillisecond);

}  // namespace
