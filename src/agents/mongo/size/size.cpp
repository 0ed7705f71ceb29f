#include "agents/mongo/size/size.h"

#include <bson/bson.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <string_view>
#include <tuple>

#include "agents/checkin/checkin.h"
#include "agents/dbconnectors/mongo-connector/reply_fields.h"
#include "agents/dbstatus/dbstatus.h"
#include "agents/metricagent/startup/startup.h"
#include "agents/proto/mongo/errcodes/errcodes.h"
#include "core/gofmt/gofmt.h"
#include "core/runtime/mutex.h"
#include "core/runtime/require.h"
#include "core/ts/ts.h"
#include "ewma/ewma.h"
#include "log/log.h"

namespace qx::size {
namespace {

using bsondoc::Document;
using mongoconnector::DriverError;
using mongoconnector::DriverResult;
using mongoconnector::ErrorKind;

// ---- the published database set ----

struct Published {
  runtime::Mutex mu;
  uint64_t generation QX_GUARDED_BY(mu) = 0;
  std::shared_ptr<const DatabaseSet> names QX_GUARDED_BY(mu) = std::make_shared<DatabaseSet>();
};
Published& P() {
  static auto* p = new Published();  // read by other tasks until exit
  return *p;
}

void Publish(DatabaseSet names) {
  auto set = std::make_shared<const DatabaseSet>(std::move(names));
  runtime::MutexLock l(P().mu);
  ++P().generation;
  P().names = std::move(set);
}

// ---- reads through the connector ----

constexpr size_t kMaxBatches = 100000;  // bounds a cursor that never ends

class ConnectorServer final : public Server {
 public:
  explicit ConnectorServer(std::shared_ptr<mongoconnector::MongoDBConnector> c)
      : c_(std::move(c)) {}

  DriverResult<std::vector<std::string>> DatabaseNames() override {
    Document cmd{{"listDatabases", 1}, {"nameOnly", true}, {"authorizedDatabases", true}};
    auto r = c_->RunCommand("admin", cmd);
    if (!r.ok()) return r.error();
    auto doc = r->Decode();
    if (!doc.ok()) return DriverError(ErrorKind::kDecode, doc.error().message());
    std::vector<std::string> names;
    if (const bsondoc::Array* dbs = mongoconnector::ArrayOf(doc->Get("databases"))) {
      for (const auto& v : *dbs) {
        const Document* d = v.get_if<Document>();
        const std::string* name = d ? mongoconnector::TextOf(d->Get("name")) : nullptr;
        if (name) names.push_back(*name);
      }
    }
    return names;
  }

  DriverResult<std::vector<std::string>> CollectionNames(const std::string& db) override {
    Document cmd{{"listCollections", 1},
                 {"filter", Document{{"type", "collection"}}},
                 {"nameOnly", true},
                 {"authorizedCollections", true},
                 {"cursor", Document{}}};
    auto r = c_->RunCommand(db, cmd);
    std::vector<std::string> names;
    for (size_t batch = 0; batch < kMaxBatches; ++batch) {
      if (!r.ok()) return r.error();
      auto doc = r->Decode();
      if (!doc.ok()) return DriverError(ErrorKind::kDecode, doc.error().message());
      const Document* cursor = mongoconnector::DocOf(doc->Get("cursor"));
      if (!cursor)
        return DriverError(ErrorKind::kDecode, "listCollections: no cursor in the reply");
      const bsondoc::Array* docs =
          mongoconnector::ArrayOf(cursor->Get(batch == 0 ? "firstBatch" : "nextBatch"));
      if (docs) {
        for (const auto& v : *docs) {
          const Document* d = v.get_if<Document>();
          const std::string* name = d ? mongoconnector::TextOf(d->Get("name")) : nullptr;
          if (name) names.push_back(*name);
        }
      }
      const bsondoc::Value* id = cursor->Get("id");
      const int64_t* id64 = id ? id->get_if<int64_t>() : nullptr;
      if (!id64 || *id64 == 0) return names;
      const std::string* ns = mongoconnector::TextOf(cursor->Get("ns"));
      std::string coll =
          ns && ns->size() > db.size() + 1 ? ns->substr(db.size() + 1) : "$cmd.listCollections";
      r = c_->RunCommand(db,
                         Document{{"getMore", bsondoc::Value::Int64(*id64)}, {"collection", coll}});
    }
    return DriverError(ErrorKind::kOther, "listCollections: too many batches");
  }

