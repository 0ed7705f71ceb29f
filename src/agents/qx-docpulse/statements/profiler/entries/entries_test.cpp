#include "agents/qx-docpulse/statements/profiler/entries/entries.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "agents/qx-docpulse/statements/queryevent/queryevent.h"
#include "core/ident/ident.h"
#include "support/captured_log.h"
#include "support/paths.h"

namespace qx::profiler {
namespace {

using bsondoc::Document;
using bsondoc::Value;

// The real 7.0 entries: two multi-updates and two finds.
std::vector<Document> FixtureRows() {
  std::ifstream in(qx::testsupport::FixturesDir() + "/profile/datadog-system.profile.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto arr = bsondoc::FromJSON(text);
  EXPECT_TRUE(arr.ok()) << (arr.ok() ? "" : arr.error().message());
  std::vector<Document> rows;
  if (!arr.ok()) return rows;
  for (auto& e : *arr) rows.push_back(e.value.get<Document>());
  return rows;
}

std::shared_ptr<queryevent::QueryEvent> Parse(const Document& doc) {
  profilerRow row;
  auto st = DecodeRow(doc, row);
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().message());
  return parseRow(row);
}

query::TimePoint At(int64_t ms) { return query::TimePoint(std::chrono::milliseconds(ms)); }

struct Expected {
  size_t index;
  std::string digest, verb, action;
  int64_t duration_ns;
  uint64_t affected, examined, sent, bytes;
  int64_t ts_ms;
  bool has_text_renderer, has_plan;
};

TEST(ProfilerEntries, RealEntriesBecomeTheirEvents) {
  const auto rows = FixtureRows();
  ASSERT_EQ(rows.size(), 4u);
  const Expected cases[] = {
      {0, "update customers", "update", "query", 10'000'000, 431, 431, 0, 0, 1720550483298, false,
       false},
      {1, "customers.find(age:{$gt:?})", "find", "query", 85'000'000, 0, 417, 0, 110, 1720550476223,
       true, true},
      {2, "update customers", "update", "query", 21'000'000, 416, 416, 0, 0, 1720550475716, false,
       false},
      {3, "customers.find(age:{$gt:?})", "find", "query", 14'000'000, 0, 456, 0, 110, 1720550667336,
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    auto ev = Parse(rows[c.index]);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->Qdigest, c.digest);
    EXPECT_EQ(ev->Qid, ident::IDFromString(c.digest));
    EXPECT_EQ(ev->Qdatabase, "integration");
    EXPECT_EQ(ev->Qverb, c.verb);
    EXPECT_EQ(ev->Action(), c.action);
    EXPECT_EQ(ev->Qduration, c.duration_ns);
    EXPECT_EQ(ev->QrowsAffected, c.affected);
    EXPECT_EQ(ev->QrowsExamined, c.examined);
    EXPECT_EQ(ev->QrowsSent, c.sent);
    EXPECT_EQ(ev->QbytesSent, c.bytes);
    EXPECT_EQ(ev->QlockTime, 0);  // no lock waits recorded
    EXPECT_EQ(ev->Qtimestamp, At(c.ts_ms));
    EXPECT_EQ(ev->Qorigin, "192.168.65.1");
    EXPECT_EQ(ev->Quser, "");
    EXPECT_FALSE(ev->QnoIndex);  // IXSCAN
    EXPECT_FALSE(ev->QisCursorOp);
    EXPECT_EQ(ev->QuncookedText != nullptr, c.has_text_renderer);
    EXPECT_EQ(ev->TextIsEmpty(), !c.has_text_renderer);
    if (c.has_plan) {
      EXPECT_EQ(ev->Plan().rfind("{\"Explain\":{\"advanced\":", 0), 0u) << ev->Plan();
    } else {
      EXPECT_EQ(ev->Plan(), "");
    }
  }
}

TEST(ProfilerEntries, FindSampleTextAndPlanOfARealEntry) {
  auto ev = Parse(FixtureRows().at(1));
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Text(), R"(customers.find({"age":[{"$gt":63}]}))");
  const std::string& plan = ev->Plan();
  // Keys sorted at every level, no blanks between tokens, the fixed tail.
  EXPECT_NE(plan.find(R"("inputStage":{"advanced":0,)"), std::string::npos) << plan;
  EXPECT_NE(plan.find(R"("indexBounds":{"name":["[MinKey, MaxKey]"]})"), std::string::npos) << plan;
  EXPECT_NE(plan.find(R"("nReturned":0,"needTime":0,"needYield":0,"restoreState":1,)"
                      R"("saveState":1,"stage":"CACHED_PLAN","works":1})"),
            std::string::npos)
      << plan;
  EXPECT_EQ(plan.substr(plan.size() - 52),
            R"(},"ExplainType":"mongo/json/1","ExplainWarnings":[]})");
}

// Servers before 3.6 wrote the find under "query" rather than "command".
TEST(ProfilerEntries, OlderQueryLayoutGivesTheSameEvent) {
  Document doc = FixtureRows().at(1);
  for (auto& e : doc) {
    if (e.name == "command") e.name = "query";
  }
  auto ev = Parse(doc);
  auto modern = Parse(FixtureRows().at(1));
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Qdigest, modern->Qdigest);
  EXPECT_EQ(ev->Qdatabase, "integration");
  EXPECT_EQ(ev->Text(), modern->Text());
}

