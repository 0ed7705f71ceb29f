// The cloud records' JSON: a check-in (the agent's status with its tasks), a batch of query
// samples as the uploader sends it, an event, and the decoding of a batch of samples.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "api-client/records.h"

namespace {

using qx::apiclient::AgentStatus;
using qx::apiclient::QuerySample;

// Builds the status once with every task running and no error, then overwrites one entry, so the
// encoded list mixes empty and filled error strings.
AgentStatus Checkin() {
  AgentStatus s;
  s.Pid = 4242;
  s.Version = "1.4.2";
  s.Started = 1700000000;
  s.Sha = "0123456789abcdef0123456789abcdef01234567";
  s.Ts = 1700000600;
  for (const char* name : {"serverstatus", "digest", "samples", "profiler", "slowlog", "size",
                           "replset", "faults", "processlist", "features", "tags", "checkin"}) {
    s.Tasks.push_back({name, "running", "", 1700000590});
  }
  // Index 3 is where "profiler" stands in the list above. The replacement repeats that name, so
  // the list and this index have to change together or one task would appear twice and another
  // vanish.
  s.Tasks[3] = {"profiler", "failed", "not authorized on admin to execute command", 1700000500};
  return s;
}

// Only the query id and the latency depend on i; every other field is the same in each sample of a
// batch.
QuerySample Sample(uint64_t i) {
  QuerySample s;
  // The top bit is set, so the id is above the int64 maximum and needs the full unsigned range: i
  // = 99 gives 0x8000000000000064.
  s.Query = 0x8000000000000001 + i;
  s.Database = "shop";
  s.User = "app";
  s.Origin = "10.0.0.5:51234";
  s.ApplicationName = "checkout";
  s.Host = 42;
  s.Ts = 1700000000;
  // Runs from 0.0123 at i = 0 to about 1.23 at i = 99, so the numbers to format differ in length.
  s.Latency = 0.0123 * static_cast<double>(i + 1);
  // The adjacent raw literals join into one string. It is itself JSON held as plain text, so its
  // quotes need escaping when the sample is encoded.
  s.Text = R"({"find":"orders","filter":{"customer":"c-1029","status":{"$in":["open","held"]},)"
           R"("created":{"$gte":{"$date":"2026-01-01T00:00:00Z"}}},"sort":{"created":-1},)"
           R"("limit":50,"projection":{"_id":1,"total":1,"items":1},"$db":"shop"})";
  s.SampleWarnings = 1;
  s.Plan = qx::apiclient::RawJson{
      R"({"stage":"LIMIT","limitAmount":50,"inputStage":{"stage":"FETCH","inputStage":)"
      R"({"stage":"IXSCAN","keyPattern":{"customer":1,"created":-1},"indexName":)"
      R"("customer_1_created_-1","isMultiKey":false,"direction":"forward"}}})"};
  s.FailedRules = {{"no-index", ""}};
  s.ConnectionId = "conn17";
  return s;
}

std::vector<QuerySample> Batch() {
  std::vector<QuerySample> b;
  for (uint64_t i = 0; i < 100; ++i) b.push_back(Sample(i));
  return b;
}

void BM_EncodeCheckin(benchmark::State& state) {
  const AgentStatus s = Checkin();
  for (auto _ : state) {
    auto out = qx::apiclient::EncodeJson(s);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodeCheckin);

void BM_EncodeSampleBatch(benchmark::State& state) {
  const std::vector<QuerySample> b = Batch();
  for (auto _ : state) {
    auto out = qx::apiclient::EncodeJson(b);
    benchmark::DoNotOptimize(out);
  }
  // Counts samples rather than batches, so the reported rate is per sample.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(b.size()));
}
BENCHMARK(BM_EncodeSampleBatch);

void BM_EncodeEvent(benchmark::State& state) {
  qx::apiclient::Event e;
  e.Start = 1700000000;
  e.UUID = "6f1c2a9e-0d4b-4b8e-9a51-0c2f7d3e8b11";
  e.Host = 42;
  e.Type = "replset";
  e.Group = "db";
  e.Metric = "mongodb.repl.lag";
  e.Duration = 12.5;
  e.Level = "warning";
  e.Score = 0.75;
  e.Digest = 0x8000000000000001;
  e.Message = "replication lag of db2:27017 is 12.5s";
  for (auto _ : state) {
    auto out = qx::apiclient::EncodeJson(e);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodeEvent);

void BM_DecodeSampleBatch(benchmark::State& state) {
  // Encoded once before the loop, so the timing covers decoding only.
  const std::string json = *qx::apiclient::EncodeJson(Batch());
  for (auto _ : state) {
    // A new vector for each pass: decoding starts from an empty one, and freeing the decoded
    // samples is part of the measured time.
    std::vector<QuerySample> out;
    auto st = qx::apiclient::DecodeJson(json, &out);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(out.data());
  }
  // The literal is the number of samples Batch() makes; a change there has to be repeated here.
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_DecodeSampleBatch);

}  // namespace
