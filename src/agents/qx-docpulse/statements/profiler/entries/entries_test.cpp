/*
 * Checks the path from a profiler entry to its query event: an entry is decoded into a row, the
 * row becomes an event, and the event's fields, sample text and plan are compared with expected
 * values. Real entries from a fixture give whole events, and small built ones cover one rule or
 * edge case at a time. Decoding from a copied document, a moved document and raw BSON bytes must
 * agree, so those tests flatten rows and events to text or compare them field by field. Two tests
 * capture the log and first clear the process-wide report-once sets, because a message written
 * earlier would otherwise be left out.
 */
#include "agents/qx-docpulse/statements/profiler/entries/entries.h"

#include <fmt/format.h>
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
  // A fixture that cannot be parsed records a failure and gives an empty vector, so callers check
  // the size or use at(), which throws instead of reading outside the vector.
  std::ifstream in(qx::testsupport::FixturesDir() + "/profile/datadog-system.profile.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto arr = bsondoc::FromJSON(text);
  EXPECT_TRUE(arr.ok()) << (arr.ok() ? "" : arr.error().message());
  std::vector<Document> rows;
  if (!arr.ok()) return rows;
  for (auto& e : *arr) rows.push_back(e.value.get<Document>());
  return rows;
}

// Decodes from a const reference, so the caller's document stays usable. A decoding error fails
// the test but the row is still parsed; the result is null for entries that give no event, and
// callers must check it before use.
std::shared_ptr<queryevent::QueryEvent> Parse(const Document& doc) {
  profilerRow row;
  auto st = DecodeRow(doc, row);
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().message());
  return parseRow(row);
}

query::TimePoint At(int64_t ms) { return query::TimePoint(std::chrono::milliseconds(ms)); }

// What one fixture entry must become. `index` is its position in the fixture; durations are in
// nanoseconds while the timestamp is in milliseconds since the epoch.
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
  // Entries 0 and 2, like 1 and 3, share a digest but differ in timings and counts, which shows
  // that these do not enter the digest. Durations are milliseconds turned into nanoseconds: 85 ms
  // gives 85'000'000.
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
    // The id derives from the digest text alone, so two entries with the same digest get the same
    // id.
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
    // Only the finds carry a renderer for their sample text; for the updates it is null and the
    // text counts as empty.
    EXPECT_EQ(ev->QuncookedText != nullptr, c.has_text_renderer);
    EXPECT_EQ(ev->TextIsEmpty(), !c.has_text_renderer);
    if (c.has_plan) {
      // With a start position of 0, rfind can match only at the front, so this is a prefix test.
      // "advanced" comes first because the keys are sorted.
      EXPECT_EQ(ev->Plan().rfind("{\"Explain\":{\"advanced\":", 0), 0u) << ev->Plan();
    } else {
      EXPECT_EQ(ev->Plan(), "");
    }
  }
}

TEST(ProfilerEntries, FindSampleTextAndPlanOfARealEntry) {
  auto ev = Parse(FixtureRows().at(1));
  ASSERT_NE(ev, nullptr);
  // The sample text keeps the real value 63 where the digest has "?". The operator document under
  // "age" is written as an array holding one object, unlike the filter around it.
  EXPECT_EQ(ev->Text(), R"(customers.find({"age":[{"$gt":63}]}))");
  const std::string& plan = ev->Plan();
  // Keys sorted at every level, no blanks between tokens, the fixed tail.
  EXPECT_NE(plan.find(R"("inputStage":{"advanced":0,)"), std::string::npos) << plan;
  EXPECT_NE(plan.find(R"("indexBounds":{"name":["[MinKey, MaxKey]"]})"), std::string::npos) << plan;
  EXPECT_NE(plan.find(R"("nReturned":0,"needTime":0,"needYield":0,"restoreState":1,)"
                      R"("saveState":1,"stage":"CACHED_PLAN","works":1})"),
            std::string::npos)
      << plan;
  // The fixed tail is 52 characters long, counted from the brace that closes the "Explain" object;
  // the number must change together with the text.
  EXPECT_EQ(plan.substr(plan.size() - 52),
            R"(},"ExplainType":"mongo/json/1","ExplainWarnings":[]})");
}

