#include "agents/mongo/processlist/processlist.h"

#include <bson/bson.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>

#include "agents/common/origin/origin.h"
#include "agents/dbconnectors/mongo-connector/reply_fields.h"
#include "agents/proto/mongo/errcodes/errcodes.h"
#include "agents/proto/mongo/mongodigest/mongodigest.h"
#include "agents/proto/mongo/parsebson/parsebson.h"
#include "core/gofmt/gofmt.h"
#include "core/ident/ident.h"
#include "core/runtime/saturating.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "log/log.h"

namespace qx::processlist {
namespace {

using bsondoc::Document;
using bsondoc::Value;
using mongoconnector::NumberAt;

class ConnectorConn final : public MongoConn {
 public:
  explicit ConnectorConn(std::shared_ptr<mongoconnector::MongoDBConnector> c) : c_(std::move(c)) {}
  mongoconnector::DriverResult<mongoconnector::Reply> RunCommand(std::string_view db,
                                                                 const Document& command) override {
    return c_->RunCommand(db, command);
  }
  mongoconnector::DriverResult<mongoconnector::Reply> RunCommandDefaultDB(
      const Document& command) override {
    return c_->RunCommandDefaultDB(command);
  }
  mongoconnector::DriverStatus ReadCommandDefaultDB(
      const mongoconnector::Command& command, const mongoconnector::ReplyReader& read) override {
    return c_->ReadCommandDefaultDB(command, read);
  }

