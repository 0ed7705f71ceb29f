// The code's catalogue against an independent transcription of its tables (catalogue.tsv,
// transcribed by transcribe.py at build time), and replies generated from that transcription.
#include "agents/qx-docpulse/serverstatus/catalogue.h"

#include <bson/bson.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "agents/qx-docpulse/serverstatus/serverstatus.h"
#include "agents/qx-docpulse/serverstatus/test_util.h"
#include "support/paths.h"

namespace qx::serverstatus {
namespace {

constexpr std::string_view kPrefix = "mongo.status.";

// One metric in a form that both the transcription and the code's tables can be turned into. The
// path runs from the top of the reply, whatever split the catalogue makes between a section's
// document and a metric's own keys.
struct Row {
  std::string name;
  char type = 0;
  std::vector<std::string> path;
  double scale = 1;
  std::string kind;  // "fixed", "lookup" or "derived"

  // Compares all five fields, so set_difference reports a row whose type, scale, path or kind
  // alone differs, once as missing and once as extra.
  friend bool operator<(const Row& a, const Row& b) {
    return std::tie(a.name, a.path, a.type, a.scale, a.kind) <
           std::tie(b.name, b.path, b.type, b.scale, b.kind);
  }
};

std::ostream& operator<<(std::ostream& os, const Row& r) {
  os << r.name << " '" << r.type << "' [";
  for (const auto& k : r.path) os << '"' << k << "\" ";
  return os << "] x" << r.scale << " " << r.kind;
}

std::vector<Row> Transcription() {
  const std::string path =
      qx::testsupport::BinaryDir() + "/src/agents/qx-docpulse/serverstatus/catalogue.jsonl";
  std::ifstream in(path);
  // A file that cannot be opened marks the test failed but does not stop it; the result is then
  // empty, and the ASSERT on the row count ends the comparison.
  EXPECT_TRUE(in.good()) << path;
  std::vector<Row> rows;
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line);
    // at(0) throws on an empty type text instead of letting a row through without a type.
    rows.push_back(Row{j["name"], j["type"].get<std::string>().at(0),
                       j["path"].get<std::vector<std::string>>(), j["scale"].get<double>(),
                       j["kind"]});
  }
  return rows;
}

// The server's own key names where the tables misspell them; the metric names stay.
std::vector<Row> WithServerKeyNames(std::vector<Row> rows) {
  const std::map<std::string, std::string> real = {
      {"kernalSetting", "kernelSetting"},
      {"numAdvantageousHedgedOperations", "numAdvantageouslyHedgedOperations"},
  };
  // The rows were taken by value, so the caller's transcription keeps its own spelling. Only path
  // keys equal to a whole misspelled key are replaced, never part of a key, and `name` is not
  // touched.
  for (Row& r : rows) {
    for (auto& k : r.path) {
      if (auto it = real.find(k); it != real.end()) k = it->second;
    }
  }
  return rows;
}

// Flattens the code's tables into rows: full name, type, full path and scale. Only kIfFound is
// told apart, as "lookup"; the other three presences all become "fixed", so this comparison does
// not see a change among them. Derived metrics get an empty path and scale 1.
std::vector<Row> CodeRows() {
  std::vector<Row> rows;
  auto add = [&](std::span<const Section> sections) {
    for (const Section& s : sections) {
      for (const Metric& m : s.metrics) {
        Row r{std::string(kPrefix) + std::string(s.prefix) + std::string(m.name),
              m.type,
              {},
              m.scale,
              s.presence == Presence::kIfFound ? "lookup" : "fixed"};
        // The section's keys must come before the metric's, as the row's path starts at the top of
        // the reply.
        for (auto k : s.doc) r.path.emplace_back(k);
        for (auto k : m.path) r.path.emplace_back(k);
        rows.push_back(std::move(r));
      }
    }
  };
  add(StatusCatalogue());
  add(WiredTigerCatalogue());
  for (const DerivedMetric& d : DerivedMetrics()) {
    rows.push_back(Row{std::string(kPrefix) + std::string(d.name), d.type, {}, 1, "derived"});
  }
  return rows;
}

// What the code reads that the tables describe in words instead: the record-statistics totals
// and, for servers without metrics.cursor, the older top-level "cursors" document.
const std::vector<Row>& RowsOutsideTheTables() {
  static const std::vector<Row> rows = {
      {"mongo.status.record_stats.totals.accesses_not_in_memory",
       'd',
       {"recordStats", "accessesNotInMemory"},
       1,
       "fixed"},
      {"mongo.status.record_stats.totals.page_fault_exceptions_thrown",
       'd',
       {"recordStats", "pageFaultExceptionsThrown"},
       1,
       "fixed"},
      {"mongo.status.metrics.cursor.timed_out", 'd', {"cursors", "timedOut"}, 1, "fixed"},
      {"mongo.status.metrics.cursor.open.no_timeout",
       'g',
       {"cursors", "totalNoTimeout"},
       1,
       "fixed"},
      {"mongo.status.metrics.cursor.open.pinned", 'g', {"cursors", "pinned"}, 1, "fixed"},
      {"mongo.status.metrics.cursor.open.total", 'g', {"cursors", "totalOpen"}, 1, "fixed"},
  };
  return rows;
}

