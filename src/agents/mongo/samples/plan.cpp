/*
 * Reads explain plans and parsed queries as BSON trees. One walk tells whether a winning plan
 * scans the collection without an index; another path, from GetIndexes through GetPlanIndex,
 * reduces a query to the fields an index should have and compares them with the listed indexes.
 * IndexHint and PlanJson turn the results into text. The functions keep no state between calls,
 * and the recursive ones stop at kMaxPlanDepth, so a deeply nested input cannot exhaust the stack.
 */
#include "agents/mongo/samples/plan.h"

#include <fmt/format.h>

#include <ctime>
#include <map>

#include "api-client/json.h"

namespace qx::samples {

using bsondoc::Array;
using bsondoc::Document;
using bsondoc::Value;

namespace {

// Recurses with the two functions below through any member, whatever its name, so stages are found
// wherever a plan nests them. The flags are only ever set, so the order of the walk does not
// matter.
void InspectElement(std::string_view name, const Value& v, bool& saw_index, bool& saw_collscan,
                    int depth) {
  if (const auto* d = v.get_if<Document>()) {
    AnalyzeSubplanMap(*d, saw_index, saw_collscan, depth + 1);
  } else if (const auto* a = v.get_if<Array>()) {
    AnalyzeSubplanList(*a, saw_index, saw_collscan, depth + 1);
  } else if (const auto* s = v.get_if<std::string>(); s && name == "stage") {
    // The two AND stages combine the results of index scans, so they count as index use.
    if (*s == "IXSCAN" || *s == "AND_HASH" || *s == "AND_SORTED") saw_index = true;
    if (*s == "COLLSCAN") saw_collscan = true;
  }
}

}  // namespace

void AnalyzeSubplanMap(const Document& d, bool& saw_index, bool& saw_collscan, int depth) {
  // Deeper parts are ignored without an error, so a scan down there goes unreported.
  if (depth > kMaxPlanDepth) return;
  for (const auto& e : d) InspectElement(e.name, e.value, saw_index, saw_collscan, depth);
}

void AnalyzeSubplanList(const Array& a, bool& saw_index, bool& saw_collscan, int depth) {
  if (depth > kMaxPlanDepth) return;
  // Elements have no name, so a bare string in a list is never taken for a stage.
  for (const auto& v : a) InspectElement("", v, saw_index, saw_collscan, depth);
}

bool NoIndex(const Document& winning_plan) {
  bool saw_index = false, saw_collscan = false;
  AnalyzeSubplanMap(winning_plan, saw_index, saw_collscan);
  // One index stage anywhere is enough for false: a plan with an IXSCAN branch and a COLLSCAN
  // branch is not reported, nor is one with neither.
  return saw_collscan && !saw_index;
}

std::vector<telemetry::Specimen> PlanInsightsMetrics(bool no_index, uint64_t query) {
  if (!no_index) return {};
  // The id is padded to 16 hex digits: query 255 gives
  // host.queries.q.00000000000000ff.no_index.tput.
  return {{fmt::format("host.queries.q.{:016x}.no_index.tput", query), 1.0, 'g'},
          {"host.totals.queries.no_index.tput", 1.0, 'c'}};
}

// Ranks how well an operator suits an index field. GetPlanIndex puts higher ranks first; 0, as for
// $ne, means the operator yields no field.
int Desirability(std::string_view op) {
  if (op == "$eq") return 3;
  if (op == "$in") return 2;
  if (op == "$lt" || op == "$lte" || op == "$gt" || op == "$gte") return 1;
  return 0;
}

namespace {

Value SimplifyValue(const Value& v, int depth) {
  if (const auto* d = v.get_if<Document>()) return SimplifyMap(*d, depth + 1);
  if (const auto* a = v.get_if<Array>()) return SimplifyArray(*a, depth + 1);
  return v;
}

// Scalars are never empty, not even an empty string.
bool EmptyContainer(const Value& v) {
  if (const auto* d = v.get_if<Document>()) return d->empty();
  if (const auto* a = v.get_if<Array>()) return a->empty();
  return false;
}

}  // namespace

// Past the depth bound the rest is dropped: the suggestion then gives up on it (a member
// whose value is empty is not an operator it can use).
Document SimplifyMap(const Document& d, int depth) {
  Document out;
  if (depth > kMaxPlanDepth) return out;
  out.reserve(d.size());
  for (const auto& e : d) {
    Value v = SimplifyValue(e.value, depth);
    // Tested after the value was simplified, so an $and that became empty goes too. An $and
    // holding only an empty $and stays, as its list still has one empty document, which later adds
    // no field.
    if (e.name == "$and" && EmptyContainer(v)) continue;
    out.Append(e.name, std::move(v));
  }
  return out;
}

Array SimplifyArray(const Array& a, int depth) {
  Array out;
  if (depth > kMaxPlanDepth) return out;
  out.reserve(a.size());
  for (const auto& v : a) out.push_back(SimplifyValue(v, depth));
  return out;
}

// An empty list means this part adds no field; nullopt means no suggestion can be made. The $and
// of {a: {$eq: 1}} and {b: {$gt: 2}} gives a with 3 and b with 1.
std::optional<std::vector<IndexProp>> GetPlanIndexRaw(const Document& d, int depth) {
  if (d.empty()) return std::vector<IndexProp>{};
  // Conditions must come one to a document, joined by $and; {a: 1, b: 2} gives up here.
  if (d.size() > 1 || depth > kMaxPlanDepth) return std::nullopt;
  const std::string& k = d[0].name;
  const Value& v = d[0].value;
  std::optional<std::vector<IndexProp>> base;
  // The fallback when no usable operator is found: {_id: {$ne: 5}} still notes _id with rank 0,
  // while the same on another field gives nullopt.
  if (k == "_id") base = std::vector<IndexProp>{{"_id", 0}};
  if (const auto* op = v.get_if<Document>(); op && op->size() == 1) {
    int des = Desirability((*op)[0].name);
    if (des >= 1) return std::vector<IndexProp>{{k, des}};
    return base;
  }
  if (const auto* list = v.get_if<Array>()) {
    if (k == "$and") {
      std::vector<IndexProp> out;
      for (const auto& el : *list) {
        const auto* sub = el.get_if<Document>();
        if (!sub) return std::nullopt;
        auto props = GetPlanIndexRaw(*sub, depth + 1);
        // One branch that cannot be judged discards the whole suggestion rather than giving a
        // partial one.
        if (!props) return std::nullopt;
        out.insert(out.end(), props->begin(), props->end());
      }
      return out;
    }
    // $nor adds no field but leaves its neighbours usable, whereas $or falls through to nullopt.
    if (k == "$nor") return std::vector<IndexProp>{};
  }
  return base;
}

std::vector<std::string> GetPlanIndex(const Value* parsed_query) {
  const auto* d = parsed_query ? parsed_query->get_if<Document>() : nullptr;
  if (!d) return {};
  auto props = GetPlanIndexRaw(SimplifyMap(*d));
  if (!props) return {};
  std::vector<std::string> out;
  bool id_noted = false;
  // One pass per rank, keeping query order within a rank and the first place of a repeated field.
  // With a:1, b:3, c:2, a:3 the passes give b and a, then c, then nothing new: b, a, c.
  for (int level : {3, 2, 1}) {
    for (const auto& p : *props) {
      if (p.field == "_id") {
        // Equality on _id finds at most one document, so no other field can improve on it and
        // those collected so far are dropped.
        if (p.desirability == 3) return {"_id"};
        // A range on _id alone is best served by _id itself, but next to other fields the
        // other fields make the index.
        id_noted = true;
        continue;
      }
      if (p.desirability != level) continue;
      bool seen = false;
      for (const auto& f : out) seen = seen || f == p.field;
      if (!seen) out.push_back(p.field);
    }
  }
  if (out.empty() && id_noted) return {"_id"};
  return out;
}

namespace {

// Sets aside hashing and direction: "$hashed:a" and "-a" both compare as "a".
std::string_view NormaliseKey(std::string_view k) {
  if (k.starts_with("$hashed:")) k.remove_prefix(8);
  if (k.starts_with("-")) k.remove_prefix(1);
  return k;
}

}  // namespace

// The suggestion must be a prefix of the index keys, in the same order: a matches an index on a, b
// but not one on b, a. An empty suggestion matches nothing.
bool CmpIndexes(const std::vector<std::string>& suggested, const std::vector<std::string>& keys) {
  if (suggested.empty() || keys.size() < suggested.size()) return false;
  for (size_t i = 0; i < suggested.size(); ++i) {
    if (NormaliseKey(suggested[i]) != NormaliseKey(keys[i])) return false;
  }
  return true;
}

IndexCheck GetIndexes(const Value* parsed_query, const IndexLister& lister) {
  IndexCheck c;
  c.suggested = GetPlanIndex(parsed_query);
  // MongoDB indexes _id by default, so this holds even when the listing fails.
  c.exists = c.suggested.size() == 1 && c.suggested[0] == "_id";
  // Without a lister, or when it gives nothing, listed stays false, which tells "could not look"
  // from "found no index".
  auto indexes = lister ? lister() : std::nullopt;
  if (!indexes) return c;
  c.listed = true;
  for (const auto& index : *indexes) {
    const Value* key = index.Get("key");
    const auto* kd = key ? key->get_if<Document>() : nullptr;
    // An index without a usable key ends the check: exists keeps what earlier indexes gave, and
    // the list is not handed on.
    if (!kd || kd->empty()) return c;
    std::vector<std::string> keys;
    keys.reserve(kd->size());
    for (const auto& e : *kd) keys.push_back(e.name);
    if (!c.exists && CmpIndexes(c.suggested, keys)) c.exists = true;
  }
  // Moved only now, as the loop reads from it.
  c.indexes = std::move(*indexes);
  return c;
}

namespace {

bool PlainIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
    bool digit = c >= '0' && c <= '9';
    // Digits are allowed except in first place: a1 is plain, 1a is not.
    if (!alpha && !(digit && i > 0)) return false;
  }
  return true;
}