 private:
  std::shared_ptr<mongoconnector::MongoDBConnector> c_;
};

// ---- decoding, straight from the reply's BSON ----
//
// Fields are read as from a decoded document: the last element of a name counts, and one of
// another type than expected reads as absent (a number of any type passes through a double).
// Each reader returns false on malformed BSON.

std::string_view KeyOf(const bson_iter_t* it) {
  return std::string_view(bson_iter_key(it), bson_iter_key_len(it));
}

// A number out of the int64 range (or NaN) is the smallest int64, as the processor's own
// conversion gives it, rather than a conversion whose result is undefined.
int64_t IntAt(const bson_iter_t* it) {
  auto v = NumberAt(it);
  if (!v) return 0;
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  return *v >= -kLimit && *v < kLimit ? static_cast<int64_t>(*v)
                                      : std::numeric_limits<int64_t>::min();
}
bool BoolAt(const bson_iter_t* it) {
  if (BSON_ITER_HOLDS_BOOL(it)) return bson_iter_bool(it);
  auto v = NumberAt(it);
  return v && *v != 0;
}
std::string TextAt(const bson_iter_t* it) {
  if (!BSON_ITER_HOLDS_UTF8(it)) return {};
  uint32_t len = 0;
  const char* s = bson_iter_utf8(it, &len);
  return std::string(s, len);
}

// Calls `field` for each element of the document or array at `it`.
template <class Field>
bool Each(const bson_iter_t* it, Field&& field) {
  bson_iter_t child;
  if (!bson_iter_recurse(it, &child)) return false;
  while (bson_iter_next(&child)) {
    if (!field(&child)) return false;
  }
  return child.err_off == 0;
}

// Resets `out` for each element named so; fills it when the element is a document.
template <class Read, class T>
bool SubDocument(const bson_iter_t* it, T& out, Read&& read) {
  out = T{};
  return !BSON_ITER_HOLDS_DOCUMENT(it) || Each(it, read);
}

bool ReadCounts(const bson_iter_t* it, LockCountData& c) {
  return SubDocument(it, c, [&c](const bson_iter_t* e) {
    const std::string_view k = KeyOf(e);
    if (k == "r") c.SmallR = IntAt(e);
    if (k == "R") c.BigR = IntAt(e);
    if (k == "w") c.SmallW = IntAt(e);
    if (k == "W") c.BigW = IntAt(e);
    return true;
  });
}

bool ReadLockStats(const bson_iter_t* it, LockStatsMetrics& m) {
  return SubDocument(it, m, [&m](const bson_iter_t* e) {
    const std::string_view k = KeyOf(e);
    if (k == "acquireCount") return ReadCounts(e, m.AcquireCount);
    if (k == "acquireWaitCount") return ReadCounts(e, m.AcquireWaitCount);
    if (k == "deadlockCount") return ReadCounts(e, m.DeadlockCount);
    if (k == "timeAcquiringMicros") return ReadCounts(e, m.TimeAcquiringMicros);
    return true;
  });
}

bool ReadAllLockStats(const bson_iter_t* it, PlLockStatsData& ls) {
  return SubDocument(it, ls, [&ls](const bson_iter_t* e) {
    const std::string_view k = KeyOf(e);
    for (auto [name, m] : {std::pair{"Global", &ls.Global},
                           {"MMAPV1Journal", &ls.MMAPV1Journal},
                           {"Database", &ls.Database},
                           {"Collection", &ls.Collection},
                           {"Metadata", &ls.Metadata},
                           {"oplog", &ls.OpLog},
                           {"Mutex", &ls.Mutex},
                           {"ParallelBatchWriterMode", &ls.ParallelBatchWriterMode},
                           {"ReplicationStateTransition", &ls.ReplicationStateTransition}}) {
      if (k == name) return ReadLockStats(e, *m);
    }
    return true;
  });
}

bool ReadLocks(const bson_iter_t* it, PlLocksData& l) {
  return SubDocument(it, l, [&l](const bson_iter_t* e) {
    const std::string_view k = KeyOf(e);
    for (auto [name, mode] : {std::pair{"Global", &l.Global},
                              {"MMAPV1Journal", &l.MMAPV1Journal},
                              {"Database", &l.Database},
                              {"Collection", &l.Collection},
                              {"Metadata", &l.Metadata},
                              {"OpLog", &l.OpLog}}) {
      if (k == name) *mode = TextAt(e);
    }
    return true;
  });
}

bool ReadUsers(const bson_iter_t* it, std::vector<PlUsers>& users) {
  users.clear();
  if (!BSON_ITER_HOLDS_ARRAY(it)) return true;
  return Each(it, [&users](const bson_iter_t* u) {
    PlUsers& user = users.emplace_back();
    return SubDocument(u, user, [&user](const bson_iter_t* e) {
      const std::string_view k = KeyOf(e);
      if (k == "user") user.User = TextAt(e);
      if (k == "db") user.Db = TextAt(e);
      return true;
    });
  });
}

bool ReadProgress(const bson_iter_t* it, ProgressData& p) {
  return SubDocument(it, p, [&p](const bson_iter_t* e) {
    const std::string_view k = KeyOf(e);
    if (k == "done") p.Done = IntAt(e);
    if (k == "total") p.Total = IntAt(e);
    return true;
  });
}

// The document at `it` as the document model holds it; empty for another type.
bool ReadDocument(const bson_iter_t* it, Document& out) {
  out = Document();
  if (!BSON_ITER_HOLDS_DOCUMENT(it)) return true;
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_document(it, &len, &data);
  auto d = bsondoc::Decode(data, len);
  if (!d.ok()) return false;
  out = std::move(*d);
  return true;
}

// The fields of an operation and how each is read; the query and the command apart.
using OpField = bool (*)(const bson_iter_t*, InProgressData&);
template <auto Member>
constexpr OpField kBool = [](const bson_iter_t* e, InProgressData& op) {
  op.*Member = BoolAt(e);
  return true;
};
template <auto Member>
constexpr OpField kInt = [](const bson_iter_t* e, InProgressData& op) {
  op.*Member = IntAt(e);
  return true;
};
template <auto Member>
constexpr OpField kText = [](const bson_iter_t* e, InProgressData& op) {
  op.*Member = TextAt(e);
  return true;
};
constexpr std::pair<std::string_view, OpField> kOpFields[] = {
    {"active", kBool<&InProgressData::Active>},
    {"connectionId", kInt<&InProgressData::ConnectionID>},
    {"secs_running", kInt<&InProgressData::SecsRunning>},
    {"microsecs_running", kInt<&InProgressData::MicroSecsRunning>},
    {"op", kText<&InProgressData::Op>},
    {"ns", kText<&InProgressData::Ns>},
    {"planSummary", kText<&InProgressData::PlanSummary>},
    {"locks", [](const bson_iter_t* e, InProgressData& op) { return ReadLocks(e, op.Locks); }},
    {"waitingForLock", kBool<&InProgressData::WaitingForLock>},
    {"client", kText<&InProgressData::Client>},
    {"effectiveUsers",
     [](const bson_iter_t* e, InProgressData& op) { return ReadUsers(e, op.EffectiveUsers); }},
    {"progress",
     [](const bson_iter_t* e, InProgressData& op) { return ReadProgress(e, op.Progress); }},
    {"killPending", kBool<&InProgressData::KillPending>},
    {"numYields", kInt<&InProgressData::NumYields>},
    {"fsyncLock", kBool<&InProgressData::FsyncLock>},
    {"lockStats",
     [](const bson_iter_t* e, InProgressData& op) { return ReadAllLockStats(e, op.LockStats); }},
};

// The readers of each name length: a name is compared only with those of its own length, as
// most of an operation's fields are of none.
constexpr size_t kLongestField = 17;
struct FieldsOfLength {
  uint8_t n = 0;
  uint8_t at[3] = {};  // indexes into kOpFields
};
constexpr auto kFieldsByLength = [] {
  std::array<FieldsOfLength, kLongestField + 1> out{};
  for (size_t i = 0; i < std::size(kOpFields); ++i) {
    FieldsOfLength& f = out[kOpFields[i].first.size()];
    f.at[f.n++] = static_cast<uint8_t>(i);
  }
  return out;
}();

// The reader of a field name; null for a field not read.
OpField ReaderOf(std::string_view k) {
  if (k.size() > kLongestField) return nullptr;
  const FieldsOfLength& f = kFieldsByLength[k.size()];
  for (uint8_t i = 0; i < f.n; ++i) {
    if (kOpFields[f.at[i]].first == k) return kOpFields[f.at[i]].second;
  }
  return nullptr;
}

// One operation, from its document's BSON.
bool ReadOp(const uint8_t* data, size_t len, InProgressData& op) {
  bson_iter_t it;
  if (!bson_iter_init_from_data(&it, data, len)) return false;
  // The query and the command are decoded once, from the last element of their name.
  std::optional<bson_iter_t> query, command;
  while (bson_iter_next(&it)) {
    const std::string_view k = KeyOf(&it);
    if (k == "query") {
      query = it;
      continue;
    }
    if (k == "command") {
      command = it;
      continue;
    }
    if (const OpField read = ReaderOf(k); read && !read(&it, op)) return false;
  }
  return it.err_off == 0 && (!query || ReadDocument(&*query, op.Query)) &&
         (!command || ReadDocument(&*command, op.Command));
}

// The document of an element of "inprog" that is none: an empty operation.
constexpr uint8_t kEmptyDocument[] = {5, 0, 0, 0, 0};

// Calls `op` with the BSON of each operation of a currentOp reply, in order, and `ok` with the
// reply's "ok"; false on malformed BSON.
template <class Op>
bool ReadReply(std::span<const uint8_t> reply, int64_t* ok, Op&& op) {
  bson_iter_t it;
  if (!bson_iter_init_from_data(&it, reply.data(), reply.size())) return false;
  std::optional<bson_iter_t> inprog;
  while (bson_iter_next(&it)) {
    const std::string_view k = KeyOf(&it);
    if (k == "ok" && ok) *ok = IntAt(&it);
    if (k == "inprog") inprog = it;
  }
  if (it.err_off != 0) return false;
  if (!inprog || !BSON_ITER_HOLDS_ARRAY(&*inprog)) return true;
  return Each(&*inprog, [&op](const bson_iter_t* e) {
    if (!BSON_ITER_HOLDS_DOCUMENT(e)) return op(std::span<const uint8_t>(kEmptyDocument));
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    bson_iter_document(e, &len, &data);
    return op(std::span<const uint8_t>(data, len));
  });
}

// ---- digesting ----

// The digest text of an active operation; none when it is unknown. The digester works on the
// operation's query or command in place: they are the caller's no more.
std::optional<std::string> DigestOf(InProgressData& op) {
  const size_t dot = op.Ns.find('.');
  if (dot == std::string::npos || op.Ns.find('.', dot + 1) != std::string::npos) {
    return std::nullopt;
  }
  const std::string_view coll = gofmt::TrimAsciiSpace(std::string_view(op.Ns).substr(dot + 1));
  std::string text;
  parsebson::ParseResult r;
  if (op.Command.empty() && coll != "$cmd") {
    if (!coll.empty()) {
      mongodigest::AppendDigestString(text, coll);
      text += '.';
    }
    r = parsebson::ParseBSON(op.Query, text, /*filter=*/true);
  } else if (op.Command.empty()) {
    r = parsebson::ParseBSON(op.Query, text, /*filter=*/false);
  } else if (op.Op == "remove") {
    const Value* q = nullptr;
    for (const auto& e : op.Command) {
      if (e.name == "q") {
        q = &e.value;
        break;
      }
    }
    if (!q) return std::nullopt;
    Document del{{"delete", std::string(coll)}};
    // The filter is re-read through its encoding, so that only a well-formed document joins.
    if (const Document* qd = q->get_if<Document>()) {
      auto raw = bsondoc::Encode(*qd);
      auto back = raw.ok() ? bsondoc::Decode(*raw) : runtime::Result<Document>(raw.error());
      if (back.ok()) {
        for (auto& e : *back) del.push_back(std::move(e));
      } else {
        log::Warn("getProcesslist: remove filter: ", back.error().message());
      }
    } else {
      log::Warn("getProcesslist: remove filter: not a document: ", bsondoc::DebugString(*q));
    }
    r = parsebson::ParseBSON(del, text, /*filter=*/false);
  } else {
    r = parsebson::ParseBSON(op.Command, text, /*filter=*/false);
  }
  if (r.method.empty() || text.empty()) return std::nullopt;
  return text;
}

// ---- one tick ----

std::string_view LockAliasView(std::string_view mode) {
  if (mode == "R") return "shared";
  if (mode == "W") return "exclusive";
  if (mode == "r") return "intent_shared";
  if (mode == "w") return "intent_exclusive";
  return {};
}

constexpr std::string_view kPrefix = "mongo.processlist.";

struct Totals {
  int64_t inprog = 0, active = 0, inactive = 0, unknown = 0, internal = 0, blocked = 0,
          collscan = 0;
};

// One currentOp command per operation kind, encoded once.
const std::vector<mongoconnector::DriverResult<mongoconnector::Command>>& Commands() {
  static const auto* commands = [] {
    auto* out = new std::vector<mongoconnector::DriverResult<mongoconnector::Command>>();
    for (const std::string& kind : OperationKinds()) {
      out->push_back(mongoconnector::Command::Encode(Document{{"currentOp", 1}, {"op", kind}}));
    }
    return out;
  }();
  return *commands;
}

// The failed commands of one tick. While connecting to the server waits, every kind is
// refused at once for one reason: that is logged once a tick rather than once a kind. A kind
// that fails on its own still gets its own line.
class TickFailures {
 public:
  // processCurrentOpErr, without the line of a refusal after the tick's first.
  bool Handle(const mongoconnector::DriverError& err, checkin::State& state) {
    if (err.NotSent() && refusal_logged_) {
      state.Error("");
      return true;
    }
    refusal_logged_ = refusal_logged_ || err.NotSent();
    return processCurrentOpErr(err, state);
  }

