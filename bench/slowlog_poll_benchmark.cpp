// One poll of the server-log poller over a getLog answer of 1024 real JSON lines (the 6.0 log),
// as a busy server gives it (every line new) and as a quiet one does (none new: every line is
// still decoded to be judged); and the same over the 471 lines of two real text logs (4.0 and
// 4.2). Judged by time (an answer without the server's count of lines written), and, for the
// "ByCount" ones, by that count.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <optional>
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
  qx::runtime::Result<qx::slowlog::LogReply> GetLog() override {
    qx::slowlog::LogReply r{lines};
    if (by_count) r.lines_written = lines.size();
    return r;
  }
  std::vector<std::string> lines;
  bool by_count = false;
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

Window& TextAnswer() {
  static Window* w = [] {
    auto* out = new Window();
    for (const char* name :
         {"mtools-mongod_4.0.13_queryratio.log", "mtools-mongod_4.2.18_x509.log"}) {
      std::ifstream in(qx::testsupport::FixturesDir() + "/log-text/" + name);
      for (std::string line; std::getline(in, line);) out->lines.push_back(line);
    }
    return out;
  }();
  return *w;
}

void Poll(benchmark::State& state, Window& w, size_t want, bool fresh, bool by_count = false) {
  if (w.lines.size() < want) {
    state.SkipWithError("fixture missing");
    return;
  }
  w.by_count = by_count;
  // By count, every line of the answer new: the count at the last poll was 0.
  const qx::slowlog_common::Watermark start{
      "", {}, false, by_count ? std::optional<uint64_t>(0) : std::nullopt};
  qx::runtime::Chan<EventPtr> metrics(2048), samples(2048);
  qx::slowlog_common::SetWatermark(start);
  if (!fresh) (void)qx::slowlog::fetchLogLines(w, metrics, samples);  // the watermark at the end
  uint64_t events = 0;
  for (auto _ : state) {
    if (fresh) qx::slowlog_common::SetWatermark(start);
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

void BM_PollAllNew(benchmark::State& state) { Poll(state, Answer(), 1024, true); }
void BM_PollNoneNew(benchmark::State& state) { Poll(state, Answer(), 1024, false); }
void BM_PollTextAllNew(benchmark::State& state) { Poll(state, TextAnswer(), 471, true); }
void BM_PollTextNoneNew(benchmark::State& state) { Poll(state, TextAnswer(), 471, false); }
void BM_PollAllNewByCount(benchmark::State& state) { Poll(state, Answer(), 1024, true, true); }
void BM_PollNoneNewByCount(benchmark::State& state) { Poll(state, Answer(), 1024, false, true); }
void BM_PollTextNoneNewByCount(benchmark::State& state) {
  Poll(state, TextAnswer(), 471, false, true);
}
BENCHMARK(BM_PollAllNew)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PollAllNewByCount)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PollNoneNewByCount)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PollTextNoneNewByCount)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PollNoneNew)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PollTextAllNew)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PollTextNoneNew)->Unit(benchmark::kMicrosecond);

}  // namespace