// A collection name may hold dots (db.a.b works in the shell) but no other punctuation.
bool PlainCollection(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  size_t start = 0;
  while (start <= s.size()) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    // Two dots in a row give an empty part, which fails here. A dollar sign passes as an
    // identifier but not in a collection name, which then goes through getCollection.
    if (!PlainIdentifier(part) || part.find('$') != std::string_view::npos) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

std::string Quoted(std::string_view s) {
  std::string out;
  apiclient::AppendJsonString(out, s);
  return out;
}

}  // namespace

// For orders with a and b.c the result is db.orders.createIndex({a:1, "b.c":1}). The order of the
// fields is kept, as it decides which queries the index serves.
std::string IndexHint(std::string_view collection, const std::vector<std::string>& fields) {
  std::string out = PlainCollection(collection) ? "db." + std::string(collection)
                                                : "db.getCollection(" + Quoted(collection) + ")";
  out += ".createIndex({";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    const std::string& f = fields[i];
    // The identifier test comes first and fails on an empty name, so front() is never called on
    // one.
    out += PlainIdentifier(f) && f.front() != '$' ? f : Quoted(f);
    out += ":1";
  }
  out += "})";
  return out;
}

namespace {

void WriteValue(apiclient::JsonWriter& w, const Value& v, int depth, bool& too_deep);

void WriteDocument(apiclient::JsonWriter& w, const Document& d, int depth, bool& too_deep) {
  // Sorting by name gives the same text whatever the order of the members; of two with the same
  // name the last wins. The map only points into d.
  std::map<std::string_view, const Value*> sorted;
  for (const auto& e : d) sorted[e.name] = &e.value;
  w.BeginObject();
  for (const auto& [name, value] : sorted) {
    w.Key(name);
    WriteValue(w, *value, depth + 1, too_deep);
  }
  w.EndObject();
}

std::string IsoTime(int64_t ms) {
  int64_t secs = ms / 1000, rem = ms % 1000;
  // Division rounds toward zero, so times before 1970 need a shift: -1 ms gives 0 and -1, which
  // becomes second -1 and 999 ms, that is 1969-12-31T23:59:59.999Z.
  if (rem < 0) {
    rem += 1000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // Fails when the year does not fit; the plain millisecond count is kept instead.
  if (!gmtime_r(&t, &tm)) return std::to_string(ms);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, rem);
}

// Values without a JSON counterpart keep their content in a small object or a text.
void WriteValue(apiclient::JsonWriter& w, const Value& v, int depth, bool& too_deep) {
  if (depth > kMaxPlanDepth) {
    too_deep = true;
    // The null keeps the output well formed while the recursion unwinds; the flag, never cleared,
    // makes PlanJson discard it.
    w.Null();
    return;
  }
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Document>) {
          WriteDocument(w, x, depth, too_deep);
        } else if constexpr (std::is_same_v<T, Array>) {
          w.BeginArray();
          for (const auto& el : x) WriteValue(w, el, depth + 1, too_deep);
          w.EndArray();
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.String(x);
        } else if constexpr (std::is_same_v<T, double>) {
          w.Float(x);
        } else if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>) {
          w.Int(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(x);
        } else if constexpr (std::is_same_v<T, bsondoc::ObjectId>) {
          w.String(x.Hex());
        } else if constexpr (std::is_same_v<T, bsondoc::DateTime>) {
          w.String(IsoTime(x.ms));
        } else if constexpr (std::is_same_v<T, bsondoc::Decimal128>) {
          w.String(x.String());
        } else if constexpr (std::is_same_v<T, bsondoc::Code>) {
          w.String(x.code);
        } else if constexpr (std::is_same_v<T, bsondoc::Symbol>) {
          w.String(x.symbol);
        } else if constexpr (std::is_same_v<T, bsondoc::Binary>) {
          w.BeginObject();
          w.Key("Data");
          w.Bytes(x.data);
          w.Key("Subtype");
          w.Int(x.subtype);
          w.EndObject();
        } else if constexpr (std::is_same_v<T, bsondoc::Regex>) {
          w.BeginObject();
          w.Key("Options");
          w.String(x.options);
          w.Key("Pattern");
          w.String(x.pattern);
          w.EndObject();
        } else if constexpr (std::is_same_v<T, bsondoc::Timestamp>) {
          w.BeginObject();
          w.Key("I");
          w.Uint(x.i);
          w.Key("T");
          w.Uint(x.t);
          w.EndObject();
        } else if constexpr (std::is_same_v<T, bsondoc::DBPointer>) {
          w.BeginObject();
          w.Key("DB");
          w.String(x.collection);
          w.Key("Pointer");
          w.String(x.id.Hex());
          w.EndObject();
        } else if constexpr (std::is_same_v<T, bsondoc::CodeWScope>) {
          w.BeginObject();
          w.Key("Code");
          w.String(x.code);
          w.Key("Scope");
          WriteDocument(w, x.scope, depth, too_deep);
          w.EndObject();
        } else if constexpr (std::is_same_v<T, bsondoc::MinKey> ||
                             std::is_same_v<T, bsondoc::MaxKey>) {
          // Both kinds become an empty object and can no longer be told apart.
          w.BeginObject();
          w.EndObject();
        } else {
          w.Null();  // null, undefined
        }
      },
      v.variant());
}

}  // namespace

runtime::Result<std::string> PlanJson(const Value& v) {
  apiclient::JsonWriter w;
  bool too_deep = false;
  WriteValue(w, v, 0, too_deep);
  // A plan that is too deep gives an error, never a text with parts silently replaced by null.
  if (too_deep) return runtime::Error("json: plan nested too deep");
  return std::move(w).Finish();
}

}  // namespace qx::samples