 private:
  bool refusal_logged_ = false;
};

class Run {
 public:
  explicit Run(const Collector& c)
      : c_(c), clock_(runtime::RequireClock(c.clock, "processlist::Collector")) {}

  // False when the collector stops.
  bool Tick(runtime::Time tick) {
    ops_.Clear();
    TickFailures failures;
    const mongoconnector::ReplyReader take = [this](std::span<const uint8_t> r) { ops_.Add(r); };
    for (const auto& cmd : Commands()) {
      // A reply that cannot be read fails the command, as any other failure.
      const mongoconnector::DriverStatus st = cmd.ok() ? c_.conn->ReadCommandDefaultDB(*cmd, take)
                                                       : mongoconnector::DriverStatus(cmd.error());
      if (!st.ok() && !failures.Handle(st.error(), *c_.state)) return false;
    }
    ReportCut();
    if (ops_.size() == 0) {
      c_.state->Error("");
      return true;
    }
    aggregationsData agg;
    Totals t;
    std::set<int64_t> above;
    ops_.ForEach([&](InProgressData& op) { Visit(op, agg, t, above); });

    telemetry::Sample s{c_.host_id, ts::FromTime(tick), std::make_shared<telemetry::PointMap>()};
    addCurrentOpMetrics(*s.Points, agg, kPrefix);
    auto set = [&s](const char* name, int64_t v) {
      s.Set({std::string(kPrefix) + name, static_cast<double>(v), 'g'});
    };
    set("total_inprog", t.inprog);
    set("total_active", t.active);
    set("total_inactive", t.inactive);
    set("total_unknown", t.unknown);
    set("total_internal", t.internal);
    set("total_blocked", t.blocked);
    set("total_collscan", t.collscan);
    if (!c_.out.Send(std::move(s))) return false;

    for (auto it = reported_.begin(); it != reported_.end();) {
      it = above.count(*it) ? std::next(it) : reported_.erase(it);
    }
    c_.state->Ok();
    return true;
  }