// Servers before 3.6 wrote the find under "query" rather than "command".
TEST(ProfilerEntries, OlderQueryLayoutGivesTheSameEvent) {
  Document doc = FixtureRows().at(1);
  // Only the key's name changes; its content and its place in the entry stay, so a difference
  // between the two events can come only from the layout.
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

// Builds a small entry with 3 ms of run time and a timestamp one second after the epoch. Client,
// plan and statistics are absent; tests append what they need, and an appended key that repeats
// one set here takes its place when read.
Document Row(std::string op, std::string ns, Document command, int64_t cursorid = 0) {
  return Document{{"op", std::move(op)},
                  {"ns", std::move(ns)},
                  {"command", std::move(command)},
                  {"cursorid", Value::Int64(cursorid)},
                  {"millis", 3},
                  {"ts", bsondoc::DateTime{1000}}};
}

TEST(ProfilerEntries, KindsAndNamespaces) {
  // One entry and its expected event. The strings default to empty so that cases with `event`
  // false need not give them.
  struct Case {
    std::string name;
    Document doc;
    bool event;
    std::string digest = {}, database = {}, verb = {}, action = {};
  };
  const Document find{{"find", "orders"}, {"filter", Document{{"status", "A"}}}, {"$db", "shop"}};
  // A "query" entry puts the filter's keys straight into the digest, a "command" entry keeps them
  // under "filter". An open cursor turns a command's action into "fetch". The database comes from
  // the namespace, not from "$db": without a dot it is empty although "$db" says "shop". Inserts
  // need a name on both sides of the dot, so "shop" and ".orders" give no event. A limit of 1
  // shows in the delete's digest, a limit of 0 does not. Digits in a collection name become "?":
  // "orders2" gives "orders?".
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
    // Stops the test when an event is missing or unexpected; the next line then skips the cases
    // that rightly have none, as there is nothing to compare.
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
  // The two entries differ only in the cursor id: 7 marks a cursor left open, 0 means there is
  // none.
  auto open = Parse(Row("query", "shop.orders", find, 7));
  auto closed = Parse(Row("query", "shop.orders", find, 0));
  ASSERT_TRUE(open && closed);
  EXPECT_TRUE(open->QisCursorOp);
  EXPECT_FALSE(closed->QisCursorOp);
  EXPECT_EQ(open->Text(), R"(orders.find({"status":"A"}))");
}

TEST(ProfilerEntries, FiltersEmptyAndAbsent) {
  // An empty filter is still a readable find. With no values to show, sample text and digest are
  // the same, so the text is stored directly and no renderer is set.
  auto empty =
      Parse(Row("query", "shop.orders", Document{{"find", "orders"}, {"filter", Document{}}}));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->Qdigest, "orders.find()");
  EXPECT_EQ(empty->Qtext, "orders.find()");
  EXPECT_EQ(empty->QuncookedText, nullptr);
  // A find without a filter key gives no event, so an absent filter must not be treated as an
  // empty one.
  EXPECT_EQ(Parse(Row("query", "shop.orders", Document{{"find", "orders"}})), nullptr);
}

