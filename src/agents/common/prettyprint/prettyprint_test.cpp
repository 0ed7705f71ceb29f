/*
 * Compares whole renderings of small trees in single-line and multi-line mode, covering sorted
 * maps, nil values, mixed records and own texts.
 */
#include "agents/common/prettyprint/prettyprint.h"

#include <gtest/gtest.h>

namespace qx::common {
namespace {

TEST(PrettyPrintTest, MapsRecordsListsAndReferences) {
  using PV = PrettyValue;
  // The keys are given as b, a so that the expected a, b proves the sorting.
  auto m = PV::MakeMap("map[string]int", std::vector<std::pair<std::string, PV>>{
                                             {"b", PV::Int(2)}, {"a", PV::Int(1)}});
  EXPECT_EQ(PrettyPrint(false, false, "", m), "map[string]int{\"a\": 1, \"b\": 2}");
  EXPECT_EQ(PrettyPrint(true, false, "", m), "map[string]int{\n  \"a\": 1,\n  \"b\": 2}");
  EXPECT_EQ(PrettyPrint(false, false, "", PV::MakeMap("map[string]int", std::nullopt)),
            "map[string]int(nil)");
  // "count" is not exported and takes the Literal path, which for a number gives the same text.
  auto rec = PV::MakeRecord(
      "mongo.Priv", {{"Name", true, PV::String("x")},
                     {"count", false, PV::Int(3)},
                     {"Tags", true, PV::MakeList("[]string", std::vector<PV>{PV::String("t")})},
                     {"Next", true, PV::MakeRef(std::nullopt)}});
  EXPECT_EQ(PrettyPrint(false, false, "", rec),
            "mongo.Priv{Name: \"x\", count: 3, Tags: []string{\"t\"}, Next: nil}");
  // Only the start is compared, since the record's body was checked just above.
  EXPECT_EQ(PrettyPrint(false, false, "", PV::MakeRef(rec)).substr(0, 12), "&mongo.Priv{");
  auto own = PV::MakeRecord("x.T", {}, std::string("line1\nline2"));
  EXPECT_EQ(PrettyPrint(false, true, "", own), "x.T{\"line1 line2\"}");
  // The newline inside the own text stays escaped; the real line break comes from opening the
  // record.
  EXPECT_EQ(PrettyPrint(true, true, "", own), "x.T{\n  \"line1\\nline2\"}");
}

}  // namespace
}  // namespace qx::common