 private:
  void Visit(InProgressData& op, aggregationsData& agg, Totals& t, std::set<int64_t>& above) {
    ++t.inprog;
    if (op.Client.empty()) {
      ++t.internal;
      return;
    }
    const std::string user = op.EffectiveUsers.size() == 1 ? op.EffectiveUsers[0].User : "";
    agg.addProcess("users", false, user, op);
    if (c_.track_connections && c_.connections && op.ConnectionID > 0) {
      c_.connections->AddConnectionMetaFromProcesslist(op.ConnectionID, op.Client, user);
    }
    if (op.WaitingForLock) ++t.blocked;
    const std::string host = common::ScrubOriginTag(op.Client);
    if (!op.Active) {
      agg.addProcess("callers", false, host, op);
      ++t.inactive;
      return;
    }
    std::optional<std::string> text = DigestOf(op);
    const uint64_t id = text ? ident::IDFromString(*text) : 0;
    if (!text || id == ident::EmptyTextID()) {
      agg.addProcess("callers", true, host, op);
      ++t.unknown;
      return;
    }
    if (c_.digests) {
      apiclient::Query q;
      q.Id = id;
      q.Digest = *text;
      (void)c_.digests->QueueQueryDigest(q);
    }
    if (op.PlanSummary == "COLLSCAN") ++t.collscan;
    agg.addProcess("callers", false, host, op);
    agg.addProcess("query", false, telemetry::HexId(id).view(), op);
    agg.addProcess("op", false, op.Op, op);
    agg.addProcess("lock.collection", false, LockAliasView(op.Locks.Collection), op);
    agg.addProcess("lock.database", false, LockAliasView(op.Locks.Database), op);
    agg.addProcess("lock.global", false, LockAliasView(op.Locks.Global), op);
    agg.addProcess("lock.mmapv1journal", false, LockAliasView(op.Locks.MMAPV1Journal), op);
    agg.addProcess("lock.metadata", false, LockAliasView(op.Locks.Metadata), op);
    agg.addProcess("lock.oplog", false, LockAliasView(op.Locks.OpLog), op);
    LongRunning(op, id, above);
    ++t.active;
  }

