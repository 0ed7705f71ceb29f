/*
 * Checks the explain logic without a server. FakeTarget stands in for the connection: it answers
 * with a preset reply, error or index listing and records what it was asked, so tests can assert
 * both the result and the commands sent. Helpers turn JSON into documents and BSON bytes, and the
 * tests follow the order of the work: command forms, early refusals, reply and driver errors, then
 * the plan record. Plans are compared as exact text, since the order of members is part of the
 * expected output.
 */
#include "agents/mongo/samples/explain.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/paths.h"

namespace qx::samples {
namespace {

using bsondoc::Document;
using bsondoc::Value;

// A parse failure is reported with the offending JSON, and the test carries on with an empty
// document.
Document J(const std::string& json) {
  auto d = bsondoc::FromJSON(json);
  EXPECT_TRUE(d.ok()) << json;
  return d.ok() ? *d : Document{};
}

std::string Raw(const std::string& json) {
  auto b = bsondoc::Encode(J(json));
  EXPECT_TRUE(b.ok());
  return b.ok() ? *b : std::string();
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  EXPECT_TRUE(f.good()) << path;
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Answers every command with one reply (or error) and records what it was sent.
class FakeTarget : public ExplainTarget {
 public:
  // The call is recorded before the error is considered, so failed commands are counted as well. A
  // set error takes precedence over the reply.
  runtime::Result<Document> RunCommand(std::string_view db, const Document& command) override {
    dbs.emplace_back(db);
    commands.push_back(command);
    if (error) return *error;
    return reply;
  }
  std::optional<std::vector<Document>> ListIndexes(std::string_view,
                                                   std::string_view coll) override {
    listed.emplace_back(coll);
    return indexes;
  }

  // By default a find succeeds with a collection scan and an empty but readable listing. A test
  // that needs a failed listing resets indexes to nullopt.
  Document reply = J(R"({"ok": 1, "queryPlanner": {"winningPlan": {"stage": "COLLSCAN"}}})");
  std::optional<runtime::Error> error;
  std::optional<std::vector<Document>> indexes = std::vector<Document>{};
  std::vector<std::string> dbs, listed;
  std::vector<Document> commands;
};

ExplainRequest Req(const std::string& raw, std::string_view coll = "orders",
                   bool has_find = false) {
  // The request only views its BSON, so the bytes live in this static string. Each call overwrites
  // it, which means that a request from an earlier call must not be used afterwards.
  static std::string keep;
  keep = raw;
  return ExplainRequest{0x1234, "text", keep, "shop", has_find, coll, false};
}

// Each raw command is paired with the exact command expected at the server. The cases cover
// trimming of the collection name, a null for an absent filter, the unwrapped aggregate, the
// dropped $orderby, and a bare filter that is accepted only with has_find.
TEST(ExplainCommand, Forms) {
  struct Case {
    const char* raw;
    bool has_find;
    const char* want;  // the command sent; empty: rejected
  } cases[] = {
      {R"({"find": " users ", "filter": {"a": 1}})", false,
       R"({"explain": {"find": "users", "filter": {"a": 1}}})"},
      {R"({"find": "users"})", false, R"({"explain": {"find": "users", "filter": null}})"},
      {R"({"aggregate": "users", "pipeline": [{"$match": {"a": 1}}], "cursor": {}})", false,
       R"({"aggregate": "users", "pipeline": [{"$match": {"a": 1}}], "cursor": {}, "explain": true})"},
      {R"({"$query": {"a": 5}, "$orderby": {"b": 1}})", false,
       R"({"explain": {"find": "orders", "filter": {"a": 5}}})"},
      {R"({"a": 5})", true, R"({"explain": {"find": "orders", "filter": {"a": 5}}})"},
      {R"({"a": 5})", false, ""},
      {R"({"find": 5})", false, ""},
      {R"({"aggregate": 1})", false, ""},
      {R"({"$query": 5})", false, ""},
      {R"({"find": "u", "filter": {"$and": [{"explain": 1}]}})", false, ""},
      {R"({})", true, ""},
  };
  for (const auto& c : cases) {
    FakeTarget t;
    std::vector<uint64_t> rejected;
    auto r = ExplainQuery(t, Req(Raw(c.raw), "orders", c.has_find),
                          [&](uint64_t id) { rejected.push_back(id); });
    if (*c.want == '\0') {
      ASSERT_FALSE(r.ok()) << c.raw;
      EXPECT_TRUE(IsBlacklisted(r.error()));
      // Exactly one callback with the request's id: a rejected query must not be reported twice.
      EXPECT_EQ(rejected, std::vector<uint64_t>{0x1234}) << c.raw;
      EXPECT_TRUE(t.commands.empty());
      continue;
    }
    // Only the explain goes through RunCommand. The fake records index listings separately, so
    // they do not disturb this count.
    ASSERT_EQ(t.commands.size(), 1u) << c.raw;
    EXPECT_EQ(t.commands[0], J(c.want)) << bsondoc::DebugString(t.commands[0]);
    EXPECT_EQ(t.dbs[0], "shop");
    EXPECT_TRUE(rejected.empty());
  }
}

// System databases are refused in any letter case without calling reject, while faults of the
// query itself call it once. The first kind depends on the database, so it says nothing about the
// query.
TEST(ExplainCommand, RefusedBeforeAnyCommand) {
  struct Case {
    std::string db, coll, raw;
    bool rejected;  // the sketch learns the query
  } cases[] = {
      {"Admin", "orders", Raw(R"({"find": "a"})"), false},
      {"CONFIG", "orders", Raw(R"({"find": "a"})"), false},
      {"local", "orders", Raw(R"({"find": "a"})"), false},
      {"shop", "", Raw(R"({"find": "a"})"), true},
      {"shop", "system.profile", Raw(R"({"find": "a"})"), true},
      {"shop", "orders", "", true},
      {"shop", "orders", "\x05\x00\x00\x00", true},
  };
  for (const auto& c : cases) {
    FakeTarget t;
    int rejected = 0;
    ExplainRequest req{7, "t", c.raw, c.db, false, c.coll, false};
    auto r = ExplainQuery(t, req, [&](uint64_t) { ++rejected; });
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(IsBlacklisted(r.error())) << c.db << "/" << c.coll;
    EXPECT_EQ(rejected, c.rejected ? 1 : 0) << c.db << "/" << c.coll;
    // The refusal has to happen on the client, before the server is touched.
    EXPECT_TRUE(t.commands.empty());
  }
}

// Calls CheckReply directly. The pairs show the precedence: with ok 0, code 13 wins over any text,
// the text is matched regardless of case, and an errmsg that is not a string gives the generic
// error. A NaN ok passes because it is not equal to zero.
TEST(ExplainReply, Classification) {
  struct Case {
    const char* reply;
    const char* want;  // "" ok, "unauth", or the error text
  } cases[] = {
      {R"({"queryPlanner": {}})", "invalid response from explain(): no 'ok'"},
      {R"({"ok": "yes"})", "invalid response from explain(): 'ok' NaN"},
      {R"({"ok": 0, "code": 13, "errmsg": "x"})", "unauth"},
      {R"({"ok": 0, "code": 2, "errmsg": "not Authorized on shop"})", "unauth"},
      {R"({"ok": 0, "code": 2, "errmsg": "bad query"})", "explain() failed: bad query"},
      {R"({"ok": 0})", "invalid response from explain(): 'ok'=0"},
      {R"({"ok": 0, "errmsg": 5})", "invalid response from explain(): 'ok'=0"},
      {R"({"ok": 1})", ""},
      {R"({"ok": {"$numberDouble": "NaN"}})", ""},
      {R"({"ok": {"$numberLong": "2"}})", ""},
  };
  for (const auto& c : cases) {
    auto st = CheckReply(J(c.reply));
    if (*c.want == '\0') {
      EXPECT_TRUE(st.ok()) << c.reply;
    } else if (std::string(c.want) == "unauth") {
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(IsNotAuthorized(st.error())) << c.reply;
    } else {
      ASSERT_FALSE(st.ok()) << c.reply;
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

// The second argument of an error is its code, held as text. The cases are recognised by code 13,
// or by "authoriz" in the message in any letter case, with or without a code.
TEST(ExplainReply, DriverErrors) {
  struct Case {
    runtime::Error error;
    bool unauthorized;
  } cases[] = {
      {runtime::Error("(Unauthorized) not allowed", "13"), true},
      {runtime::Error("command find requires authorization", "8000"), true},
      {runtime::Error("not AUTHORIZED on shop"), true},
      {runtime::Error("connection closed"), false},
      {runtime::Error("(BadValue) x", "2"), false},
  };
  for (const auto& c : cases) {
    FakeTarget t;
    t.error = c.error;
    auto r = ExplainQuery(t, Req(Raw(R"({"find": "a"})")), nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(IsNotAuthorized(r.error()), c.unauthorized) << c.error.message();
    // Other driver errors must reach the caller with their message intact, and not be turned into
    // a blacklisting.
    if (!c.unauthorized) {
      EXPECT_EQ(r.error().message(), c.error.message());
    }
  }
}

// Runs one explain against the fake and returns the plan text. On failure the test is marked
// failed, an empty string comes back and no_index is left untouched.
std::string Plan(FakeTarget& t, const std::string& raw, bool withhold = false,
                 bool* no_index = nullptr) {
  ExplainRequest req = Req(raw);
  req.withhold = withhold;
  auto r = ExplainQuery(t, req, nullptr);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  if (!r.ok()) return "";
  if (no_index) *no_index = r->no_index;
  return r->plan;
}

// Replies stored from a standalone server and from a mongos must produce the stored plans byte for
// byte, which guards number formatting and member order as well as content.
TEST(PlanRecord, RealRepliesByteExact) {
  const std::string dir = qx::testsupport::FixturesDir() + "/explain/";
  const std::string golden = qx::testsupport::FixturesDir() + "/../explain_plans/";
  for (const char* name : {"standalone-6.0.15", "mongos-6.0.15"}) {
    FakeTarget t;
    auto reply = bsondoc::FromJSON(ReadFile(dir + "datadog-explain-" + name + ".json"));
    ASSERT_TRUE(reply.ok()) << name;
    t.reply = *reply;
    t.indexes = std::vector<Document>{J(R"({"v": 2, "key": {"_id": 1}, "name": "_id_"})")};
    bool no_index = false;
    EXPECT_EQ(Plan(t, Raw(R"({"find": "products"})"), false, &no_index),
              ReadFile(golden + name + ".plan.json"))
        << name;
    // The expected flag is derived from the name: true for the standalone reply, false for the
    // mongos one.
    EXPECT_EQ(no_index, std::string(name).starts_with("standalone")) << name;
    // One explain of a find lists the indexes once, and for the collection named in the command.
    EXPECT_EQ(t.listed, std::vector<std::string>{"products"});
  }
}

// Keeps one reply with an equality on a and a range on b, so the suggestion stays [a, b], and
// changes only the index listing between the steps.
TEST(PlanRecord, VersionsHintsAndWithheld) {
  FakeTarget t;
  t.reply = J(R"({"ok": 1, "queryPlanner": {"plannerVersion": 1, "namespace": "shop.orders",
      "parsedQuery": {"$and": [{"a": {"$eq": 1}}, {"b": {"$gt": 2}}]},
      "winningPlan": {"stage": "COLLSCAN"}}})");
  // The index has the right fields in the wrong order, so it does not count as existing. The
  // output below shows its key as a, b because the writer sorts members, yet suggestedIndexExists
  // is false, so the comparison used the original order.
  t.indexes = std::vector<Document>{J(R"({"key": {"b": 1, "a": 1}, "name": "b_a"})")};
  EXPECT_EQ(
      Plan(t, Raw(R"({"find": "orders"})")),
      R"x({"Explain":{"stage":"COLLSCAN"},"ExplainHints":{"Hints":["db.orders.createIndex({a:1, b:1})"],"Version":1},"ExplainType":"mongo/json/1","ExplainWarnings":[],)x"
      R"("Internal":{"Indexes":[{"key":{"a":1,"b":1},"name":"b_a"}],"namespace":"shop.orders","parsedQuery":{"$and":[{"a":{"$eq":1}},{"b":{"$gt":2}}]},"plannerVersion":1,"suggestedIndex":["a","b"],"suggestedIndexExists":false}})");

  // An index starting with the fields: it exists, no hint.
  t.indexes = std::vector<Document>{J(R"({"key": {"a": 1, "b": 1, "c": 1}})")};
  std::string p = Plan(t, Raw(R"({"find": "orders"})"));
  EXPECT_NE(p.find(R"("suggestedIndexExists":true)"), std::string::npos) << p;
  EXPECT_EQ(p.find("ExplainHints"), std::string::npos) << p;

  // The listing failed: no hint either.
  t.indexes.reset();
  p = Plan(t, Raw(R"({"find": "orders"})"));
  EXPECT_EQ(p.find("ExplainHints"), std::string::npos) << p;
  // The search is case-sensitive, so suggestedIndexExists, with its capital E, does not match
  // "Indexes".
  EXPECT_EQ(p.find("Indexes"), std::string::npos) << p;

  bool no_index = false;
  // Withholding empties the text but still succeeds, and the index flag is reported all the same.
  EXPECT_EQ(Plan(t, Raw(R"({"find": "orders"})"), true, &no_index), "");
  EXPECT_TRUE(no_index);
}

// The stages array is recorded whole, and the version is taken from the planner inside its $cursor
// stage.
TEST(PlanRecord, AggregateStages) {
  FakeTarget t;
  t.reply = J(R"({"ok": 1, "stages": [{"$cursor": {"queryPlanner": {"plannerVersion": 1,
      "winningPlan": {"stage": "COLLSCAN"}}}}, {"$group": {"_id": "$a"}}]})");
  // Starts as true so that the false expected below proves the value was written from the result.
  bool no_index = true;
  std::string p =
      Plan(t, Raw(R"({"aggregate": "orders", "pipeline": [], "cursor": {}})"), false, &no_index);
  EXPECT_EQ(
      p,
      R"({"Explain":[{"$cursor":{"queryPlanner":{"plannerVersion":1,"winningPlan":{"stage":"COLLSCAN"}}}},{"$group":{"_id":"$a"}}],"ExplainType":"mongo/json/1","ExplainWarnings":[]})");
  EXPECT_FALSE(no_index);
  // An aggregate skips the index part, so no listing is requested even though its plan is a
  // collection scan.
  EXPECT_TRUE(t.listed.empty());
}

TEST(PlanRecord, NoPlanIsBlacklisted) {
  FakeTarget t;
  // The queryPlanner is not empty but its winningPlan is, so the reply passes CheckReply and is
  // refused only in PlanRecord.
  t.reply = J(R"({"ok": 1, "queryPlanner": {"winningPlan": {}}})");
  int rejected = 0;
  auto r = ExplainQuery(t, Req(Raw(R"({"find": "a"})")), [&](uint64_t) { ++rejected; });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsBlacklisted(r.error()));
}

}  // namespace
}  // namespace qx::samples