  DriverResult<CollectionStatsResponse> CollStats(const Namespace& ns) override {
    auto r = c_->RunCommand(ns.database, Document{{"collStats", ns.table}});
    if (!r.ok()) return r.error();
    return CollStatsFromReply(*r);
  }

 private:
  std::shared_ptr<mongoconnector::MongoDBConnector> c_;
};

// ---- collStats replies ----

// The figures' fields, in CollectionStatsResponse's order.
constexpr std::string_view kStatsFields[] = {
    "ok", "count", "size", "avgObjSize", "storageSize", "nindexes", "totalIndexSize"};
constexpr double CollectionStatsResponse::*kStatsMembers[] = {
    &CollectionStatsResponse::Ok,
    &CollectionStatsResponse::Count,
    &CollectionStatsResponse::Size,
    &CollectionStatsResponse::AvgObjSize,
    &CollectionStatsResponse::StorageSize,
    &CollectionStatsResponse::IndexCount,
    &CollectionStatsResponse::TotalIndexSize};

// The figures read from the top level of a reply that Reply::Decode decodes, as Document::Get
// and NumberOf read them (the last field of a name counts; another type reads as 0).
CollectionStatsResponse TopLevelStats(const mongoconnector::Reply& r) {
  CollectionStatsResponse s;
  bson_iter_t it;
  if (!bson_iter_init_from_data(&it, r.data(), r.size())) return s;
  while (bson_iter_next(&it)) {
    const std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
    for (size_t i = 0; i < std::size(kStatsFields); ++i) {
      if (key != kStatsFields[i]) continue;
      s.*kStatsMembers[i] = mongoconnector::NumberAt(&it).value_or(0);
      break;
    }
  }
  return s;
}

// ---- small helpers ----

int64_t NonNegative(int64_t v) { return v < 0 ? 0 : v; }

// Go's %#v of an error value, as near as this error type allows.
std::string GoSyntax(const DriverError& e) {
  return "&" + e.TypeName() + "{msg:" + gofmt::Quote(e.message()) + "}";
}

runtime::Clock& ClockOf(const Settings& s) {
  return runtime::RequireClock(s.clock, "size::Settings");
}

action::TimerOptions AbortOptions(const Settings& s, std::string what) {
  action::TimerOptions o;
  o.MaxExpected = s.time_size_abort;
  o.EvtTypeDone = "Size Metrics Aborted";
  o.MsgDone = [what = std::move(what)](runtime::Duration d) {
    return fmt::format("{} poll time exceeded, lasting {}. Disabling size metrics", what,
                       gofmt::FormatDuration(d));
  };
  o.Client = s.events;
  return o;
}

// ---- ranking ----

// Reduced names of a round, and where the names made in it live until it ends.
struct Entry {
  std::string_view db, coll;  // reduced names (coll empty for databases)
  tableData d;
  int64_t updated = 0;
};
struct Entries {
  Entries() = default;
  Entries(Entries&&) = default;  // the made names stay where they are
  Entries(const Entries&) = delete;
  Entries& operator=(const Entries&) = delete;

  std::vector<Entry> list;
  std::deque<std::string> made;  // names reduced in this round (no cached form)

