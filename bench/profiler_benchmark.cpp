// The profiler's hot paths: one real entry to its event, and one refresh of 2,000 databases
// through the poller's fixed pool of readers (threads counted while the reads run).
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "agents/qx-docpulse/statements/profiler/entries/entries.h"
#include "agents/qx-docpulse/statements/profiler/poller/poller.h"
#include "agents/qx-docpulse/statements/queryevent/queryevent.h"
#include "core/polytick/polytick.h"
#include "log/log.h"
#include "support/paths.h"

namespace qx::profilerpoller {
namespace {

using bsondoc::Document;

std::vector<Document> RealRows() {
  std::ifstream in(qx::testsupport::FixturesDir() + "/profile/datadog-system.profile.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::vector<Document> rows;
  auto arr = bsondoc::FromJSON(text);
  if (!arr.ok()) return rows;
  for (auto& e : *arr) rows.push_back(e.value.get<Document>());
  return rows;
}

void BM_ParseRealEntry(benchmark::State& state) {
  const auto rows = RealRows();
  size_t i = 0;
  for (auto _ : state) {
    profiler::profilerRow row;
    (void)profiler::DecodeRow(rows[i++ % rows.size()], row);
    auto ev = profiler::parseRow(row);
    benchmark::DoNotOptimize(ev);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseRealEntry);

// The raw entries a read receives: the real ones with the read's projection.
std::vector<std::string> ProjectedRawRows() {
  const auto& keys = profiler::ProfileProjectionKeys();
  std::vector<std::string> raw;
  for (const auto& r : RealRows()) {
    Document d;
    for (const auto& e : r) {
      if (std::find(keys.begin(), keys.end(), e.name) != keys.end()) d.push_back(e);
    }
    raw.push_back(*bsondoc::Encode(d));
  }
  return raw;
}

// As a read took an entry before: its bytes checked and decoded into a document, which is
// then decoded into the row.
void BM_RawEntryToEvent(benchmark::State& state) {
  const std::vector<std::string> raw = ProjectedRawRows();
  size_t i = 0;
  for (auto _ : state) {
    const std::string& b = raw[i++ % raw.size()];
    auto doc = bsondoc::DecodeValidUtf8(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    profiler::profilerRow row;
    (void)profiler::DecodeRow(std::move(*doc), row);
    auto ev = profiler::parseRow(row);
    benchmark::DoNotOptimize(ev);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawEntryToEvent);

// As a read takes an entry: its bytes checked where they lie in the driver's batch and
// decoded straight into the row.
void BM_BsonEntryToEvent(benchmark::State& state) {
  const std::vector<std::string> raw = ProjectedRawRows();
  size_t i = 0;
  for (auto _ : state) {
    const std::string& b = raw[i++ % raw.size()];
    if (!bsondoc::ValidUtf8(reinterpret_cast<const uint8_t*>(b.data()), b.size())) break;
    profiler::profilerRow row;
    (void)profiler::DecodeRowBson(b, row);
    auto ev = profiler::parseRow(row);
    benchmark::DoNotOptimize(ev);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BsonEntryToEvent);

int Threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Every database has a profiler collection with the four real entries; each read reports its
// end and the process's thread count at that moment.
class Server final : public ProfileServer {
 public:
  explicit Server(const std::vector<Document>& rows) {
    for (const Document& d : rows) rows_.push_back(bsondoc::Encode(d).value());
  }
  runtime::Result<std::vector<std::string>> CollectionNames(const std::string&) override {
    return std::vector<std::string>{"orders", "system.profile"};
  }
  runtime::Result<std::unique_ptr<RowCursor>> FindProfile(const std::string&, const Document&,
                                                          const Document&) override {
    const int t = Threads();
    int seen = max_threads.load();
    while (t > seen && !max_threads.compare_exchange_weak(seen, t)) {
    }
    return std::unique_ptr<RowCursor>(std::make_unique<Cursor>(this));
  }
  std::atomic<int> max_threads{0};
  runtime::Chan<runtime::Unit> reads{100000};

 private:
  class Cursor final : public RowCursor {
   public:
    explicit Cursor(Server* s) : s_(s) {}
    runtime::Result<std::optional<std::string_view>> Next() override {
      if (i_ < s_->rows_.size()) return std::optional<std::string_view>(s_->rows_[i_++]);
      (void)s_->reads.Send(runtime::Unit{});
      return std::optional<std::string_view>();
    }

   private:
    Server* s_;
    size_t i_ = 0;
  };
  std::vector<std::string> rows_;  // the entries' bytes
};

void BM_Refresh2000Databases(benchmark::State& state) {
  log::SetLevel(log::WARN);
  const size_t n = static_cast<size_t>(state.range(0));
  auto names = std::make_shared<std::set<std::string>>();
  for (size_t i = 0; i < n; ++i)
    names->insert("db_" + std::string(1, 'a' + i % 26) + std::to_string(i));
  for (auto _ : state) {
    state.PauseTiming();
    runtime::ManualClock clock;
    auto ticker = polytick::New(std::chrono::seconds(1), std::chrono::seconds(-1), clock);
    auto server = std::make_shared<Server>(RealRows());
    std::atomic<uint64_t> gen{0};
    runtime::Chan<telemetry::Sample> out(4096);
    Poller p;
    p.out_metrics = out;
    p.one_sec = ticker;
    p.server = server;
    p.clock = &clock;
    WindowStore windows;
    p.windows = &windows;
    p.host_var = [](const std::string& v) {
      return std::make_pair(std::string(v == "profiler_level" ? "2" : "1"), true);
    };
    p.database_names = [&gen, names] {
      return std::make_pair(gen.load(), std::shared_ptr<const std::set<std::string>>(names));
    };
    runtime::Thread drain("drain", [out] {
      while (out.Recv()) {
      }
    });
    runtime::Thread poller("poller", [&p] { GetProfilerQueryMetrics(p); });
    const int before = Threads();
    // Ticks until the settings check is over and the feeder is waiting for a new generation.
    runtime::Unit u;
    clock.Advance(std::chrono::seconds(1));
    gen = 1;
    state.ResumeTiming();
    size_t done = 0;
    while (done < n) {
      if (server->reads.RecvFor(u, std::chrono::milliseconds(50), runtime::RealClock()) ==
          runtime::RecvStatus::kValue) {
        ++done;
      } else {
        clock.Advance(std::chrono::seconds(1));
      }
    }
    state.PauseTiming();
    state.counters["threads_before"] = before;
    state.counters["threads_max_during_refresh"] = server->max_threads.load();
    ticker->Stop();
    poller.Join();
    out.Close();
    drain.Join();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_Refresh2000Databases)
    ->Arg(200)
    ->Arg(2000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qx::profilerpoller