TEST(Catalogue, EqualsTheTranscriptionOfItsTables) {
  std::vector<Row> expected = WithServerKeyNames(Transcription());
  // Stops here when the transcription is short or empty, before a long list of differences. The
  // six rows from outside the tables are added after this check, so 445 rows are compared.
  ASSERT_EQ(expected.size(), 439u);
  for (const Row& r : RowsOutsideTheTables()) expected.push_back(r);
  std::vector<Row> actual = CodeRows();
  // set_difference needs both ranges sorted by the same ordering, here Row's operator<.
  std::sort(expected.begin(), expected.end());
  std::sort(actual.begin(), actual.end());
  std::vector<Row> missing, extra;
  std::set_difference(expected.begin(), expected.end(), actual.begin(), actual.end(),
                      std::back_inserter(missing));
  std::set_difference(actual.begin(), actual.end(), expected.begin(), expected.end(),
                      std::back_inserter(extra));
  EXPECT_EQ(actual.size(), expected.size());
  for (const Row& r : missing) ADD_FAILURE() << "not in the code: " << r;
  for (const Row& r : extra) ADD_FAILURE() << "not in the tables: " << r;
}

TEST(Catalogue, CountsOfTheWholeCatalogue) {
  // The tables, plus what the text lists: "mongo.status.uptime" ('g'), the record-statistics
  // totals and per-database pair, and the lock families (8 totals, 8 per database, 16 per
  // resource), all 'd'. The two cursor documents share their names.
  int d = 0, g = 0;
  // Counts from the transcription, not from the code, so these numbers check the tables and the
  // text on their own.
  for (const Row& r : Transcription()) (r.type == 'd' ? d : g)++;
  // The terms are the two totals, the per-database pair, then the three lock families: 36 in all.
  // That leaves 329 counters in the tables, and with the 110 levels left after the uptime they
  // make the 439 rows checked above.
  d += 2 + 2 + 8 + 8 + 16;
  g += 1;
  EXPECT_EQ(d, 365);
  EXPECT_EQ(g, 111);
  int wired_tiger = 0, lookup = 0;
  for (const Row& r : Transcription()) {
    // rfind with position 0 can only match at the start, so this is a prefix test.
    wired_tiger += r.name.rfind("mongo.status.wired_tiger.", 0) == 0;
    lookup += r.kind == "lookup";
  }
  EXPECT_EQ(wired_tiger, 255);
  EXPECT_EQ(lookup, 119);
}

// --- A reply generated from the transcription: every listed value present, each distinct.

struct Leaf {
  bson_type_t type;
  double value;  // what the reply carries, as a number
};

// A reply under construction. A node is written as its text, date or leaf, the first of these that
// is set, and as a document when none is; children of a node that has a value are therefore not
// written.
struct Tree {
  std::map<std::string, Tree> children;
  std::optional<Leaf> leaf;
  std::optional<int64_t> date;
  std::optional<std::string> text;

  // Writes the children of this node, not a value of its own, so anything set on the root itself
  // is lost. Keys come out in the map's sorted order, not in the order a server would send them.
  void Append(bson_t* out) const {
    for (const auto& [key, t] : children) {
      const char* k = key.c_str();
      const int n = static_cast<int>(key.size());
      if (t.text) {
        bson_append_utf8(out, k, n, t.text->c_str(), static_cast<int>(t.text->size()));
      } else if (t.date) {
        bson_append_date_time(out, k, n, *t.date);
      } else if (t.leaf) {
        switch (t.leaf->type) {
          case BSON_TYPE_INT32:
            bson_append_int32(out, k, n, static_cast<int32_t>(t.leaf->value));
            break;
          case BSON_TYPE_INT64:
            bson_append_int64(out, k, n, static_cast<int64_t>(t.leaf->value));
            break;
          case BSON_TYPE_DOUBLE:
            bson_append_double(out, k, n, t.leaf->value);
            break;
          // Any type but the three numeric ones is written as a boolean, which is enough because
          // ValueFor gives no others.
          default:
            bson_append_bool(out, k, n, t.leaf->value != 0);
            break;
        }
      } else {
        bson_t child;
        bson_append_document_begin(out, k, n, &child);
        // `out` must not be appended to until the child document is ended, so the recursion is
        // completed between begin and end.
        t.Append(&child);
        bson_append_document_end(out, &child);
      }
    }
  }