Document Row(std::string op, std::string ns, Document command, int64_t cursorid = 0) {
  return Document{{"op", std::move(op)},
                  {"ns", std::move(ns)},
                  {"command", std::move(command)},
                  {"cursorid", Value::Int64(cursorid)},
                  {"millis", 3},
                  {"ts", bsondoc::DateTime{1000}}};
}

TEST(ProfilerEntries, KindsAndNamespaces) {
  struct Case {
    std::string name;
    Document doc;
    bool event;
    std::string digest = {}, database = {}, verb = {}, action = {};
  };
  const Document find{{"find", "orders"}, {"filter", Document{{"status", "A"}}}, {"$db", "shop"}};
  Case cases[] = {
      {"query with its find in command", Row("query", "shop.orders", find), true,
       "orders.find(status:?)", "shop", "find", "query"},
      {"command with an open cursor", Row("command", "shop.orders", find, 5), true,
       "orders.find(filter:{status:?})", "shop", "find", "fetch"},
      {"command without one", Row("command", "shop.orders", find, 0), true,
       "orders.find(filter:{status:?})", "shop", "find", "query"},
      {"command on a namespace without a dot", Row("command", "shop", find), true,
       "orders.find(filter:{status:?})", "", "find", "query"},
      {"remove with a limit", Row("remove", "shop.orders", Document{{"limit", 1}}), true,
       "delete from orders limit ?", "shop", "delete", "query"},
      {"remove without", Row("remove", "shop.orders", Document{{"limit", 0}}), true,
       "delete from orders", "shop", "delete", "query"},
      {"remove without a command", Document{{"op", "remove"}, {"ns", "shop.orders"}}, false},
      {"insert", Row("insert", "shop.orders2", {}), true, "insert into orders?", "shop", "insert",
       "query"},
      {"insert without a dot", Row("insert", "shop", {}), false},
      {"insert with a leading dot", Row("insert", ".orders", {}), false},
      {"update", Row("update", "shop.orders", {}), true, "update orders", "shop", "update",
       "query"},
      {"getmore", Row("getmore", "shop.orders", {}), true, "orders.getMore()", "shop", "getmore",
       "fetch"},
      {"unknown kind", Row("killcursors", "shop.orders", {}), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ev = Parse(c.doc);
    ASSERT_EQ(ev != nullptr, c.event);
    if (!ev) continue;
    EXPECT_EQ(ev->Qdigest, c.digest);
    EXPECT_EQ(ev->Qdatabase, c.database);
    EXPECT_EQ(ev->Qverb, c.verb);
    EXPECT_EQ(ev->Action(), c.action);
    EXPECT_EQ(ev->Qduration, 3'000'000);
  }
}

TEST(ProfilerEntries, CursorOpOfAQueryAndItsSampleText) {
  const Document find{{"find", "orders"}, {"filter", Document{{"status", "A"}}}, {"$db", "shop"}};
  auto open = Parse(Row("query", "shop.orders", find, 7));
  auto closed = Parse(Row("query", "shop.orders", find, 0));
  ASSERT_TRUE(open && closed);
  EXPECT_TRUE(open->QisCursorOp);
  EXPECT_FALSE(closed->QisCursorOp);
  EXPECT_EQ(open->Text(), R"(orders.find({"status":"A"}))");
}

TEST(ProfilerEntries, FiltersEmptyAndAbsent) {
  auto empty =
      Parse(Row("query", "shop.orders", Document{{"find", "orders"}, {"filter", Document{}}}));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->Qdigest, "orders.find()");
  EXPECT_EQ(empty->Qtext, "orders.find()");
  EXPECT_EQ(empty->QuncookedText, nullptr);
  EXPECT_EQ(Parse(Row("query", "shop.orders", Document{{"find", "orders"}})), nullptr);
}

