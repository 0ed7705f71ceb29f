// What the agent reads from an explain reply: whether the winning plan reads its collection
// without an index, the fields of an index that would serve the parsed query, whether such an
// index exists, and the plan record (the JSON text uploaded with a sample).
//
//   bool no_index = samples::NoIndex(winning_plan);
//   auto fields = samples::GetPlanIndex(query_planner.Get("parsedQuery"));   // {"a", "b"}
//   samples::IndexHint("orders", fields);   // db.orders.createIndex({a:1, b:1})
//
// Pure functions over the caller's documents; every recursive reader stops at kMaxPlanDepth.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/proto/mongo/bsondoc/bsondoc.h"
#include "core/runtime/result.h"
#include "core/telemetry/telemetry.h"

namespace qx::samples {

// Documents nested deeper than this below the plan (or the parsed query) are not read: a
// walk ignores them and the suggestion gives up.
inline constexpr int kMaxPlanDepth = 200;

// Sets `saw_index` for an "IXSCAN", "AND_HASH" or "AND_SORTED" stage and `saw_collscan` for a
// "COLLSCAN" stage anywhere in the document; never clears either.
void AnalyzeSubplanMap(const bsondoc::Document& d, bool& saw_index, bool& saw_collscan,
                       int depth = 0);
void AnalyzeSubplanList(const bsondoc::Array& a, bool& saw_index, bool& saw_collscan,
                        int depth = 0);
// A plan reads its collection without an index: some stage is COLLSCAN, none uses an index.
bool NoIndex(const bsondoc::Document& winning_plan);

// The no-index metric points of query `query`: two when `no_index`, none otherwise.
std::vector<telemetry::Specimen> PlanInsightsMetrics(bool no_index, uint64_t query);

// One usable predicate of the parsed query.
struct IndexProp {
  std::string field;
  int desirability = 0;
  friend bool operator==(const IndexProp&, const IndexProp&) = default;
};

// 3 for "$eq", 2 for "$in", 1 for the four range operators, 0 (not usable) otherwise.
int Desirability(std::string_view op);
// A copy in which empty "$and" members are dropped, at every depth.
bsondoc::Document SimplifyMap(const bsondoc::Document& d, int depth = 0);
bsondoc::Array SimplifyArray(const bsondoc::Array& a, int depth = 0);
// The usable predicates of one level; none when the document cannot be served.
std::optional<std::vector<IndexProp>> GetPlanIndexRaw(const bsondoc::Document& d, int depth = 0);
// The suggested index fields, best first; empty for no suggestion (also for a null argument or
// one that is not a document).
std::vector<std::string> GetPlanIndex(const bsondoc::Value* parsed_query);

// `suggested` is a prefix of `keys` (each key compared without a leading "$hashed:" and then
// one leading "-"); false for an empty suggestion.
bool CmpIndexes(const std::vector<std::string>& suggested, const std::vector<std::string>& keys);

// The indexes of the explained collection, or none when they could not be listed.
using IndexLister = std::function<std::optional<std::vector<bsondoc::Document>>()>;

struct IndexCheck {
  std::vector<std::string> suggested;
  bool exists = false;  // an index starts with the suggested fields (always for "_id")
  bool listed = false;  // the listing worked and every index had a key
  std::vector<bsondoc::Document> indexes;
};
IndexCheck GetIndexes(const bsondoc::Value* parsed_query, const IndexLister& lister);

// A ready-to-run shell command creating the index, safe to paste: a collection name that is
// not a plain identifier is written as db.getCollection("..."), such a field name as a JSON
// string key.
std::string IndexHint(std::string_view collection, const std::vector<std::string>& fields);

// The JSON of a BSON value as the plan record writes it: members of every document sorted by
// name (the last of a repeated name wins), <, > and & escaped in strings. Fails on NaN or an
// infinity, and on nesting deeper than kMaxPlanDepth.
runtime::Result<std::string> PlanJson(const bsondoc::Value& v);

}  // namespace qx::samples
