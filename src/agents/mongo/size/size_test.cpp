// The size collector's ranking round, without a server.
#include "agents/mongo/size/size.h"

#include <gtest/gtest.h>

#include <map>

#include "agents/dbagent/options/options.h"

namespace qx::size {
namespace {

using Points = std::map<std::string, double>;

// The cached metric names stay empty, so the round under test has to reduce the raw names itself.
tableWork T(std::string db, std::string coll, int64_t updated, tableData d = {}) {
  return tableWork{{std::move(db), std::move(coll)}, updated, d, {}, {}};
}

// Copies the points into an ordered map, which makes these tests independent of the sender's
// order. A null result also comes back as an empty map.
Points Round(const std::vector<tableWork>& tables, int64_t top_table, int64_t top_schema) {
  std::vector<const tableWork*> ptrs;
  for (const auto& t : tables) ptrs.push_back(&t);
  auto p = SizePoints(ptrs, top_table, top_schema);
  Points out;
  if (!p) return out;
  for (const auto& [k, v] : *p) {
    EXPECT_EQ(v.Type, 'g');
    out[k] = v.Value;
  }
  return out;
}

// The entry prefixes present ("host.tables.a_x", "host.dbs.a").
std::set<std::string> Entries(const Points& p) {
  std::set<std::string> out;
  // Cutting at the last dot drops the gauge name: host.tables.a_x.row_count becomes
  // host.tables.a_x, and the set folds an entry's gauges into one.
  for (const auto& [k, v] : p) out.insert(k.substr(0, k.rfind('.')));
  return out;
}

// The digest option is process-wide, so it is set before and restored after each test; one that
// turns it off leaves nothing behind for the next.
class Ranking : public ::testing::Test {
 protected:
  void SetUp() override { dbagent::MutableOpts().digest_metrics = true; }
  void TearDown() override { dbagent::MutableOpts().digest_metrics = true; }
};

TEST_F(Ranking, SevenGaugesPerEntry) {
  tableData d{.count = 10,
              .size = 1000,
              .avgObjSize = 100,
              .storageSize = 4096,
              .indexCount = 2,
              .totalIndexSize = 512};
  // Time 3 stands for read, as opposed to 0. With its one collection read, the database is sent
  // too, and both total lengths are 4096 + 512 = 4608.
  Points p = Round({T("shop", "orders", 3, d)}, 50, 50);
  EXPECT_EQ(p, (Points{{"host.tables.shop_orders.data_length", 4096},
                       {"host.tables.shop_orders.index_length", 512},
                       {"host.tables.shop_orders.total_length", 4608},
                       {"host.tables.shop_orders.avg_obj_length", 100},
                       {"host.tables.shop_orders.mem_length", 1000},
                       {"host.tables.shop_orders.row_count", 10},
                       {"host.tables.shop_orders.index_count", 2},
                       {"host.dbs.shop.data_length", 4096},
                       {"host.dbs.shop.index_length", 512},
                       {"host.dbs.shop.total_length", 4608},
                       {"host.dbs.shop.avg_obj_length", 100},  // 1000 / 10
                       {"host.dbs.shop.mem_length", 1000},
                       {"host.dbs.shop.row_count", 10},
                       {"host.dbs.shop.index_count", 2}}));
}

TEST_F(Ranking, TopNTiesAndUnion) {
  struct Case {
    const char* name;
    std::vector<tableWork> tables;
    int64_t limit;
    std::set<std::string> want;
  };
  const tableData ten{.count = 10};
  // Same count as ten but a larger size, so with limit 1 a.x takes the count list on the tie and
  // b.x takes the size list.
  const tableData ten_big{.count = 10, .size = 5};
  const std::vector<Case> cases = {
      // Equal on every measure: the smaller database name wins each list.
      {"tie on database", {T("b", "x", 1, ten), T("a", "x", 1, ten)}, 1, {"host.tables.a_x"}},
      {"tie on collection", {T("a", "y", 1, ten), T("a", "x", 1, ten)}, 1, {"host.tables.a_x"}},
      // The loser of the count tie is sent because it leads the size list.
      {"union",
       {T("a", "x", 1, ten), T("b", "x", 1, ten_big)},
       1,
       {"host.tables.a_x", "host.tables.b_x"}},
      {"limit 0", {T("a", "x", 1, ten)}, 0, {}},
      {"negative limit", {T("a", "x", 1, ten)}, -3, {}},
      {"never read", {T("a", "x", 0, ten)}, 50, {}},
  };
  for (const auto& tc : cases) {
    std::set<std::string> tables;
    // A database limit of 0 keeps the database gauges out, and the prefix check below makes sure
    // that collections alone are compared.
    for (const auto& e : Entries(Round(tc.tables, tc.limit, 0))) {
      if (e.rfind("host.tables.", 0) == 0) tables.insert(e);
    }
    EXPECT_EQ(tables, tc.want) << tc.name;
  }
}

TEST_F(Ranking, DatabasesOnlyOnceEveryCollectionWasRead) {
  const tableData d{.count = 4, .size = 8};
  // The unread b.y holds back both databases, even a, whose own collection was read.
  EXPECT_EQ(Entries(Round({T("a", "x", 1, d), T("b", "y", 0, d)}, 50, 50)),
            (std::set<std::string>{"host.tables.a_x"}));
  // Database a sums to count 4 + 4 = 8 and size 8 + 8 = 16. The entries are checked before the
  // lookups, since operator[] would add a missing name.
  Points p = Round({T("a", "x", 1, d), T("a", "z", 2, d), T("b", "y", 1, {})}, 50, 50);
  EXPECT_EQ(Entries(p), (std::set<std::string>{"host.tables.a_x", "host.tables.a_z",
                                               "host.tables.b_y", "host.dbs.a", "host.dbs.b"}));
  EXPECT_EQ(p["host.dbs.a.row_count"], 8);
  EXPECT_EQ(p["host.dbs.a.avg_obj_length"], 2);  // 16 / 8
  EXPECT_EQ(p["host.dbs.b.avg_obj_length"], 0);  // no objects
  // The schema limit ranks databases on their own.
  EXPECT_EQ(Entries(Round({T("a", "x", 1, d), T("b", "y", 1, {})}, 50, 1)),
            (std::set<std::string>{"host.tables.a_x", "host.tables.b_y", "host.dbs.a"}));
  // No collection to send: no sample at all, also no database points.
  EXPECT_TRUE(Round({T("a", "x", 1, d)}, 0, 50).empty());
}

TEST_F(Ranking, ReducedNamesThatCoincideAreOneEntry) {
  const tableData a1{.count = 1, .size = 10, .avgObjSize = 10};
  const tableData a2{.count = 2, .size = 30, .avgObjSize = 15};
  // With digests on, a1 and a2 both become a?, giving 1 + 2 = 3 objects and 10 + 30 = 40 bytes.
  // The average stays 10 rather than becoming 40 / 3.
  Points p = Round({T("s", "a1", 1, a1), T("s", "a2", 1, a2)}, 50, 50);
  EXPECT_EQ(p["host.tables.s_a?.row_count"], 3);
  EXPECT_EQ(p["host.tables.s_a?.mem_length"], 40);
  EXPECT_EQ(p["host.tables.s_a?.avg_obj_length"], 10);  // one member's
  EXPECT_EQ(Entries(p).count("host.tables.s_a1"), 0u);

  dbagent::MutableOpts().digest_metrics = false;
  p = Round({T("s", "a1", 1, a1), T("s", "a2", 1, a2)}, 50, 50);
  EXPECT_EQ(p["host.tables.s_a1.row_count"], 1);
  EXPECT_EQ(p["host.tables.s_a2.row_count"], 2);
}

TEST(RankLimit, LeastRecentlyReadFirst) {
  std::vector<tableWork> t = {T("b", "x", 0), T("a", "y", 2), T("a", "x", 2), T("c", "c", 1),
                              T("a", "z", 0)};
  std::vector<const tableWork*> ptrs;
  for (const auto& w : t) ptrs.push_back(&w);
  std::vector<std::string> got;
  // Ordered by update time, then by namespace: a.z and b.x at 0, c.c at 1, a.x and a.y at 2. The
  // limit of 4 cuts off a.y.
  for (const tableWork* w : rankLimit(ptrs, 4)) got.push_back(w->ns.database + "." + w->ns.table);
  EXPECT_EQ(got, (std::vector<std::string>{"a.z", "b.x", "c.c", "a.x"}));
  // A negative limit gives nothing, and one beyond the end gives the whole list.
  EXPECT_TRUE(rankLimit(ptrs, -1).empty());
  EXPECT_EQ(rankLimit(ptrs, 100).size(), 5u);
}

}  // namespace
}  // namespace qx::size