TEST(ProfilerEntries, CommonFields) {
  Document doc = Row("update", "shop.orders", {});
  doc.Append("millis", 0);  // the last "millis" is read
  doc.Append("planSummary", "COLLSCAN");
  doc.Append("client", "10.0.0.1:5000");
  doc.Append("user", "app@shop");
  doc.Append("appName", "billing");
  doc.Append("ninserted", 1);
  doc.Append("nModified", 2);
  doc.Append("ndeleted", 4);
  doc.Append("nreturned", 8);
  doc.Append("responseLength", 99);
  doc.Append("locks",
             Document{{"Global", Document{{"timeAcquiringMicros", Document{{"r", 5}, {"w", 7}}},
                                          {"acquireCount", Document{{"r", 100}}}}},
                      {"Database", Document{{"timeAcquiringMicros", Document{{"W", 3}}}}},
                      {"oplog", Document{{"timeAcquiringMicros", Document{{"R", 1}}}}},
                      {"FeatureCompatibilityVersion",
                       Document{{"timeAcquiringMicros", Document{{"r", 1000}}}}}});
  auto ev = Parse(doc);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Qduration, 1000) << "0 ms counts as 1 us";
  EXPECT_TRUE(ev->QnoIndex);
  EXPECT_EQ(ev->Qorigin, "10.0.0.1:5000");
  EXPECT_EQ(ev->Quser, "app@shop");
  EXPECT_EQ(ev->QappName, "billing");
  EXPECT_EQ(ev->QrowsAffected, 7u);
  EXPECT_EQ(ev->QrowsSent, 8u);
  EXPECT_EQ(ev->QbytesSent, 99u);
  EXPECT_EQ(ev->QlockTime, 16'000) << "microseconds of the eight kinds, as nanoseconds";
  EXPECT_EQ(ev->Qtimestamp, At(1000));

  Document longer = Row("update", "shop.orders", {});
  longer.Append("planSummary", "COLLSCAN { a: 1 }");
  EXPECT_FALSE(Parse(longer)->QnoIndex);
}

// The reader hands over each entry it no longer needs: its documents are moved into the row,
// which must come out as a copy's does, down to the execution statistics.
TEST(ProfilerEntries, AMovedEntryDecodesAsACopiedOne) {
  const auto rows = FixtureRows();
  ASSERT_FALSE(rows.empty());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    profilerRow copied, moved;
    ASSERT_TRUE(DecodeRow(rows[i], copied).ok());
    Document mine = rows[i];
    ASSERT_TRUE(DecodeRow(std::move(mine), moved).ok());
    EXPECT_EQ(moved.Op, copied.Op);
    EXPECT_EQ(moved.Ns, copied.Ns);
    ASSERT_EQ(moved.Command.has_value(), copied.Command.has_value());
    if (copied.Command) {
      EXPECT_TRUE(*moved.Command == *copied.Command);
    }
    ASSERT_EQ(moved.Query.has_value(), copied.Query.has_value());
    if (copied.Query) {
      EXPECT_TRUE(*moved.Query == *copied.Query);
    }
    ASSERT_EQ(moved.ExecStats == nullptr, copied.ExecStats == nullptr);
    if (copied.ExecStats) {
      EXPECT_TRUE(*moved.ExecStats == *copied.ExecStats);
    }
    EXPECT_EQ(moved.Client, copied.Client);
    EXPECT_EQ(moved.Millis, copied.Millis);
    EXPECT_EQ(parseRow(moved)->Qdigest, parseRow(copied)->Qdigest);
  }
}

