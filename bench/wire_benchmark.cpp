// The check of every reply message before the driver parses it: on the largest real
// serverStatus reply (36 KB, 4.2.8 with WiredTiger) and on a reply as small as {ok: 1}, whole
// and fed to the framer as the driver reads a message (its length, then the rest).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "agents/dbconnectors/mongo-connector/wire.h"
#include "fixtures/serverstatus/fixtures.h"

namespace qx::mongoconnector::wire {
namespace {

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// An OP_MSG reply carrying `doc` in its kind-0 section.
std::vector<uint8_t> OpMsg(const std::vector<uint8_t>& doc) {
  std::vector<uint8_t> m;
  Put32(m, static_cast<uint32_t>(16 + 4 + 1 + doc.size()));
  Put32(m, 1);
  Put32(m, 1);
  Put32(m, static_cast<uint32_t>(kOpMsg));
  Put32(m, 0);
  m.push_back(0);
  m.insert(m.end(), doc.begin(), doc.end());
  return m;
}

const std::vector<uint8_t>& ServerStatus() {
  static const auto msg = OpMsg(fixtures::LoadReply(
      fixtures::RealServerStatusPath("percona-exporter-get_diagnostic_data-4.2.8.json"),
      fixtures::Dialect::kGoJson));
  return msg;
}

const std::vector<uint8_t>& Ok() {
  static const auto msg = OpMsg({17, 0, 0, 0, 1, 'o', 'k', 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f, 0});
  return msg;
}

void Check(benchmark::State& state, const std::vector<uint8_t>& msg) {
  if (msg.size() <= 21) {
    state.SkipWithError("fixture not readable");
    return;
  }
  for (auto _ : state) {
    auto why = CheckReply(msg.data(), msg.size());
    benchmark::DoNotOptimize(why);
  }
  state.counters["bytes"] = static_cast<double>(msg.size());
}

void Frame(benchmark::State& state, const std::vector<uint8_t>& msg) {
  if (msg.size() <= 21) {
    state.SkipWithError("fixture not readable");
    return;
  }
  ReplyFramer framer;
  for (auto _ : state) {
    auto head = framer.Feed(msg.data(), 4);
    auto rest = framer.Feed(msg.data() + 4, msg.size() - 4);
    benchmark::DoNotOptimize(head);
    benchmark::DoNotOptimize(rest);
  }
  state.counters["bytes"] = static_cast<double>(msg.size());
}

void BM_CheckServerStatus(benchmark::State& state) { Check(state, ServerStatus()); }
BENCHMARK(BM_CheckServerStatus);
void BM_FrameServerStatus(benchmark::State& state) { Frame(state, ServerStatus()); }
BENCHMARK(BM_FrameServerStatus);
void BM_CheckOk(benchmark::State& state) { Check(state, Ok()); }
BENCHMARK(BM_CheckOk);
void BM_FrameOk(benchmark::State& state) { Frame(state, Ok()); }
BENCHMARK(BM_FrameOk);

}  // namespace
}  // namespace qx::mongoconnector::wire
