// The check of every reply message before the driver parses it: on the largest real
// serverStatus reply (36 KB, 4.2.8 with WiredTiger) and on a reply as small as {ok: 1}, whole
// and fed to the framer as the driver reads a message (its length, then the rest); a request
// followed as the driver writes it, with its reply. Then a cursor's document, real profiler
// entries: checked and then decoded, or both in one walk.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "agents/dbconnectors/mongo-connector/docfault.h"
#include "agents/dbconnectors/mongo-connector/wire.h"
#include "agents/proto/mongo/bsondoc/bsondoc.h"
#include "fixtures/serverstatus/fixtures.h"
#include "support/paths.h"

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

const std::vector<uint8_t>& ServerStatusDoc() {
  static const auto doc = fixtures::LoadReply(
      fixtures::RealServerStatusPath("percona-exporter-get_diagnostic_data-4.2.8.json"),
      fixtures::Dialect::kGoJson);
  return doc;
}

const std::vector<uint8_t>& ServerStatus() {
  static const auto msg = OpMsg(ServerStatusDoc());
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
    framer.Await(1, kOpMsg);  // the request each reply answers
    auto head = framer.Feed(msg.data(), 4);
    auto rest = framer.Feed(msg.data() + 4, msg.size() - 4);
    benchmark::DoNotOptimize(head);
    benchmark::DoNotOptimize(rest);
  }
  state.counters["bytes"] = static_cast<double>(msg.size());
}

// The requests as the driver writes them: a serverStatus command in one OP_MSG, its header
// and body in two pieces (the buffered write of libmongoc's iovecs).
void BM_FrameRequest(benchmark::State& state) {
  const auto msg =
      OpMsg({32,  0, 0, 0, 0x10, 's', 'e',  'r', 'v', 'e', 'r', 'S', 't', 'a', 't', 'u',
             's', 0, 1, 0, 0,    0,   0x10, '$', 'd', 'b', 0,   0,   0,   0,   0});
  RequestFramer requests;
  ReplyFramer replies;
  const std::vector<uint8_t> reply = Ok();
  for (auto _ : state) {
    requests.Feed(msg.data(), 20, replies);
    requests.Feed(msg.data() + 20, msg.size() - 20, replies);
    auto why = replies.Feed(reply.data(), reply.size());  // takes the request off again
    benchmark::DoNotOptimize(why);
  }
  state.counters["bytes"] = static_cast<double>(msg.size());
}
BENCHMARK(BM_FrameRequest);

void BM_CheckServerStatus(benchmark::State& state) { Check(state, ServerStatus()); }
BENCHMARK(BM_CheckServerStatus);
void BM_FrameServerStatus(benchmark::State& state) { Frame(state, ServerStatus()); }
BENCHMARK(BM_FrameServerStatus);
void BM_CheckOk(benchmark::State& state) { Check(state, Ok()); }
BENCHMARK(BM_CheckOk);
void BM_FrameOk(benchmark::State& state) { Frame(state, Ok()); }
BENCHMARK(BM_FrameOk);

// The reply document judged before anyone reads it: the full check, and the verdict the
// driver's callers get (a quicker walk for a sound document).
template <class Judge>
void JudgeServerStatus(benchmark::State& state, const Judge& judge) {
  const auto& doc = ServerStatusDoc();
  bson_t b;
  if (doc.size() < 5 || !bson_init_static(&b, doc.data(), doc.size())) {
    state.SkipWithError("fixture not readable");
    return;
  }
  for (auto _ : state) {
    size_t offset = 0;
    auto f = judge(&b, &offset);
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
void BM_FullCheckServerStatusDoc(benchmark::State& state) {
  JudgeServerStatus(state, mongoconnector::Check);
}
BENCHMARK(BM_FullCheckServerStatusDoc);
void BM_VerdictServerStatusDoc(benchmark::State& state) {
  JudgeServerStatus(state, mongoconnector::Verdict);
}
BENCHMARK(BM_VerdictServerStatusDoc);

// The real profiler entries, as the server sends them.
const std::vector<std::string>& ProfileEntries() {
  static const auto entries = [] {
    std::vector<std::string> out;
    std::ifstream in(testsupport::FixturesDir() + "/profile/datadog-system.profile.json");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    auto list = bsondoc::FromJSON(text);
    if (!list.ok()) return out;
    for (const auto& e : *list) {
      if (const auto* d = e.value.get_if<bsondoc::Document>()) {
        if (auto raw = bsondoc::Encode(*d); raw.ok()) out.push_back(*raw);
      }
    }
    return out;
  }();
  return entries;
}

template <class Read>
void ReadEntries(benchmark::State& state, const Read& read) {
  const auto& entries = ProfileEntries();
  if (entries.empty()) {
    state.SkipWithError("fixture not readable");
    return;
  }
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& e = entries[i++ % entries.size()];
    bytes += e.size();
    auto doc = read(reinterpret_cast<const uint8_t*>(e.data()), e.size());
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_CheckThenDecodeProfileEntry(benchmark::State& state) {
  ReadEntries(state, [](const uint8_t* data, size_t len) {
    bson_t b;
    size_t offset = 0;
    if (!bson_init_static(&b, data, len) || mongoconnector::Check(&b, &offset) != Fault::kNone) {
      return runtime::Result<bsondoc::Document>(runtime::Error("refused"));
    }
    return bsondoc::Decode(data, len);
  });
}
BENCHMARK(BM_CheckThenDecodeProfileEntry);
void BM_DecodeValidUtf8ProfileEntry(benchmark::State& state) {
  ReadEntries(state, bsondoc::DecodeValidUtf8);
}
BENCHMARK(BM_DecodeValidUtf8ProfileEntry);
// The check a cursor's entry passes before it is decoded in place.
void BM_ValidUtf8ProfileEntry(benchmark::State& state) { ReadEntries(state, bsondoc::ValidUtf8); }
BENCHMARK(BM_ValidUtf8ProfileEntry);

}  // namespace
}  // namespace qx::mongoconnector::wire