  std::string_view Reduced(const std::string& cached, const std::string& raw) {
    if (!cached.empty()) return cached;
    return made.emplace_back(metricagent::ObjectNameToMetricComponent(raw));
  }
};

using Measure = double tableData::*;
constexpr Measure kMeasures[] = {&tableData::count,       &tableData::indexCount,
                                 &tableData::size,        &tableData::avgObjSize,
                                 &tableData::storageSize, &tableData::totalIndexSize};

void AddInto(tableData& to, const tableData& from) {
  to.count += from.count;
  to.indexCount += from.indexCount;
  to.size += from.size;
  to.storageSize += from.storageSize;
  to.totalIndexSize += from.totalIndexSize;
}

// Marks the `n` largest entries by `m` in `chosen`; ties go to the smaller names. The entries
// are in (database, collection) order, so the smaller index is the smaller name. The order is
// total, so the set is the same however it is found: no need to sort the top N.
void getTopN(const std::vector<Entry>& entries, Measure m, size_t n, std::vector<size_t>& idx,
             std::vector<bool>& chosen) {
  idx.resize(entries.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  n = std::min(n, idx.size());
  if (n == 0) return;
  auto before = [&](size_t a, size_t b) {
    const double x = entries[a].d.*m, y = entries[b].d.*m;
    if (x != y) return x > y;
    return a < b;
  };
  if (n < idx.size()) {
    std::nth_element(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(n - 1), idx.end(),
                     before);
  }
  for (size_t k = 0; k < n; ++k) chosen[idx[k]] = true;
}

// The entries in the union of the six top-N lists, in entry order.
std::vector<size_t> getObjectsToSample(const std::vector<Entry>& entries, int64_t limit) {
  const size_t n = static_cast<size_t>(NonNegative(limit));
  std::vector<bool> chosen(entries.size(), false);
  if (n > 0) {
    std::vector<size_t> idx;
    for (Measure m : kMeasures) getTopN(entries, m, n, idx, chosen);
  }
  std::vector<size_t> out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (chosen[i]) out.push_back(i);
  }
  return out;
}

// `name` holds the entry's prefix; each gauge's name is it and a suffix, and it is left as it
// was given.
void addObjectSizeMetrics(telemetry::PointMap& points, const tableData& d, std::string& name) {
  const size_t prefix = name.size();
  auto put = [&points, &name, prefix](std::string_view suffix, double v) {
    name.resize(prefix);
    name += suffix;
    points.insert_or_assign(name, telemetry::Specimen{name, v, 'g'});
  };
  put(".data_length", d.storageSize);
  put(".index_length", d.totalIndexSize);
  put(".total_length", d.storageSize + d.totalIndexSize);
  put(".avg_obj_length", d.avgObjSize);
  put(".mem_length", d.size);
  put(".row_count", d.count);
  put(".index_count", d.indexCount);
  name.resize(prefix);
}

// Collections grouped by their reduced names, in the order of those names; avgObjSize from
// the first member.
Entries GroupTables(const std::vector<const tableWork*>& tables) {
  struct Member {
    std::string_view db, coll;
    const tableWork* t;
  };
  Entries out;
  std::vector<Member> members;
  members.reserve(tables.size());
  for (const tableWork* t : tables) {
    if (t->updated == 0) continue;
    members.push_back(
        {out.Reduced(t->db_metric, t->ns.database), out.Reduced(t->table_metric, t->ns.table), t});
  }
  auto less = [](const Member& a, const Member& b) {
    return std::tie(a.db, a.coll) < std::tie(b.db, b.coll);
  };
  // Reduced names mostly keep the collections' order; a stable sort keeps each group's first.
  if (!std::is_sorted(members.begin(), members.end(), less)) {
    std::stable_sort(members.begin(), members.end(), less);
  }
  for (size_t i = 0; i < members.size();) {
    Entry& e = out.list.emplace_back();
    e.db = members[i].db;
    e.coll = members[i].coll;
    e.d.avgObjSize = members[i].t->data.avgObjSize;
    size_t j = i;
    for (; j < members.size() && !less(members[i], members[j]); ++j) {
      AddInto(e.d, members[j].t->data);
      e.updated = std::max(e.updated, members[j].t->updated);
    }
    i = j;
  }
  return out;
}

// Databases: the sums of their collections, grouped by reduced name; the average object size
// is the group's size over its count.
Entries tablesDataToDbs(const std::vector<const tableWork*>& tables) {
  struct Raw {
    const tableWork* first;  // its names
    tableData d;
    int64_t updated = 0;
  };
  std::map<std::string_view, Raw> raw;
  Raw* last = nullptr;  // the collections come by database: most find the one before
  for (const tableWork* t : tables) {
    if (last == nullptr || last->first->ns.database != t->ns.database) {
      last = &raw.try_emplace(t->ns.database, Raw{t, {}, 0}).first->second;
    }
    AddInto(last->d, t->data);
    last->updated = std::max(last->updated, t->updated);
  }
  Entries out;
  std::map<std::string_view, Entry> groups;
  for (auto& [name, r] : raw) {
    const std::string_view db = out.Reduced(r.first->db_metric, r.first->ns.database);
    Entry& e = groups[db];
    e.db = db;
    AddInto(e.d, r.d);
    e.updated = std::max(e.updated, r.updated);
  }
  out.list.reserve(groups.size());
  for (auto& [k, e] : groups) {
    e.d.avgObjSize = e.d.count != 0 ? e.d.size / e.d.count : 0;
    out.list.push_back(e);
  }
  return out;
}

// ---- the loops' shared parts ----

// A trigger queue of one slot: offered without waiting, a pending trigger is enough.
using Trigger = runtime::Chan<runtime::Unit>;
void Offer(const Trigger& t) { (void)t.TrySend(runtime::Unit{}); }

// The loop of a stage that reads its batch one item per trigger: a set from the stage before
// replaces what it works on, a tick starts the next batch. Ends when a queue is closed (the
// collector has ended) or a step of the stage returns false. A stage that can tell when its
// ticks would find nothing to do (it has `Waiting`) is told when it waits and when it wakes.
template <class Stage, class Set>
void RunStage(Stage& stage, const runtime::Chan<Set>& sets,
              const runtime::Chan<runtime::Time>& ticks) {
  constexpr bool kWatched = requires { stage.Waiting(true); };
  for (;;) {
    std::optional<runtime::Unit> trig;
    std::optional<Set> set;
    std::optional<runtime::Time> tick;
    if constexpr (kWatched) stage.Waiting(true);
    const size_t got =
        runtime::Select().Recv(stage.trigger(), &trig).Recv(sets, &set).Recv(ticks, &tick).Wait();
    if constexpr (kWatched) stage.Waiting(false);
    switch (got) {
      case 0:
        if (!stage.Triggered()) return;
        break;
      case 1:
        if (!set || !stage.Update(*set)) return;
        break;
      default:
        if (!tick || !stage.Tick(*tick)) return;
        break;
    }
  }
}

}  // namespace

const std::set<std::string>& ignoredDatabases() {
  static const std::set<std::string> names = {"", "admin", "config", "local", "system"};
  return names;
}

std::pair<uint64_t, std::shared_ptr<const std::set<std::string>>> GetDatabaseNames() {
  runtime::MutexLock l(P().mu);
  return {P().generation, P().names};
}

DriverResult<CollectionStatsResponse> CollStatsFromReply(const mongoconnector::Reply& r) {
  // A collStats reply is mostly its storage engine's section: only its top level is read, once
  // the walk has found that the full decode takes the reply; else the decode gives the error.
  if (!bsondoc::Decodable(r.data(), r.size())) {
    auto doc = r.Decode();
    if (!doc.ok()) return DriverError(ErrorKind::kDecode, doc.error().message());
  }
  return TopLevelStats(r);
}

std::shared_ptr<Server> FromConnector(std::shared_ptr<mongoconnector::MongoDBConnector> conn) {
  return std::make_shared<ConnectorServer>(std::move(conn));
}

void SetMetricNames(tableWork& t) {
  t.db_metric = metricagent::ObjectNameToMetricComponent(t.ns.database);
  t.table_metric = metricagent::ObjectNameToMetricComponent(t.ns.table);
}

std::vector<const tableWork*> rankLimit(const std::vector<const tableWork*>& tables, int64_t n) {
  std::vector<const tableWork*> out = tables;
  const size_t k = std::min(static_cast<size_t>(NonNegative(n)), out.size());
  auto before = [](const tableWork* a, const tableWork* b) {
    if (a->updated != b->updated) return a->updated < b->updated;
    return a->ns < b->ns;
  };
  std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(k), out.end(), before);
  out.resize(k);
  return out;
}

