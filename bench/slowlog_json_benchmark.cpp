// Parsing the real 6.0 JSON server log (27,995 lines, 22.7 MB), one line at a time on one core.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "agents/qx-docpulse/statements/slowlog_json/slowlog_json.h"
#include "core/gzip/gzip.h"
#include "support/paths.h"

namespace {

// Unpacks the log on the first call only; later calls return the same vector. An unreadable or
// damaged fixture gives an empty vector, not an error, so callers must test for that.
const std::vector<std::string>& Lines() {
  static const std::vector<std::string> lines = [] {
    std::ifstream in(
        qx::testsupport::FixturesDir() + "/log-json/hatchet-sample-mongod-6.0.11.log.gz",
        std::ios::binary);
    std::string gz((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // 64 << 20 is 67,108,864 bytes, well above the 22.7 MB of the plain log.
    auto plain = qx::gzip::Decompress(gz, 64 << 20);
    std::vector<std::string> out;
    if (!plain.ok()) return out;
    std::istringstream s(*plain);
    std::string line;
    while (std::getline(s, line)) out.push_back(line);
    return out;
  }();
  return lines;
}

void BM_ParseRealJsonLog(benchmark::State& state) {
  const auto& lines = Lines();
  if (lines.empty()) {
    state.SkipWithError("fixture missing");
    return;
  }
  int64_t bytes = 0, n = 0;
  for (auto _ : state) {
    for (const auto& l : lines) {
      // Set again before every line, so that each parse starts from the same empty watermark. This
      // call is inside the timed loop.
      qx::slowlog_common::SetWatermark({});
      auto r = qx::slowlog_json::ParseLogLine(l);
      benchmark::DoNotOptimize(r);
      // Line ends are not counted, since getline drops them.
      bytes += static_cast<int64_t>(l.size());
      ++n;
    }
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_ParseRealJsonLog)->Unit(benchmark::kMillisecond);

}  // namespace