TEST(ProfilerEntries, CommonFields) {
  Document doc = Row("update", "shop.orders", {});
  doc.Append("millis", 0);  // the last "millis" is read
  doc.Append("planSummary", "COLLSCAN");
  doc.Append("client", "10.0.0.1:5000");
  doc.Append("user", "app@shop");
  doc.Append("appName", "billing");
  // The counts 1, 2 and 4 have a different sum for each subset, so the expected 7 proves that
  // inserted, modified and deleted documents are each added once. The 8 returned ones go to the
  // sent rows instead.
  doc.Append("ninserted", 1);
  doc.Append("nModified", 2);
  doc.Append("ndeleted", 4);
  doc.Append("nreturned", 8);
  doc.Append("responseLength", 99);
  // Only acquiring times of known lock kinds count: 5 + 7 + 3 + 1 = 16 microseconds, or 16'000 ns.
  // The acquire count of 100 and the 1000 under an unknown kind are there to spoil the sum if they
  // were added.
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

  // The flag depends on the whole summary being "COLLSCAN"; a summary with more text after it
  // leaves the flag unset.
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
    // The moved entry is a private copy, because rows[i] must stay intact as the source of the
    // other row. The std::move on the next line selects the overload that takes documents out of
    // the entry.
    Document mine = rows[i];
    ASSERT_TRUE(DecodeRow(std::move(mine), moved).ok());
    EXPECT_EQ(moved.Op, copied.Op);
    EXPECT_EQ(moved.Ns, copied.Ns);
    // Presence is compared first and ends the test on a mismatch, so that checking one side is
    // enough before both are dereferenced.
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
    // Parsing comes last because parseRow takes the row by non-const reference and may change what
    // the checks above compare.
    EXPECT_EQ(parseRow(moved)->Qdigest, parseRow(copied)->Qdigest);
  }
}

// Every field of a row, its documents written with their types; execution statistics kept
// as bytes are decoded first, so that both forms read alike.
std::string RowFields(const profilerRow& r) {
  // An absent document becomes "none", so it stays distinct from an empty one.
  auto doc = [](const std::optional<Document>& d) {
    return d ? bsondoc::DebugString(*d) : std::string("none");
  };
  std::string stats = "none";
  if (r.ExecStats) stats = bsondoc::DebugString(*r.ExecStats);
  // Bytes that cannot be decoded turn into a fixed word, so that a bad copy shows up as a
  // difference in the text and not as a crash.
  if (r.ExecStatsBson) {
    auto d = bsondoc::Decode(*r.ExecStatsBson);
    stats = d.ok() ? bsondoc::DebugString(*d) : "undecodable";
  }
  std::string locks;
  // Writes eight lock kinds with four records of four modes each, 128 numbers in a fixed order, so
  // a count stored under the wrong kind or mode changes the text. A lock kind added to the row
  // must be added here too, or its differences go unseen.
  for (const LockDataMetrics* m :
       {&r.Locks.ParallelBatchWriterMode, &r.Locks.ReplicationStateTransition, &r.Locks.Global,
        &r.Locks.Database, &r.Locks.Collection, &r.Locks.Mutex, &r.Locks.Metadata,
        &r.Locks.OpLog}) {
    for (const LockCountData* c :
         {&m->AcquireCount, &m->AcquireWaitCount, &m->DeadlockCount, &m->TimeAcquiringMicros}) {
      locks += std::to_string(c->SmallR) + "," + std::to_string(c->BigR) + "," +
               std::to_string(c->SmallW) + "," + std::to_string(c->BigW) + ";";
    }
  }
  return r.Op + "|" + r.Ns + "|" + doc(r.Command) + "|" + doc(r.Query) + "|" +
         std::to_string(r.CursorID) + "|" + std::to_string(r.DocsExamined) + "|" + stats + "|" +
         std::to_string(r.Ndeleted) + "|" + std::to_string(r.Ninserted) + "|" +
         std::to_string(r.Nmodified) + "|" + locks + "|" + std::to_string(r.Nreturned) + "|" +
         std::to_string(r.ResponseLength) + "|" + std::to_string(r.Millis) + "|" + r.PlanSummary +
         "|" + std::to_string(r.Ts.time_since_epoch().count()) + "|" + r.Client + "|" + r.AppName +
         "|" + r.User;
}

// What an event carries and renders.
std::string EventFields(const std::shared_ptr<queryevent::QueryEvent>& ev) {
  // Two missing events compare as equal, while a missing one never matches a real one.
  if (!ev) return "no event";
  // Text() and Plan() run the renderers, so statistics kept as bytes are decoded here and their
  // plan is compared with the one made from a document.
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", ev->Qid,
                     ev->Qdatabase, ev->Qorigin, ev->Quser, ev->Action(), ev->Qverb, ev->Qdigest,
                     ev->QrowsAffected, ev->QrowsExamined, ev->QrowsSent, ev->QbytesSent,
                     ev->Qduration, ev->QlockTime, ev->Qtimestamp.time_since_epoch().count(),
                     ev->QisCursorOp, ev->QdigestTrunc, ev->QnoIndex, ev->QappName, ev->Text(),
                     ev->Plan());
}