std::shared_ptr<telemetry::PointMap> SizePoints(const std::vector<const tableWork*>& tables,
                                                int64_t top_table_limit, int64_t top_schema_limit) {
  const Entries groups = GroupTables(tables);
  std::vector<size_t> send = getObjectsToSample(groups.list, top_table_limit);
  if (send.empty()) return nullptr;
  auto points = std::make_shared<telemetry::PointMap>();
  std::string joined, name;  // reused for every entry
  for (size_t i : send) {
    const Entry& e = groups.list[i];
    joined.assign(e.db).append(".").append(e.coll);
    name.assign("host.tables.");
    telemetry::ScrubMetricNameComponent(name, joined);
    addObjectSizeMetrics(*points, e.d, name);
  }
  const bool all_read =
      std::all_of(tables.begin(), tables.end(), [](const tableWork* t) { return t->updated != 0; });
  if (all_read) {
    const Entries dbs = tablesDataToDbs(tables);
    for (size_t i : getObjectsToSample(dbs.list, top_schema_limit)) {
      name.assign("host.dbs.");
      telemetry::ScrubMetricNameComponent(name, dbs.list[i].db);
      addObjectSizeMetrics(*points, dbs.list[i].d, name);
    }
  }
  return points;
}

// ---- the database list ----

void genDatabaseList(Server& server, const runtime::Chan<DatabaseSet>& databases,
                     const runtime::Chan<runtime::Time>& ticks, const Settings& s) {
  action::EWMAContext ctx(AbortOptions(s, "DatabaseNames"), std::make_shared<ewma::SimpleEWMA>(),
                          ClockOf(s));
  while (ticks.Recv()) {
    action::Timer timer = ctx.Start("fetching database names");
    auto names = server.DatabaseNames();
    if (!names.ok()) {
      if (errcodes::IsMgoErrUnauthorized(names.error())) {
        log::Warn("genDatabaseList: no privileges for listDatabases; exiting");
        return;
      }
      log::Warn("genDatabaseList failed: ", GoSyntax(names.error()));
      continue;
    }
    log::Debug("DB List ", gofmt::V(*names), "\n");
    timer.Done();
    DatabaseSet set;
    for (const auto& n : *names) {
      std::string name(gofmt::TrimAsciiSpace(n));
      if (!ignoredDatabases().count(gofmt::ToLower(name))) set.insert(std::move(name));
    }
    Publish(set);
    if (timer.Exceeded()) return;
    if (!set.empty() && !databases.Send(std::move(set))) return;
  }
}

