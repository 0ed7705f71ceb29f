// The profiler poller: the query source of `enable-offhost` "profiler". It reads, per
// database, the entries the server's profiler recorded since that database's previous read,
// turns them into query events (entries.h) and hands each to the query metrics (waiting for
// room) and to the sample task (without waiting; an event that does not fit is not sampled).
//
//   profilerpoller::Poller p;
//   p.out_metrics = out;  p.one_sec = mainTicker;  p.state = state;
//   p.allowed = profilerpoller::NewAllowBlockProfilerGateKeeper(allow, block);
//   p.server = profilerpoller::FromConnector(conn);
//   p.sample_task = [=](auto events) { dbagent::SampleStats(events, ...); };
//   p.database_names = size::GetDatabaseNames;  p.host_var = sendstuff::GetHostVar;
//   p.windows = &profilerpoller::ProcessWindows();  p.clock = &clock;
//   profilerpoller::GetProfilerQueryMetrics(p);  // until the main ticker stops
//
// Databases come from the names feeder: the system databases once at start, then the size
// collector's whole list each time it fetched it anew, each filtered by the gatekeeper. A
// database whose read brought nothing (or failed) is held back for 180 s.
//
// Each database has its own read window: its first read starts 60 s back, a read claims the
// window when it starts and moves it to its own start time only when its find succeeded, so
// reads of different databases neither lose nor repeat each other's entries. Reads run on a
// fixed number of workers, whatever the number of databases; a name that arrives while its
// database is waiting or being read is dropped (that read covers it).
//
// Shutdown: the main ticker stops, the feeder closes the names queue, waiting databases are
// dropped, reads in progress complete, both event queues are closed and their two tasks
// awaited, and the "_d" subscription is withdrawn last.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/proto/mongo/bsondoc/bsondoc.h"
#include "agents/queries/queries.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/runtime/mutex.h"
#include "core/runtime/result.h"
#include "core/runtime/task.h"
#include "core/telemetry/telemetry.h"

namespace qx::polytick {
class Ticker;
}
namespace qx::mongoconnector {
class MongoDBConnector;
}

namespace qx::profilerpoller {

using EventPtr = queries::EventPtr;
using Ticks = runtime::Chan<runtime::Time>;

// ---- which databases ----

using ProfilerGateKeeper = std::function<bool(const std::string&)>;

// Both empty: every database. `allow` not empty: only its names (logged). Otherwise every name
// not in `block` (logged). Names compare exactly.
ProfilerGateKeeper NewAllowBlockProfilerGateKeeper(const std::vector<std::string>& allow,
                                                   const std::vector<std::string>& block);

// The size collector's database list and its generation (size::GetDatabaseNames).
using DatabaseList =
    std::function<std::pair<uint64_t, std::shared_ptr<const std::set<std::string>>>()>;

inline constexpr size_t kNamesQueueSize = 100;

// Starts the names feeder on `ticks`: the system databases first, then at every tick with a
// new generation every listed name, each when `allowed`. The queue closes when `ticks` does;
// the returned task ends then.
std::pair<runtime::Chan<std::string>, runtime::Thread> getDatabaseNames(Ticks ticks,
                                                                        ProfilerGateKeeper allowed,
                                                                        DatabaseList list);

// ---- the server's profiler settings ----

// "0" off, "1" slowOp, "2" all, anything else "???(v)".
struct profilingLevel {
  std::string v;
  std::string String() const;
};

// A host variable of the cache (sendstuff::GetHostVar): its value and whether it is known.
using HostVarReader = std::function<std::pair<std::string, bool>(const std::string&)>;

// Takes up to 6 ticks, until both "profiler_sample_rate" and "opts_parsed_config" are known
// (or `ticks` closes).
void waitForConfigVars(const Ticks& ticks, const HostVarReader& vars);
// Waits as above, then warns in three lines when the settings cannot feed the poller.
void checkProfilerConfig(const Ticks& ticks, const HostVarReader& vars);

// ---- one read ----

// What a read needs of the server.
class RowCursor {
 public:
  virtual ~RowCursor() = default;
  // The next entry's bytes (a well-formed document whose names and texts are UTF-8), valid
  // until the next call, which the read decodes with no document built for most of it
  // (profiler::DecodeRowBson); none at the end; an error ends the cursor.
  virtual runtime::Result<std::optional<std::string_view>> Next() = 0;
  // The bytes of the entries read so far, where known.
  virtual size_t BytesRead() const { return 0; }
};
class ProfileServer {
 public:
  virtual ~ProfileServer() = default;
  virtual runtime::Result<std::vector<std::string>> CollectionNames(const std::string& db) = 0;
  virtual runtime::Result<std::unique_ptr<RowCursor>> FindProfile(
      const std::string& db, const bsondoc::Document& filter,
      const bsondoc::Document& projection) = 0;
};
std::shared_ptr<ProfileServer> FromConnector(
    std::shared_ptr<mongoconnector::MongoDBConnector> conn);

// The read windows of every database, for the life of the process (a restarted poller goes on
// where the last one stopped).
class WindowStore {
 public:
  struct Window {
    runtime::Time start, end;
  };
  // The window of a read of `db` starting at `now`: from the end of its last successful read
  // (the first starts 60 s back) to `now`; none while another read of `db` holds it.
  std::optional<Window> Claim(const std::string& db, runtime::Time now);
  // The find succeeded: the next read starts at `end`.
  void Commit(const std::string& db, runtime::Time end);
  // The find failed: the window stays where it was.
  void Release(const std::string& db);

