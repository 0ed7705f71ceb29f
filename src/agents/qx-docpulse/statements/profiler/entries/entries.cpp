/*
 * Turns one entry of the server's profiler into a query event. An entry arrives as a decoded
 * document or as raw BSON; both pass through DecodeField, which matches the key and lets DocValue
 * or BsonValue read the value by the same type rules into a profilerRow. parseRow then picks a
 * parser by the row's operation, which sets the digest, database, verb and action, and adds the
 * measurements itself. Parsers may move documents out of the row, so a row is good for one parse.
 * Query texts and plans are attached as stringers that own or share their data and can outlive the
 * row.
 */
#include "agents/qx-docpulse/statements/profiler/entries/entries.h"

#include <bson/bson.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <set>
#include <type_traits>
#include <utility>

#include "agents/proto/mongo/mongodigest/mongodigest.h"
#include "agents/proto/mongo/parsebson/parsebson.h"
#include "agents/qx-docpulse/statements/queryevent/queryevent.h"
#include "core/gofmt/gofmt.h"
#include "core/ident/ident.h"
#include "core/runtime/mutex.h"
#include "log/log.h"

namespace qx::profiler {
namespace {

using bsondoc::Document;
using bsondoc::Value;
using runtime::Error;
using runtime::Status;
using EventPtr = std::shared_ptr<queryevent::QueryEvent>;

// ---- report-once sets ----

// Texts already written, for the life of the process; a full set starts over, so that memory
// stays bounded and a flood of distinct texts is at most one line each per round.
class Once {
 public:
  explicit Once(size_t cap) : cap_(cap) {}
  bool First(const std::string& key) {
    runtime::MutexLock l(mu_);
    // The lookup comes before the size check, so a known text never empties a full set. With a cap
    // of 1024, the 1,025th distinct text clears the set and becomes its only member, after which
    // earlier texts can be reported again.
    if (seen_.count(key)) return false;
    if (seen_.size() >= cap_) seen_.clear();
    seen_.insert(key);
    return true;
  }
  void Clear() {
    runtime::MutexLock l(mu_);
    seen_.clear();
  }

