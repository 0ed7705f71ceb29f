// The metrics aggregator of the polling query sources: it folds the query events of one poller
// into per-query, per-database, per-user, per-caller, per-verb and per-comment-tag families,
// and once a second puts their points on the outbound sample queue as one Sample; once a
// minute it drops the families that have gone quiet. Along the way it offers the events'
// database, user, caller and comment tags as QueryTags to the query-tag sender, and watches the
// rate of new distinct comment tags (the tag-rate guard), which can switch tag metrics off.
//
//   runtime::Chan<queries::EventPtr> events(queries::kEventQueueSize);   // the poller fills it
//   auto sub = ticker->Subscribe(name + "_m");
//   runtime::PeriodicTimer minute(clock, std::chrono::seconds(60));
//   queries::SampleMetrics(events, outbound, sub->C(), minute.C(), queryTags, client, state,
//                          queries::Settings::FromOptions(), clock);
//   sub->Unsubscribe();
//
// SampleMetrics runs on the caller's task until the tick queue closes, or the event queue
// closes (with `dry-run` it then keeps emitting every second until the tick queue closes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "agents/proto/query/query.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/telemetry/telemetry.h"

namespace qx::eventreporter {
class EventClient;
}
namespace qx::checkin {
class State;
}

namespace qx::queries {

// The query-tag queue that the query-tag sender reads.
inline constexpr size_t kQueryTagQueueSize = 4096;
// Each poller's queue of events for the aggregator.
inline constexpr size_t kEventQueueSize = 1024;

// One tag of one query: keys "db", "user", "origin" and reduced comment-tag names.
struct QueryTag {
  uint64_t Query = 0;
  std::string Key;
  std::string Value;

  friend bool operator==(const QueryTag&, const QueryTag&) = default;
};

using EventPtr = std::shared_ptr<query::QueryEvent>;

// What the aggregator reads of the process-wide options and identity; `disable-tagging` is read
// live (dbagent::DisableTagging), since the tag-rate guard switches it.
struct Settings {
  uint64_t host_id = 0;                    // host-id
  std::string agent_name = "qx_docpulse";  // in the agent's own metric names
  std::string host_type = "mongo";
  bool disable_db_metrics = false;      // disable-db-metrics
  bool disable_user_metrics = false;    // disable-user-metrics
  bool disable_caller_metrics = false;  // disable-caller-metrics
  bool digest_metrics = true;           // digest-metrics
  bool dry_run = false;                 // dry-run
  int64_t max_sample_slots = 7500;      // max-sample-slots
  double max_avg_digest_rate = 10;      // max-avg-digest-rate

  // The options as parsed (dbagent::Opts()).
  static Settings FromOptions();
};

// The aggregator's loop; see the file comment. `queryTags` (offers never wait), `client` (the
// events of the tag-rate guard) and `state` (Ok after each emission) may be absent. Waits only
// on its queues; `clock` gives the present time.
void SampleMetrics(runtime::Chan<EventPtr> events, runtime::Chan<telemetry::Sample> out,
                   runtime::Chan<runtime::Time> tick, runtime::Chan<runtime::Time> minuteTick,
                   runtime::Chan<QueryTag> queryTags,
                   std::shared_ptr<eventreporter::EventClient> client,
                   std::shared_ptr<checkin::State> state, const Settings& settings,
                   runtime::Clock& clock);

}  // namespace qx::queries