 private:
  struct Entry {
    std::optional<runtime::Time> start;
    bool held = false;
  };
  runtime::Mutex mu_;
  std::map<std::string, Entry> dbs_ QX_GUARDED_BY(mu_);
};
WindowStore& ProcessWindows();

// Entries in each reply of a read (the find's and every getMore's): without it a getMore
// brings up to 16 MB at once. About the server's own first batch, so a read of a quiet
// database still takes one round trip.
inline constexpr int64_t kProfileBatchSize = 100;

// The filter and projection of a read of (start, end].
bsondoc::Document ProfileFilter(runtime::Time start, runtime::Time end);
bsondoc::Document ProfileProjection();

// One read of `db`: true when it read at least one entry (or ended as the server ends a cursor
// it closed). Every event goes to `metrics` (waiting) and is offered to `samples`.
bool getProfilerQueryMetrics(const std::string& db, ProfileServer& server, WindowStore& windows,
                             const runtime::Chan<EventPtr>& metrics,
                             const runtime::Chan<EventPtr>& samples, runtime::Clock& clock);

// ---- the poller ----

inline constexpr size_t kReaderWorkers = 4;
inline constexpr auto kRetryAfter = std::chrono::seconds(180);

// Runs on the sample task over the samples queue until it closes (the main task binds sample
// selection here).
using SampleTask = std::function<void(runtime::Chan<EventPtr>)>;

struct Poller {
  runtime::Chan<telemetry::Sample> out_metrics;
  std::shared_ptr<polytick::Ticker> one_sec;
  runtime::Chan<queries::QueryTag> query_tags;  // not valid: query tags are off
  std::shared_ptr<checkin::State> state;
  std::string name = "GetProfilerQueryMetrics";  // when there is no check-in state
  ProfilerGateKeeper allowed;                    // absent: every database
  std::shared_ptr<ProfileServer> server;
  SampleTask sample_task;                              // absent: the events are dropped
  std::shared_ptr<eventreporter::EventClient> client;  // the query metrics' events
  queries::Settings metrics;
  // Told of every read once its outcome is recorded (the database is then free to be read
  // again, or held back); absent: nobody.
  std::function<void(const std::string& db, bool ok)> on_read;
  size_t workers = kReaderWorkers;
  // What the poller shares with the rest of the process; each required.
  DatabaseList database_names;     // the size collector's list (size::GetDatabaseNames)
  HostVarReader host_var;          // the host-variable cache (sendstuff::GetHostVar)
  WindowStore* windows = nullptr;  // the read windows (ProcessWindows())
  runtime::Clock* clock = nullptr;
};

// The poller; returns when the "_d" subscription of `one_sec` closes.
void GetProfilerQueryMetrics(const Poller& p);

}  // namespace qx::profilerpoller