// ---- the collection lists ----

namespace {

struct databaseWork {
  std::string database;
  int64_t updated = 0;
  std::vector<std::string> tables;
};

class TableLists {
 public:
  TableLists(Server& server, const runtime::Chan<NamespaceSet>& namespaces, const Settings& s)
      : server_(server),
        namespaces_(namespaces),
        s_(s),
        opts_(AbortOptions(s, "CollectionNames")),
        avg_(std::make_shared<ewma::SimpleEWMA>()) {}

  bool Update(const DatabaseSet& set) {
    for (const auto& db : set) dbs_.try_emplace(db, databaseWork{db, 0, {}});
    for (auto it = dbs_.begin(); it != dbs_.end();) {
      it = set.count(it->first) ? std::next(it) : dbs_.erase(it);
    }
    return true;
  }

  // False when the loop is to end.
  bool Tick(runtime::Time /*tick*/) {
    NamespaceSet all;
    for (const auto& [name, w] : dbs_) {
      for (const auto& t : w.tables) all.insert(Namespace{name, t});
    }
    if (!all.empty() && !namespaces_.Send(std::move(all))) return false;
    std::vector<databaseWork*> order;
    order.reserve(dbs_.size());
    for (auto& [name, w] : dbs_) order.push_back(&w);
    const size_t k = std::min(static_cast<size_t>(NonNegative(s_.tables_per_int)), order.size());
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(),
                      [](const databaseWork* a, const databaseWork* b) {
                        if (a->updated != b->updated) return a->updated < b->updated;
                        return a->database < b->database;
                      });
    batch_.clear();
    for (size_t i = 0; i < k; ++i) batch_.push_back(order[i]->database);
    refusal_logged_ = false;
    if (!batch_.empty()) Offer(trigger_);
    ++ticks_;
    return true;
  }

  bool Triggered() {
    if (batch_.empty()) return true;
    const std::string db = batch_.front();
    batch_.erase(batch_.begin());
    auto it = dbs_.find(db);
    if (it == dbs_.end()) return More();
    it->second.updated = ticks_;
    action::Timer timer = action::NewEWMATimer(s_.api, s_.host_id, "fetching collection names",
                                               &opts_, avg_, ClockOf(s_));
    auto names = server_.CollectionNames(db);
    timer.Done();
    if (timer.Exceeded()) return false;
    if (!names.ok()) {
      if (errcodes::IsMgoErrUnauthorized(names.error())) {
        log::Warnf(
            "genTableList: no privileges for listCollections [readAnyDatabase] on {}; "
            "exiting",
            db);
        return false;
      }
      // While connecting waits, the batch's databases are refused for one reason: one line.
      if (!names.error().NotSent() || !refusal_logged_) {
        log::Warn("genTableList failed: ", GoSyntax(names.error()));
      }
      refusal_logged_ = refusal_logged_ || names.error().NotSent();
      return More();
    }
    std::vector<std::string> tables;
    for (auto& n : *names) {
      if (gofmt::ToLower(n).rfind("system.", 0) != 0) tables.push_back(std::move(n));
    }
    it->second.tables = std::move(tables);
    return More();
  }