 private:
  const size_t cap_;
  runtime::Mutex mu_;
  std::set<std::string> seen_ QX_GUARDED_BY(mu_);
};

// Keyed by the operation name alone. The set is never destroyed, so it stays usable by threads
// still running while the process exits.
Once& UnknownKinds() {
  static Once* o = new Once(1024);
  return *o;
}
// Keyed by the whole warning line, whose filter values are redacted, so queries that differ only
// in those values are reported once.
Once& QueryWarnings() {
  static Once* o = new Once(1024);
  return *o;
}

// ---- typed decoding, as the server driver's struct decoder reads values ----

Error DecodeError(std::string_view key, bsondoc::Type t, std::string_view into) {
  // Takes the type rather than the value, so that the document reader and the byte reader word the
  // same failure alike.
  return Error(fmt::format("error decoding key {}: cannot decode {} into {}", key,
                           bsondoc::TypeName(t), into));
}

Error DecodeError(std::string_view key, const Value& v, std::string_view into) {
  return DecodeError(key, v.type(), into);
}

// Null and undefined count as "no value" throughout: they give the zero value of a plain field and
// are not an error.
bool IsNothing(const Value& v) { return v.is<bsondoc::Null>() || v.is<bsondoc::Undefined>(); }

// Whole numbers only, and only those an int64 holds.
Status IntFromDouble(std::string_view key, double d, int64_t& out) {
  // The bound is 2^63 as a double. The lower end is included because -2^63 fits an int64, the
  // upper end is not because 2^63 does not; a cast outside the range would be undefined. So 3.0
  // gives 3, while 3.5, NaN and 1e19 are refused.
  if (!std::isfinite(d) || std::floor(d) != d || d < -9.2233720368547758e18 ||
      d >= 9.2233720368547758e18) {
    return Error(
        fmt::format("error decoding key {}: IntDecodeValue can only truncate float64 "
                    "to an integer type when truncation is enabled",
                    key));
  }
  out = static_cast<int64_t>(d);
  return Status();
}

Status UintFromInt(std::string_view key, int64_t i, uint64_t& out) {
  // Casting -1 would give 18446744073709551615, so a negative number is an error instead.
  if (i < 0) return Error(fmt::format("error decoding key {}: {} overflows uint64", key, i));
  out = static_cast<uint64_t>(i);
  return Status();
}

// Strings and symbols are taken alike. A null clears what an earlier element of the same name may
// have set, and a value of another type leaves the output untouched.
Status DecodeText(std::string_view key, const Value& v, std::string& out) {
  if (const auto* s = v.get_if<std::string>()) {
    out = *s;
  } else if (const auto* y = v.get_if<bsondoc::Symbol>()) {
    out = y->symbol;
  } else if (IsNothing(v)) {
    out.clear();
  } else {
    return DecodeError(key, v, "a string type");
  }
  return Status();
}

// Accepts both integer widths, whole doubles and booleans (true is 1), since a number may be
// stored under any of these types. BsonInt holds the same rules for raw bytes; change the two
// together, or an entry would read differently by the form it came in.
Status DecodeInt(std::string_view key, const Value& v, int64_t& out) {
  if (const auto* i = v.get_if<int32_t>()) {
    out = *i;
  } else if (const auto* l = v.get_if<int64_t>()) {
    out = *l;
  } else if (const auto* d = v.get_if<double>()) {
    return IntFromDouble(key, *d, out);
  } else if (const auto* b = v.get_if<bool>()) {
    out = *b ? 1 : 0;
  } else if (IsNothing(v)) {
    out = 0;
  } else {
    return DecodeError(key, v, "an integer type");
  }
  return Status();
}

// `from`, when given, is `v` itself, which the caller no longer needs: its document is moved
// out rather than copied.
Status DecodeDoc(std::string_view key, const Value& v, std::optional<Document>& out,
                 Value* from = nullptr) {
  // After the move `v` refers to an emptied document, as it is the same object, so nothing may
  // read it again. Without `from`, or when it holds no document, the branches below decide.
  if (Document* m = from ? from->get_if<Document>() : nullptr) {
    out = std::move(*m);
  } else if (const auto* d = v.get_if<Document>()) {
    out = *d;
  } else if (IsNothing(v)) {
    // An absent document is kept apart from an empty one: parseQuery drops a query without a
    // filter but reports one whose filter is {}.
    out.reset();
  } else {
    return DecodeError(key, v, "a document");
  }
  return Status();
}

// A stamp in the clock's nanoseconds; one past their range (beyond the year 2262) wraps
// instead of overflowing.
query::TimePoint TimeFromMillis(int64_t ms) {
  using Ticks = query::TimePoint::duration;
  // The factor below turns milliseconds into nanoseconds, so a clock with another tick would give
  // wrong stamps; this stops the build instead.
  static_assert(std::is_same_v<Ticks::period, std::nano>);
  // Multiplies as unsigned, where wrapping is defined, and converts back. Negative stamps still
  // come out right: -1 ms becomes -1,000,000 ns.
  return query::TimePoint(Ticks(static_cast<int64_t>(static_cast<uint64_t>(ms) * 1'000'000u)));
}

Status DecodeTime(std::string_view key, const Value& v, query::TimePoint& out) {
  if (const auto* t = v.get_if<bsondoc::DateTime>()) {
    out = TimeFromMillis(t->ms);
  } else if (IsNothing(v)) {
    out = query::TimePoint{};
  } else {
    return DecodeError(key, v, "a time.Time");
  }
  return Status();
}

// The fields of the lock records by their keys, for both readers below.
int64_t* CountField(LockCountData& c, std::string_view k) {
  // Case matters, since "r" and "R" are separate counters. A null result means the key is not
  // kept, and callers then skip its value without checking its type.
  return k == "r"   ? &c.SmallR
         : k == "R" ? &c.BigR
         : k == "w" ? &c.SmallW
         : k == "W" ? &c.BigW
                    : nullptr;
}

LockCountData* CountsField(LockDataMetrics& m, std::string_view k) {
  return k == "acquireCount"          ? &m.AcquireCount
         : k == "acquireWaitCount"    ? &m.AcquireWaitCount
         : k == "deadlockCount"       ? &m.DeadlockCount
         : k == "timeAcquiringMicros" ? &m.TimeAcquiringMicros
                                      : nullptr;
}

// Eight names that differ in length or first letter: a scan compares few bytes.
LockDataMetrics* KindField(ProfilerLocksData& l, std::string_view k) {
  // Pointers to members let one constant table serve any record. The keys are the server's
  // spellings, so "oplog" is lower case though the member is not.
  static constexpr std::pair<std::string_view, LockDataMetrics ProfilerLocksData::*> kKinds[] = {
      {"Global", &ProfilerLocksData::Global},
      {"Database", &ProfilerLocksData::Database},
      {"Collection", &ProfilerLocksData::Collection},
      {"ParallelBatchWriterMode", &ProfilerLocksData::ParallelBatchWriterMode},
      {"ReplicationStateTransition", &ProfilerLocksData::ReplicationStateTransition},
      {"Mutex", &ProfilerLocksData::Mutex},
      {"Metadata", &ProfilerLocksData::Metadata},
      {"oplog", &ProfilerLocksData::OpLog},
  };
  for (const auto& [name, member] : kKinds) {
    if (name == k) return &(l.*member);
  }
  return nullptr;
}

// Counts that the document does not name keep their value, and a null leaves the whole record as
// it was. A known count of the wrong type is an error that passes up through each level and fails
// the row.
Status DecodeCounts(std::string_view key, const Value& v, LockCountData& out) {
  const auto* d = v.get_if<Document>();
  if (!d) {
    if (IsNothing(v)) return Status();
    return DecodeError(key, v, "a LockCountData");
  }
  for (const auto& e : *d) {
    if (int64_t* f = CountField(out, e.name)) QX_RETURN_IF_ERROR(DecodeInt(e.name, e.value, *f));
  }
  return Status();
}

Status DecodeLockKind(std::string_view key, const Value& v, LockDataMetrics& out) {
  const auto* d = v.get_if<Document>();
  if (!d) {
    if (IsNothing(v)) return Status();
    return DecodeError(key, v, "a LockDataMetrics");
  }
  for (const auto& e : *d) {
    if (LockCountData* f = CountsField(out, e.name)) {
      QX_RETURN_IF_ERROR(DecodeCounts(e.name, e.value, *f));
    }
  }
  return Status();
}

// Top of three nested levels: kind, measure, mode. With {Global: {timeAcquiringMicros: {w: 40}}},
// KindField finds Global, CountsField its TimeAcquiringMicros, and CountField stores 40 in SmallW.
Status DecodeLocks(const Value& v, ProfilerLocksData& out) {
  const auto* d = v.get_if<Document>();
  if (!d) {
    if (IsNothing(v)) return Status();
    return DecodeError("locks", v, "a ProfilerLocksData");
  }
  for (const auto& e : *d) {
    if (LockDataMetrics* f = KindField(out, e.name)) {
      QX_RETURN_IF_ERROR(DecodeLockKind(e.name, e.value, *f));
    }
  }
  return Status();
}

// A value of a decoded document, for DecodeField. `from`: see DecodeDoc.
struct DocValue {
  // Borrows the value for one DecodeField call. When `from` is set it points at this same value
  // and permits emptying it.
  const Value& v;
  Value* from;