  // Creates whatever is missing along the path. The returned reference outlives later additions,
  // since std::map does not move its elements.
  Tree& At(const std::vector<std::string>& path) {
    Tree* t = this;
    for (const auto& k : path) t = &t->children[k];
    return *t;
  }

  std::vector<uint8_t> Bson() const {
    bson_t b = BSON_INITIALIZER;
    Append(&b);
    // The bytes belong to `b` and must be copied before bson_destroy frees them.
    std::vector<uint8_t> out(bson_get_data(&b), bson_get_data(&b) + b.len);
    bson_destroy(&b);
    return out;
  }
};

// The i-th value: int32, int64, double and boolean in turn, distinct apart from the booleans.
Leaf ValueFor(size_t i) {
  // For i = 4, 5, 6 and 7 this gives int32 1004, int64 1099511627781, double 6.25 and true. Each
  // of these is exact as a double, so the test can compare with EXPECT_EQ and no tolerance.
  switch (i % 4) {
    case 0:
      return {BSON_TYPE_INT32, 1000.0 + static_cast<double>(i)};
    case 1:
      return {BSON_TYPE_INT64, 1099511627776.0 + static_cast<double>(i)};  // 2^40 + i
    case 2:
      return {BSON_TYPE_DOUBLE, static_cast<double>(i) + 0.25};
    default:
      return {BSON_TYPE_BOOL, 1};
  }
}

// Drops the fraction toward zero, so a generated 6.25 counts as 6 in the expected operations
// total.
int64_t Truncated(double v) { return static_cast<int64_t>(std::trunc(v)); }

// Four groups by four modes, 16 names for each lock resource, from "acquire_count.shared" to
// "time_acquiring_us.intent_exclusive".
const std::vector<std::string> kLockMetrics = [] {
  std::vector<std::string> out;
  for (const char* group :
       {"acquire_count", "acquire_wait_count", "deadlock_count", "time_acquiring_us"}) {
    for (const char* mode : {"shared", "exclusive", "intent_shared", "intent_exclusive"}) {
      out.push_back(std::string(group) + "." + mode);
    }
  }
  return out;
}();

