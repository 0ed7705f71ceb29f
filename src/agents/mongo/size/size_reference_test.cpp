// The ranking round and the collStats reader against the plain forms they replace: a map of
// names per round and a full decode per reply. The points must come out in the same map order,
// since the aggregator sender packs them in that order.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "agents/dbagent/options/options.h"
#include "agents/dbconnectors/mongo-connector/reply_fields.h"
#include "agents/metricagent/startup/startup.h"
#include "agents/mongo/size/size.h"
#include "support/paths.h"

namespace qx::size {
namespace {

// ---- the plain ranking round ----

struct PlainEntry {
  std::string db, coll;
  tableData d;
};

// avgObjSize is left alone because averages do not add up. A table entry keeps the average it was
// created with, and database entries get theirs recomputed from the sums.
void PlainAdd(tableData& to, const tableData& from) {
  to.count += from.count;
  to.indexCount += from.indexCount;
  to.size += from.size;
  to.storageSize += from.storageSize;
  to.totalIndexSize += from.totalIndexSize;
}

// Returns, in ascending order, the indexes of entries among the first limit on at least one
// measure. With limit 1, counts 10 and 10 and sizes 0 and 5, the count list picks index 0 on the
// tie, the size list picks 1, and both are returned.
std::vector<size_t> PlainSample(const std::vector<PlainEntry>& entries, int64_t limit) {
  using Measure = double tableData::*;
  const Measure measures[] = {&tableData::count,       &tableData::indexCount,
                              &tableData::size,        &tableData::avgObjSize,
                              &tableData::storageSize, &tableData::totalIndexSize};
  std::vector<bool> chosen(entries.size(), false);
  // A negative limit must become 0 before the cast, which would otherwise turn -1 into a huge
  // unsigned number and select everything.
  const size_t n = limit < 0 ? 0 : static_cast<size_t>(limit);
  for (Measure m : measures) {
    std::vector<size_t> idx(entries.size());
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    const size_t k = std::min(n, idx.size());
    std::partial_sort(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(k), idx.end(),
                      [&](size_t a, size_t b) {
                        const double x = entries[a].d.*m, y = entries[b].d.*m;
                        // partial_sort is not stable, so the index has to decide ties. Callers
                        // pass entries in name order, so the smaller name wins.
                        return x != y ? x > y : a < b;
                      });
    for (size_t i = 0; i < k; ++i) chosen[idx[i]] = true;
  }
  std::vector<size_t> out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (chosen[i]) out.push_back(i);
  }
  return out;
}

void PlainGauges(telemetry::PointMap& points, const tableData& d, const std::string& prefix) {
  auto put = [&](const char* suffix, double v) {
    std::string name = prefix + suffix;
    telemetry::Specimen s{name, v, 'g'};
    // A later entry whose scrubbed name is already present overwrites the value, as when a.b_c and
    // a_b.c both become a_b_c. Database a sorts before a_b, so the figures of a_b.c stay if both
    // are sent.
    points.insert_or_assign(std::move(name), std::move(s));
  };
  put(".data_length", d.storageSize);
  put(".index_length", d.totalIndexSize);
  put(".total_length", d.storageSize + d.totalIndexSize);
  put(".avg_obj_length", d.avgObjSize);
  put(".mem_length", d.size);
  put(".row_count", d.count);
  put(".index_count", d.indexCount);
}

std::shared_ptr<telemetry::PointMap> PlainRound(const std::vector<const tableWork*>& tables,
                                                int64_t top_table, int64_t top_schema) {
  auto reduced = [](const std::string& cached, const std::string& raw) {
    return cached.empty() ? metricagent::ObjectNameToMetricComponent(raw) : cached;
  };
  // The pair key orders the groups by database and then collection, which fixes both the tie-break
  // in PlainSample and the order of insertion into the points.
  std::map<std::pair<std::string, std::string>, PlainEntry> groups;
  for (const tableWork* t : tables) {
    if (t->updated == 0) continue;
    std::string db = reduced(t->db_metric, t->ns.database);
    std::string coll = reduced(t->table_metric, t->ns.table);
    auto [it, fresh] = groups.try_emplace({db, coll});
    // The first collection of a group in input order supplies the average. The other figures start
    // at 0 here and are added just below, like those of later members.
    if (fresh) it->second = PlainEntry{db, coll, {.avgObjSize = t->data.avgObjSize}};
    PlainAdd(it->second.d, t->data);
  }
  std::vector<PlainEntry> list;
  for (auto& [k, e] : groups) list.push_back(e);
  std::vector<size_t> send = PlainSample(list, top_table);
  if (send.empty()) return nullptr;
  auto points = std::make_shared<telemetry::PointMap>();
  for (size_t i : send) {
    PlainGauges(
        *points, list[i].d,
        "host.tables." + telemetry::ScrubMetricNameComponent(list[i].db + "." + list[i].coll));
  }
  // A single unread collection would make its database's total incomplete, so the databases wait
  // until the whole list has been read.
  for (const tableWork* t : tables) {
    if (t->updated == 0) return points;
  }
  std::map<std::string, tableData> raw;
  for (const tableWork* t : tables) PlainAdd(raw[t->ns.database], t->data);
  std::map<std::string, PlainEntry> dbs;
  for (const auto& [name, d] : raw) {
    std::string db = metricagent::ObjectNameToMetricComponent(name);
    PlainEntry& e = dbs[db];
    e.db = db;
    PlainAdd(e.d, d);
  }
  std::vector<PlainEntry> dlist;
  for (auto& [k, e] : dbs) {
    // This has to precede the ranking, since the average is one of the measures. An empty database
    // gets 0 instead of a division by zero.
    e.d.avgObjSize = e.d.count != 0 ? e.d.size / e.d.count : 0;
    dlist.push_back(e);
  }
  for (size_t i : PlainSample(dlist, top_schema)) {
    PlainGauges(*points, dlist[i].d,
                "host.dbs." + telemetry::ScrubMetricNameComponent(dlist[i].db));
  }
  return points;
}

// The points as the sender walks them.
std::vector<telemetry::Specimen> Walk(const std::shared_ptr<telemetry::PointMap>& p) {
  std::vector<telemetry::Specimen> out;
  if (p) {
    for (const auto& [k, v] : *p) out.push_back(v);
  }
  return out;
}

// A catalogue like a busy server's: mixed case, digits that digest together, names whose
// joined forms coincide, databases out of reduced order, repeated figures (ties), some
// collections without cached names and, when asked, some never read.
std::vector<tableWork> Catalogue(size_t n, bool some_unread) {
  std::vector<tableWork> t;
  const char* dbs[] = {"Sales", "sales_eu", "a_b", "a", "tenant42", "tenant7", "Z-Archive"};
  for (size_t i = 0; i < n; ++i) {
    const std::string db = dbs[i % std::size(dbs)];
    // The name b_c first falls to database a at i = 66 (66 % 7 = 3, 66 % 11 = 0), so the
    // 40-collection case has no coinciding joined names while the larger ones do.
    std::string coll = i % 11 == 0 ? "b_c"
                                   : "Orders-" + std::to_string(i % 37) + "x" +
                                         std::string(1, static_cast<char>('a' + i % 26));
    if (db == "a_b" && i % 2 == 0) coll = "c";  // "a_b" "." "c" meets "a" "." "b_c"
    // 1009 is prime and does not divide 7919, so v differs for each i below 1009: 0, 856, 703 and
    // so on. The figures are whole numbers far below 2^53, which keeps their sums exact whatever
    // the order of addition.
    const double v = static_cast<double>((i * 7919) % 1009);
    tableWork w{{db, coll},
                some_unread && i % 97 == 5 ? 0 : 1 + static_cast<int64_t>(i % 13),
                {v, v * 64, 64 + static_cast<double>(i % 3), v * 80, static_cast<double>(1 + i % 5),
                 v * 16},
                {},
                {}};
    if (i % 3 != 0) SetMetricNames(w);
    t.push_back(std::move(w));
  }
  // Namespaces repeat (i = 2, 16 and 30 are each a_b.c) and std::sort leaves equal ones in no set
  // order. Both rounds walk the same sorted vector, so they still meet the same first member.
  std::sort(t.begin(), t.end(),
            [](const tableWork& a, const tableWork& b) { return a.ns < b.ns; });  // as held
  return t;
}

TEST(SizePointsReference, SamePointsInTheSameOrderAsThePlainRound) {
  struct Case {
    size_t collections;
    bool some_unread;
    int64_t top_table, top_schema;
    bool digest;
  };
  const Case cases[] = {{1000, false, 50, 50, true}, {1000, true, 50, 50, true},
                        {1000, false, 3, 2, false},  {300, false, 1000, 1000, true},
                        {40, false, 1, -1, true},    {1000, false, 0, 50, true}};
  for (const Case& c : cases) {
    // The digest switch is global and affects how names are reduced, so it is set before the
    // catalogue caches names and stays the same through both rounds.
    dbagent::MutableOpts().digest_metrics = c.digest;
    const std::vector<tableWork> tables = Catalogue(c.collections, c.some_unread);
    std::vector<const tableWork*> ptrs;
    for (const auto& t : tables) ptrs.push_back(&t);
    const auto want = PlainRound(ptrs, c.top_table, c.top_schema);
    const auto got = SizePoints(ptrs, c.top_table, c.top_schema);
    ASSERT_EQ(got == nullptr, want == nullptr) << c.collections << " " << c.top_table;
    EXPECT_EQ(Walk(got), Walk(want)) << c.collections << " " << c.top_table;
    if (want) {
      // A hashed map's iteration order depends on its bucket count as well as on the insertions,
      // so a different reserve or rehash shows up here.
      EXPECT_EQ(got->bucket_count(), want->bucket_count());
    }
  }
  dbagent::MutableOpts().digest_metrics = true;
}

// ---- collStats replies ----

mongoconnector::DriverResult<CollectionStatsResponse> PlainStats(const mongoconnector::Reply& r) {
  auto doc = r.Decode();
  if (!doc.ok()) {
    return mongoconnector::DriverError(mongoconnector::ErrorKind::kDecode, doc.error().message());
  }
  auto num = [&](const char* key) { return mongoconnector::NumberOf(doc->Get(key)).value_or(0); };
  return CollectionStatsResponse{
      num("ok"),          num("count"),    num("size"),          num("avgObjSize"),
      num("storageSize"), num("nindexes"), num("totalIndexSize")};
}

mongoconnector::Reply FromJSON(const std::string& json) {
  auto doc = bsondoc::FromJSON(json);
  EXPECT_TRUE(doc.ok()) << json.substr(0, 80);
  auto bytes = bsondoc::Encode(*doc);
  EXPECT_TRUE(bytes.ok());
  return mongoconnector::Reply(*bytes);
}

// Raw BSON: one element of `type` named `name` with `value` as its bytes.
std::string Element(char type, const std::string& name, const std::string& value) {
  // The zero is appended as a char; a string literal would end at that byte and add nothing after
  // the name.
  return std::string(1, type) + name + '\0' + value;
}
std::string Doc(const std::string& elements) {
  // A BSON length counts its own 4 bytes and the closing zero, so an empty document has length 5.
  const uint32_t n = static_cast<uint32_t>(elements.size() + 5);
  std::string len(4, '\0');
  for (int i = 0; i < 4; ++i) len[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return len + elements + '\0';
}
std::string Int32(int32_t v) {
  std::string b(4, '\0');
  for (int i = 0; i < 4; ++i)
    b[i] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xff);
  return b;
}

// {"ok": 1, "count": 5, "deep": {"a": [{"a": ...}]}} with `levels` documents and arrays below
// the top.
mongoconnector::Reply Nested(int levels) {
  std::string inner = Element('\x10', "a", Int32(1));
  // Built from the inside out, because each length depends on what it encloses. The innermost
  // document counts as one level, so levels - 1 wrappers follow, arrays for odd i and documents
  // for even i.
  for (int i = levels - 1; i > 0; --i) inner = Element(i % 2 ? '\x04' : '\x03', "a", Doc(inner));
  return mongoconnector::Reply(Doc(Element('\x10', "ok", Int32(1)) +
                                   Element('\x10', "count", Int32(5)) +
                                   Element('\x03', "deep", Doc(inner))));
}

void ExpectSame(const mongoconnector::Reply& r, const std::string& what) {
  const auto want = PlainStats(r);
  const auto got = CollStatsFromReply(r);
  ASSERT_EQ(got.ok(), want.ok()) << what;
  if (!want.ok()) {
    EXPECT_EQ(got.error().message(), want.error().message()) << what;
    EXPECT_EQ(got.error().kind(), want.error().kind()) << what;
    return;
  }
  const double* g = &got->Ok;
  const double* w = &want->Ok;
  for (int i = 0; i < 7; ++i) EXPECT_EQ(g[i], w[i]) << what << " field " << i;
}

TEST(CollStatsReference, TheTopLevelReadsAsTheFullDecode) {
  std::ifstream in(testsupport::FixturesDir() + "/sizes/datadog-collstats-foo-mongos.json");
  std::stringstream real;
  real << in.rdbuf();
  ASSERT_GT(real.str().size(), 1000u);
  const auto r = FromJSON(real.str());
  ExpectSame(r, "real reply");
  // Agreement alone would also hold if both readers gave 0.
  EXPECT_GT(CollStatsFromReply(r)->Size, 0);

  // The first count is 2^53 + 1, which a double cannot hold, so both readers must round it alike.
  // The nested count and size fields must not be taken for top-level ones.
  const std::string docs[] = {
      R"j({"ok": 1.0, "count": {"$numberLong": "9007199254740993"}, "size": {"$numberInt": "7"},
          "avgObjSize": 3.5, "storageSize": 4096, "nindexes": 2, "totalIndexSize": 8192})j",
      // The last field of a name counts, also when it is not a number.
      R"j({"ok": 1, "count": 5, "count": "five", "size": "x", "size": 9, "nindexes": true})j",
      R"j({"ok": 1, "sub": {"count": 7, "size": [1, 2]}, "storageSize": null})j",
      R"j({"ok": 1, "avgObjSize": {"$numberDecimal": "1.5"}, "code": {"$code": "f()",
          "$scope": {"count": 3}}})j",
      "{}",
  };
  for (const auto& d : docs) ExpectSame(FromJSON(d), d.substr(0, 60));
  // Deeper than the decode takes: refused with the same error.
  for (int levels : {999, 1000, 1001, 1500}) {
    ExpectSame(Nested(levels), "nested " + std::to_string(levels));
  }
  // The comparison above would pass wherever both readers drew the line; these two checks pin it
  // between 1000 and 1001 levels.
  EXPECT_FALSE(CollStatsFromReply(Nested(1001)).ok());
  EXPECT_EQ(CollStatsFromReply(Nested(1000))->Count, 5);
}

TEST(CollStatsReference, BrokenRepliesFailAsTheFullDecode) {
  const std::string good = FromJSON(R"j({"ok": 1, "count": 5, "sub": {"a": 1}})j").bytes();
  // The good reply is 41 bytes long. The cut leaves 38 while the length prefix still says 41.
  std::string truncated = good.substr(0, good.size() - 3);
  std::string bad_inner = good;
  // The inner document takes 12 bytes and is followed by the outer closing zero, so 13 from the
  // end is its lowest length byte, which goes from 12 to 127.
  bad_inner[good.size() - 13] = '\x7f';  // the inner document's length no longer fits
  std::string bad_length = good;
  bad_length[0] = static_cast<char>(good.size() + 4);
  for (const auto& b : {truncated, bad_inner, bad_length, std::string()}) {
    ExpectSame(mongoconnector::Reply(b), "broken");
  }
}

}  // namespace
}  // namespace qx::size