// The reader decodes an entry straight from its bytes: the row, the status and the event must
// be those of the decoded document, for real entries and for every kind of unusable value.
TEST(ProfilerEntries, BytesDecodeAsTheDocument) {
  std::vector<std::pair<std::string, Document>> cases;
  const auto rows = FixtureRows();
  for (size_t i = 0; i < rows.size(); ++i) {
    cases.emplace_back("real " + std::to_string(i), rows[i]);
    Document older = rows[i];
    for (auto& e : older) {
      if (e.name == "command") e.name = "query";
    }
    cases.emplace_back("real in the older layout " + std::to_string(i), std::move(older));
  }
  const Document find{{"find", "orders"}, {"filter", Document{{"status", "A"}}}, {"$db", "shop"}};
  // Appends the value under test after a valid entry, so it repeats a key already there or adds a
  // new one. The "client" that follows shows where decoding ended: it is read only if the value
  // before it was accepted.
  auto with = [&find](std::string key, Value v) {
    Document d = Row("query", "shop.orders", find, 3);
    d.Append("planSummary", "COLLSCAN");
    d.Append(std::move(key), std::move(v));
    d.Append("client", "after the fault");
    return d;
  };
  // The numbers sit on both sides of the integer rules: 2.0 is whole and 2.5 is not, NaN and 1e300
  // fit no integer, and -9 cannot go into an unsigned field.
  const Value kinds[] = {Value(),
                         Value(bsondoc::Undefined{}),
                         Value("text"),
                         Value(bsondoc::Symbol{"sym"}),
                         Value(7),
                         Value::Int64(-9),
                         Value(2.0),
                         Value(2.5),
                         Value(std::nan("")),
                         Value(1e300),
                         Value(true),
                         Value(bsondoc::DateTime{1720550483298}),
                         Value(bsondoc::DateTime{INT64_MAX}),  // past the clock's range
                         Value(Document{{"r", 1}, {"W", Value::Int64(2)}}),
                         Value(Document{}),
                         Value(bsondoc::Array{Value(1)}),
                         Value(bsondoc::Binary{0, "b"}),
                         Value(bsondoc::Timestamp{1, 2}),
                         Value(bsondoc::MinKey{})};
  // The keys come from the projection itself, so a key added there is tested against these kinds
  // without a change here.
  for (std::string_view key : ProfileProjectionKeys()) {
    for (size_t k = 0; k < std::size(kinds); ++k) {
      cases.emplace_back(std::string(key) + " of kind " + std::to_string(k),
                         with(std::string(key), kinds[k]));
    }
  }
  // Lock records at each level of nesting, with values of every kind.
  for (size_t k = 0; k < std::size(kinds); ++k) {
    const std::string n = std::to_string(k);
    cases.emplace_back("lock kind " + n, with("locks", Document{{"Global", kinds[k]}}));
    cases.emplace_back("lock counts " + n,
                       with("locks", Document{{"oplog", Document{{"deadlockCount", kinds[k]}}}}));
    cases.emplace_back(
        "lock count " + n,
        with("locks",
             Document{{"Mutex", Document{{"timeAcquiringMicros", Document{{"R", kinds[k]}}}}}}));
  }
  cases.emplace_back("repeated keys, the last read",
                     with("execStats", Document{{"stage", "COLLSCAN"}}));
  // The null is placed after the filled statistics, and a second "millis" after the 3 set by Row,
  // so both decoders must settle repeated keys in the same way.
  cases.back().second.Append("execStats", Value());
  cases.back().second.Append("millis", 9);
  cases.emplace_back("a command whose first name is not known",
                     Row("command", "shop.orders", Document{{"noSuchCommand", 1}, {"x", 2}}));
  cases.emplace_back("getmore with a cursor", Row("getmore", "shop.orders", {}, 5));

  for (const auto& [name, doc] : cases) {
    SCOPED_TRACE(name);
    auto bytes = bsondoc::Encode(doc);
    ASSERT_TRUE(bytes.ok());
    profilerRow from_doc, from_bytes;
    // Neither status is required to be good: for an unusable value both decoders must fail with
    // the same message and leave the same fields set, which is why the rows are compared after
    // errors as well.
    const auto doc_st = DecodeRow(doc, from_doc);
    const auto bytes_st = DecodeRowBson(*bytes, from_bytes);
    ASSERT_EQ(bytes_st.ok(), doc_st.ok());
    if (!doc_st.ok()) {
      EXPECT_EQ(bytes_st.error().message(), doc_st.error().message());
    }
    EXPECT_EQ(from_bytes.ExecStats, nullptr) << "statistics stay bytes";
    // The rows are flattened before parseRow gets them, since it may alter them.
    EXPECT_EQ(RowFields(from_bytes), RowFields(from_doc));
    EXPECT_EQ(EventFields(parseRow(from_bytes)), EventFields(parseRow(from_doc)));
  }
}