  Status Text(std::string_view k, std::string& out) const { return DecodeText(k, v, out); }
  Status Int(std::string_view k, int64_t& out) const { return DecodeInt(k, v, out); }
  Status Uint(std::string_view k, uint64_t& out) const {
    // Goes through int64, so the type rules are those of Int, with negative numbers refused
    // afterwards.
    int64_t i = 0;
    QX_RETURN_IF_ERROR(DecodeInt(k, v, i));
    return UintFromInt(k, i, out);
  }
  Status Time(std::string_view k, query::TimePoint& out) const { return DecodeTime(k, v, out); }
  Status Doc(std::string_view k, std::optional<Document>& out) const {
    return DecodeDoc(k, v, out, from);
  }
  Status Stats(std::string_view k, profilerRow& r) const {
    std::optional<Document> d;
    QX_RETURN_IF_ERROR(DecodeDoc(k, v, d, from));
    // Fills ExecStats, where the byte reader fills ExecStatsBson; PlanStringer accepts either.
    // Shared ownership lets the plan's stringer keep the statistics after the row is gone.
    r.ExecStats = d ? std::make_shared<const Document>(std::move(*d)) : nullptr;
    return Status();
  }
  Status Locks(ProfilerLocksData& out) const { return DecodeLocks(v, out); }
};

// ---- the same rules, read from an entry's bytes ----

bsondoc::Type TypeOf(const bson_iter_t* it) {
  // The cast relies on both enumerations using BSON's own type numbers.
  return static_cast<bsondoc::Type>(bson_iter_type(it));
}

bool IsNothing(const bson_iter_t* it) {
  return BSON_ITER_HOLDS_NULL(it) || BSON_ITER_HOLDS_UNDEFINED(it);
}

// The view points into the entry's bytes and is good only while those bytes live.
std::string_view KeyOf(const bson_iter_t* it) {
  return std::string_view(bson_iter_key(it), bson_iter_key_len(it));
}

Error CorruptAt(const bson_iter_t& it) {
  return Error(fmt::format("corrupt BSON at offset {}", it.err_off));
}

// The bytes of a nested document.
std::string_view DocBytes(const bson_iter_t* it) {
  // Both outputs start empty, so that if no document is delivered the result is an empty view
  // rather than one over an unset pointer.
  uint32_t n = 0;
  const uint8_t* d = nullptr;
  bson_iter_document(it, &n, &d);
  return std::string_view(reinterpret_cast<const char*>(d), d ? n : 0);
}

// The byte-level twin of DecodeInt, with the same accepted types and the same error texts.
Status BsonInt(std::string_view key, const bson_iter_t* it, int64_t& out) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_INT32:
      out = bson_iter_int32(it);
      return Status();
    case BSON_TYPE_INT64:
      out = bson_iter_int64(it);
      return Status();
    case BSON_TYPE_DOUBLE:
      return IntFromDouble(key, bson_iter_double(it), out);
    case BSON_TYPE_BOOL:
      out = bson_iter_bool(it) ? 1 : 0;
      return Status();
    case BSON_TYPE_NULL:
    case BSON_TYPE_UNDEFINED:
      out = 0;
      return Status();
    default:
      return DecodeError(key, TypeOf(it), "an integer type");
  }
}

// Walks the document `it` holds, calling `field(key, child)` for each element; `into` names
// the record in the error of a value that is not a document.
template <class Field>
Status BsonFields(std::string_view key, const bson_iter_t* it, std::string_view into,
                  const Field& field) {
  // A null or undefined value succeeds without a single call to `field`, so the record keeps what
  // it had, as in the document readers.
  if (!BSON_ITER_HOLDS_DOCUMENT(it)) {
    if (IsNothing(it)) return Status();
    return DecodeError(key, TypeOf(it), into);
  }
  bson_iter_t child;
  if (!bson_iter_recurse(it, &child)) return Error("invalid BSON document");
  while (bson_iter_next(&child)) QX_RETURN_IF_ERROR(field(KeyOf(&child), &child));
  // bson_iter_next returns false both at the end and at damaged bytes; only the error offset tells
  // them apart. Without this check a half-read document would pass as complete.
  if (child.err_off != 0) return CorruptAt(child);
  return Status();
}

// An unknown key returns success from the callback, which keeps the walk going; an error from
// BsonInt ends it.
Status BsonCounts(std::string_view key, const bson_iter_t* it, LockCountData& out) {
  return BsonFields(key, it, "a LockCountData", [&out](std::string_view k, const bson_iter_t* v) {
    int64_t* f = CountField(out, k);
    return f ? BsonInt(k, v, *f) : Status();
  });
}

Status BsonLockKind(std::string_view key, const bson_iter_t* it, LockDataMetrics& out) {
  return BsonFields(key, it, "a LockDataMetrics", [&out](std::string_view k, const bson_iter_t* v) {
    LockCountData* f = CountsField(out, k);
    return f ? BsonCounts(k, v, *f) : Status();
  });
}

