// The metrics of a decoded serverStatus reply: the catalogue's sections, the derived totals,
// the record-statistics and lock families.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "agents/qx-docpulse/serverstatus/catalogue_index.h"
#include "agents/qx-docpulse/serverstatus/serverstatus.h"

namespace qx::serverstatus {

using internal::CatalogueIndex;
using internal::SectionSlots;
using telemetry::PointMap;
using telemetry::Specimen;

namespace {

// Writes points with names built in one buffer: the caller's prefix, then the parts.
class Emitter {
 public:
  Emitter(PointMap& points, std::string_view prefix)
      : points_(points), prefix_size_(prefix.size()) {
    // Capacity for typical names, not a limit: a longer name makes the buffer grow, and the larger
    // buffer then serves the names after it.
    name_.reserve(128);
    name_.assign(prefix);
  }

  // Truncates the name to the caller's prefix and appends `part`.
  Emitter& Start(std::string_view part) {
    // Shrinking a string keeps its capacity, so starting the next name normally costs no
    // allocation.
    name_.resize(prefix_size_);
    name_.append(part);
    return *this;
  }
  Emitter& Append(std::string_view part) {
    name_.append(part);
    return *this;
  }
  Emitter& AppendScrubbed(std::string_view component) {
    // Appends the component in its scrubbed form, so "my-db" arrives as "my_db". A component such
    // as "--" adds nothing and leaves two dots side by side in the name.
    telemetry::ScrubMetricName(name_, component);
    return *this;
  }
  size_t size() const { return name_.size(); }
  // Meant for a value that size() gave earlier under the same Start. A larger `n` would pad the
  // name with zero characters.
  void Truncate(size_t n) { name_.resize(n); }

  void Emit(double value, char type) {
    // The key is copied only when the name is new. For a name already in the map, the value and
    // type are overwritten and the stored Name stays, since it equals the key.
    auto [it, inserted] = points_.try_emplace(name_);
    if (inserted) it->second.Name = name_;
    it->second.Value = value;
    it->second.Type = type;
  }