// Bytes that are not a whole document give an error, never a read past their end (run under
// the address sanitizer): every cut of a real entry, and every byte of it changed.
TEST(ProfilerEntries, BrokenBytesNeverReadPastTheirEnd) {
  const auto rows = FixtureRows();
  ASSERT_FALSE(rows.empty());
  auto bytes = bsondoc::Encode(rows[1]);
  ASSERT_TRUE(bytes.ok());
  // Cut, with the length in front telling the truth or the old length.
  for (size_t n = 0; n < bytes->size(); ++n) {
    // In this first pass the length in front still names the full size, which is more than the
    // bytes at hand.
    std::string cut = bytes->substr(0, n);
    profilerRow row;
    EXPECT_FALSE(DecodeRowBson(cut, row).ok()) << n;
    // A BSON document has at least five bytes, four of length and a closing zero. Shorter cuts
    // also lack the room for the length written below.
    if (n < 5) continue;
    const uint32_t len = static_cast<uint32_t>(n);
    // Writes the length in BSON's little-endian order: a cut of 300 bytes, 0x12c, starts with 2c
    // 01 00 00. The length is then true, so the decoder has to notice the fault in the content.
    for (int b = 0; b < 4; ++b) cut[b] = static_cast<char>((len >> (8 * b)) & 0xff);
    profilerRow told;
    EXPECT_FALSE(DecodeRowBson(cut, told).ok()) << n;
    (void)parseRow(told);
  }
  for (size_t i = 0; i < bytes->size(); ++i) {
    // The status is ignored, because a changed byte inside a text may still leave a well-formed
    // document. As the top byte of a length, 0x7f makes it huge and 0xff negative, while 0x00 ends
    // names early.
    for (unsigned char b : {0x00, 0x03, 0x7f, 0xff}) {
      std::string changed = *bytes;
      changed[i] = static_cast<char>(b);
      profilerRow row;
      (void)DecodeRowBson(changed, row);
      (void)parseRow(row);
    }
  }
}

TEST(ProfilerEntries, DecodingStopsAtTheFirstUnusableValue) {
  // The order matters: "op" and "ns" stand before the bad "millis" and must be kept, "client"
  // stands after it and must stay empty.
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
  // Kind and namespace were read before the fault, and they are enough for an update's digest.
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Qdigest, "update orders");

  profilerRow frac;
  // A double is taken for an integer field only when it is whole: 1.5 fails, 2.0 gives 2. A
  // negative number fails for the unsigned response length.
  EXPECT_FALSE(DecodeRow(Document{{"millis", 1.5}}, frac).ok());
  profilerRow whole;
  EXPECT_TRUE(DecodeRow(Document{{"millis", 2.0}}, whole).ok());
  EXPECT_EQ(whole.Millis, 2);
  profilerRow negative;
  EXPECT_FALSE(DecodeRow(Document{{"responseLength", -1}}, negative).ok());
}

