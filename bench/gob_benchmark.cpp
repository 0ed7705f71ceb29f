// The capture-agent link's record stream: writing and reading query samples as Go's gob
// encoding carries them. A stream describes its types once, so the figures are per sample of
// a long stream: a typical sample (a find of a few hundred bytes, its plan, the three entries
// the explainer reads), and one with the plan as a text.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "agents/metricagent/intake/samplegob.h"

namespace {

using qx::apiclient::QuerySample;
using SampleCodec = qx::gob::StructCodec<QuerySample>;

class StringSource final : public qx::gob::Source {
 public:
  explicit StringSource(const std::string& s) : s_(s) {}
  qx::runtime::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, s_.size() - pos_);
    std::memcpy(buf, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  const std::string& s_;
  size_t pos_ = 0;
};

QuerySample Typical(bool text_plan) {
  QuerySample s;
  s.Query = 0x8000000000000001;
  s.Database = "shop";
  s.User = "app";
  s.Origin = "10.0.0.5:51234";
  s.ApplicationName = "checkout";
  s.Host = 42;
  s.Ts = 1700000000;
  s.Latency = 0.0123;
  s.Text = R"({"find":"orders","filter":{"customer":"c-1029","status":{"$in":["open","held"]},)"
           R"("created":{"$gte":{"$date":"2026-01-01T00:00:00Z"}}},"sort":{"created":-1},)"
           R"("limit":50,"projection":{"_id":1,"total":1,"items":1},"$db":"shop"})";
  s.SampleWarnings = 1;
  if (text_plan) {
    s.Plan = qx::apiclient::RawJson::Text("IXSCAN { customer: 1, created: -1 }");
  } else {
    s.Plan = qx::apiclient::RawJson{
        R"({"stage":"LIMIT","limitAmount":50,"inputStage":{"stage":"FETCH","inputStage":)"
        R"({"stage":"IXSCAN","keyPattern":{"customer":1,"created":-1},"indexName":)"
        R"("customer_1_created_-1","isMultiKey":false,"direction":"forward"}}})"};
  }
  s.ConnectionId = "conn17";
  s.Internal = {{"collection", "orders"},
                {"find", R"({"customer":"c-1029"})"},
                {"bson", std::string(180, '\x05')}};
  return s;
}

constexpr int kStream = 1000;

std::string Stream(const QuerySample& s) {
  qx::gob::Encoder enc;
  std::string out;
  for (int i = 0; i < kStream; ++i) enc.Encode<SampleCodec>(s, &out);
  return out;
}

void BM_EncodeSamples(benchmark::State& state) {
  const QuerySample s = Typical(state.range(0) != 0);
  for (auto _ : state) {
    std::string out = Stream(s);
    benchmark::DoNotOptimize(out.data());
    state.SetBytesProcessed(state.bytes_processed() + static_cast<int64_t>(out.size()));
  }
  state.SetItemsProcessed(state.iterations() * kStream);
}
BENCHMARK(BM_EncodeSamples)->Arg(0)->Arg(1);

void BM_DecodeSamples(benchmark::State& state) {
  const std::string bytes = Stream(Typical(state.range(0) != 0));
  for (auto _ : state) {
    StringSource src(bytes);
    qx::gob::Decoder dec(src);
    for (int i = 0; i < kStream; ++i) {
      QuerySample s;
      if (!dec.Decode<SampleCodec>(&s).ok()) state.SkipWithError("decoding failed");
      benchmark::DoNotOptimize(s.Query);
    }
  }
  state.SetItemsProcessed(state.iterations() * kStream);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeSamples)->Arg(0)->Arg(1);

}  // namespace
