// The sample selector of the polling query sources (the profiler and the server-log pollers):
// it offers each event's digest to the digest queue (logging newly queued ones to the query
// log), runs the sample filter chain on the event and turns each selected event into a query
// sample, offered without waiting to the query-sample queue.
//
//   runtime::Chan<std::shared_ptr<query::QueryEvent>> events(1024);   // the poller offers
//   dbagent::SampleStats(events, digestQueue, querySamples, /*digestTruncationCounts=*/true,
//                        clock);
//
// SampleStats runs on the caller's task until the event queue is closed and drained; it alone
// owns its filter chain.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agents/proto/query/query.h"
#include "agents/queryagent/filter/filter.h"
#include "api-client/records.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"

namespace qx::queries {
class DigestQueue;
}

namespace qx::dbagent {

using QuerySampleQueue = runtime::Chan<std::shared_ptr<apiclient::QuerySample>>;
using EventQueue = runtime::Chan<std::shared_ptr<query::QueryEvent>>;

// What the selector reads of the options.
struct SampleSettings {
  uint64_t host_id = 0;                         // host-id
  bool dry_run = false;                         // dry-run: no digest is offered
  int64_t max_sample_length = 4096;             // max-sample-length
  int64_t max_important_sample_length = 16384;  // max-important-sample-length
  std::string query_log;                        // query-log
  double sample_interval = 360;                 // sample-interval
  double sample_min_family_time = 1;            // sample-min-family-time
  int64_t sample_rate_limit = 120;              // sample-rate-limit
  int64_t max_sample_slots = 7500;              // max-sample-slots
  // disable-sampling-text: a plan shows the query's literal values, so it goes with the text.
  bool withhold_plan = false;

  static SampleSettings FromOptions();
};

// The selector's chain: eligible, long-running (sample-min-family-time above 0), chance
// (sample-interval at least 1 and max-sample-slots above 0), errors, the per-minute budget
// (sample-rate-limit above 0), unsampled, own explains.
filter::FilterChain NewSampleFilterChain(const SampleSettings& s);

// Application names whose operations are never sampled: the agent's own connections.
inline constexpr std::string_view kOwnAppName = "KJZ";
inline constexpr std::string_view kExplainAppName = "ZQK";

// See the file comment. `digestQueue` may be null (no digests offered). `digestTruncationCounts`:
// a truncated digest marks its sample truncated even when the text fits (the server-log
// poller's events).
void SampleStats(EventQueue events, std::shared_ptr<queries::DigestQueue> digestQueue,
                 QuerySampleQueue querySamples, bool digestTruncationCounts,
                 const SampleSettings& settings, runtime::Clock& clock);
// The same with the settings of the options.
void SampleStats(EventQueue events, std::shared_ptr<queries::DigestQueue> digestQueue,
                 QuerySampleQueue querySamples, bool digestTruncationCounts, runtime::Clock& clock);

}  // namespace qx::dbagent
