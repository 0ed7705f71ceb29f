// The current-operations collector: once a tick it asks the server for its operations in
// progress (`currentOp`, one command per operation kind), aggregates them by client host, user,
// query digest, operation kind and lock mode, and puts one sample of gauges on the outbound
// queue. Along the way it offers each operation's digest to the digest queue, raises a
// "Long Running Query" event once per excursion above the threshold, and, with connection
// tracking on, records each operation's client and user in the client-connection table.
//
//   processlist::Collector c{.out = out, .ticks = e.ticks, .digests = queue, .events = events,
//                            .state = e.state, .conn = processlist::FromConnector(conn)};
//   processlist::GetProcesslist(c);      // returns when the ticks end or the collector stops
//
// One task owns a run: the aggregation and the reported set are its own. The digest queue and
// the connection table are shared objects that guard themselves; the digest offer never waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/dbconnectors/mongo-connector/connector.h"
#include "agents/proto/mongo/bsondoc/bsondoc.h"
#include "agents/qx-docpulse/statements/profiler/entries/entries.h"
#include "api-client/records.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/telemetry/telemetry.h"

namespace qx::processlist {

// Where digests go: met by the digest queue. The returned status is the queue's own (the
// collector ignores it); an offer must never wait.
class DigestQueue {
 public:
  virtual ~DigestQueue() = default;
  virtual int QueueQueryDigest(const apiclient::Query& query) = 0;
};

// The client-connection table: the client address and user of a connection id.
class ConnectionTable {
 public:
  virtual ~ConnectionTable() = default;
  virtual void AddConnectionMetaFromProcesslist(int64_t connection_id, std::string_view client,
                                                std::string_view user) = 0;
};

// The two commands the collector may run; met by the shared connector (FromConnector).
class MongoConn {
 public:
  virtual ~MongoConn() = default;
  virtual mongoconnector::DriverResult<mongoconnector::Reply> RunCommand(
      std::string_view db, const bsondoc::Document& command) = 0;
  virtual mongoconnector::DriverResult<mongoconnector::Reply> RunCommandDefaultDB(
      const bsondoc::Document& command) = 0;
  // The same for a command encoded once, its reply read in place (what the collector runs).
  virtual mongoconnector::DriverStatus ReadCommandDefaultDB(
      const mongoconnector::Command& command, const mongoconnector::ReplyReader& read) = 0;
};
std::shared_ptr<MongoConn> FromConnector(std::shared_ptr<mongoconnector::MongoDBConnector> conn);

// ---- the decoded reply ----

// Counts by lock mode, as the profiler's entries report them too.
using profiler::LockCountData;

struct LockStatsMetrics {
  LockCountData AcquireCount;         // "acquireCount"
  LockCountData AcquireWaitCount;     // "acquireWaitCount"
  LockCountData DeadlockCount;        // "deadlockCount"
  LockCountData TimeAcquiringMicros;  // "timeAcquiringMicros"
};

struct PlLockStatsData {
  LockStatsMetrics Global, MMAPV1Journal, Database, Collection, Metadata;
  LockStatsMetrics OpLog;  // "oplog"
  LockStatsMetrics Mutex, ParallelBatchWriterMode, ReplicationStateTransition;
  // The time spent acquiring locks, over every resource.
  int64_t LockTimeSum() const;
};

// The mode held on each resource, as the server writes it ("r", "R", "w", "W").
struct PlLocksData {
  std::string Global, MMAPV1Journal, Database, Collection, Metadata;
  std::string OpLog;  // "OpLog"
};

struct PlUsers {
  std::string User;  // "user"
  std::string Db;    // "db"
};

struct ProgressData {
  int64_t Done = 0;   // "done"
  int64_t Total = 0;  // "total"
};

struct InProgressData {
  bool Active = false;                  // "active"
  int64_t ConnectionID = 0;             // "connectionId"
  int64_t SecsRunning = 0;              // "secs_running"
  int64_t MicroSecsRunning = 0;         // "microsecs_running"
  std::string Op;                       // "op"
  std::string Ns;                       // "ns"
  bsondoc::Document Query;              // "query"
  bsondoc::Document Command;            // "command"
  std::string PlanSummary;              // "planSummary"
  PlLocksData Locks;                    // "locks"
  bool WaitingForLock = false;          // "waitingForLock"
  std::string Client;                   // "client"
  std::vector<PlUsers> EffectiveUsers;  // "effectiveUsers"
  ProgressData Progress;                // "progress"
  bool KillPending = false;             // "killPending"
  int64_t NumYields = 0;                // "numYields"
  bool FsyncLock = false;               // "fsyncLock"
  PlLockStatsData LockStats;            // "lockStats"