Status BsonLocks(const bson_iter_t* it, ProfilerLocksData& out) {
  return BsonFields("locks", it, "a ProfilerLocksData",
                    [&out](std::string_view k, const bson_iter_t* v) {
                      LockDataMetrics* f = KindField(out, k);
                      return f ? BsonLockKind(k, v, *f) : Status();
                    });
}

// A value of an entry's bytes, for DecodeField: only the command and the query become
// documents; the execution statistics stay bytes until a plan is rendered.
struct BsonValue {
  // Points at the iterator's current element, so the value must be read before the iterator moves
  // on.
  const bson_iter_t* it;

  Status Text(std::string_view k, std::string& out) const {
    uint32_t n = 0;
    if (BSON_ITER_HOLDS_UTF8(it)) {
      const char* s = bson_iter_utf8(it, &n);
      // Copies by length, so a text with a zero byte inside is kept whole.
      out.assign(s, n);
    } else if (BSON_ITER_HOLDS_SYMBOL(it)) {
      const char* s = bson_iter_symbol(it, &n);
      out.assign(s ? s : "", s ? n : 0);
    } else if (IsNothing(it)) {
      out.clear();
    } else {
      return DecodeError(k, TypeOf(it), "a string type");
    }
    return Status();
  }
  Status Int(std::string_view k, int64_t& out) const { return BsonInt(k, it, out); }
  Status Uint(std::string_view k, uint64_t& out) const {
    int64_t i = 0;
    QX_RETURN_IF_ERROR(BsonInt(k, it, i));
    return UintFromInt(k, i, out);
  }
  Status Time(std::string_view k, query::TimePoint& out) const {
    if (BSON_ITER_HOLDS_DATE_TIME(it)) {
      out = TimeFromMillis(bson_iter_date_time(it));
    } else if (IsNothing(it)) {
      out = query::TimePoint{};
    } else {
      return DecodeError(k, TypeOf(it), "a time.Time");
    }
    return Status();
  }
  Status Doc(std::string_view k, std::optional<Document>& out) const {
    if (BSON_ITER_HOLDS_DOCUMENT(it)) {
      const std::string_view b = DocBytes(it);
      // Decodes into a document of its own, since the parsers move it into stringers that outlive
      // the entry's bytes.
      auto d = bsondoc::Decode(reinterpret_cast<const uint8_t*>(b.data()), b.size());
      if (!d.ok()) return d.error();
      out = std::move(*d);
    } else if (IsNothing(it)) {
      out.reset();
    } else {
      return DecodeError(k, TypeOf(it), "a document");
    }
    return Status();
  }
  Status Stats(std::string_view k, profilerRow& r) const {
    if (BSON_ITER_HOLDS_DOCUMENT(it)) {
      // Copies the bytes undecoded: the entry's buffer may be gone by the time a plan is asked
      // for, and an entry whose plan is never asked for costs no decoding.
      r.ExecStatsBson = std::make_shared<const std::string>(DocBytes(it));
    } else if (IsNothing(it)) {
      r.ExecStatsBson = nullptr;
    } else {
      return DecodeError(k, TypeOf(it), "a document");
    }
    return Status();
  }
  Status Locks(ProfilerLocksData& out) const { return BsonLocks(it, out); }
};

// One element of an entry. The name's length picks the few keys it can be: every element of
// every entry passes here, and most are keys the read asked for.
template <class Src>
Status DecodeField(std::string_view k, const Src& v, profilerRow& r) {
  // A new key must go under the case of its exact length, or it will never match: "docsExamined"
  // has 12 characters and is compared only there. It must also be added to ProfileProjectionKeys.
  switch (k.size()) {
    case 2:
      if (k == "op") return v.Text(k, r.Op);
      if (k == "ns") return v.Text(k, r.Ns);
      if (k == "ts") return v.Time(k, r.Ts);
      break;
    case 4:
      if (k == "user") return v.Text(k, r.User);
      break;
    case 5:
      if (k == "query") return v.Doc(k, r.Query);
      if (k == "locks") return v.Locks(r.Locks);
      break;
    case 6:
      if (k == "millis") return v.Int(k, r.Millis);
      if (k == "client") return v.Text(k, r.Client);
      break;
    case 7:
      if (k == "command") return v.Doc(k, r.Command);
      if (k == "appName") return v.Text(k, r.AppName);
      break;
    case 8:
      if (k == "cursorid") return v.Int(k, r.CursorID);
      if (k == "ndeleted") return v.Int(k, r.Ndeleted);
      break;
    case 9:
      if (k == "execStats") return v.Stats(k, r);
      if (k == "ninserted") return v.Int(k, r.Ninserted);
      if (k == "nModified") return v.Int(k, r.Nmodified);
      if (k == "nreturned") return v.Int(k, r.Nreturned);
      break;
    case 11:
      if (k == "planSummary") return v.Text(k, r.PlanSummary);
      break;
    case 12:
      if (k == "docsExamined") return v.Int(k, r.DocsExamined);
      break;
    case 14:
      if (k == "responseLength") return v.Uint(k, r.ResponseLength);
      break;
    default:
      break;
  }
  // Unknown keys are skipped whatever their type, so extra fields in an entry do no harm.
  return Status();
}

// ---- the find of a query entry ----

