// The server-log poller: the query source that reads the monitored server's recent log lines with
// {getLog: "global"}, poll after poll, and turns every newly logged slow operation into a query
// event for the per-query metrics and for sample selection. A gauge task reports its own
// throughput once a second.
//
//   slowlog::Poller p;
//   p.out_metrics = outSamples;
//   p.one_sec = metricagent::MainTicker();
//   p.state = state;                                  // "GetSlowlogQueryMetrics"
//   p.source = slowlog::FromConnector(conn);
//   p.sample_task = [](runtime::Chan<slowlog::EventPtr> events) { ... SampleStats ... };
//   p.host_var = sendstuff::GetHostVar;               // the host-variable cache
//   p.clock = &clock;
//   slowlog::GetSlowlogQueryMetrics(p);               // returns when its subscription closes
//
// A run owns its event queues and its three helper tasks (metrics, samples, gauges); it closes
// the queues and waits for the tasks on every way out, a failure included, so that the
// supervised runner can start the next run. The watermark, the counters and the connection
// table are process-wide and carry over between runs.
//
// One run at a time: the watermark is advanced only by the poller's own task.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/proto/query/query.h"
#include "agents/queries/queries.h"
#include "core/polytick/polytick.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/runtime/result.h"
#include "core/telemetry/telemetry.h"

namespace qx::mongoconnector {
class MongoDBConnector;
}
namespace qx::checkin {
class State;
}
namespace qx::eventreporter {
class EventClient;
}
namespace qx::processlist {
class ConnectionTable;
}

namespace qx::slowlog {

using EventPtr = std::shared_ptr<query::QueryEvent>;

// One reply of {getLog: "global"}.
struct LogReply {
  std::vector<std::string> lines;  // "log", in the server's order
  // "totalLinesWritten": how many lines the server has written to that log; absent when the
  // reply has no such count.
  std::optional<uint64_t> lines_written{};
  uint64_t left_out = 0;  // lines of the reply not in `lines` (not UTF-8)
};

// Where the log lines come from: one {getLog: "global"} per call.
class LogSource {
 public:
  virtual ~LogSource() = default;
  // The reply, or the driver's error.
  virtual runtime::Result<LogReply> GetLog() = 0;
};
std::shared_ptr<LogSource> FromConnector(std::shared_ptr<mongoconnector::MongoDBConnector> conn);

// A host variable of the cache and whether it is held (as sendstuff::GetHostVar).
using HostVarLookup = std::function<std::pair<std::string, bool>(const std::string&)>;

struct Poller {
  runtime::Chan<telemetry::Sample> out_metrics;
  std::shared_ptr<polytick::Ticker> one_sec;
  runtime::Chan<queries::QueryTag> query_tags;  // absent (invalid) when query tags are off
  std::shared_ptr<checkin::State> state;        // its Name() names the subscriptions
  std::shared_ptr<LogSource> source;
  // Sample selection over the non-blocking event queue; returns once the queue is closed and
  // drained. Bound by the main task (digest queue, query samples); a drain when absent.
  std::function<void(runtime::Chan<EventPtr>)> sample_task;
  std::shared_ptr<eventreporter::EventClient> client;  // the tag-rate guard's events
  queries::Settings metrics;                           // also gives host id and agent name
  HostVarLookup host_var;                              // the host-variable cache; required
  runtime::Clock* clock = nullptr;                     // the pauses; required
};

// The poller; see the file comment.
void GetSlowlogQueryMetrics(const Poller& p);

// The client-connection table as the current-operations collector sees it (the process-wide
// table the log parsers read).
std::shared_ptr<processlist::ConnectionTable> ProcesslistConnections();

// ---- the pieces, for tests ----

// The poller's process-wide counters (the parsers' three live in slowlog_common).
struct PollCounters {
  std::atomic<uint64_t> fetchedLines{0};
  std::atomic<uint64_t> newLines{0};
  std::atomic<uint64_t> parsedQueries{0};
};
PollCounters& GetPollCounters();

struct FetchResult {
  uint64_t fetched = 0;
  uint64_t fresh = 0;  // the new count
  uint64_t events = 0;
  runtime::Duration pause{0};
  // When no line's time could be read but some line's failed: the start of the first such line.
  std::string unreadable_times;
  // Lines the server wrote since the last poll that this reply no longer holds.
  uint64_t missed = 0;
};

// One poll: getLog, each line through its parser, events to both queues, the watermark
// advanced to the poll's newest line and the server's count of lines kept
// (slowlog_common::Newness). The error reads "getLog failed:
// <driver's error>". While `metrics` is full the poll waits, taking and dropping ticks of `ticks`;
// once `ticks` is closed (shutdown, when the metrics task no longer reads) it waits no more and the
// rest of the poll's events go to sampling only.
runtime::Result<FetchResult> fetchLogLines(LogSource& source,
                                           const runtime::Chan<EventPtr>& metrics,
                                           const runtime::Chan<EventPtr>& samples,
                                           const runtime::Chan<runtime::Time>& ticks = {});

// The pause after a poll: 250 ms with no lines, else 250 ms - 210 ms x fresh / fetched.
runtime::Duration PollPause(uint64_t fetched, uint64_t fresh);

// Takes ticks, waiting for each, until the queue closes, right after the 6th, or after one of
// the ticks 1 to 5 at which both "profiler_sample_rate" and "opts_parsed_config" are cached.
void waitForConfigVars(const runtime::Chan<runtime::Time>& ticks, const HostVarLookup& host_var);

// The lines of the start-up settings check, in their order; empty when the settings suit the
// poller. checkSlowlogConfig logs them at WARN after waitForConfigVars.
std::vector<std::string> SlowlogConfigProblems(const HostVarLookup& host_var);
void checkSlowlogConfig(const runtime::Chan<runtime::Time>& ticks, const HostVarLookup& host_var);

// One gauge sample from the six counters, or none when no line was fetched since the last one.
std::optional<telemetry::Sample> TakeGauges(runtime::Time tick, uint64_t host_id,
                                            const std::string& agent_name);

}  // namespace qx::slowlog
