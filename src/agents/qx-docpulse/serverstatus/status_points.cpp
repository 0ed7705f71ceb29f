// The metrics of a decoded serverStatus reply: the catalogue's sections, the derived totals,
// the record-statistics and lock families.
//
// A reply is first listed as points (name, value, type) in the order they are stored, the
// catalogue's names built once per prefix; the list is then stored into a points map.
// StatusPoints keeps the map of the last second: when it comes back from its consumer and the
// new list names the same points in the same order, only the values are written again.
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/qx-docpulse/serverstatus/catalogue_index.h"
#include "agents/qx-docpulse/serverstatus/serverstatus.h"

namespace qx::serverstatus {

using internal::CatalogueIndex;
using internal::SectionSlots;
using telemetry::PointMap;

namespace internal {

// Room for every point of the largest replies without a rehash.
constexpr size_t kReservedPoints = 640;

// The full names of the catalogue's metrics and of the derived ones under one prefix.
class CatalogueNames {
 public:
  explicit CatalogueNames(std::string_view prefix) : prefix_(prefix) {
    const CatalogueIndex& idx = CatalogueIndex::Get();
    metric_.resize(idx.metric_count());
    for (const SectionSlots& s : idx.sections()) {
      uint32_t slot = s.first_metric;
      for (const Metric& m : s.section->metrics) {
        metric_[slot++] = prefix_ + std::string(s.section->prefix) + std::string(m.name);
      }
    }
    uptime_ = prefix_ + "uptime";
    opcounters_total_ = prefix_ + "opcounters.total";
    inflight_total_ = prefix_ + "inflight_ops.total";
    since_last_finished_ = prefix_ + "background_flushing.since_last_finished_ms";
  }

  // The names under "mongo.status.", shared read-only.
  static const CatalogueNames& Status() {
    static const CatalogueNames* names = new CatalogueNames("mongo.status.");  // read at exit too
    return *names;
  }

  const std::string& prefix() const { return prefix_; }
  const std::string& metric(uint32_t slot) const { return metric_[slot]; }
  const std::string& uptime() const { return uptime_; }
  const std::string& opcounters_total() const { return opcounters_total_; }
  const std::string& inflight_total() const { return inflight_total_; }
  const std::string& since_last_finished() const { return since_last_finished_; }