struct profilerCmdQuery {
  std::string Db;                  // "$db"
  std::string Find;                // "find"
  std::optional<Document> Filter;  // "filter"
};

// Reads only top-level elements. The filter is copied rather than moved, because the caller still
// logs the source document afterwards. On an error the fields read so far stay set and show up in
// the warning.
Status DecodeCmdQuery(const Document& d, profilerCmdQuery& q) {
  for (const auto& e : d) {
    if (e.name == "$db") {
      QX_RETURN_IF_ERROR(DecodeText(e.name, e.value, q.Db));
    } else if (e.name == "find") {
      QX_RETURN_IF_ERROR(DecodeText(e.name, e.value, q.Find));
    } else if (e.name == "filter") {
      QX_RETURN_IF_ERROR(DecodeDoc(e.name, e.value, q.Filter));
    }
  }
  return Status();
}

// An absent document prints as "[]", an empty one as "{}".
std::string RedactedOrNone(const std::optional<Document>& d) {
  return d ? Redacted(*d) : std::string("[]");
}

// Go's %v of the record, its filter redacted: {shop orders {a: ?}}.
std::string QueryRecordText(const profilerCmdQuery& q) {
  return fmt::format("{{{} {} {}}}", q.Db, q.Find, RedactedOrNone(q.Filter));
}

// ---- namespaces and events ----

struct SplitNs {
  std::string db, coll;
  bool ok = false;  // a "." that is not the first byte
};

