/*
 * Feeds lists of points to RecycledPoints second by second and compares its maps with maps
 * StorePoints fills from nothing. InOrder turns a map into rows in iteration order, so equality
 * covers the order as well as the contents. Addresses tell whether the last map was the previous
 * one written again, after a holder may have altered it.
 */
#include "core/telemetry/recycled_points.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace qx::telemetry {
namespace {

using Row = std::tuple<std::string, std::string, double, char>;  // key, name, value, type

std::vector<Row> InOrder(const PointMap& m) {
  std::vector<Row> out;
  for (const auto& [key, p] : m) out.emplace_back(key, p.Name, p.Value, p.Type);
  return out;
}

// One second's points: names built from a stem, or fixed ones.
struct Second {
  std::vector<std::string> names;
  double value;
};

// Lists keep this string's address and SameNames compares addresses, so it must outlive them and
// be the same object each second.
const std::string kFixed = "fixed.uptime";

// Adds 1 + 2n points for n names: t0 gives host.tables.t0.row_count and
// host.tables.t0.data_length, both from the one stem.
void List(PointList& list, const Second& s) {
  list.Add(kFixed, s.value, 'g');
  for (const std::string& n : s.names) {
    list.Stem("host.tables.") += n;
    list.AddBuilt(".row_count", "", s.value, 'g');
    list.AddBuilt(".data", "_length", s.value + 1, 'd');
  }
}

std::vector<Row> Fresh(const Second& s, size_t reserve) {
  PointList list;
  List(list, s);
  PointMap m;
  if (reserve > 0) m.reserve(reserve);
  StorePoints(m, list);
  return InOrder(m);
}

// Tags t and u give names of equal length, so two such lists have the same offsets and differ only
// in their text.
std::vector<std::string> Names(int n, const std::string& tag = "t") {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(tag + std::to_string(i));
  return out;
}

// What the one holder does with a map before it lets go.
using Holder = std::function<void(PointMap&)>;

struct Case {
  const char* what;
  std::vector<Second> seconds;
  Holder holder;
  bool reused_last;  // the last second's map is the one before, written again
};

TEST(RecycledPoints, EveryMapIteratesAsOneBuiltAfresh) {
  const Holder none = [](PointMap&) {};
  const Holder adds_one = [](PointMap& m) {
    // The empty deleter lets Set work on a map this Sample does not own; a normal one would free
    // it here.
    Sample s{1, {}, std::shared_ptr<PointMap>(&m, [](PointMap*) {})};
    s.Set({"agents.x.points", 3, 'g'});
  };
  const Holder adds_many = [](PointMap& m) {  // enough to grow the table
    for (int i = 0; i < 500; ++i) m.try_emplace("extra" + std::to_string(i));
  };
  const Holder renames = [](PointMap& m) { m.begin()->second.Name = "moved"; };
  // The first point is gone, so Restore never matches order[0], drops the rest and leaves Make to
  // build anew.
  const Holder erases = [](PointMap& m) { m.erase(m.begin()); };
  // Seven points but five map entries: Restore must count entries, while Rewrite writes the
  // repeated places twice.
  const auto dup = std::vector<std::string>{"a", "b", "a"};
  const Case cases[] = {
      {"same names", {{Names(50), 1}, {Names(50), 2}, {Names(50), 3}}, none, true},
      {"a holder added a point", {{Names(50), 1}, {Names(50), 2}}, adds_one, true},
      {"a holder grew the table", {{Names(5), 1}, {Names(5), 2}}, adds_many, false},
      {"a holder changed a name", {{Names(20), 1}, {Names(20), 2}}, renames, true},
      {"a holder erased a point", {{Names(20), 1}, {Names(20), 2}}, erases, false},
      {"one more name", {{Names(20), 1}, {Names(21), 2}}, none, false},
      {"other names", {{Names(20), 1}, {Names(20, "u"), 2}}, none, false},
      {"many more names, then fewer",
       {{Names(5), 1}, {Names(300, "u"), 2}, {Names(40, "v"), 3}},
       none,
       false},
      {"other names, given twice", {{Names(30), 1}, {dup, 2}, {Names(30, "u"), 3}}, none, false},
      {"the same names in another order",
       {{{"a", "b", "c"}, 1}, {{"c", "b", "a"}, 2}},
       none,
       false},
      {"names given twice", {{dup, 1}, {dup, 2}}, none, true},
      {"back to the first names", {{Names(9), 1}, {Names(3), 2}, {Names(9), 3}}, none, false},
      {"no names but the fixed one", {{{}, 1}, {{}, 2}}, none, true},
  };
  for (size_t reserve : {size_t{0}, size_t{64}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << ", reserve " << reserve);
      RecycledPoints points(reserve);
      // The map before lives on the shelf while the next is made: a new map never takes its
      // address.
      const PointMap* before = nullptr;
      bool reused = false;
      for (const Second& s : c.seconds) {
        List(points.List(), s);
        std::shared_ptr<PointMap> m = points.Make();
        reused = m.get() == before;
        before = m.get();
        EXPECT_EQ(InOrder(*m), Fresh(s, reserve));
        // Runs after the comparison; m then goes out of scope and its deleter shelves the map with
        // the holder's changes.
        c.holder(*m);
      }
      EXPECT_EQ(reused, c.reused_last);
    }
  }
}

TEST(RecycledPoints, AMapStillHeldIsNeverWrittenAgain) {
  RecycledPoints points(0);
  List(points.List(), {Names(10), 1});
  std::shared_ptr<PointMap> held = points.Make();
  const std::vector<Row> before = InOrder(*held);
  List(points.List(), {Names(10), 2});
  // The shelf is empty while held is out, so Make has to build although the names match.
  std::shared_ptr<PointMap> next = points.Make();
  EXPECT_NE(next.get(), held.get());
  EXPECT_EQ(InOrder(*held), before);
  EXPECT_EQ(InOrder(*next), Fresh({Names(10), 2}, 0));
  // The older map comes back last: the shelf keeps it, and it is not the one handed out last.
  next.reset();
  // Put drops the newer map here, and Restore then refuses the older one by its address.
  held.reset();
  List(points.List(), {Names(10), 3});
  EXPECT_EQ(InOrder(*points.Make()), Fresh({Names(10), 3}, 0));
}

}  // namespace
}  // namespace qx::telemetry
