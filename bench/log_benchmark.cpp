// One log line written to the log file: a message of ordinary text, and one of outside text
// holding line feeds and escape characters, which the writer escapes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "log/log.h"

namespace {

void WriteLines(benchmark::State& state, const std::string& message) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("qx-bench-log-" + std::to_string(::getpid()) + ".log"))
                               .string();
  qx::logfile::Options opts;
  if (!qx::log::UseLogfile(path, &opts, qx::runtime::RealClock()).ok()) {
    state.SkipWithError("cannot open the log file");
    return;
  }
  for (auto _ : state) qx::log::Printf("query failed: {}", message);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
  qx::log::UseStderr();
  std::filesystem::remove(path);
}

void BM_LogLinePlain(benchmark::State& state) { WriteLines(state, std::string(200, 'x')); }
BENCHMARK(BM_LogLinePlain);

void BM_LogLineWithControls(benchmark::State& state) {
  std::string m;
  for (int i = 0; i < 10; ++i) m += "line of the server\n\x1b[2J";
  WriteLines(state, m);
}
BENCHMARK(BM_LogLineWithControls);

}  // namespace