// Cuts at the first dot, since a collection name may itself hold dots: "shop.orders.old" gives
// "shop" and "orders.old". "shop" and ".orders" give two empty texts and ok false; "shop." is ok
// with an empty collection.
SplitNs Split(std::string_view ns) {
  const size_t dot = ns.find('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return {std::string(ns.substr(0, dot)), std::string(ns.substr(dot + 1)), true};
}

EventPtr NewEvent(std::string digest, std::string_view db, std::string verb, std::string action) {
  auto ev = std::make_shared<queryevent::QueryEvent>();
  ev->Qdigest = std::move(digest);
  // Reads the digest back from the event, because the parameter was moved from on the line before.
  // Events with equal digests thus get equal ids, whatever their database.
  ev->Qid = ident::IDFromString(ev->Qdigest);
  ev->Qdatabase = mongodigest::DigestString(db);
  ev->Qverb = std::move(verb);
  ev->Qaction = std::move(action);
  return ev;
}

EventPtr parseQuery(profilerRow& row) {
  // The query document wins when it has elements; otherwise the command is read. An empty query
  // with no command ends as "document is empty".
  const bool use_query = row.Query && !row.Query->empty();
  const std::optional<Document>& src = use_query ? row.Query : row.Command;
  profilerCmdQuery q;
  Status st = src ? DecodeCmdQuery(*src, q) : Status(Error("document is empty"));
  // Tests the level first, so that the redacted texts are not built for each entry when debugging
  // is off.
  if (log::internal::Enabled(log::DEBUG)) {
    log::Debugf("Parsed Query: {{{}}}\n {{{}}}\n {{{}}}\n", RedactedOrNone(row.Query),
                RedactedOrNone(row.Command), QueryRecordText(q));
  }
  // A document that decodes but names no collection under "find" is refused too, and its line then
  // shows "<nil>" as the error.
  if (!st.ok() || q.Find.empty()) {
    const std::string line =
        fmt::format("Parse Query ERR: {{{}}} cmd: {{{}}}\n",
                    st.ok() ? "<nil>" : st.error().message(), QueryRecordText(q));
    if (QueryWarnings().First(line)) log::Warnf("{}", line);
    return nullptr;
  }
  std::string db = q.Db;
  // Without "$db" the database comes from the namespace: "shop.orders" gives "shop". A namespace
  // with no usable dot leaves it empty, and the event is still made.
  if (db.empty()) {
    const size_t dot = row.Ns.find('.');
    if (dot != std::string::npos && dot != 0) db = row.Ns.substr(0, dot);
  }
  if (!q.Filter) {
    log::Debugf("{}", "document is nil");
    return nullptr;
  }
  Document filter = std::move(*q.Filter);
  std::string buf;
  (void)parsebson::ParseBSON(filter, buf, /*filter=*/true);
  // No digest text means there is nothing to group the query by, so no event is made.
  if (buf.empty()) return nullptr;
  auto ev = NewEvent(mongodigest::DigestString(q.Find) + "." + buf, db, "find", "query");
  ev->QisCursorOp = row.CursorID > 0;
  // Hands over both forms of the statistics, of which the reader used fills one; the work of
  // rendering waits in the stringer.
  ev->QuncookedPlan = query::MakeStringer(PlanStringer{row.ExecStats, row.ExecStatsBson});
  // An empty filter has no values to show, so the digest itself serves as the text. The filter is
  // moved only here, after ParseBSON and the emptiness test have read it.
  if (!filter.empty()) {
    ev->QuncookedText =
        query::MakeStringer(parsebson::BsonStringer{std::move(filter), {}, q.Find, {}, true});
  } else {
    ev->Qtext = ev->Qdigest;
  }
  return ev;
}

EventPtr parseCommand(profilerRow& row) {
  if (!row.Command) {
    log::Debugf("ParseCommand unmarshal err: {}\n", "document is empty");
    return nullptr;
  }
  Document cmd = std::move(*row.Command);
  // A moved-from optional still counts as filled, so it is reset; otherwise later code would take
  // the emptied document for a real command.
  row.Command.reset();
  std::string buf;
  parsebson::ParseResult pr = parsebson::ParseBSON(cmd, buf, /*filter=*/false);
  if (log::internal::Enabled(log::DEBUG)) {
    log::Debugf("ParseCommand digest: {{{}}} bson: {{{}}}\n", buf, Redacted(cmd));
  }
  if (buf.empty()) return nullptr;
  const SplitNs ns = Split(row.Ns);
  // Split's ok is not checked here, unlike in the parsers below: a command whose namespace has no
  // dot still gives an event, with an empty database and collection. An open cursor makes the
  // action "fetch".
  auto ev = NewEvent(std::move(buf), ns.db, pr.method, row.CursorID > 0 ? "fetch" : "query");
  ev->QdigestTrunc = pr.truncated;
  // Moves the command last, since ParseBSON and the debug line above still needed it.
  ev->QuncookedText =
      query::MakeStringer(parsebson::BsonStringer{std::move(cmd), {}, ns.coll, {}, false});
  return ev;
}

// Inserts, updates and getmores are described by their namespace alone, so without a database and
// a collection there is no event.
EventPtr parseInsert(const profilerRow& row) {
  const SplitNs ns = Split(row.Ns);
  if (!ns.ok) return nullptr;
  return NewEvent("insert into " + mongodigest::DigestString(ns.coll), ns.db, "insert", "query");
}

EventPtr parseRemove(const profilerRow& row) {
  if (!row.Command) return nullptr;
  int64_t limit = 0;
  for (const auto& e : *row.Command) {
    // A limit that is no whole number, such as 1.5, drops the event instead of giving it a digest
    // that may be wrong.
    if (e.name == "limit" && !DecodeInt(e.name, e.value, limit).ok()) return nullptr;
  }
  const SplitNs ns = Split(row.Ns);
  if (!ns.ok) return nullptr;
  std::string digest = "delete from " + mongodigest::DigestString(ns.coll);
  // Only the presence of a positive limit enters the digest, not its number, so limits of 1 and 5
  // share one digest; 0 or no limit adds nothing.
  if (limit > 0) digest += " limit ?";
  return NewEvent(std::move(digest), ns.db, "delete", "query");
}

EventPtr parseUpdate(const profilerRow& row) {
  const SplitNs ns = Split(row.Ns);
  if (!ns.ok) return nullptr;
  return NewEvent("update " + mongodigest::DigestString(ns.coll), ns.db, "update", "query");
}

EventPtr parseGetmore(const profilerRow& row) {
  const SplitNs ns = Split(row.Ns);
  if (!ns.ok) return nullptr;
  return NewEvent(mongodigest::DigestString(ns.coll) + ".getMore()", ns.db, "getmore", "fetch");
}

// An indented field-by-field rendering of the row, values redacted.
std::string PrettyRow(const profilerRow& r) {
  // Strings are quoted and the query is redacted. The command is left out, and parseUnknown
  // appends it.
  std::string out = "{\n";
  auto field = [&out](std::string_view name, std::string_view value) {
    out += fmt::format("  {}: {},\n", name, value);
  };
  field("Op", gofmt::Quote(r.Op));
  field("Ns", gofmt::Quote(r.Ns));
  field("Query", RedactedOrNone(r.Query));
  field("CursorID", std::to_string(r.CursorID));
  field("DocsExamined", std::to_string(r.DocsExamined));
  field("Nreturned", std::to_string(r.Nreturned));
  field("ResponseLength", std::to_string(r.ResponseLength));
  field("Millis", std::to_string(r.Millis));
  field("PlanSummary", gofmt::Quote(r.PlanSummary));
  field("AppName", gofmt::Quote(r.AppName));
  out += "}";
  return out;
}

void parseUnknown(profilerRow& row) {
  // Entries with an operation already reported return here before any text is built, even if their
  // namespace or command differs.
  if (!UnknownKinds().First(row.Op)) return;
  std::optional<Document> cmd = std::move(row.Command);
  row.Command.reset();
  std::string text = PrettyRow(row);
  if (cmd) text += "\n" + Redacted(*cmd);
  log::Println(text);
}

// ---- the Go-compatible JSON writer ----

bool AppendGoFloat(std::string& out, double f) {
  // JSON has no NaN or infinity; returning false makes the whole document fail instead of writing
  // invalid text.
  if (!std::isfinite(f)) return false;
  const double a = std::fabs(f);
  // Very small and very large numbers take the exponent form, as in Go's JSON: 1e-7 does, 0.5 and
  // 1e20 do not. Zero is kept out explicitly, as it is below 1e-6 too.
  const char fmtc = (a != 0 && (a < 1e-6 || a >= 1e21)) ? 'e' : 'f';
  std::string s = gofmt::FormatFloat(f, fmtc, -1, 64);
  if (fmtc == 'e') {
    // e-09 becomes e-9, as Go writes it
    const size_t n = s.size();
    // Only a negative exponent with a leading zero is shortened: 1e-07 becomes 1e-7, while 1e-10
    // and 1e+21 stay.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out += s;
  return true;
}

void AppendRFC3339Nano(std::string& out, int64_t ms) {
  // Rounds towards the past so that the fraction is never negative. For ms = -1 the seconds are -1
  // and the fraction 999, giving 1969-12-31T23:59:59.999Z; plain division would give 0 and -1.
  const int64_t secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  const int64_t frac = ms - secs * 1000;
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  out += fmt::format("\"{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to three digits keeps the place value: 5 ms is "005". Trailing zeros are then cut,
    // so 500 ms is written as ".5".
    std::string f = fmt::format("{:03d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  out += "Z\"";
}

bool AppendValue(std::string& out, const Value& v, int depth);

bool AppendMap(std::string& out, const Document& d, int depth) {
  // Go writes map keys in sorted order, so {b: 1, a: 2, b: 3} becomes {"a":2,"b":3}. The map holds
  // views and pointers into the document and copies no values.
  std::map<std::string_view, const Value*> sorted;
  for (const auto& e : d) sorted[e.name] = &e.value;  // the last of repeated keys wins
  out += '{';
  bool first = true;
  for (const auto& [k, v] : sorted) {
    if (!first) out += ',';
    first = false;
    gofmt::AppendJSONString(out, k);
    out += ':';
    // A failure leaves half-written text in `out`; MarshalGoMap throws that text away.
    if (!AppendValue(out, *v, depth + 1)) return false;
  }
  out += '}';
  return true;
}

bool AppendValue(std::string& out, const Value& v, int depth) {
  // Bounds the recursion on deeply nested input; going past the limit fails the whole text.
  if (depth > bsondoc::kMaxDepth) return false;
  using namespace bsondoc;
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Null>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, double>) {
          return AppendGoFloat(out, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          gofmt::AppendJSONString(out, x);
        } else if constexpr (std::is_same_v<T, Document>) {
          return AppendMap(out, x, depth);
        } else if constexpr (std::is_same_v<T, Array>) {
          out += '[';
          for (size_t i = 0; i < x.size(); ++i) {
            if (i) out += ',';
            if (!AppendValue(out, x[i], depth + 1)) return false;
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, Binary>) {
          out +=
              fmt::format("{{\"Subtype\":{},\"Data\":\"{}\"}}", x.subtype, gofmt::Base64(x.data));
        } else if constexpr (std::is_same_v<T, ObjectId>) {
          out += '"' + x.Hex() + '"';
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, DateTime>) {
          AppendRFC3339Nano(out, x.ms);
        } else if constexpr (std::is_same_v<T, Regex>) {
          out += "{\"Pattern\":";
          gofmt::AppendJSONString(out, x.pattern);
          out += ",\"Options\":";
          gofmt::AppendJSONString(out, x.options);
          out += '}';
        } else if constexpr (std::is_same_v<T, DBPointer>) {
          out += "{\"DB\":";
          gofmt::AppendJSONString(out, x.collection);
          out += ",\"Pointer\":\"" + x.id.Hex() + "\"}";
        } else if constexpr (std::is_same_v<T, Code>) {
          gofmt::AppendJSONString(out, x.code);
        } else if constexpr (std::is_same_v<T, Symbol>) {
          gofmt::AppendJSONString(out, x.symbol);
        } else if constexpr (std::is_same_v<T, CodeWScope>) {
          out += "{\"Code\":";
          gofmt::AppendJSONString(out, x.code);
          out += ",\"Scope\":";
          if (!AppendMap(out, x.scope, depth)) return false;
          out += '}';
        } else if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, Timestamp>) {
          out += fmt::format("{{\"T\":{},\"I\":{}}}", x.t, x.i);
        } else if constexpr (std::is_same_v<T, Decimal128>) {
          // Written as a string, since a JSON number read as a double could lose digits.
          gofmt::AppendJSONString(out, x.String());
        } else {  // undefined, min and max keys: empty structs
          out += "{}";
        }
        return true;
      },
      v.variant());
}

void AppendRedacted(std::string& out, const Value& v, int depth);

// Field names, order and nesting stay, and each plain value becomes "?": {a: 5, b: [1, "x"]} gives
// {a: ?, b: [?, ?]}. Names are written as they are, without quoting, so the result is for reading
// and not for parsing.
void AppendRedactedDoc(std::string& out, const Document& d, int depth) {
  out += '{';
  for (size_t i = 0; i < d.size(); ++i) {
    if (i) out += ", ";
    out += d[i].name;
    out += ": ";
    AppendRedacted(out, d[i].value, depth + 1);
  }
  out += '}';
}

void AppendRedacted(std::string& out, const Value& v, int depth) {
  // Deeper levels are cut to "..." rather than failing as AppendValue does, because a log line is
  // still useful when shortened.
  if (depth > 32) {
    out += "...";
  } else if (const auto* d = v.get_if<Document>()) {
    AppendRedactedDoc(out, *d, depth);
  } else if (const auto* a = v.get_if<bsondoc::Array>()) {
    out += '[';
    for (size_t i = 0; i < a->size(); ++i) {
      if (i) out += ", ";
      AppendRedacted(out, (*a)[i], depth + 1);
    }
    out += ']';
  } else {
    out += '?';
  }
}

}  // namespace

// Adds the waiting time of the four modes over the eight kinds of lock. The server counts
// microseconds and the event wants nanoseconds, as for its duration, so a total of 40 becomes
// 40,000.
int64_t ProfilerLocksData::LockTime() const {
  const int64_t micros = ParallelBatchWriterMode.TimeAcquiringMicros.Sum() +
                         ReplicationStateTransition.TimeAcquiringMicros.Sum() +
                         Global.TimeAcquiringMicros.Sum() + Database.TimeAcquiringMicros.Sum() +
                         Collection.TimeAcquiringMicros.Sum() + Mutex.TimeAcquiringMicros.Sum() +
                         Metadata.TimeAcquiringMicros.Sum() + OpLog.TimeAcquiringMicros.Sum();
  return micros * 1000;
}

// Lists the same keys that DecodeField matches. One added only here would be skipped when the
// entry is decoded.
const std::vector<std::string_view>& ProfileProjectionKeys() {
  static const std::vector<std::string_view> keys = {
      "op",        "ns",       "command",   "query",        "client",         "user",
      "appName",   "ts",       "millis",    "docsExamined", "execStats",      "nreturned",
      "ninserted", "ndeleted", "nModified", "cursorid",     "responseLength", "planSummary",
      "locks"};
  return keys;
}

// Copies the nested documents and leaves `doc` intact. Fields the entry lacks keep what the row
// already held, so give it a fresh row; after an error the row is partly filled.
Status DecodeRow(const Document& doc, profilerRow& row) {
  for (const auto& e : doc)
    QX_RETURN_IF_ERROR(DecodeField(e.name, DocValue{e.value, nullptr}, row));
  return Status();
}

Status DecodeRow(Document&& doc, profilerRow& row) {
  // Passing the element's own value as `from` lets the nested documents be moved out, so `doc` is
  // not fit for reading afterwards.
  for (auto& e : doc) QX_RETURN_IF_ERROR(DecodeField(e.name, DocValue{e.value, &e.value}, row));
  return Status();
}

Status DecodeRowBson(std::string_view bson, profilerRow& row) {
  bson_iter_t it;
  // The size is tested before the call because BSON lengths are 32-bit.
  if (bson.size() > UINT32_MAX ||
      !bson_iter_init_from_data(&it, reinterpret_cast<const uint8_t*>(bson.data()), bson.size())) {
    return Error("invalid BSON document");
  }
  while (bson_iter_next(&it)) QX_RETURN_IF_ERROR(DecodeField(KeyOf(&it), BsonValue{&it}, row));
  // The loop also stops at damaged bytes, and this keeps a truncated entry from passing as a short
  // one.
  if (it.err_off != 0) return CorruptAt(it);
  return Status();
}

// Returns null when the operation is unknown or its parser finds too little to name the query. The
// measurements below are set in one place, so they mean the same for each kind of event.
std::shared_ptr<queryevent::QueryEvent> parseRow(profilerRow& row) {
  EventPtr ev;
  if (row.Op == "query") {
    ev = parseQuery(row);
  } else if (row.Op == "insert") {
    ev = parseInsert(row);
  } else if (row.Op == "remove") {
    ev = parseRemove(row);
  } else if (row.Op == "update") {
    ev = parseUpdate(row);
  } else if (row.Op == "command") {
    ev = parseCommand(row);
  } else if (row.Op == "getmore") {
    ev = parseGetmore(row);
  } else {
    parseUnknown(row);
  }
  if (!ev) return nullptr;
  // Milliseconds become nanoseconds, with a floor of one microsecond: 3 gives 3,000,000, and 0,
  // which means under a millisecond, gives 1000, so no event has a zero duration.
  ev->Qduration = std::max<int64_t>(row.Millis * 1'000'000, 1000);
  ev->Qorigin = row.Client;
  ev->Quser = row.User;
  ev->QappName = row.AppName;
  ev->QrowsAffected = static_cast<uint64_t>(row.Ninserted + row.Nmodified + row.Ndeleted);
  ev->QrowsExamined = static_cast<uint64_t>(row.DocsExamined);
  ev->QrowsSent = static_cast<uint64_t>(row.Nreturned);
  ev->QbytesSent = row.ResponseLength;
  ev->QlockTime = row.Locks.LockTime();
  ev->Qtimestamp = row.Ts;
  // The whole summary must equal this word; one that merely contains it does not set the flag.
  ev->QnoIndex = row.PlanSummary == "COLLSCAN";
  return ev;
}

runtime::Result<std::string> MarshalGoMap(const Document& doc) {
  std::string out;
  // Fails for a NaN or infinite number and for nesting past the limit.
  if (!AppendMap(out, doc, 0)) return Error("json: unsupported value");
  return out;
}

std::string PlanStringer::String() const {
  // Declared outside the block because `stats` may point into it until the end of the method.
  std::optional<Document> decoded;
  // Raw bytes are decoded only when there is no ready document, and again on each call. Bytes that
  // cannot be decoded, empty statistics and values JSON cannot hold all give "", meaning no plan.
  if (!Data && Bson) {
    auto d = bsondoc::Decode(reinterpret_cast<const uint8_t*>(Bson->data()), Bson->size());
    if (!d.ok()) return "";
    decoded = std::move(*d);
  }
  const Document* stats = Data ? Data.get() : decoded ? &*decoded : nullptr;
  if (!stats || stats->empty()) return "";
  auto explain = MarshalGoMap(*stats);
  if (!explain.ok()) return "";
  // The statistics go in as a nested JSON object, not as a quoted string, so they need no further
  // escaping.
  return "{\"Explain\":" + *explain + ",\"ExplainType\":\"mongo/json/1\",\"ExplainWarnings\":[]}";
}

std::string Redacted(const Document& doc) {
  std::string out;
  AppendRedactedDoc(out, doc, 0);
  return out;
}

namespace testing {
// The report-once sets last for the whole process, so a test that expects a line must clear them
// first, or an earlier test may have used it up.
void ResetReportedOnce() {
  UnknownKinds().Clear();
  QueryWarnings().Clear();
}
}  // namespace testing

}  // namespace qx::profiler