TEST(ProfilerEntries, UnreadableQueriesWarnOncePerDistinctText) {
  // The set of written warnings outlives a single test. Without the reset, a text already warned
  // about by an earlier test would be missing from the captured lines.
  testing::ResetReportedOnce();
  testsupport::CapturedLog log(log::INFO);
  // A plain filter under "query" (no find): no event.
  Document plain{
      {"op", "query"}, {"ns", "shop.orders"}, {"query", Document{{"status", "secret-value"}}}};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Parse(plain), nullptr);
  // This one fails with a decoding error where the plain filter has none, so its warning is a
  // different text and gets its own line.
  Document other{{"op", "query"}, {"ns", "shop.orders"}, {"query", Document{{"find", 5}}}};
  EXPECT_EQ(Parse(other), nullptr);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u) << log.Text();
  // Three parses of the plain filter leave one line. Its error part is "<nil>" because decoding
  // succeeded and only the find was missing, and the command is printed empty, without the
  // filter's value.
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
  // Equal first and last positions mean a single occurrence; the check above has already ruled out
  // that there is none.
  EXPECT_EQ(text.find("Op: \"killcursors\""), text.rfind("Op: \"killcursors\""))
      << "a kind is reported once";
  EXPECT_EQ(text.find("7080901234567"), std::string::npos);  // a value no pid or stamp holds
}

// The plan written from decoded statistics (none as bytes).
std::string Plan(std::shared_ptr<const Document> stats) {
  // With the bytes left null, only the document path of the renderer runs; null statistics leave
  // it without any source.
  return PlanStringer{std::move(stats), nullptr}.String();
}

TEST(ProfilerEntries, PlanWriterFollowsGo) {
  // "a" appears twice so that the last one must win. The numbers cover Go's forms: 100.0 loses its
  // fraction, 1e21 gets a signed exponent, and 1e-7 has no padding zero in its exponent.
  auto data = std::make_shared<Document>(
      Document{{"b", 1.5},
               {"a", "<x>&"},
               {"c", Document{{"z", 1}, {"y", 1e21}, {"x", 1e-7}, {"w", 100.0}}},
               {"d", bsondoc::Array{Value(true), Value(), Value::Int64(-3)}},
               {"e", bsondoc::DateTime{1720550483298}},
               {"a", "last"}});
  EXPECT_EQ(Plan(data), R"({"Explain":{"a":"last","b":1.5,"c":{"w":100,"x":1e-7,"y":1e+21,"z":1},)"
                        R"("d":[true,null,-3],"e":"2024-07-09T18:41:23.298Z"},)"
                        R"("ExplainType":"mongo/json/1","ExplainWarnings":[]})");
  // Go escapes <, > and & inside strings. This needs its own document, since the plan above keeps
  // only the later value of "a".
  EXPECT_EQ(MarshalGoMap(Document{{"a", "<x>&"}}).value(), R"({"a":"\u003cx\u003e\u0026"})");
  EXPECT_EQ(Plan(nullptr), "");
  EXPECT_EQ(Plan(std::make_shared<Document>()), "");
  // A single NaN makes the whole plan empty, not just its own key, since JSON has no form for it.
  EXPECT_EQ(Plan(std::make_shared<Document>(Document{{"n", std::nan("")}})), "");
}

TEST(ProfilerEntries, RedactedKeepsTheShape) {
  // Each array element keeps its place, so the length stays visible, and keys inside nested
  // documents are shown while the values 1, "pw" and 2 all turn into "?".
  EXPECT_EQ(Redacted(Document{{"a", 1},
                              {"b", Document{{"c", "pw"}}},
                              {"d", bsondoc::Array{Value(1), Value(Document{{"e", 2}})}}}),
            "{a: ?, b: {c: ?}, d: [?, {e: ?}]}");
}

}  // namespace
}  // namespace qx::profiler
