// The command digester over real commands (tests/fixtures/real): the find command and the
// update of the 7.0 system.profile fixture, and the 27,429 slow queries of the 6.0.11 log, whose
// update and delete commands are put back together from the statement lines (the server logs
// an update's or delete's statements on lines of their own).
//
// Registered by src/agents/proto/mongo/parsebson/CMakeLists.txt. For real figures build in
// Release:  cmake -B build-rel -DCMAKE_BUILD_TYPE=Release && build-rel/.../qx_bench_mongodigest
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agents/proto/mongo/bsondoc/bsondoc.h"
#include "agents/proto/mongo/digestlevel/digestlevel.h"
#include "agents/proto/mongo/parsebson/parsebson.h"
#include "core/digest/limits.h"
#include "fixtures/slowlog.h"
#include "support/paths.h"

namespace {

using qx::bsondoc::Array;
using qx::bsondoc::Document;
using qx::bsondoc::Value;
namespace parsebson = qx::parsebson;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Document MustJSON(const std::string& text) {
  auto d = qx::bsondoc::FromJSON(text);
  if (!d.ok()) {
    std::fprintf(stderr, "fixture does not parse: %s\n", d.error().message().c_str());
    std::exit(1);
  }
  return std::move(*d);
}

std::string MustEncode(const Document& d) {
  auto raw = qx::bsondoc::Encode(d);
  if (!raw.ok()) std::exit(1);
  return *raw;
}

struct Corpus {
  Document profile_find;    // a find command from system.profile
  Document profile_filter;  // its filter (the profiler digests filters of "query" entries)
  Document profile_update;  // {update, updates: [the profiled statement], ordered, $db}
  std::vector<Document> log_commands;  // every slow query of the 6.0.11 log, as sent
  std::vector<Document> log_finds;
  std::vector<Document> log_updates;
};

// The log's command lines, with each update/delete statement line folded into the command of
// the same connection that follows it.
void LoadLog(Corpus& c) {
  std::vector<std::pair<std::string, Document>> pending;  // (ctx, statement)
  const bool opened = qx::fixtures::ForEachSlowQueryLine([&](const std::string& line) {
    Document d = MustJSON(line);
    const Value* attr = d.Get("attr");
    const Value* ctx = d.Get("ctx");
    if (attr == nullptr || ctx == nullptr) return;
    const Document& a = attr->get<Document>();
    const Value* cmd = a.Get("command");
    const Value* type = a.Get("type");
    if (cmd == nullptr || type == nullptr || !cmd->is<Document>()) return;
    const std::string& t = type->get<std::string>();
    if (t == "update" || t == "remove") {
      pending.emplace_back(ctx->get<std::string>(), cmd->get<Document>());
      return;
    }
    Document command = cmd->get<Document>();
    if (!command.empty() && (command[0].name == "update" || command[0].name == "delete")) {
      Array stmts;
      for (auto it = pending.begin(); it != pending.end();) {
        if (it->first == ctx->get<std::string>()) {
          stmts.push_back(std::move(it->second));
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
      Document rebuilt;
      rebuilt.push_back(command[0]);
      rebuilt.Append(command[0].name == "update" ? "updates" : "deletes", std::move(stmts));
      for (size_t i = 1; i < command.size(); ++i) rebuilt.push_back(command[i]);
      command = std::move(rebuilt);
      if (command[0].name == "update") c.log_updates.push_back(command);
    }
    if (!command.empty() && command[0].name == "find") c.log_finds.push_back(command);
    c.log_commands.push_back(std::move(command));
  });
  if (!opened) {
    std::fprintf(stderr, "cannot open %s\n", qx::fixtures::SlowLogPath().c_str());
    std::exit(1);
  }
}

const Corpus& Load() {
  static Corpus* c = [] {
    auto* corpus = new Corpus;
    Document rows =
        MustJSON(ReadFile(qx::testsupport::FixturesDir() + "/profile/datadog-system.profile.json"));
    for (auto& e : rows) {
      const Document& row = e.value.get<Document>();
      const std::string& op = row.Get("op")->get<std::string>();
      const Document& cmd = row.Get("command")->get<Document>();
      if (op == "query" && corpus->profile_find.empty()) {
        corpus->profile_find = cmd;
        corpus->profile_filter = cmd.Get("filter")->get<Document>();
      } else if (op == "update" && corpus->profile_update.empty()) {
        corpus->profile_update = Document{{"update", "customers"},
                                          {"updates", Array{Value(cmd)}},
                                          {"ordered", true},
                                          {"$db", "integration"}};
      }
    }
    LoadLog(*corpus);
    qx::digestlevel::SetLevels(2, 2);
    qx::digest::SetMaxDigestLength(2048);
    return corpus;
  }();
  return *c;
}

// ParseBSON alone on fresh (unsorted) copies of one document: the copies are made in batches
// outside the timed region.
void DigestCopies(benchmark::State& state, const Document& proto, bool filter) {
  constexpr size_t kBatch = 256;  // small enough to stay in cache, as a just-decoded document is
  std::vector<Document> docs;
  std::string buf;
  buf.reserve(4096);
  size_t next = kBatch;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      docs.assign(kBatch, proto);
      next = 0;
      state.ResumeTiming();
    }
    buf.clear();
    auto r = parsebson::ParseBSON(docs[next++], buf, filter);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Digest_ProfileFindCommand(benchmark::State& s) {
  DigestCopies(s, Load().profile_find, false);
}
void BM_Digest_ProfileFindFilter(benchmark::State& s) {
  DigestCopies(s, Load().profile_filter, true);
}
void BM_Digest_ProfileUpdateCommand(benchmark::State& s) {
  DigestCopies(s, Load().profile_update, false);
}
void BM_Digest_LogFindCommand(benchmark::State& s) {
  DigestCopies(s, Load().log_finds.front(), false);
}
void BM_Digest_LogUpdateCommand(benchmark::State& s) {
  DigestCopies(s, Load().log_updates.front(), false);
}
BENCHMARK(BM_Digest_ProfileFindCommand);
BENCHMARK(BM_Digest_ProfileFindFilter);
BENCHMARK(BM_Digest_ProfileUpdateCommand);
BENCHMARK(BM_Digest_LogFindCommand);
BENCHMARK(BM_Digest_LogUpdateCommand);

// The whole path on our side: raw BSON -> document -> digest.
void DecodeAndDigest(benchmark::State& state, const std::vector<std::string>& raws) {
  std::string buf;
  buf.reserve(4096);
  size_t i = 0;
  for (auto _ : state) {
    const std::string& raw = raws[i];
    i = i + 1 == raws.size() ? 0 : i + 1;
    auto doc = qx::bsondoc::Decode(raw);
    buf.clear();
    auto r = parsebson::ParseBSON(*doc, buf, false);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DecodeAndDigest_ProfileFindCommand(benchmark::State& s) {
  static const std::vector<std::string> raws{MustEncode(Load().profile_find)};
  DecodeAndDigest(s, raws);
}
void BM_DecodeAndDigest_ProfileUpdateCommand(benchmark::State& s) {
  static const std::vector<std::string> raws{MustEncode(Load().profile_update)};
  DecodeAndDigest(s, raws);
}
void BM_DecodeAndDigest_LogMix(benchmark::State& s) {
  static const std::vector<std::string> raws = [] {
    std::vector<std::string> out;
    for (const Document& d : Load().log_commands) out.push_back(MustEncode(d));
    return out;
  }();
  DecodeAndDigest(s, raws);
}
BENCHMARK(BM_DecodeAndDigest_ProfileFindCommand);
BENCHMARK(BM_DecodeAndDigest_ProfileUpdateCommand);
BENCHMARK(BM_DecodeAndDigest_LogMix);

// The sample text of the profiled find (rendered only for sampled events).
void BM_SampleText_ProfileFindCommand(benchmark::State& state) {
  Document d = Load().profile_find;
  std::string buf;
  parsebson::ParseBSON(d, buf, false);
  parsebson::BsonStringer s{std::move(d), {}, "customers", {}, false};
  for (auto _ : state) {
    std::string text = s.String();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SampleText_ProfileFindCommand);

}  // namespace