TEST(Catalogue, EveryListedValueOfAGeneratedReply) {
  const std::vector<Row> rows = WithServerKeyNames(Transcription());
  Tree reply;
  std::map<std::string, std::pair<char, double>> expected;  // name: type, value
  std::map<std::string, double> by_path;                    // joined path: value
  size_t i = 0;
  for (const Row& r : rows) {
    // Derived rows are not read from a single value, so they get no leaf and do not use up a
    // number; they are checked further down from their inputs.
    if (r.kind == "derived") continue;
    const Leaf leaf = ValueFor(i++);
    reply.At(r.path).leaf = leaf;
    // Holds the value after scaling, while `by_path` keeps the value as it stands in the reply,
    // which is what the derived totals are worked out from.
    expected[r.name] = {r.type, leaf.value * r.scale};
    std::string joined;
    // The separator keeps {"a", "b"} apart from {"ab"}. A dot would not do, since keys may contain
    // dots themselves.
    for (const auto& k : r.path) joined += k + "\x1f";
    by_path[joined] = leaf.value;
  }
  reply.At({"version"}).text = "4.4.10";
  reply.At({"uptime"}).leaf = Leaf{BSON_TYPE_DOUBLE, 77};
  reply.At({"ok"}).leaf = Leaf{BSON_TYPE_DOUBLE, 1};
  // The two dates are 1700000001500 and 1700000000250, so the time since the last flush must come
  // out as 1250 ms.
  reply.At({"localTime"}).date = 1700000001500;
  reply.At({"backgroundFlushing", "last_finished"}).date = 1700000000250;
  // One value in each of the two families whose names come from the reply. "Shop" and "Global"
  // must appear in lower case in the metric names, and mode "r" as intent_shared.
  reply.At({"recordStats", "Shop", "accessesNotInMemory"}).leaf = Leaf{BSON_TYPE_INT32, 5};
  reply.At({"locks", "Global", "acquireCount", "r"}).leaf = Leaf{BSON_TYPE_INT64, 6};

  const auto points = testutil::PointsOf(reply.Bson());
  for (const auto& [name, tv] : expected) {
    auto it = points.find(name);
    if (it == points.end()) {
      // Reports and goes on, so one run lists all the missing names.
      ADD_FAILURE() << "missing " << name;
      continue;
    }
    EXPECT_EQ(it->second.Type, tv.first) << name;
    EXPECT_EQ(it->second.Value, tv.second) << name;
  }

  // The derived values, from the values generated for their inputs.
  auto at = [&](std::vector<std::string> path) {
    std::string joined;
    for (const auto& k : path) joined += k + "\x1f";
    return by_path.at(joined);
  };
  int64_t ops = 0;
  for (const char* op : {"insert", "query", "update", "delete", "getmore", "command"}) {
    // Each counter is cut to a whole number before adding, not the sum afterwards; with fractions
    // in several counters the two would differ.
    ops += Truncated(at({"opcounters", op}));
  }
  EXPECT_EQ(points.at("mongo.status.opcounters.total").Value, static_cast<double>(ops));
  EXPECT_EQ(points.at("mongo.status.inflight_ops.total").Value,
            at({"globalLock", "currentQueue", "total"}) +
                at({"globalLock", "activeClients", "readers"}) +
                at({"globalLock", "activeClients", "writers"}));
  EXPECT_EQ(points.at("mongo.status.background_flushing.since_last_finished_ms").Value, 1250);
  EXPECT_EQ(points.at("mongo.status.uptime").Value, 77);
  EXPECT_EQ(points.at("mongo.status.record_stats.database.shop.accesses_not_in_memory").Value, 5);
  EXPECT_EQ(points.at("mongo.status.locks.global.acquire_count.intent_shared").Value, 6);

  // Nothing outside the catalogue and the two families.
  std::set<std::string> allowed;
  for (const Row& r : rows) allowed.insert(r.name);
  // These add only the two record-statistics totals; the names from the older "cursors" document
  // are in `rows` already.
  for (const Row& r : RowsOutsideTheTables()) allowed.insert(r.name);
  allowed.insert("mongo.status.uptime");
  for (const char* m : {"accesses_not_in_memory", "page_fault_exceptions_thrown"}) {
    allowed.insert(std::string("mongo.status.record_stats.database.shop.") + m);
  }
  for (const auto& m : kLockMetrics) allowed.insert("mongo.status.locks.global." + m);
  for (const auto& [name, p] : points) EXPECT_TRUE(allowed.count(name)) << "unexpected " << name;
  // One value was given for the database and one for the lock resource, yet the full pair and all
  // 16 lock names are expected. With the three derived values, the uptime and the two totals, that
  // is 24 points beyond the table rows.
  EXPECT_EQ(points.size(), expected.size() + 3 /* derived */ + 1 /* uptime */ +
                               2 /* record-statistics totals */ + 2 + kLockMetrics.size());
}

TEST(Catalogue, MinimalReply) {
  const auto points = testutil::PointsOf(R"({"version": "4.4.10", "uptime": 5400.0, "ok": 1.0})");
  // Every fixed name of the server-status tables but the two cursor counts of routers and the
  // storage counts, plus the derived totals, the record-statistics totals and the uptime.
  std::set<std::string> expected = {
      "mongo.status.uptime", "mongo.status.record_stats.totals.accesses_not_in_memory",
      "mongo.status.record_stats.totals.page_fault_exceptions_thrown",
      "mongo.status.opcounters.total", "mongo.status.inflight_ops.total"};
  for (const Row& r : Transcription()) {
    // Statistics looked up by free text are sent only when found, and WiredTiger's only with their
    // document, so a reply this small has neither. Derived rows are left out too; the two that can
    // be computed here are listed above by name.
    if (r.kind != "fixed" || r.name.rfind("mongo.status.wired_tiger.", 0) == 0) continue;
    if (r.name.rfind("mongo.status.metrics.storage.", 0) == 0) continue;
    if (r.name == "mongo.status.metrics.cursor.open.multitarget" ||
        r.name == "mongo.status.metrics.cursor.open.singletarget") {
      continue;
    }
    expected.insert(r.name);
  }
  std::set<std::string> names;
  for (const auto& [name, p] : points) {
    names.insert(name);
    // Values missing from the reply are sent as 0, so the uptime is the one point that differs.
    EXPECT_EQ(p.Value, name == "mongo.status.uptime" ? 5400 : 0) << name;
  }
  EXPECT_EQ(names, expected);
  // The five names listed by hand and 176 fixed rows of the tables.
  EXPECT_EQ(points.size(), 181u);
  EXPECT_THAT(testutil::NamesWith(points, "mongo.status.wired_tiger."), ::testing::IsEmpty());
  EXPECT_THAT(testutil::NamesWith(points, "mongo.status.locks."), ::testing::IsEmpty());
  // Unlike the two derived totals, which are 0 here, this one has no point at all without the
  // dates it is measured between.
  EXPECT_FALSE(points.count("mongo.status.background_flushing.since_last_finished_ms"));
}

}  // namespace
}  // namespace qx::serverstatus
