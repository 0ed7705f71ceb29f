/*
 * Exercises the plan readers, the index suggestion, the index check, the shell hint and the plan
 * JSON on small literal inputs, with no server involved. Most tests walk a table of inputs and
 * expected results. J turns JSON text into the documents the functions take, and index listings
 * are supplied by lambdas. The nesting limit is probed with documents built in a loop to three
 * times kMaxPlanDepth.
 */
#include "agents/mongo/samples/plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace qx::samples {
namespace {

using bsondoc::Document;
using bsondoc::Value;

// Bad JSON is recorded as a test failure and yields an empty document, so the remaining cases of a
// table still run.
Document J(const std::string& json) {
  auto d = bsondoc::FromJSON(json);
  EXPECT_TRUE(d.ok()) << json;
  return d.ok() ? *d : Document{};
}

// Stages count under any key, such as "x", and one index stage outweighs a COLLSCAN elsewhere in
// the plan. The text COLLSCAN under "note" is no stage, and a non-string stage is ignored.
TEST(PlanWalk, NoIndexFlag) {
  struct Case {
    const char* plan;
    bool no_index;
  } cases[] = {
      {R"({"stage": "COLLSCAN"})", true},
      {R"({"stage": "FETCH", "inputStage": {"stage": "IXSCAN"}})", false},
      {R"({"stage": "SORT", "inputStage": {"stage": "COLLSCAN"}})", true},
      {R"({"stage": "OR", "inputStages": [{"stage": "IXSCAN"}, {"stage": "COLLSCAN"}]})", false},
      {R"({"stage": "AND_HASH", "x": {"stage": "COLLSCAN"}})", false},
      {R"({"queryPlan": {"stage": "COLLSCAN"}, "slotBasedPlan": {"stages": "scan"}})", true},
      {R"({"note": "COLLSCAN", "stage": "EOF"})", false},
      {R"({"stage": 5})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NoIndex(J(c.plan)), c.no_index) << c.plan;
}

TEST(PlanWalk, DeepPlanIsBounded) {
  Document d{{"stage", "COLLSCAN"}};
  // Each pass moves the document into a new outer one, leaving COLLSCAN 600 levels down against a
  // limit of 200.
  for (int i = 0; i < 3 * kMaxPlanDepth; ++i) d = Document{{"inputStage", std::move(d)}};
  EXPECT_FALSE(NoIndex(d));  // the stage is out of reach: nothing is claimed
}

TEST(PlanInsights, Points) {
  EXPECT_TRUE(PlanInsightsMetrics(false, 1).empty());
  auto p = PlanInsightsMetrics(true, 1);
  // ASSERT rather than EXPECT: it leaves the test before p[0] and p[1] could be read out of
  // bounds.
  ASSERT_EQ(p.size(), 2u);
  // The query number 1 is padded to sixteen digits in the metric name.
  EXPECT_EQ(p[0], (telemetry::Specimen{"host.queries.q.0000000000000001.no_index.tput", 1.0, 'g'}));
  EXPECT_EQ(p[1], (telemetry::Specimen{"host.totals.queries.no_index.tput", 1.0, 'c'}));
}

// Order follows desirability: with b under $gt (1), a under $eq (3) and c under $in (2), the
// result is a, c, b. An unusable $regex member voids the whole $and, while a $nor member is merely
// passed over. An _id equality displaces all other fields, but an _id range gives way to a. A
// field named twice appears once.
TEST(Suggestion, FromParsedQuery) {
  struct Case {
    const char* parsed;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"a": {"$eq": 1}})", {"a"}},
      {R"({"a": {"$gt": 1}})", {"a"}},
      {R"({"a": {"$regex": "x"}})", {}},
      {R"({"$and": [{"b": {"$gt": 1}}, {"a": {"$eq": 2}}, {"c": {"$in": [1, 2]}}]})",
       {"a", "c", "b"}},
      {R"({"$and": [{"a": {"$eq": 1}}, {"b": {"$regex": "x"}}]})", {}},
      {R"({"_id": {"$eq": 7}})", {"_id"}},
      {R"({"$and": [{"a": {"$eq": 1}}, {"_id": {"$eq": 7}}, {"b": {"$eq": 1}}]})", {"_id"}},
      {R"({"_id": {"$gt": 7}})", {"_id"}},
      {R"({"_id": 7})", {"_id"}},
      {R"({"$and": [{"_id": {"$gt": 7}}, {"a": {"$eq": 1}}]})", {"a"}},
      {R"({"a": {"$gt": 1, "$lt": 5}})", {}},
      {R"({"$or": [{"a": {"$eq": 1}}]})", {}},
      {R"({"$nor": [{"a": {"$eq": 1}}]})", {}},
      {R"({"$and": [{"$nor": [{"a": {"$eq": 1}}]}, {"b": {"$eq": 1}}]})", {"b"}},
      {R"({"$and": []})", {}},
      {R"({})", {}},
      {R"({"$and": [], "a": {"$eq": 1}})", {"a"}},
      {R"({"$and": [{"a": {"$gt": 1}}, {"a": {"$eq": 1}}]})", {"a"}},
      {R"({"$and": [{"a": {"$eq": 1}}, 5]})", {}},
  };
  for (const auto& c : cases) {
    Value v(J(c.parsed));
    EXPECT_EQ(GetPlanIndex(&v), c.want) << c.parsed;
  }
  EXPECT_TRUE(GetPlanIndex(nullptr).empty());
  Value text("a");
  EXPECT_TRUE(GetPlanIndex(&text).empty());
}

// Unlike a plan walk, which ignores what lies too deep, the suggestion is abandoned altogether.
TEST(Suggestion, DeepQueryGivesNone) {
  Document d{{"a", Document{{"$eq", 1}}}};
  for (int i = 0; i < 3 * kMaxPlanDepth; ++i) {
    d = Document{{"$and", bsondoc::Array{Value(std::move(d))}}};
  }
  Value v(std::move(d));
  EXPECT_TRUE(GetPlanIndex(&v).empty());
}

// Order matters and the suggestion may not be longer than the key list. Only one "-" is stripped,
// so "--a" becomes "-a" and does not match "a".
TEST(Indexes, CmpIndexes) {
  struct Case {
    std::vector<std::string> suggested, keys;
    bool want;
  } cases[] = {
      {{"a", "b"}, {"a", "b", "c"}, true},
      {{"a", "b"}, {"b", "a"}, false},
      {{"a", "b"}, {"a"}, false},
      {{}, {"a"}, false},
      {{"a"}, {"$hashed:a"}, true},
      {{"a"}, {"-a"}, true},
      {{"a"}, {"--a"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(CmpIndexes(c.suggested, c.keys), c.want);
}

TEST(Indexes, GetIndexes) {
  Value ab(J(R"({"$and": [{"a": {"$eq": 1}}, {"b": {"$eq": 1}}]})"));
  auto list = [](std::vector<std::string> keys) {
    // Captures the texts by value because the lister runs after list() has returned and its
    // parameter is gone.
    return [keys] {
      std::vector<Document> out;
      for (const auto& k : keys) out.push_back(J(k));
      return std::optional<std::vector<Document>>(out);
    };
  };
  auto c =
      GetIndexes(&ab, list({R"({"key": {"_id": 1}})", R"({"key": {"a": 1, "b": 1, "c": 1}})"}));
  EXPECT_TRUE(c.exists);
  EXPECT_TRUE(c.listed);
  EXPECT_EQ(c.indexes.size(), 2u);
  // The same two fields in reverse order do not serve as a prefix of a, b.
  c = GetIndexes(&ab, list({R"({"key": {"b": 1, "a": 1}})"}));
  EXPECT_FALSE(c.exists);
  EXPECT_TRUE(c.listed);
  // An index without a key ends the reading: listed, but no indexes kept.
  c = GetIndexes(&ab, list({R"({"key": {"a": 1, "b": 1}})", R"({"name": "x"})"}));
  EXPECT_TRUE(c.exists);
  EXPECT_TRUE(c.listed);
  EXPECT_TRUE(c.indexes.empty());
  Value id(J(R"({"_id": {"$eq": 1}})"));
  // An empty optional stands for a failed listing; _id still counts as indexed, and the suggestion
  // is still filled in.
  c = GetIndexes(&id, [] { return std::optional<std::vector<Document>>(); });
  EXPECT_TRUE(c.exists);
  EXPECT_FALSE(c.listed);
  EXPECT_EQ(c.suggested, std::vector<std::string>{"_id"});
}

// The quotes inside the hostile collection name come out escaped, so the rest stays within the
// string literal. A dotted collection name remains plain, but a dotted field must be quoted; "1st"
// starts with a digit and goes through getCollection. The R"x( delimiter is needed where the
// expected text itself contains )".
TEST(Indexes, HintIsSafeToPaste) {
  struct Case {
    const char* coll;
    std::vector<std::string> fields;
    const char* want;
  } cases[] = {
      {"orders", {"a", "b"}, "db.orders.createIndex({a:1, b:1})"},
      {"orders.archive", {"a"}, "db.orders.archive.createIndex({a:1})"},
      {"my orders", {"a"}, R"(db.getCollection("my orders").createIndex({a:1}))"},
      {"o\");db.dropDatabase(\"",
       {"a"},
       R"(db.getCollection("o\");db.dropDatabase(\"").createIndex({a:1}))"},
      {"orders", {"a.b", "x})", "$x"}, R"x(db.orders.createIndex({"a.b":1, "x})":1, "$x":1}))x"},
      {"orders", {"_id"}, "db.orders.createIndex({_id:1})"},
      {"1st", {"a"}, R"(db.getCollection("1st").createIndex({a:1}))"},
  };
  for (const auto& c : cases) EXPECT_EQ(IndexHint(c.coll, c.fields), c.want) << c.coll;
}

// Of the two "b" members the later value, 2, is kept. Whole doubles print without a fraction, 1e21
// takes an exponent, and the last three digits of the DateTime milliseconds become .123.
TEST(PlanJson, SortedEscapedGoForm) {
  struct Case {
    Value v;
    const char* want;
  } cases[] = {
      {Value(Document{{"b", 1}, {"a", "<&>"}, {"b", 2}}), R"({"a":"\u003c\u0026\u003e","b":2})"},
      {Value(Document{{"f", 1.0}, {"g", 1e21}, {"h", 0.5}}), R"({"f":1,"g":1e+21,"h":0.5})"},
      {Value(bsondoc::Array{Value(bsondoc::Null{}), Value(true), Value::Int64(-5)}),
       "[null,true,-5]"},
      {Value(bsondoc::Timestamp{1, 2}), R"({"I":2,"T":1})"},
      {Value(bsondoc::DateTime{1715910352123}), R"("2024-05-17T01:45:52.123Z")"},
      {Value(bsondoc::Regex{"^a", "i"}), R"({"Options":"i","Pattern":"^a"})"},
  };
  for (const auto& c : cases) {
    auto r = PlanJson(c.v);
    // Stops before *r is read from a failed result.
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
  // JSON has no form for NaN, so the conversion must fail rather than write something.
  EXPECT_FALSE(PlanJson(Value(Document{{"x", std::nan("")}})).ok());
}

}  // namespace
}  // namespace qx::samples
