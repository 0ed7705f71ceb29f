#include "agents/mongo/processlist/processlist.h"

#include <fmt/format.h>

#include <cstdio>
#include <iterator>

#include "agents/common/origin/origin.h"
#include "agents/dbconnectors/mongo-connector/reply_fields.h"
#include "agents/proto/mongo/errcodes/errcodes.h"
#include "agents/proto/mongo/mongodigest/mongodigest.h"
#include "agents/proto/mongo/parsebson/parsebson.h"
#include "core/gofmt/gofmt.h"
#include "core/ident/ident.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "log/log.h"

namespace qx::processlist {
namespace {

using bsondoc::Document;
using bsondoc::Value;
using mongoconnector::ArrayOf;
using mongoconnector::BoolOf;
using mongoconnector::DocOf;
using mongoconnector::NumberOf;
using mongoconnector::TextOf;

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
  mongoconnector::DriverResult<Document> RunCommandDocumentDefaultDB(
      const Document& command) override {
    return c_->RunCommandDocumentDefaultDB(command);
  }

 private:
  std::shared_ptr<mongoconnector::MongoDBConnector> c_;
};

// ---- decoding ----

int64_t Int(const Document& d, std::string_view key) {
  auto v = NumberOf(d.Get(key));
  return v ? static_cast<int64_t>(*v) : 0;
}
bool Bool(const Document& d, std::string_view key) { return BoolOf(d.Get(key)).value_or(false); }
std::string Text(const Document& d, std::string_view key) {
  const std::string* s = TextOf(d.Get(key));
  return s ? *s : std::string();
}
// The document under `key`, moved out of `d`.
Document TakeDoc(Document& d, std::string_view key) {
  Value* v = d.Get(key);
  Document* s = v ? v->get_if<Document>() : nullptr;
  return s ? std::move(*s) : Document();
}

LockCountData DecodeCounts(const Document* d) {
  LockCountData c;
  if (!d) return c;
  c.SmallR = Int(*d, "r");
  c.BigR = Int(*d, "R");
  c.SmallW = Int(*d, "w");
  c.BigW = Int(*d, "W");
  return c;
}

LockStatsMetrics DecodeLockStats(const Document& parent, std::string_view key) {
  LockStatsMetrics m;
  const Document* d = DocOf(parent.Get(key));
  if (!d) return m;
  m.AcquireCount = DecodeCounts(DocOf(d->Get("acquireCount")));
  m.AcquireWaitCount = DecodeCounts(DocOf(d->Get("acquireWaitCount")));
  m.DeadlockCount = DecodeCounts(DocOf(d->Get("deadlockCount")));
  m.TimeAcquiringMicros = DecodeCounts(DocOf(d->Get("timeAcquiringMicros")));
  return m;
}

// Takes the query and the command out of `d` rather than copying them.
InProgressData DecodeOp(Document& d) {
  InProgressData op;
  op.Active = Bool(d, "active");
  op.ConnectionID = Int(d, "connectionId");
  op.SecsRunning = Int(d, "secs_running");
  op.MicroSecsRunning = Int(d, "microsecs_running");
  op.Op = Text(d, "op");
  op.Ns = Text(d, "ns");
  op.Query = TakeDoc(d, "query");
  op.Command = TakeDoc(d, "command");
  op.PlanSummary = Text(d, "planSummary");
  if (const Document* l = DocOf(d.Get("locks"))) {
    op.Locks.Global = Text(*l, "Global");
    op.Locks.MMAPV1Journal = Text(*l, "MMAPV1Journal");
    op.Locks.Database = Text(*l, "Database");
    op.Locks.Collection = Text(*l, "Collection");
    op.Locks.Metadata = Text(*l, "Metadata");
    op.Locks.OpLog = Text(*l, "OpLog");
  }
  op.WaitingForLock = Bool(d, "waitingForLock");
  op.Client = Text(d, "client");
  if (const bsondoc::Array* users = ArrayOf(d.Get("effectiveUsers"))) {
    for (const Value& u : *users) {
      const Document* ud = u.get_if<Document>();
      op.EffectiveUsers.push_back(ud ? PlUsers{Text(*ud, "user"), Text(*ud, "db")} : PlUsers{});
    }
  }
  if (const Document* p = DocOf(d.Get("progress"))) {
    op.Progress = {Int(*p, "done"), Int(*p, "total")};
  }
  op.KillPending = Bool(d, "killPending");
  op.NumYields = Int(d, "numYields");
  op.FsyncLock = Bool(d, "fsyncLock");
  if (const Document* s = DocOf(d.Get("lockStats"))) {
    PlLockStatsData& ls = op.LockStats;
    ls.Global = DecodeLockStats(*s, "Global");
    ls.MMAPV1Journal = DecodeLockStats(*s, "MMAPV1Journal");
    ls.Database = DecodeLockStats(*s, "Database");
    ls.Collection = DecodeLockStats(*s, "Collection");
    ls.Metadata = DecodeLockStats(*s, "Metadata");
    ls.OpLog = DecodeLockStats(*s, "oplog");
    ls.Mutex = DecodeLockStats(*s, "Mutex");
    ls.ParallelBatchWriterMode = DecodeLockStats(*s, "ParallelBatchWriterMode");
    ls.ReplicationStateTransition = DecodeLockStats(*s, "ReplicationStateTransition");
  }
  return op;
}

// ---- digesting ----

// The digest text of an active operation; none when it is unknown.
std::optional<std::string> DigestOf(const InProgressData& op) {
  const size_t dot = op.Ns.find('.');
  if (dot == std::string::npos || op.Ns.find('.', dot + 1) != std::string::npos) {
    return std::nullopt;
  }
  const std::string coll(gofmt::TrimAsciiSpace(std::string_view(op.Ns).substr(dot + 1)));
  std::string text;
  parsebson::ParseResult r;
  if (op.Command.empty() && coll != "$cmd") {
    if (!coll.empty()) {
      mongodigest::AppendDigestString(text, coll);
      text += '.';
    }
    Document q = op.Query;
    r = parsebson::ParseBSON(q, text, /*filter=*/true);
  } else if (op.Command.empty()) {
    Document q = op.Query;
    r = parsebson::ParseBSON(q, text, /*filter=*/false);
  } else if (op.Op == "remove") {
    const Value* q = nullptr;
    for (const auto& e : op.Command) {
      if (e.name == "q") {
        q = &e.value;
        break;
      }
    }
    if (!q) return std::nullopt;
    Document del{{"delete", coll}};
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
    Document c = op.Command;
    r = parsebson::ParseBSON(c, text, /*filter=*/false);
  }
  if (r.method.empty() || text.empty()) return std::nullopt;
  return text;
}

// ---- one tick ----

constexpr std::string_view kPrefix = "mongo.processlist.";

struct Totals {
  int64_t inprog = 0, active = 0, inactive = 0, unknown = 0, internal = 0, blocked = 0,
          collscan = 0;
};

// One currentOp command per operation kind, built once.
const std::vector<Document>& Commands() {
  static const std::vector<Document>* commands = [] {
    auto* out = new std::vector<Document>();
    for (const std::string& kind : OperationKinds()) {
      out->push_back(Document{{"currentOp", 1}, {"op", kind}});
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
    std::vector<InProgressData> ops;
    TickFailures failures;
    for (const Document& cmd : Commands()) {
      // A reply that cannot be decoded fails the command, as any other failure.
      auto r = c_.conn->RunCommandDocumentDefaultDB(cmd);
      if (!r.ok()) {
        if (!failures.Handle(r.error(), *c_.state)) return false;
        continue;
      }
      ProcessList pl = DecodeProcessList(std::move(*r));
      if (ops.empty()) {
        ops = std::move(pl.InProg);
      } else {
        ops.insert(ops.end(), std::make_move_iterator(pl.InProg.begin()),
                   std::make_move_iterator(pl.InProg.end()));
      }
    }
    if (ops.empty()) {
      c_.state->Error("");
      return true;
    }
    aggregationsData agg;
    Totals t;
    std::set<int64_t> above;
    for (const InProgressData& op : ops) Visit(op, agg, t, above);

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
  void Visit(const InProgressData& op, aggregationsData& agg, Totals& t, std::set<int64_t>& above) {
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
    agg.addProcess("query", false, fmt::format("{:016x}", id), op);
    agg.addProcess("op", false, op.Op, op);
    agg.addProcess("lock.collection", false, lockAlias(op.Locks.Collection), op);
    agg.addProcess("lock.database", false, lockAlias(op.Locks.Database), op);
    agg.addProcess("lock.global", false, lockAlias(op.Locks.Global), op);
    agg.addProcess("lock.mmapv1journal", false, lockAlias(op.Locks.MMAPV1Journal), op);
    agg.addProcess("lock.metadata", false, lockAlias(op.Locks.Metadata), op);
    agg.addProcess("lock.oplog", false, lockAlias(op.Locks.OpLog), op);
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

  const Collector& c_;
  runtime::Clock& clock_;
  std::set<int64_t> reported_;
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
    sum += m->TimeAcquiringMicros.Sum();
  }
  return sum;
}

int64_t InProgressData::RunningUs() const {
  return MicroSecsRunning != 0 ? MicroSecsRunning : SecsRunning * 1000000;
}

runtime::Result<ProcessList> DecodeProcessList(const mongoconnector::Reply& reply) {
  auto doc = reply.Decode();
  if (!doc.ok()) return runtime::Error(doc.error().message());
  return DecodeProcessList(std::move(*doc));
}

ProcessList DecodeProcessList(Document reply) {
  ProcessList pl;
  pl.Ok = Int(reply, "ok");
  Value* listed = reply.Get("inprog");
  if (bsondoc::Array* inprog = listed ? listed->get_if<bsondoc::Array>() : nullptr) {
    pl.InProg.reserve(inprog->size());
    for (Value& v : *inprog) {
      Document* d = v.get_if<Document>();
      pl.InProg.push_back(d ? DecodeOp(*d) : InProgressData{});
    }
  }
  return pl;
}

aggregationsData::aggregationsData() { m_["callers"]; }

void aggregationsData::addProcess(const std::string& family, bool unknown, std::string_view value,
                                  const InProgressData& op) {
  if (value.empty()) return;
  familyData& f = m_[family][telemetry::ScrubMetricNameComponent(value)];
  ++f.count;
  if (unknown) {
    ++f.unknown;
  } else if (op.Active) {
    ++f.active;
    f.timeUs += op.RunningUs();
    f.lockTimeUs += op.LockStats.LockTimeSum();
  }
  if (op.WaitingForLock) ++f.blocked;
  if (op.PlanSummary == "COLLSCAN") ++f.collscan;
}

std::string lockAlias(std::string_view mode) {
  if (mode == "R") return "shared";
  if (mode == "W") return "exclusive";
  if (mode == "r") return "intent_shared";
  if (mode == "w") return "intent_exclusive";
  return "";
}

void addCurrentOpMetrics(telemetry::PointMap& points, const aggregationsData& aggregations,
                         std::string_view prefix) {
  auto put = [&points](std::string name, int64_t v) {
    telemetry::Specimen s{name, static_cast<double>(v), 'g'};
    points.insert_or_assign(std::move(name), std::move(s));
  };
  // The callers family alone reports active and unknown operations.
  auto put_all = [&put](const std::string& base, const familyData& d, bool callers) {
    put(base + ".count", d.count);
    put(base + ".time_us", d.timeUs);
    put(base + ".lock_time_us", d.lockTimeUs);
    put(base + ".blocked", d.blocked);
    put(base + ".no_index.tput", d.collscan);
    if (callers) {
      put(base + ".active", d.active);
      put(base + ".unknown", d.unknown);
    }
  };
  for (const auto& [family, values] : aggregations.families()) {
    if (values.empty()) continue;
    const bool callers = family == "callers";
    familyData sum;
    for (const auto& [value, d] : values) {
      put_all(std::string(prefix) + family + "." + value, d, callers);
      sum.count += d.count;
      sum.timeUs += d.timeUs;
      sum.lockTimeUs += d.lockTimeUs;
      sum.blocked += d.blocked;
      sum.collscan += d.collscan;
      sum.active += d.active;
      sum.unknown += d.unknown;
    }
    put_all("mongo.totals.processlist." + family, sum, callers);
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