  const Trigger& trigger() const { return trigger_; }

 private:
  bool More() {
    if (!batch_.empty()) Offer(trigger_);
    return true;
  }

  Server& server_;
  runtime::Chan<NamespaceSet> namespaces_;
  const Settings& s_;
  action::TimerOptions opts_;
  std::shared_ptr<ewma::SimpleEWMA> avg_;
  std::map<std::string, databaseWork> dbs_;
  std::vector<std::string> batch_;
  bool refusal_logged_ = false;  // of the current batch
  int64_t ticks_ = 0;
  Trigger trigger_{1};
};

}  // namespace

void genTableList(Server& server, const runtime::Chan<DatabaseSet>& databases,
                  const runtime::Chan<NamespaceSet>& namespaces,
                  const runtime::Chan<runtime::Time>& ticks, const Settings& s) {
  TableLists t(server, namespaces, s);
  RunStage(t, databases, ticks);
}

// ---- the collection statistics ----

namespace {

class TableStats {
 public:
  // While no collection is known a tick would only be counted: the ticker passes it over
  // instead of waking the task, and it is counted when the task wakes.
  TableStats(Server& server, const runtime::Chan<NamespaceSet>& namespaces,
             const runtime::Chan<telemetry::Sample>& out, polytick::Subscriber& ticks,
             const Settings& s)
      : server_(server), out_(out), ticks_in_(ticks), s_(s) {
    ticks_in_.SkipWhileIdle(
        [idle = idle_, namespaces] { return idle->load() && namespaces.Len() == 0; });
  }
  ~TableStats() { ticks_in_.SkipWhileIdle({}); }
  TableStats(const TableStats&) = delete;
  TableStats& operator=(const TableStats&) = delete;

  void Waiting(bool waiting) {
    if (waiting) {
      idle_->store(tables_.empty() && batch_.empty());
    } else {
      idle_->store(false);
      ticks_ += ticks_in_.TakeIdleTicks();
    }
  }

  // False when the collector is to end (too many collections).
  bool Update(const NamespaceSet& set) {
    for (const auto& ns : set) {
      auto [it, fresh] = tables_.try_emplace(ns, tableWork{ns, 0, {}, {}, {}});
      if (fresh) SetMetricNames(it->second);
    }
    if (!s_.force && tables_.size() > kMaxCollections) {
      log::Printf("too many collections {} > {}; size metrics aborted", tables_.size(),
                  kMaxCollections);
      return false;
    }
    for (auto it = tables_.begin(); it != tables_.end();) {
      it = set.count(it->first) ? std::next(it) : tables_.erase(it);
    }
    all_.clear();
    all_.reserve(tables_.size());
    for (const auto& [ns, w] : tables_) all_.push_back(&w);
    return true;
  }

  bool Tick(runtime::Time tick) {
    batch_.clear();
    for (const tableWork* t : rankLimit(all_, s_.table_data_per_int)) batch_.push_back(t->ns);
    if (!batch_.empty()) Offer(trigger_);
    if (dbstatus::IsAlive(ClockOf(s_))) {
      if (auto points = SizePoints(all_, s_.top_table_limit, s_.top_schema_limit)) {
        telemetry::Sample sample{s_.host_id, ts::FromTime(tick), std::move(points)};
        if (!out_.Send(std::move(sample))) return false;
      }
    }
    ++ticks_;
    return true;
  }

  // False when the collector is to end (missing privilege).
  bool Triggered() {
    if (batch_.empty()) return true;
    const Namespace ns = batch_.front();
    batch_.erase(batch_.begin());
    auto it = tables_.find(ns);
    if (it == tables_.end()) return More();
    it->second.updated = ticks_;
    auto st = server_.CollStats(ns);
    const std::string name = ns.database + "." + ns.table;
    if (!st.ok()) {
      if (errcodes::IsMgoErrUnauthorized(st.error())) {
        log::Warnf("genTableData: no privileges for collStats on {}; exiting", name);
        return false;
      }
      log::Warnf("genTableData failed: {} for {}\n", st.error().message(), name);
      batch_.clear();  // the rest waits for the next tick
      return true;
    }
    dbstatus::SetCheckPoint(ClockOf(s_));
    tableData& d = it->second.data;
    d.count = st->Count;
    d.size = st->Size;
    d.avgObjSize = st->AvgObjSize;
    d.storageSize = st->StorageSize;
    d.indexCount = st->IndexCount;
    d.totalIndexSize = st->TotalIndexSize;
    return More();
  }

