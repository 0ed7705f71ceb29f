// The explain worker's per-sample work without the server: the plan walk, the suggestion and
// the plan record of a real (sharded, 4-shard) explain reply; the uploader's comment rule.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include "agents/metricagent/upload/sampleupload.h"
#include "agents/mongo/samples/explain.h"
#include "agents/mongo/samples/plan.h"
#include "support/paths.h"

namespace {

using qx::bsondoc::Document;

// Reads the whole fixture into memory before parsing. Text that does not parse yields an empty
// Document instead of an error.
Document Reply(const char* name) {
  std::ifstream f(qx::testsupport::FixturesDir() + "/explain/" + name);
  std::stringstream s;
  s << f.rdbuf();
  auto d = qx::bsondoc::FromJSON(s.str());
  return d.ok() ? *d : Document{};
}

// Stands in for the server: commands are answered from the reply given at construction, whatever
// the database or command, so no network time enters the measurement.
class Target : public qx::samples::ExplainTarget {
 public:
  explicit Target(Document r) : r_(std::move(r)) {}
  qx::runtime::Result<Document> RunCommand(std::string_view, const Document&) override {
    return r_;
  }
  // Reports a single index, the one on _id, for every collection.
  std::optional<std::vector<Document>> ListIndexes(std::string_view, std::string_view) override {
    return std::vector<Document>{Document{{"key", Document{{"_id", 1}}}, {"name", "_id_"}}};
  }

 private:
  Document r_;
};

void BM_PlanRecordMongos(benchmark::State& state) {
  Document r = Reply("datadog-explain-mongos-6.0.15.json");
  Target t(r);
  qx::samples::ExplainCommand c{Document{}, "users", false};
  qx::samples::ExplainRequest req{1, "t", "", "integration", false, "users", false};
  for (auto _ : state) {
    auto p = qx::samples::PlanRecord(t, req, c, r);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_PlanRecordMongos);

void BM_NoIndexWalkMongos(benchmark::State& state) {
  Document r = Reply("datadog-explain-mongos-6.0.15.json");
  // The winning plan is looked up once, ahead of the loop, which leaves only the walk to be timed.
  const Document& wp = r.Get("queryPlanner")->get<Document>().Get("winningPlan")->get<Document>();
  for (auto _ : state) benchmark::DoNotOptimize(qx::samples::NoIndex(wp));
}
BENCHMARK(BM_NoIndexWalkMongos);

void BM_Suggestion(benchmark::State& state) {
  auto d = qx::bsondoc::FromJSON(
      R"({"$and": [{"b": {"$gt": 1}}, {"a": {"$eq": 2}}, {"c": {"$in": [1, 2]}}, {"d": {"$lt": 3}}]})");
  // Built outside the loop, so neither the parsing nor this conversion is timed.
  qx::bsondoc::Value v(d.ok() ? *d : Document{});
  for (auto _ : state) benchmark::DoNotOptimize(qx::samples::GetPlanIndex(&v));
}
BENCHMARK(BM_Suggestion);

void BM_CommentRule(benchmark::State& state) {
  qx::metricagent::UploadConfig c;
  c.comment_only = true;
  // Comment marks occur twice: inside the quoted value of "a", and after the closing brace. Only
  // the second is a real comment, so the input exercises telling them apart.
  const std::string text =
      R"({"find": "orders", "filter": {"a": "/* not a comment */", "b": 5}, "comment": 1} /* app=shop */)";
  for (auto _ : state) {
    // The rules work on the sample in place, so each pass starts with a new one holding the full
    // text. Copying that text is therefore included in the time.
    qx::apiclient::QuerySample s;
    s.Query = 1;
    s.Text = text;
    qx::metricagent::ApplyTextRules(s, c);
    benchmark::DoNotOptimize(s.Text);
  }
}
BENCHMARK(BM_CommentRule);

}  // namespace