 private:
  std::string prefix_;
  std::vector<std::string> metric_;  // by metric slot
  std::string uptime_, opcounters_total_, inflight_total_, since_last_finished_;
};

}  // namespace internal

namespace {

using internal::CatalogueNames;
using internal::kReservedPoints;
using telemetry::PointList;

// Whether a section is sent at all (a kIfFound section then sends only what was found).
bool Sent(const SectionSlots& s, const ServerStatus::Values& v) {
  switch (s.section->presence) {
    case Presence::kAlways:
      return true;
    case Presence::kIfDocument:
    case Presence::kIfFound:
      return v.present[s.doc_node] != 0;
    case Presence::kUnlessDocument:
      return v.present[static_cast<uint32_t>(s.instead_of_node)] == 0;
  }
  return false;
}

void ListSections(PointList& out, const CatalogueNames& names, const ServerStatus::Values& v) {
  for (const SectionSlots& s : CatalogueIndex::Get().sections()) {
    if (!Sent(s, v)) continue;
    const Presence presence = s.section->presence;
    uint32_t slot = s.first_metric;
    for (const Metric& m : s.section->metrics) {
      const uint32_t i = slot++;
      if (presence == Presence::kIfFound && v.found[i] == 0) continue;
      out.Add(names.metric(i), v.value[i] * m.scale, m.type);
    }
  }
}

// The zero time, 0001-01-01T00:00:00Z, in milliseconds since the Unix epoch.
constexpr int64_t kZeroTimeMillis = -62135596800000;

int64_t ToInt64(double x) {
  if (std::isnan(x)) return 0;
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (x >= kLimit) return std::numeric_limits<int64_t>::max();
  if (x < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

// The inputs of the derived totals, looked up once.
struct DerivedSlots {
  uint32_t opcounters[6];
  uint32_t queue_total, active_readers, active_writers;

  static const DerivedSlots& Get() {
    static const DerivedSlots d = [] {
      const CatalogueIndex& idx = CatalogueIndex::Get();
      DerivedSlots s{};
      const char* ops[] = {"insert", "query", "update", "delete", "getmore", "command"};
      for (int i = 0; i < 6; ++i) s.opcounters[i] = idx.SlotOf(std::string("opcounters.") + ops[i]);
      s.queue_total = idx.SlotOf("global_lock.current_queue.total");
      s.active_readers = idx.SlotOf("global_lock.active_clients.readers");
      s.active_writers = idx.SlotOf("global_lock.active_clients.writers");
      return s;
    }();
    return d;
  }
};

void ListDerived(PointList& out, const CatalogueNames& names, const ServerStatus& status) {
  const ServerStatus::Values& v = status.CatalogueValues();
  const DerivedSlots& d = DerivedSlots::Get();

  // A sum of counters as integers; wraps rather than overflows.
  uint64_t total = 0;
  for (uint32_t slot : d.opcounters) total += static_cast<uint64_t>(ToInt64(v.value[slot]));
  out.Add(names.opcounters_total(), static_cast<double>(static_cast<int64_t>(total)), 'd');

  out.Add(names.inflight_total(),
          v.value[d.queue_total] + v.value[d.active_readers] + v.value[d.active_writers], 'g');

  // Only with both times: a flush that has not happened yet is reported as the epoch (or the
  // zero time), and an age measured from it would read as decades.
  if (status.LastFinished && *status.LastFinished != 0 && *status.LastFinished != kZeroTimeMillis &&
      status.LocalTime) {
    const double age =
        static_cast<double>(*status.LocalTime) - static_cast<double>(*status.LastFinished);
    out.Add(names.since_last_finished(), age, 'g');
  }
}

// Starts the names of one database or resource: the prefix, `family`, the scrubbed `component`
// and a dot.
void StartFamily(PointList& out, const CatalogueNames& names, std::string_view family,
                 std::string_view component) {
  std::string& stem = out.Stem(names.prefix());
  stem.append(family);
  telemetry::ScrubMetricName(stem, component);
  stem.append(".");
}

void ListRecordStats(PointList& out, const CatalogueNames& names, const ServerStatus& status) {
  for (const RecordStatsDatabase& db : status.RecordStats) {
    StartFamily(out, names, "record_stats.database.", db.Name);
    out.AddBuilt("accesses_not_in_memory", {}, db.AccessesNotInMemory, 'd');
    out.AddBuilt("page_fault_exceptions_thrown", {}, db.PageFaultExceptionsThrown, 'd');
  }
}

// A lock mode's count and the name it is sent under, after its group.
template <class Mode>
struct ModeName {
  int64_t Mode::*count;
  std::string_view name;
};

constexpr ModeName<Lock24Mode> kModes24[] = {
    {&Lock24Mode::GlobalR, "global_r"},
    {&Lock24Mode::GlobalW, "global_w"},
    {&Lock24Mode::DbR, "db_r"},
    {&Lock24Mode::DbW, "db_w"},
};

constexpr ModeName<Lock30Mode> kModes30[] = {
    {&Lock30Mode::Shared, "shared"},
    {&Lock30Mode::Exclusive, "exclusive"},
    {&Lock30Mode::IntentShared, "intent_shared"},
    {&Lock30Mode::IntentExclusive, "intent_exclusive"},
};

// One point per mode of `m`, named the stem, `group` and the mode's name.
template <class Mode, size_t N>
void ListModes(PointList& out, std::string_view group, const ModeName<Mode> (&modes)[N],
               const Mode& m) {
  for (const ModeName<Mode>& mode : modes) {
    out.AddBuilt(group, mode.name, static_cast<double>(m.*mode.count), 'd');
  }
}

void ListLocks24(PointList& out, const CatalogueNames& names, const Locks24DataContainer& locks) {
  out.Stem(names.prefix()).append("locks.totals.");
  ListModes(out, "time_locked_us.", kModes24, locks.Totals.TimeLockedMicros);
  ListModes(out, "time_acquiring_us.", kModes24, locks.Totals.TimeAcquiringMicros);
  for (const auto& [db, data] : locks.Database) {
    StartFamily(out, names, "locks.database.", db);
    ListModes(out, "time_locked_us.", kModes24, data.TimeLockedMicros);
    ListModes(out, "time_acquiring_us.", kModes24, data.TimeAcquiringMicros);
  }
}

void ListLocks30(PointList& out, const CatalogueNames& names, const Locks30DataContainer& locks) {
  for (const auto& [resource, data] : locks.M) {
    StartFamily(out, names, "locks.", resource);
    ListModes(out, "acquire_count.", kModes30, data.AcquireCount);
    ListModes(out, "acquire_wait_count.", kModes30, data.AcquireWaitCount);
    ListModes(out, "deadlock_count.", kModes30, data.DeadlockCount);
    ListModes(out, "time_acquiring_us.", kModes30, data.TimeAcquiringMicros);
  }
}

// Every catalogue metric of `status`, as AddStatusMetrics stores them.
void ListStatusMetrics(PointList& out, const CatalogueNames& names, const ServerStatus& status) {
  // A record that was never decoded has no values to send.
  if (status.CatalogueValues().value.empty()) return;
  ListSections(out, names, status.CatalogueValues());
  ListDerived(out, names, status);
  ListRecordStats(out, names, status);
  if (status.LocksVersion == LockMode::kLocks24 && status.Locks24) {
    ListLocks24(out, names, *status.Locks24);
  }
  if (status.LocksVersion == LockMode::kLocks30 && status.Locks30) {
    ListLocks30(out, names, *status.Locks30);
  }
}

// The points of one status sample: the uptime, then the catalogue's.
void ListSample(PointList& out, const ServerStatus& status) {
  const CatalogueNames& names = CatalogueNames::Status();
  out.Add(names.uptime(), static_cast<double>(status.Uptime), 'g');
  ListStatusMetrics(out, names, status);
}

}  // namespace

void AddStatusMetrics(PointMap& points, const ServerStatus& status, std::string_view prefix) {
  // The list points into the names: they outlive it.
  const CatalogueNames* names = &CatalogueNames::Status();
  std::optional<CatalogueNames> own;
  if (prefix != names->prefix()) names = &own.emplace(prefix);
  PointList list;
  ListStatusMetrics(list, *names, status);
  telemetry::StorePoints(points, list);
}

std::shared_ptr<PointMap> MakeStatusPoints(const ServerStatus& status) {
  PointList list;
  ListSample(list, status);
  auto points = std::make_shared<PointMap>();
  points->reserve(kReservedPoints);
  telemetry::StorePoints(*points, list);
  return points;
}

StatusPoints::StatusPoints() : points_(kReservedPoints) {}
StatusPoints::~StatusPoints() = default;

std::shared_ptr<PointMap> StatusPoints::Make(const ServerStatus& status) {
  ListSample(points_.List(), status);
  return points_.Make();
}

}  // namespace qx::serverstatus