 private:
  PointMap& points_;
  size_t prefix_size_;
  std::string name_;
};

// Whether a section is sent at all (a kIfFound section then sends only what was found).
bool Sent(const SectionSlots& s, const ServerStatus::Values& v) {
  switch (s.section->presence) {
    case Presence::kAlways:
      return true;
    case Presence::kIfDocument:
    case Presence::kIfFound:
      // For kIfFound this is only the first gate: AddSections still drops each metric whose number
      // was not in the reply.
      return v.present[s.doc_node] != 0;
    case Presence::kUnlessDocument:
      // instead_of_node is read only for this presence. The section stands in for another document
      // and falls silent as soon as that document is in the reply.
      return v.present[static_cast<uint32_t>(s.instead_of_node)] == 0;
  }
  return false;
}

void AddSections(Emitter& out, const ServerStatus::Values& v) {
  for (const SectionSlots& s : CatalogueIndex::Get().sections()) {
    if (!Sent(s, v)) continue;
    const Presence presence = s.section->presence;
    uint32_t slot = s.first_metric;
    for (const Metric& m : s.section->metrics) {
      // Metrics of a section take consecutive slots in list order, so the slot must advance before
      // the skip below. Otherwise each later metric would read its neighbour's value.
      const uint32_t i = slot++;
      if (presence == Presence::kIfFound && v.found[i] == 0) continue;
      // The scale converts units: a checkpoint time of 250 ms with scale 1000 goes out as 250000
      // us. An absent value is 0 and stays 0.
      out.Start(s.section->prefix).Append(m.name).Emit(v.value[i] * m.scale, m.type);
    }
  }
}

// The zero time, 0001-01-01T00:00:00Z, in milliseconds since the Unix epoch.
constexpr int64_t kZeroTimeMillis = -62135596800000;

// Truncates toward zero and saturates, because casting a NaN or an out-of-range double to an
// integer is undefined behaviour.
int64_t ToInt64(double x) {
  if (std::isnan(x)) return 0;
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // 2^63 itself does not fit in int64_t, hence >= here. -2^63 does fit, hence the strict < on the
  // next test.
  if (x >= kLimit) return std::numeric_limits<int64_t>::max();
  if (x < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

// The inputs of the derived totals, looked up once.
struct DerivedSlots {
  uint32_t opcounters[6];
  uint32_t queue_total, active_readers, active_writers;

  static const DerivedSlots& Get() {
    // A function-local static is initialised once even when several threads arrive together, and
    // is only read afterwards.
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

void AddDerived(Emitter& out, const ServerStatus& status) {
  const ServerStatus::Values& v = status.CatalogueValues();
  const DerivedSlots& d = DerivedSlots::Get();

  // A sum of counters as integers; wraps rather than overflows.
  uint64_t total = 0;
  // Unsigned addition is what makes the wrap well defined; the same sum in int64_t would be
  // undefined on overflow. Counters 1 to 6 give 21.
  for (uint32_t slot : d.opcounters) total += static_cast<uint64_t>(ToInt64(v.value[slot]));
  out.Start("opcounters.total").Emit(static_cast<double>(static_cast<int64_t>(total)), 'd');

  out.Start("inflight_ops.total")
      .Emit(v.value[d.queue_total] + v.value[d.active_readers] + v.value[d.active_writers], 'g');

  // Only with both times: a flush that has not happened yet is reported as the epoch (or the
  // zero time), and an age measured from it would read as decades.
  if (status.LastFinished && *status.LastFinished != 0 && *status.LastFinished != kZeroTimeMillis &&
      status.LocalTime) {
    // Both times become doubles before the subtraction, so extreme values cannot overflow an
    // integer. With 1700000001500 and 1700000000000 the age is 1500. It is negative when the flush
    // time lies after the local time.
    const double age =
        static_cast<double>(*status.LocalTime) - static_cast<double>(*status.LastFinished);
    out.Start("background_flushing.since_last_finished_ms").Emit(age, 'g');
  }
}

void AddRecordStats(Emitter& out, const ServerStatus& status) {
  for (const RecordStatsDatabase& db : status.RecordStats) {
    out.Start("record_stats.database.").AppendScrubbed(db.Name).Append(".");
    const size_t base = out.size();
    out.Append("accesses_not_in_memory").Emit(db.AccessesNotInMemory, 'd');
    out.Truncate(base);
    out.Append("page_fault_exceptions_thrown").Emit(db.PageFaultExceptionsThrown, 'd');
  }
}

// Expects a name already started by the caller and restores it before returning, so calls for
// several groups can follow one Start. Each call writes four points.
void AddModes24(Emitter& out, std::string_view group, const Lock24Mode& m) {
  const size_t base = out.size();
  out.Append(group);
  const size_t g = out.size();
  out.Append("global_r").Emit(static_cast<double>(m.GlobalR), 'd');
  out.Truncate(g);
  out.Append("global_w").Emit(static_cast<double>(m.GlobalW), 'd');
  out.Truncate(g);
  out.Append("db_r").Emit(static_cast<double>(m.DbR), 'd');
  out.Truncate(g);
  out.Append("db_w").Emit(static_cast<double>(m.DbW), 'd');
  out.Truncate(base);
}

// The totals are written even when the reply had no "." member, as zeros. Each database adds eight
// points, so two databases make 24 in all.
void AddLocks24(Emitter& out, const Locks24DataContainer& locks) {
  out.Start("locks.totals.");
  AddModes24(out, "time_locked_us.", locks.Totals.TimeLockedMicros);
  AddModes24(out, "time_acquiring_us.", locks.Totals.TimeAcquiringMicros);
  for (const auto& [db, data] : locks.Database) {
    out.Start("locks.database.").AppendScrubbed(db).Append(".");
    AddModes24(out, "time_locked_us.", data.TimeLockedMicros);
    AddModes24(out, "time_acquiring_us.", data.TimeAcquiringMicros);
  }
}

void AddModes30(Emitter& out, std::string_view group, const Lock30Mode& m) {
  const size_t base = out.size();
  out.Append(group);
  const size_t g = out.size();
  out.Append("shared").Emit(static_cast<double>(m.Shared), 'd');
  out.Truncate(g);
  out.Append("exclusive").Emit(static_cast<double>(m.Exclusive), 'd');
  out.Truncate(g);
  out.Append("intent_shared").Emit(static_cast<double>(m.IntentShared), 'd');
  out.Truncate(g);
  out.Append("intent_exclusive").Emit(static_cast<double>(m.IntentExclusive), 'd');
  out.Truncate(base);
}

// There are no totals in this layout: every resource gives four groups of four modes, 16 points.
void AddLocks30(Emitter& out, const Locks30DataContainer& locks) {
  for (const auto& [resource, data] : locks.M) {
    out.Start("locks.").AppendScrubbed(resource).Append(".");
    AddModes30(out, "acquire_count.", data.AcquireCount);
    AddModes30(out, "acquire_wait_count.", data.AcquireWaitCount);
    AddModes30(out, "deadlock_count.", data.DeadlockCount);
    AddModes30(out, "time_acquiring_us.", data.TimeAcquiringMicros);
  }
}

}  // namespace

void AddStatusMetrics(PointMap& points, const ServerStatus& status, std::string_view prefix) {
  // A record that was never decoded has no values to send.
  if (status.CatalogueValues().value.empty()) return;
  Emitter out(points, prefix);
  AddSections(out, status.CatalogueValues());
  AddDerived(out, status);
  AddRecordStats(out, status);
  // The optional is tested as well as the version, since LocksVersion holds kLocks24 by default
  // even when the reply had no locks.
  if (status.LocksVersion == LockMode::kLocks24 && status.Locks24) AddLocks24(out, *status.Locks24);
  if (status.LocksVersion == LockMode::kLocks30 && status.Locks30) AddLocks30(out, *status.Locks30);
}

std::shared_ptr<PointMap> MakeStatusPoints(const ServerStatus& status) {
  auto points = std::make_shared<PointMap>();
  // A starting size that avoids rehashing while the map fills; more points than this still fit.
  points->reserve(640);
  points->try_emplace("mongo.status.uptime",
                      Specimen{"mongo.status.uptime", static_cast<double>(status.Uptime), 'g'});
  AddStatusMetrics(*points, status, "mongo.status.");
  return points;
}

}  // namespace qx::serverstatus
