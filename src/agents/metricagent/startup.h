// The start-up that this agent shares with the other agents of its family: the one parse of
// every option source and the bootstrap (cloud client, network set-up, configuration from the
// cloud, logging, single-instance lock, start line, signal handler, configuration report,
// profiling, first check-in and start-up event, digester settings, main ticker and host-tag
// syncer), and the services later start-up steps use: GoRobust, InitFeatures and the start of
// the aggregator sender.
//
//   metricagent::SetCleanup(cleanup);   // before ConfigInit, so a signal can run it
//   metricagent::ConfigInit();          // ends the process on any configuration error
//   metricagent::GoRobust("getStatus", [] { ... });
//
// The process-wide values below are written on the main task by ConfigInit, before the tasks
// that read them are started; afterwards they are only read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agents/signals/signals.h"
#include "core/polytick/polytick.h"
#include "core/runtime/chan.h"
#include "core/runtime/mutex.h"
#include "core/runtime/result.h"
#include "core/telemetry/telemetry.h"
#include "robustly/robustly.h"

namespace re2 {
class RE2;
}
namespace qx::apiclient {
class Client;
}
namespace qx::features {
class Feature;
}
namespace qx::sgclient {
class Client;
}
namespace qx::tags {
class Syncer;
}

namespace qx::metricagent {

// The cleanup that the signal handler runs; published by the main start-up before
// ConfigInit. May stay empty.
void SetCleanup(agentsignals::Cleanup cleanup);

// Registers the shared options, runs the query-processing option set (the parse of every
// source) and the bootstrap. Returns only when all of it succeeded.
void ConfigInit();

// Starts `task` on a new task under the supervised runner with the configured rate limit and
// time-out (the runner's options are read when the task starts).
void GoRobust(std::string name, std::function<void()> task);

// Registers "DB Connection" and "Query Samples" and, with a ticker, starts the feature
// publisher on its subscription "FeatureSendLoop".
void InitFeatures(const std::shared_ptr<polytick::Ticker>& ticker);
// The "DB Connection" feature made by InitFeatures (null before).
std::shared_ptr<features::Feature> DBConnectionFeature();

// Starts, under the runner, the aggregator sender over `samples` with `aggr-uri` and
// `aggr-bin-proto`; it puts one value on `exited` when it really ends.
void SendToAggregator(const std::string& agent_name, runtime::Chan<telemetry::Sample> samples,
                      runtime::Chan<runtime::Unit> exited);

// Trims, reduces like a metric-name component, turns runs of digits into "?" when
// `digest-metrics` is on; "_" for an empty result.
std::string ObjectNameToMetricComponent(std::string_view name);

// 16 characters: hexadecimal; otherwise decimal, and hexadecimal when that fails or gives 0.
runtime::Result<uint64_t> parseQueryID(std::string_view text);

// ---- process-wide values set by ConfigInit ----
std::shared_ptr<apiclient::Client> APIClient();
robustly::RunOptions RunnerOptions();
std::shared_ptr<polytick::Ticker> MainTicker();
std::shared_ptr<tags::Syncer> TagSyncer();
// The security-gateway client, present only when sample texts go to a gateway.
std::shared_ptr<sgclient::Client> GatewayClient();
// Comment-only samples: on when `query-comment-pattern` is set; the pattern is absent for "*".
bool CommentOnly();
const re2::RE2* CommentPattern();
// Query ids whose sample text is kept although `disable-sampling-text` is on.
bool SampleTextAllowed(uint64_t query_id);
// Tag names of `tag-denylist` and `tag-allowlist`.
const std::set<std::string>& TagDenySet();
const std::set<std::string>& TagAllowSet();
// The dynamic-sampling flag; nothing in this program sets it.
bool DynamicSampling();
// A uniform number in [0, 1) from the process-wide pseudo-random source.
double RandomUniform();

}  // namespace qx::metricagent