TEST(ProfilerEntries, DecodingStopsAtTheFirstUnusableValue) {
  Document doc{{"op", "update"}, {"ns", "shop.orders"}, {"millis", "slow"}, {"client", "c"}};
  profilerRow row;
  auto st = DecodeRow(doc, row);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "error decoding key millis: cannot decode string into an integer type");
  EXPECT_EQ(row.Op, "update");
  EXPECT_EQ(row.Client, "") << "fields after the bad one are not read";
  // The row is parsed anyway.
  auto ev = parseRow(row);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Qdigest, "update orders");

  profilerRow frac;
  EXPECT_FALSE(DecodeRow(Document{{"millis", 1.5}}, frac).ok());
  profilerRow whole;
  EXPECT_TRUE(DecodeRow(Document{{"millis", 2.0}}, whole).ok());
  EXPECT_EQ(whole.Millis, 2);
  profilerRow negative;
  EXPECT_FALSE(DecodeRow(Document{{"responseLength", -1}}, negative).ok());
}

TEST(ProfilerEntries, UnreadableQueriesWarnOncePerDistinctText) {
  testing::ResetReportedOnce();
  testsupport::CapturedLog log(log::INFO);
  // A plain filter under "query" (no find): no event.
  Document plain{
      {"op", "query"}, {"ns", "shop.orders"}, {"query", Document{{"status", "secret-value"}}}};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Parse(plain), nullptr);
  Document other{{"op", "query"}, {"ns", "shop.orders"}, {"query", Document{{"find", 5}}}};
  EXPECT_EQ(Parse(other), nullptr);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u) << log.Text();
  EXPECT_EQ(lines[0], "[WARN] Parse Query ERR: {<nil>} cmd: {{  []}}");
  EXPECT_EQ(lines[1],
            "[WARN] Parse Query ERR: {error decoding key find: cannot decode int into a string "
            "type} cmd: {{  []}}");
  EXPECT_EQ(log.Text().find("secret-value"), std::string::npos);
}

TEST(ProfilerEntries, UnknownKindsAreReportedOnceWithoutValues) {
  testing::ResetReportedOnce();
  testsupport::CapturedLog log(log::INFO);
  Document kill = Row("killcursors", "shop.orders",
                      Document{{"killCursors", "orders"},
                               {"cursors", bsondoc::Array{Value::Int64(7080901234567)}}});
  EXPECT_EQ(Parse(kill), nullptr);
  EXPECT_EQ(Parse(kill), nullptr);
  const std::string text = log.Text();
  EXPECT_NE(text.find("Op: \"killcursors\""), std::string::npos) << text;
  EXPECT_NE(text.find("{killCursors: ?, cursors: [?]}"), std::string::npos) << text;
  EXPECT_EQ(text.find("Op: \"killcursors\""), text.rfind("Op: \"killcursors\""))
      << "a kind is reported once";
  EXPECT_EQ(text.find("7080901234567"), std::string::npos);  // a value no pid or stamp holds
}

TEST(ProfilerEntries, PlanWriterFollowsGo) {
  auto data = std::make_shared<Document>(
      Document{{"b", 1.5},
               {"a", "<x>&"},
               {"c", Document{{"z", 1}, {"y", 1e21}, {"x", 1e-7}, {"w", 100.0}}},
               {"d", bsondoc::Array{Value(true), Value(), Value::Int64(-3)}},
               {"e", bsondoc::DateTime{1720550483298}},
               {"a", "last"}});
  EXPECT_EQ(PlanStringer{data}.String(),
            R"({"Explain":{"a":"last","b":1.5,"c":{"w":100,"x":1e-7,"y":1e+21,"z":1},)"
            R"("d":[true,null,-3],"e":"2024-07-09T18:41:23.298Z"},)"
            R"("ExplainType":"mongo/json/1","ExplainWarnings":[]})");
  EXPECT_EQ(MarshalGoMap(Document{{"a", "<x>&"}}).value(), R"({"a":"\u003cx\u003e\u0026"})");
  EXPECT_EQ(PlanStringer{nullptr}.String(), "");
  EXPECT_EQ(PlanStringer{std::make_shared<Document>()}.String(), "");
  EXPECT_EQ(PlanStringer{std::make_shared<Document>(Document{{"n", std::nan("")}})}.String(), "");
}

TEST(ProfilerEntries, RedactedKeepsTheShape) {
  EXPECT_EQ(Redacted(Document{{"a", 1},
                              {"b", Document{{"c", "pw"}}},
                              {"d", bsondoc::Array{Value(1), Value(Document{{"e", 2}})}}}),
            "{a: ?, b: {c: ?}, d: [?, {e: ?}]}");
}

}  // namespace
}  // namespace qx::profiler