  // Microseconds: MicroSecsRunning, or SecsRunning in microseconds when that is 0.
  int64_t RunningUs() const;
};

struct ProcessList {
  int64_t Ok = 0;                      // "ok"
  std::vector<InProgressData> InProg;  // "inprog"
};

// Reads a currentOp reply. As for a decoded document, the last of the fields of one name
// counts, and a field of another type than expected reads as absent; an element of "inprog"
// that is no document is an empty operation. Only malformed BSON fails.
runtime::Result<ProcessList> DecodeProcessList(const mongoconnector::Reply& reply);

// The operations of one tick's replies, in the order they come, kept as their BSON and
// decoded one at a time when visited. A reply that lists a backlog (a server fallen behind)
// must not cost its size in memory, so a tick keeps at most kMaxOperations operations of at
// most kMaxBytes in all: the first that does not fit, and every one after it in the tick, is
// left out and counted.
class TickOperations {
 public:
  static constexpr size_t kMaxOperations = 10000;
  static constexpr size_t kMaxBytes = 8 << 20;

  // Takes the operations of a currentOp reply (its checked BSON) while they fit.
  void Add(std::span<const uint8_t> reply);
  // Each operation kept, decoded, in order; the visitor may take the decoded documents.
  void ForEach(const std::function<void(InProgressData&)>& visit) const;

  size_t size() const { return kept_; }
  size_t bytes() const { return ops_.size(); }
  // The storage held, at most kMaxBytes.
  size_t capacity() const { return ops_.capacity(); }
  // The operations left out, of `listed` in the replies taken.
  uint64_t cut() const { return listed_ - kept_; }
  uint64_t listed() const { return listed_; }
  size_t replies() const { return replies_; }

  // Empty, for the next tick; the storage is kept while it is small.
  void Clear();

 private:
  std::vector<uint8_t> ops_;  // the operations' documents, one after another
  size_t kept_ = 0;
  uint64_t listed_ = 0;
  size_t replies_ = 0;
};

// ---- aggregation ----

struct familyData {
  int64_t count = 0, active = 0, unknown = 0, blocked = 0, collscan = 0, timeUs = 0, lockTimeUs = 0;
};

class aggregationsData {
 public:
  // Values by name; looked up by a view, without a string made for the lookup.
  using Values = std::map<std::string, familyData, std::less<>>;
  using Families = std::map<std::string, Values, std::less<>>;

  aggregationsData();  // with an empty "callers" family
  // Adds `op` under `value` (reduced like a metric-name component) of `family`; an empty value
  // adds nothing.
  void addProcess(std::string_view family, bool unknown, std::string_view value,
                  const InProgressData& op);
  const Families& families() const { return m_; }

 private:
  Families m_;
  std::string scrubbed_;  // the reduced value, reused from call to call
};

// "R" "shared", "W" "exclusive", "r" "intent_shared", "w" "intent_exclusive"; else "".
std::string lockAlias(std::string_view mode);

// The five (for "callers" seven) gauges of every family value under `prefix`, and their sums
// per family under "mongo.totals.processlist.".
void addCurrentOpMetrics(telemetry::PointMap& points, const aggregationsData& aggregations,
                         std::string_view prefix);

// The operation kinds asked for, in order.
const std::vector<std::string>& OperationKinds();

// ---- the collector ----

struct Collector {
  runtime::Chan<telemetry::Sample> out;
  runtime::Chan<runtime::Time> ticks;
  std::shared_ptr<DigestQueue> digests;    // may be null: digests go nowhere
  runtime::Chan<apiclient::Event> events;  // may be invalid: no events
  std::shared_ptr<checkin::State> state;
  bool track_connections = false;                // on when the query source is the server log
  std::shared_ptr<ConnectionTable> connections;  // null: nothing recorded
  runtime::Duration long_running_threshold{0};   // <= 0: no events
  std::shared_ptr<MongoConn> conn;
  uint64_t host_id = 0;
  runtime::Clock* clock = nullptr;  // the events' start second; required
};

// Runs the collector until its ticks end or it stops (missing privilege, currentOp unknown).
void GetProcesslist(const Collector& c);

// What a failed currentOp command means: logs it, marks the check-in, and tells whether to go
// on with the next kind.
bool processCurrentOpErr(const mongoconnector::DriverError& err, checkin::State& state);

}  // namespace qx::processlist