  const Trigger& trigger() const { return trigger_; }

 private:
  bool More() {
    if (!batch_.empty()) Offer(trigger_);
    return true;
  }

  Server& server_;
  runtime::Chan<telemetry::Sample> out_;
  polytick::Subscriber& ticks_in_;
  const Settings& s_;
  std::map<Namespace, tableWork> tables_;
  // The collections in namespace order, as a round reads them: made again only by Update.
  std::vector<const tableWork*> all_;
  std::vector<Namespace> batch_;
  int64_t ticks_ = 0;
  Trigger trigger_{1};
  // Read by the ticker's delivery: shared, so that it outlives the stage.
  const std::shared_ptr<std::atomic<bool>> idle_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

void genTableData(Server& server, const runtime::Chan<NamespaceSet>& namespaces,
                  const runtime::Chan<telemetry::Sample>& out, polytick::Subscriber& ticks,
                  const Settings& s) {
  TableStats t(server, namespaces, out, ticks, s);
  RunStage(t, namespaces, ticks.C());
}

// ---- the three tasks ----

void GetTableData(const runtime::Chan<telemetry::Sample>& out, bool force,
                  const std::shared_ptr<polytick::Ticker>& database_ticker,
                  const std::shared_ptr<polytick::Ticker>& table_ticker,
                  const std::shared_ptr<polytick::Ticker>& main_ticker,
                  std::shared_ptr<Server> server, Settings s) {
  runtime::Clock* clock = &ClockOf(s);
  (void)runtime::Require(s.go, "size::Settings", "go");
  s.force = force;
  auto settings = std::make_shared<const Settings>(std::move(s));
  auto subs = std::make_shared<std::vector<std::shared_ptr<polytick::Subscriber>>>(
      std::vector<std::shared_ptr<polytick::Subscriber>>{
          database_ticker->Subscribe("genDatabaseList"), table_ticker->Subscribe("genTableList"),
          main_ticker->Subscribe("genTableData")});
  // Started here rather than in the tasks, so that no tick falls before a task is running.
  for (auto& sub : *subs) (void)sub->C();
  runtime::Chan<DatabaseSet> databases(1);
  runtime::Chan<NamespaceSet> namespaces(1);
  const auto& go = settings->go;
  // Each task: its check-in, its loop, then its own subscription withdrawn and every tick queue
  // closed, so that the other two end as well. The two hand-off queues are closed too: a task
  // waiting to hand a set to one that has ended would otherwise wait for good, and keep its
  // subscription (and so the shutdown) held.
  auto wrap = [subs, databases, namespaces, clock](
                  size_t own, std::function<void(polytick::Subscriber&)> loop) {
    return [subs, databases, namespaces, own, clock, loop = std::move(loop)] {
      auto& sub = (*subs)[own];
      auto state = checkin::StartWithTimeout(sub->Name(), runtime::Duration::zero(), *clock);
      checkin::ExitOnScopeEnd exit(state);
      struct Nuke {
        std::shared_ptr<std::vector<std::shared_ptr<polytick::Subscriber>>> subs;
        size_t own;
        runtime::Chan<DatabaseSet> databases;
        runtime::Chan<NamespaceSet> namespaces;
        ~Nuke() {
          (*subs)[own]->Unsubscribe();
          for (auto& s : *subs) s->Nuke();
          databases.Close();
          namespaces.Close();
        }
      } nuke{subs, own, databases, namespaces};
      loop(*sub);
    };
  };
  go("genDatabaseList", wrap(0, [server, settings, databases](polytick::Subscriber& sub) {
       genDatabaseList(*server, databases, sub.C(), *settings);
     }));
  go("genTableList", wrap(1, [server, settings, databases, namespaces](polytick::Subscriber& sub) {
       genTableList(*server, databases, namespaces, sub.C(), *settings);
     }));
  go("genTableData", wrap(2, [server, settings, namespaces, out](polytick::Subscriber& sub) {
       genTableData(*server, namespaces, out, sub, *settings);
     }));
}

}  // namespace qx::size
