// The reply of the server's "serverStatus" command, decoded, and its metrics.
//
// `UnmarshalBSON` reads a reply (raw BSON) into a `ServerStatus`: the few fields that the
// status poll and the cluster code read by name, the lock statistics in the layout of the
// server's version, and every value of the metric catalogue (catalogue.h). `MakeStatusPoints`
// then turns a successfully decoded reply into the points of one sample.
//
//   serverstatus::ServerStatus status;
//   if (auto s = status.UnmarshalBSON(bson_get_data(reply), reply->len); !s.ok()) return s;
//   if (status.Connections) check(status.Connections->Current, status.Connections->Available);
//   telemetry::Sample sample{host, second, serverstatus::MakeStatusPoints(status)};
//
// Values are read leniently: a 32- or 64-bit integer, a double or a boolean (1 or 0) is a
// number wherever the catalogue expects one; a value of another type reads as absent. Only the
// "version" text is strict. A record belongs to one task at a time; the catalogue behind it is
// built once and shared read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runtime/result.h"
#include "core/telemetry/recycled_points.h"
#include "core/telemetry/telemetry.h"

namespace qx::serverstatus {

// The two errors of a reply whose "ok" is not 1, made once so that callers may compare.
const runtime::Error& ErrServerStatus();              // "error running serverStatus"
const runtime::Error& ErrServerStatusUnauthorized();  // "error running serverStatus: unauthorized"

struct ConnectionCounts {
  int64_t Current = 0;    // "current"
  int64_t Available = 0;  // "available"
};

// Lock statistics of servers before 3.0: one count per mode.
struct Lock24Mode {
  int64_t GlobalR = 0;  // "R"
  int64_t GlobalW = 0;  // "W"
  int64_t DbR = 0;      // "r"
  int64_t DbW = 0;      // "w"
};
struct Locks24Data {
  Lock24Mode TimeLockedMicros;     // "timeLockedMicros"
  Lock24Mode TimeAcquiringMicros;  // "timeAcquiringMicros"
};
struct Locks24DataContainer {
  Locks24Data Totals;  // the member "." (the global lock)
  // Every other member, by database name, in reply order (a repeated name keeps its last value).
  std::vector<std::pair<std::string, Locks24Data>> Database;
};

// Lock statistics of servers from 3.0 on.
struct Lock30Mode {
  int64_t Shared = 0;           // "R"
  int64_t Exclusive = 0;        // "W"
  int64_t IntentShared = 0;     // "r"
  int64_t IntentExclusive = 0;  // "w"
};
struct Locks30Data {
  Lock30Mode AcquireCount;         // "acquireCount"
  Lock30Mode AcquireWaitCount;     // "acquireWaitCount"
  Lock30Mode DeadlockCount;        // "deadlockCount"
  Lock30Mode TimeAcquiringMicros;  // "timeAcquiringMicros"
};
struct Locks30DataContainer {
  // Every member of "locks", by resource name (Global, Database, Collection, ...), in reply
  // order (a repeated name keeps its last value).
  std::vector<std::pair<std::string, Locks30Data>> M;
};

enum class LockMode : uint8_t { kLocks24 = 0, kLocks30 = 1 };

// One database of the MMAPv1 "recordStats" document.
struct RecordStatsDatabase {
  std::string Name;
  double AccessesNotInMemory = 0;        // "accessesNotInMemory"
  double PageFaultExceptionsThrown = 0;  // "pageFaultExceptionsThrown"
};

class ServerStatus {
 public:
  ServerStatus();

  std::string Version;  // "version"
  std::string Host;     // "host"
  std::string Process;  // "process"
  int64_t Pid = 0;      // "pid"
  int64_t Uptime = 0;   // "uptime", whole seconds
  // "localTime", milliseconds since the Unix epoch; unset when the reply has no date there.
  std::optional<int64_t> LocalTime;
  // "connections"; unset when the reply has no such document.
  std::optional<ConnectionCounts> Connections;
  bool WriteBacksQueued = false;  // "writeBacksQueued"
  int64_t Ok = 0;                 // "ok"; 1 means success
  // "backgroundFlushing.last_finished", milliseconds since the Unix epoch; unset when absent.
  std::optional<int64_t> LastFinished;
  // The databases of "recordStats" (its keys other than the two totals), in reply order.
  std::vector<RecordStatsDatabase> RecordStats;
  // Whether the reply has a "wiredTiger" document.
  bool WiredTiger = false;

  // The lock statistics: at most one of the two is set, by the server's version, and neither
  // when the reply has no "locks" document or an empty one.
  LockMode LocksVersion = LockMode::kLocks24;
  std::optional<Locks24DataContainer> Locks24;
  std::optional<Locks30DataContainer> Locks30;

  // Decodes a whole reply, replacing everything held before. Errors: a reply that is not
  // well-formed BSON; a "version" that is not a text; then, for a reply whose "ok" is not 1,
  // ErrServerStatus() or, when the reply's bytes hold "authoriz", ErrServerStatusUnauthorized()
  // (the record stays filled as decoded); for "ok" 1, "bad version: <version>" when the version
  // up to its first "-" is not three numbers. `data` is only read during the call.
  runtime::Status UnmarshalBSON(const uint8_t* data, size_t len);

  // The catalogue's values as read (for AddStatusMetrics).
  struct Values {
    std::vector<double> value;     // by metric slot, 0 when absent
    std::vector<uint8_t> found;    // by metric slot: the reply held a number there
    std::vector<uint8_t> present;  // by catalogue node: the reply held a document there
  };
  const Values& CatalogueValues() const { return values_; }

 private:
  // UnmarshalBSON, the catalogue's documents read by a quick walk (`fast`) or through libbson.
  // With `fast`, *fell_back tells that the walk declined a document: nothing returned counts.
  runtime::Status Decode(const uint8_t* data, size_t len, bool fast, bool* fell_back);

  Values values_;
};

// Adds every catalogue metric of a successfully decoded reply to `points` under `prefix` (the
// poll passes "mongo.status."): the fixed sections (0 for what the reply lacks), the optional
// ones it reports, the derived totals, the per-database and per-lock-resource families and the
// WiredTiger statistics. A point of the same name is replaced.
void AddStatusMetrics(telemetry::PointMap& points, const ServerStatus& status,
                      std::string_view prefix);

// The points of one status sample: "mongo.status.uptime" and AddStatusMetrics under
// "mongo.status.".
std::shared_ptr<telemetry::PointMap> MakeStatusPoints(const ServerStatus& status);

// Makes the points of one status sample each second, equal to MakeStatusPoints's in names,
// values, types and the map's order, reusing the map it made the second before. A map comes
// back when its last holder lets go of it (on any thread); when the new reply names the same
// points in the same order, only its values are written again, and what holders added to it
// is taken out. Otherwise the map is built anew. One task makes the points; the maps may
// outlive it.
//
//   serverstatus::StatusPoints points;  // kept across ticks
//   telemetry::Sample sample{host, second, points.Make(status)};
class StatusPoints {
 public:
  StatusPoints();
  ~StatusPoints();
  StatusPoints(const StatusPoints&) = delete;
  StatusPoints& operator=(const StatusPoints&) = delete;

  std::shared_ptr<telemetry::PointMap> Make(const ServerStatus& status);

 private:
  telemetry::RecycledPoints points_;
};

}  // namespace qx::serverstatus