  void LongRunning(const InProgressData& op, uint64_t id, std::set<int64_t>& above) {
    const auto threshold =
        std::chrono::duration_cast<std::chrono::microseconds>(c_.long_running_threshold);
    const int64_t us = op.RunningUs();
    if (threshold.count() <= 0 || !op.Active || op.ConnectionID <= 0 || us <= threshold.count()) {
      return;
    }
    above.insert(op.ConnectionID);
    if (!reported_.insert(op.ConnectionID).second || !c_.events.valid()) return;
    const double secs = static_cast<double>(us) / 1e6;
    apiclient::Event e;
    e.Type = "Long Running Query";
    e.Level = "info";
    e.Start = ts::Now(clock_).seconds();
    e.UUID = uuid::Rand();
    e.Host = c_.host_id;
    e.Digest = id;
    e.Duration = secs;
    e.Metric = fmt::format("host.queries.q.{:016x}.time_us", id);
    char rounded[64];
    std::snprintf(rounded, sizeof rounded, "%.0f", secs);  // Go's %.f: ties to even
    e.Message = fmt::format("Query {:016x} ", id);
    if (!op.Ns.empty()) e.Message += "on namespace '" + op.Ns + "' ";
    e.Message += fmt::format("has been running for {} seconds.", rounded);
    (void)c_.events.Send(std::move(e));
  }

