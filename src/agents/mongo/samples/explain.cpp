/*
 * Turns one captured command into an explain command for the server, and the server's answer into
 * plan JSON. ExplainQuery drives the work: it refuses unsuitable requests first, has
 * BuildExplainCommand rebuild the command, sends it through the ExplainTarget, then passes the
 * reply to CheckReply and PlanRecord, in that order, because PlanRecord does not look at the ok
 * field itself. For a find, PlanRecord can also ask the target for the collection's indexes, so
 * one query may cause several server commands. Outcomes travel as runtime errors told apart by
 * their code, and nothing about a query is kept between calls.
 */
#include "agents/mongo/samples/explain.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

#include "agents/mongo/samples/plan.h"
#include "agents/proto/mongo/errcodes/errcodes.h"
#include "api-client/json.h"
#include "core/gofmt/gofmt.h"
#include "log/log.h"

namespace qx::samples {

using bsondoc::Array;
using bsondoc::Document;
using bsondoc::Value;

namespace {

// IsBlacklisted and IsNotAuthorized compare these codes and not the message, so the message texts
// can change without affecting how callers branch.
constexpr std::string_view kBlacklistedCode = "samples.errBlacklisted";
constexpr std::string_view kNotAuthorizedCode = "samples.errNotAuthorized";

bool HasElementNamed(const Document& d, std::string_view name, int depth);

// Arrays and documents each add one level. In {"filter": {"$and": [{"explain": 1}]}} the root is
// searched at depth 0, the filter at 1, and the document inside the array at 3, where the name is
// found.
bool ValueHasElementNamed(const Value& v, std::string_view name, int depth) {
  if (const auto* d = v.get_if<Document>()) return HasElementNamed(*d, name, depth + 1);
  if (const auto* a = v.get_if<Array>()) {
    for (const auto& el : *a) {
      if (ValueHasElementNamed(el, name, depth + 1)) return true;
    }
  }
  return false;
}

// A document too deep to search is taken as holding the name: it is not explained.
bool HasElementNamed(const Document& d, std::string_view name, int depth) {
  // The limit also bounds the recursion, so a deeply nested document from a client cannot exhaust
  // the stack here.
  if (depth > kMaxPlanDepth) return true;
  for (const auto& e : d) {
    if (e.name == name || ValueHasElementNamed(e.value, name, depth)) return true;
  }
  return false;
}

// Tells three cases apart: nullopt for an absent or non-numeric value, NaN for a decimal whose
// text does not parse, and the number otherwise. CheckReply depends on the difference, since it
// rejects nullopt but accepts NaN as a non-zero ok.
std::optional<double> Number(const Value* v) {
  if (!v) return std::nullopt;
  if (const auto* d = v->get_if<double>()) return *d;
  if (const auto* i = v->get_if<int32_t>()) return static_cast<double>(*i);
  // An int64 beyond 2^53 may lose precision as a double, which does not matter for the small
  // codes, flags and versions read here.
  if (const auto* l = v->get_if<int64_t>()) return static_cast<double>(*l);
  if (const auto* x = v->get_if<bsondoc::Decimal128>()) {
    // Only the text form is known; a decimal that is not a plain number counts as NaN.
    char* end = nullptr;
    std::string s = x->String();
    double n = std::strtod(s.c_str(), &end);
    // strtod stops at the first character it cannot use, so any text left over, as in "12x", makes
    // the whole value NaN instead of 12.
    return end && *end == '\0' ? n : std::nan("");
  }
  return std::nullopt;
}

// Folds absent, not a document and empty into one null result, so PlanRecord needs a single test
// before it uses a nested plan.
const Document* NonEmptyDoc(const Value* v) {
  const auto* d = v ? v->get_if<Document>() : nullptr;
  return d && !d->empty() ? d : nullptr;
}

// The version becomes the suffix of ExplainType. A plannerVersion of 1, 1.0 or 1.9 gives "1"; an
// absent, non-numeric, NaN or infinite one gives "0".
std::string PlannerVersion(const Document& qp) {
  auto n = Number(qp.Get("plannerVersion"));
  if (!n || !std::isfinite(*n)) return "0";
  return gofmt::FormatFloat(std::trunc(*n), 'f', -1, 64);
}

}  // namespace

const runtime::Error& ErrBlacklisted() {
  // Built on first use and never deleted, so the returned reference stays valid even while other
  // static objects are being destroyed at exit.
  static const runtime::Error* e =
      new runtime::Error("blacklisted database or query", std::string(kBlacklistedCode));
  return *e;
}

const runtime::Error& ErrNotAuthorized() {
  static const runtime::Error* e =
      new runtime::Error("unauthorized (db)", std::string(kNotAuthorizedCode));
  return *e;
}

bool IsBlacklisted(const runtime::Error& e) { return e.code() == kBlacklistedCode; }
bool IsNotAuthorized(const runtime::Error& e) { return e.code() == kNotAuthorizedCode; }

runtime::Result<Document> ConnectorTarget::RunCommand(std::string_view db,
                                                      const Document& command) {
  // Two steps can fail, the command itself and the decoding of its reply, and either error is
  // passed on unchanged so that ExplainQuery can still recognise an authorization failure from it.
  auto r = conn_->RunCommand(db, command);
  if (!r.ok()) return runtime::Error(r.error());
  auto d = r->Decode();
  if (!d.ok()) return runtime::Error(d.error());
  return std::move(*d);
}

// The difference between nullopt and an empty vector matters to callers: an empty listing says
// that no index exists, while nullopt says nothing is known. Once the first batch has been read, a
// later failure still returns the indexes gathered so far.
std::optional<std::vector<Document>> ConnectorTarget::ListIndexes(std::string_view db,
                                                                  std::string_view coll) {
  // The command rather than the driver's helper: it carries the server time limit.
  auto first = conn_->RunCommand(
      db, Document{{"listIndexes", std::string(coll)}, {"maxTimeMS", Value::Int64(1000)}});
  if (!first.ok()) {
    log::Warnf("Error {} while listing indexes on collection {}\n", first.error().message(), coll);
    return std::nullopt;
  }
  std::vector<Document> out;
  // Appends one batch to out and sets cursor_id for the next round. The first reply carries its
  // array under firstBatch and later ones under nextBatch, hence the name parameter.
  auto read_batch = [&out](const mongoconnector::Reply& reply, const char* batch_name,
                           int64_t& cursor_id) {
    // Reset before anything can fail, so that an undecodable reply leaves 0 behind and not the id
    // of the previous round. An id that is not an int64 also counts as 0, which ends the loop.
    cursor_id = 0;
    auto d = reply.Decode();
    if (!d.ok()) return false;
    const auto* cursor = d->Get("cursor") ? d->Get("cursor")->get_if<Document>() : nullptr;
    if (!cursor) return false;
    if (const Value* id = cursor->Get("id")) {
      if (const auto* l = id->get_if<int64_t>()) cursor_id = *l;
    }
    const Value* batch = cursor->Get(batch_name);
    const auto* a = batch ? batch->get_if<Array>() : nullptr;
    if (!a) return false;
    for (const auto& v : *a) {
      // An array element that is not a document is skipped without failing the batch.
      if (const auto* index = v.get_if<Document>()) out.push_back(*index);
    }
    return true;
  };
  int64_t cursor_id = 0;
  if (!read_batch(*first, "firstBatch", cursor_id)) {
    // Nothing was listed: no listing, not an empty one, so no hint rests on it.
    log::Warnf("Error {} while getting indexes on collection {}\n", "invalid listIndexes reply",
               coll);
    return std::nullopt;
  }
  // A collection has at most 64 indexes, so a few rounds always suffice.
  for (int round = 0; cursor_id != 0 && round < 8; ++round) {
    // The command name has to be the first element, and the server expects the cursor id as a
    // 64-bit integer, so the order and the Int64 both matter.
    auto more = conn_->RunCommand(db, Document{{"getMore", Value::Int64(cursor_id)},
                                               {"collection", std::string(coll)},
                                               {"maxTimeMS", Value::Int64(1000)}});
    if (!more.ok()) {
      log::Warnf("Error {} while getting indexes on collection {}\n", more.error().message(), coll);
      return out;
    }
    if (!read_batch(*more, "nextBatch", cursor_id)) break;
  }
  // A non-zero id here means that the server still holds the cursor, either because the round
  // limit was reached or because a batch was malformed. It is closed explicitly, and the result is
  // ignored because the indexes are already in hand.
  if (cursor_id != 0) {
    (void)conn_->RunCommand(db, Document{{"killCursors", std::string(coll)},
                                         {"cursors", Array{Value::Int64(cursor_id)}}});
  }
  return out;
}

// The first element alone decides the form, as it names the command in BSON. Only the fields
// needed for a plan are copied, so sort, limit, session fields and the like are not sent.
runtime::Result<ExplainCommand> BuildExplainCommand(uint64_t id, const Document& d,
                                                    std::string_view collection, bool has_find) {
  // This must come before d[0] is read below.
  if (d.empty()) {
    log::Warnf("errBlacklisted: empty bdoc for {:016x}\n", id);
    return ErrBlacklisted();
  }
  // The name is refused at any depth, not just as the command, so a filter on a field called
  // explain is turned away as well.
  if (HasElementNamed(d, "explain", 0)) {
    log::Warnf("errBlacklisted: explain {:016x} queryString has explain\n", id);
    return ErrBlacklisted();
  }
  ExplainCommand c;
  const bsondoc::Element& first = d[0];
  // An absent field is sent as an explicit null: {"find": "users"} becomes {"find": "users",
  // "filter": null}.
  auto value_or_null = [&d](std::string_view name) {
    const Value* v = d.Get(name);
    return v ? *v : Value(bsondoc::Null{});
  };
  if (first.name == "find") {
    const auto* s = first.value.get_if<std::string>();
    if (!s) {
      log::Warnf("errBlacklisted: invalid find {:016x}\n", id);
      return ErrBlacklisted();
    }
    c.collection = std::string(gofmt::TrimAsciiSpace(*s));
    c.command = Document{{"find", c.collection}, {"filter", value_or_null("filter")}};
  } else if (first.name == "aggregate") {
    const auto* s = first.value.get_if<std::string>();
    if (!s) {
      log::Warnf("errBlacklisted: invalid aggregate {:016x}\n", id);
      return ErrBlacklisted();
    }
    c.collection = std::string(gofmt::TrimAsciiSpace(*s));
    c.aggregate = true;
    // For an aggregate, explain is an option inside the command itself, which is why the wrapping
    // at the end leaves this form alone.
    c.command = Document{{"aggregate", c.collection},
                         {"pipeline", value_or_null("pipeline")},
                         {"cursor", value_or_null("cursor")},
                         {"explain", true}};
  } else if (first.name == "$query") {
    const auto* q = first.value.get_if<Document>();
    if (!q) {
      log::Warnf("errBlacklisted: {:016x} not a valid $query {}\n", id,
                 bsondoc::DebugString(first.value));
      return ErrBlacklisted();
    }
    // The value of $query is a bare filter without a collection name, so the name comes from the
    // request. Siblings such as $orderby are dropped.
    c.collection = std::string(collection);
    c.command = Document{{"find", c.collection}, {"filter", *q}};
  } else if (has_find) {
    // Here the document has no command name at all and is itself the filter: {"a": 5} on orders
    // becomes a find on orders with filter {"a": 5}. Without has_find the same document is
    // refused.
    c.collection = std::string(collection);
    c.command = Document{{"find", c.collection}, {"filter", d}};
  } else {
    log::Warnf("errBlacklisted: explain unsupported query  {:016x} ({})\n", id,
               gofmt::Quote(first.name));
    return ErrBlacklisted();
  }
  log::Debugf("Command to Explain: {{{}}}\n", bsondoc::DebugString(c.command));
  // The inner command is moved into the new wrapper before the assignment replaces c.command, so
  // reusing the variable is well defined.
  if (!c.aggregate) c.command = Document{{"explain", std::move(c.command)}};
  return c;
}

// Checks run from the general to the specific: ok present, ok numeric, ok non-zero, then the cause
// of the failure. Authorization is tested by code first and by message text second, because some
// servers report it under another code.
runtime::Status CheckReply(const Document& r) {
  const Value* ok = r.Get("ok");
  if (!ok) return runtime::Error("invalid response from explain(): no 'ok'");
  auto n = Number(ok);
  if (!n) return runtime::Error("invalid response from explain(): 'ok' NaN");
  if (*n != 0) return {};  // NaN included, as any other non-zero value
  if (auto code = Number(r.Get("code")); code && *code == errcodes::kUnauthorized) {
    return ErrNotAuthorized();
  }
  // An errmsg that is absent or not a string falls through to the generic error at the end.
  if (const auto* msg = r.Get("errmsg") ? r.Get("errmsg")->get_if<std::string>() : nullptr) {
    if (gofmt::ContainsFold(*msg, errcodes::kAuthorizationText)) return ErrNotAuthorized();
    return runtime::Error("explain() failed: " + *msg);
  }
  return runtime::Error("invalid response from explain(): 'ok'=0");
}

namespace {

// The members of the plan record not yet sorted: the writer sorts them.
void IndexPart(ExplainTarget& target, const ExplainRequest& req, const ExplainCommand& c,
               const Document& qp, bool no_index, Document& record) {
  // The listing is handed over as a callback, so listIndexes is sent only if GetIndexes calls it.
  IndexCheck ic = GetIndexes(qp.Get("parsedQuery"),
                             [&] { return target.ListIndexes(req.database, c.collection); });
  Document internal;
  if (!ic.indexes.empty()) {
    Array list;
    list.reserve(ic.indexes.size());
    // The documents are moved out, so ic.indexes must not be read for its contents after this
    // loop.
    for (auto& d : ic.indexes) list.emplace_back(std::move(d));
    internal.Append("Indexes", std::move(list));
  }
  for (const char* name : {"namespace", "indexFilterSet", "plannerVersion", "parsedQuery"}) {
    if (const Value* v = qp.Get(name)) internal.Append(name, *v);
  }
  if (!ic.suggested.empty()) {
    Array fields;
    for (const auto& f : ic.suggested) fields.emplace_back(f);
    internal.Append("suggestedIndex", std::move(fields));
    internal.Append("suggestedIndexExists", ic.exists);
    // A hint needs all three: no existing index serves the fields, the listing was really read,
    // and the winning plan uses no index. With ic.exists alone, a failed listing would look like a
    // collection without the index and give a false hint.
    if (!ic.exists && ic.listed && no_index) {
      record.Append(
          "ExplainHints",
          Document{{"Hints", Array{Value(IndexHint(c.collection, ic.suggested))}}, {"Version", 1}});
    }
  }
  if (!internal.empty()) record.Append("Internal", std::move(internal));
}

}  // namespace

// A reply takes one of two shapes: a top-level queryPlanner, or a stages array from an aggregate.
// The stages are considered only when queryPlanner is absent or empty, so a queryPlanner without a
// winning plan ends as ErrBlacklisted.
runtime::Result<ExplainResult> PlanRecord(ExplainTarget& target, const ExplainRequest& req,
                                          const ExplainCommand& c, const Document& r) {
  Document record;
  ExplainResult out;
  if (const Document* qp = NonEmptyDoc(r.Get("queryPlanner"))) {
    if (const Document* wp = NonEmptyDoc(qp->Get("winningPlan"))) {
      // Set before the withhold check, so the caller learns whether an index was used even when
      // the plan text is held back.
      out.no_index = NoIndex(*wp);
      if (req.withhold) return out;
      record.Append("Explain", *wp);
      record.Append("ExplainType", "mongo/json/" + PlannerVersion(*qp));
      record.Append("ExplainWarnings", Array{});
      if (!c.aggregate) IndexPart(target, req, c, *qp, out.no_index, record);
    }
  } else if (const auto* stages = r.Get("stages") ? r.Get("stages")->get_if<Array>() : nullptr;
             stages && !stages->empty()) {
    if (req.withhold) return out;
    std::string version = "0";
    // The first stage whose $cursor holds a non-empty queryPlanner supplies the version. If none
    // does, it stays "0" and the stages are still recorded.
    for (const auto& st : *stages) {
      const Document* cursor =
          NonEmptyDoc(st.get_if<Document>() ? st.get_if<Document>()->Get("$cursor") : nullptr);
      const Document* qp = cursor ? NonEmptyDoc(cursor->Get("queryPlanner")) : nullptr;
      if (qp) {
        version = PlannerVersion(*qp);
        break;
      }
    }
    record.Append("Explain", *stages);
    record.Append("ExplainType", "mongo/json/" + version);
    record.Append("ExplainWarnings", Array{});
  }
  // Both shapes append Explain when they find a plan, so an empty record means that neither
  // matched.
  if (record.empty()) {
    log::Debugf("unexpected explain() result:\ndatabase={}\ncollection={}\nquery={}\nresult={}\n",
                req.database, c.collection, req.text, bsondoc::DebugString(r));
    return ErrBlacklisted();
  }
  QX_ASSIGN_OR_RETURN(out.plan, PlanJson(Value(std::move(record))));
  // An empty plan text is how a withheld plan is reported, so an empty result from the writer has
  // to be an error to keep the two apart.
  if (out.plan.empty()) return runtime::Error("EOF");
  return out;
}

runtime::Result<ExplainResult> ExplainQuery(ExplainTarget& target, const ExplainRequest& req,
                                            const std::function<void(uint64_t)>& reject) {
  // The callback may be empty, as in callers that pass nullptr, and calling an empty std::function
  // would throw.
  auto rejected = [&]() -> runtime::Error {
    if (reject) reject(req.id);
    return ErrBlacklisted();
  };
  // Lowercased only for this comparison, so "Admin" is refused too; the command further down goes
  // out with the name as given. This refusal returns directly, without calling reject.
  const std::string db = gofmt::ToLower(req.database);
  if (db == "admin" || db == "config" || db == "local" || db == "system") {
    log::Debugf("admin/config query\n");
    return ErrBlacklisted();
  }
  if (req.collection.empty()) {
    log::Warnf("errBlacklisted: no collection for {:016x}\n", req.id);
    return rejected();
  }
  if (req.collection == "system.profile") {
    log::Warnf("errBlacklisted: query {:016x} on collection {}\n", req.id, "system.profile");
    return rejected();
  }
  if (req.raw.empty()) {
    log::Warnf("errBlacklisted: empty rawBson for {:016x}\n", req.id);
    return rejected();
  }
  auto d = bsondoc::Decode(req.raw);
  if (!d.ok()) {
    log::Warn("Unmarshal ERR:", d.error().message());
    return rejected();
  }
  log::Debugf("Explain Unmarshalled bson: {{{}}}\n", bsondoc::DebugString(*d));
  auto c = BuildExplainCommand(req.id, *d, req.collection, req.has_find);
  // BuildExplainCommand has already logged its reason and fails only with ErrBlacklisted, so its
  // error can be replaced by the one that also reports the query id.
  if (!c.ok()) return rejected();
  auto r = target.RunCommand(req.database, c->command);
  if (!r.ok()) {
    log::Debugf("Explain failed: {}\n", r.error().message());
    // The driver turns an {ok: 0} reply into its error: a refusal for lack of rights is
    // recognised there too, as the reply's check reads it (code 13, or "authoriz" in its
    // text), so that the database is remembered as unauthorized.
    if (errcodes::IsMgoErrUnauthorized(r.error(), errcodes::kAuthorizationText)) {
      return ErrNotAuthorized();
    }
    return r.error();
  }
  log::Debugf("Explain result: {}\n", bsondoc::DebugString(*r));
  // This covers a target that returns an ok 0 reply as a document and not as an error.
  QX_RETURN_IF_ERROR(CheckReply(*r));
  return PlanRecord(target, req, *c, *r);
}

}  // namespace qx::samples