  // The operations a backlog had left out: a line when a tick first leaves some out, and one
  // with their count once a tick's replies fit again.
  void ReportCut() {
    if (ops_.cut() > 0) {
      if (cut_ticks_ == 0) {
        log::Warnf(
            "getProcesslist: {} of {} operations in progress left out: a tick keeps at most "
            "{} operations, of at most {} bytes",
            ops_.cut(), ops_.listed(), TickOperations::kMaxOperations, TickOperations::kMaxBytes);
      }
      cut_ += ops_.cut();
      ++cut_ticks_;
    } else if (cut_ticks_ > 0 && ops_.replies() > 0) {
      log::Printf(
          "getProcesslist: the operations in progress fit again; {} were left out over {} {}", cut_,
          cut_ticks_, cut_ticks_ == 1 ? "tick" : "ticks");
      cut_ = 0;
      cut_ticks_ = 0;
    }
  }

  const Collector& c_;
  runtime::Clock& clock_;
  std::set<int64_t> reported_;
  TickOperations ops_;  // the tick's, kept for its storage
  uint64_t cut_ = 0;    // left out since the first tick that left some out
  uint64_t cut_ticks_ = 0;
};

}  // namespace

std::shared_ptr<MongoConn> FromConnector(std::shared_ptr<mongoconnector::MongoDBConnector> conn) {
  return std::make_shared<ConnectorConn>(std::move(conn));
}

int64_t PlLockStatsData::LockTimeSum() const {
  int64_t sum = 0;
  for (const LockStatsMetrics* m :
       {&Global, &MMAPV1Journal, &Database, &Collection, &Metadata, &OpLog, &Mutex,
        &ParallelBatchWriterMode, &ReplicationStateTransition}) {
    sum = runtime::SaturatingAdd(sum, m->TimeAcquiringMicros.Sum());
  }
  return sum;
}

int64_t InProgressData::RunningUs() const {
  return MicroSecsRunning != 0 ? MicroSecsRunning : runtime::SaturatingMul(SecsRunning, 1000000);
}

runtime::Result<ProcessList> DecodeProcessList(const mongoconnector::Reply& reply) {
  ProcessList pl;
  const bool ok =
      ReadReply(std::span(reply.data(), reply.size()), &pl.Ok, [&pl](std::span<const uint8_t> op) {
        return ReadOp(op.data(), op.size(), pl.InProg.emplace_back());
      });
  if (!ok) return runtime::Error("invalid reply: not a currentOp reply's BSON");
  return pl;
}

void TickOperations::Add(std::span<const uint8_t> reply) {
  ++replies_;
  // A checked reply is well-formed; anything after a fault would be left out.
  (void)ReadReply(reply, nullptr, [this](std::span<const uint8_t> op) {
    ++listed_;
    if (listed_ != kept_ + 1 || kept_ == kMaxOperations || op.size() > kMaxBytes - ops_.size()) {
      return true;  // left out, as is every operation after it
    }
    if (ops_.size() + op.size() > ops_.capacity()) {
      // Grown by doubling, but never past the bound.
      ops_.reserve(std::min(kMaxBytes, std::max(ops_.size() + op.size(), 2 * ops_.capacity())));
    }
    ops_.insert(ops_.end(), op.begin(), op.end());
    ++kept_;
    return true;
  });
}

void TickOperations::ForEach(const std::function<void(InProgressData&)>& visit) const {
  for (size_t at = 0; at + 4 <= ops_.size();) {
    const uint32_t len =
        static_cast<uint32_t>(ops_[at]) | static_cast<uint32_t>(ops_[at + 1]) << 8 |
        static_cast<uint32_t>(ops_[at + 2]) << 16 | static_cast<uint32_t>(ops_[at + 3]) << 24;
    if (len < sizeof kEmptyDocument || len > ops_.size() - at) return;  // never: kept whole
    InProgressData op;
    // Kept documents were checked with their reply.
    (void)ReadOp(ops_.data() + at, len, op);
    visit(op);
    at += len;
  }
}

void TickOperations::Clear() {
  // A backlog's storage goes with it; a quiet server's is reused tick after tick.
  constexpr size_t kKept = 1 << 20;
  if (ops_.capacity() > kKept) {
    std::vector<uint8_t>().swap(ops_);
  } else {
    ops_.clear();
  }
  kept_ = 0;
  listed_ = 0;
  replies_ = 0;
}

aggregationsData::aggregationsData() { m_["callers"]; }

void aggregationsData::addProcess(std::string_view family, bool unknown, std::string_view value,
                                  const InProgressData& op) {
  if (value.empty()) return;
  auto fam = m_.lower_bound(family);
  if (fam == m_.end() || fam->first != family) fam = m_.emplace_hint(fam, family, Values());
  scrubbed_.clear();
  telemetry::ScrubMetricNameComponent(scrubbed_, value);
  Values& values = fam->second;
  auto at = values.lower_bound(scrubbed_);
  if (at == values.end() || at->first != scrubbed_) {
    at = values.emplace_hint(at, scrubbed_, familyData{});
  }
  familyData& f = at->second;
  ++f.count;
  if (unknown) {
    ++f.unknown;
  } else if (op.Active) {
    ++f.active;
    f.timeUs = runtime::SaturatingAdd(f.timeUs, op.RunningUs());
    f.lockTimeUs = runtime::SaturatingAdd(f.lockTimeUs, op.LockStats.LockTimeSum());
  }
  if (op.WaitingForLock) ++f.blocked;
  if (op.PlanSummary == "COLLSCAN") ++f.collscan;
}

std::string lockAlias(std::string_view mode) { return std::string(LockAliasView(mode)); }

void addCurrentOpMetrics(telemetry::PointMap& points, const aggregationsData& aggregations,
                         std::string_view prefix) {
  // Every name is built in one buffer: the base, then each gauge's suffix in its place. The
  // points go in in the same order as ever, which is the order of the map and its datagrams.
  std::string name;
  auto put = [&points, &name](size_t base, std::string_view suffix, int64_t v) {
    name.resize(base);
    name += suffix;
    points.insert_or_assign(name, telemetry::Specimen{name, static_cast<double>(v), 'g'});
  };
  // The callers family alone reports active and unknown operations.
  auto put_all = [&put, &name](const familyData& d, bool callers) {
    const size_t base = name.size();
    put(base, ".count", d.count);
    put(base, ".time_us", d.timeUs);
    put(base, ".lock_time_us", d.lockTimeUs);
    put(base, ".blocked", d.blocked);
    put(base, ".no_index.tput", d.collscan);
    if (callers) {
      put(base, ".active", d.active);
      put(base, ".unknown", d.unknown);
    }
  };
  auto start = [&name](std::string_view head, std::string_view family) {
    name.assign(head);
    name += family;
  };
  for (const auto& [family, values] : aggregations.families()) {
    if (values.empty()) continue;
    const bool callers = family == "callers";
    familyData sum;
    for (const auto& [value, d] : values) {
      start(prefix, family);
      name += '.';
      name += value;
      put_all(d, callers);
      sum.count += d.count;
      sum.timeUs = runtime::SaturatingAdd(sum.timeUs, d.timeUs);
      sum.lockTimeUs = runtime::SaturatingAdd(sum.lockTimeUs, d.lockTimeUs);
      sum.blocked += d.blocked;
      sum.collscan += d.collscan;
      sum.active += d.active;
      sum.unknown += d.unknown;
    }
    start("mongo.totals.processlist.", family);
    put_all(sum, callers);
  }
}

const std::vector<std::string>& OperationKinds() {
  // The server reports deletes as "remove" and getmores as "getmore"; the other spellings
  // match nothing it reports but cost only a command each.
  static const std::vector<std::string> kinds = {
      "command",    "query",   "insert",    "insertOne",  "insertMany", "find",     "findMany",
      "findOne",    "update",  "updateOne", "updateMany", "replaceOne", "delete",   "deleteOne",
      "deleteMany", "remove",  "bulkWrite", "aggregate",  "count",      "distinct", "findAndModify",
      "getMore",    "getmore", "mapReduce", "none"};
  return kinds;
}

bool processCurrentOpErr(const mongoconnector::DriverError& err, checkin::State& state) {
  state.Error("");
  const bool unauthorized = errcodes::IsMgoErrUnauthorized(err);
  if (unauthorized) {
    log::Warn("getProcesslist: no privileges for currentOp; exiting : ", err.message());
  }
  if (gofmt::ContainsFold(err.message(), "no such command")) {
    state.Warn("");
    log::Warn("getProcesslist: currentOp unsupported; exiting : ", err.message());
    return false;
  }
  log::Warn("getProcesslist(...):", err.message());
  return !unauthorized;
}

void GetProcesslist(const Collector& c) {
  Run run(c);
  while (auto tick = c.ticks.Recv()) {
    if (!run.Tick(*tick)) return;
  }
}

}  // namespace qx::processlist
