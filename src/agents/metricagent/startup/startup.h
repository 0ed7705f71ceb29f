// The start-up that this agent shares with the other agents of its family: the one parse of
// every option source and the bootstrap (cloud client, network set-up, configuration from the
// cloud, logging, single-instance lock, start line, signal handler, configuration report,
// profiling, first check-in and start-up event, digester settings, main ticker and host-tag
// syncer), and the services later start-up steps use: the process-wide task group with its
// task rows and GoRobust, InitFeatures and the row of the aggregator sender.
//
//   metricagent::SetCleanup(cleanup);   // before ConfigInit, so a signal can run it
//   metricagent::ConfigInit();          // ends the process on any configuration error
//   metricagent::StartTask({"getStatus", metricagent::Start::kRunner,
//                           metricagent::CheckIn::Update("getStatus"),
//                           metricagent::Subscription::Ticks("getStatus"),
//                           [](metricagent::TaskEnv& env) { ... env.ticks ... }});
//
// The process-wide values below are written on the main task by ConfigInit, before the tasks
// that read them are started; afterwards they are only read.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agents/signals/signals.h"
#include "core/polytick/polytick.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/runtime/mutex.h"
#include "core/runtime/result.h"
#include "core/runtime/taskgroup.h"
#include "core/telemetry/telemetry.h"
#include "robustly/robustly.h"

namespace re2 {
class RE2;
}
namespace qx::apiclient {
class Client;
}
namespace qx::checkin {
class State;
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

namespace qx::pattern {
class PatternFilter;
}

namespace qx::metricagent {

// The cleanup that the signal handler runs; published by the main start-up before
// ConfigInit. May stay empty.
void SetCleanup(agentsignals::Cleanup cleanup);

// Registers the shared options, runs the query-processing option set (the parse of every
// source) and the bootstrap. Returns only when all of it succeeded.
void ConfigInit();

// ---- tasks ----

// The process-wide group that owns the agent's long-running tasks; the main task's cleanup
// shuts it down.
runtime::TaskGroup& Tasks();

// How a task row is started: as a task under the supervised runner with the configured rate
// limit and time-out (read when the task starts); as a plain task (a failure ends the
// process); or by the component's own start operation (`run` is called once on the starting
// task, with neither check-in nor subscription: the component makes its own tasks).
enum class Start { kRunner, kPlain, kOwn };

// How a task reports to the check-in table, on each run: not at all; "Started" and "Exited"
// stored under `name` (Update); or a check-in state made under `name` (without a watchdog),
// handed to the task and exited when the run ends.
struct CheckIn {
  enum class Kind { kNone, kUpdate, kState };
  Kind kind = Kind::kNone;
  std::string name;

  static CheckIn None() { return {}; }
  static CheckIn Update(std::string name) { return {Kind::kUpdate, std::move(name)}; }
  static CheckIn State(std::string name) { return {Kind::kState, std::move(name)}; }
};

// The ticker subscription a task holds on each run, withdrawn when the run ends: none; one
// whose ticks the task reads; or a dry one, which receives nothing and only holds back the
// ticker's finish signal. An absent ticker means the main ticker.
struct Subscription {
  enum class Kind { kNone, kTicks, kDry };
  Kind kind = Kind::kNone;
  std::string name;
  std::shared_ptr<polytick::Ticker> ticker;

  static Subscription None() { return {}; }
  static Subscription Ticks(std::string name, std::shared_ptr<polytick::Ticker> ticker = nullptr) {
    return {Kind::kTicks, std::move(name), std::move(ticker)};
  }
  static Subscription Dry(std::string name, std::shared_ptr<polytick::Ticker> ticker = nullptr) {
    return {Kind::kDry, std::move(name), std::move(ticker)};
  }
};

// What a run of a task gets: its subscription's tick queue (absent without one; closed at once
// for a dry one) and the subscription itself, through which a task that has nothing to do for a
// while asks for fewer ticks (SetPeriod), and its check-in state (only with CheckIn::State).
//
// A row on the worker gets `end`, which it calls on the worker once its work is over, with what
// escaped that work (or null).
struct TaskEnv {
  runtime::Chan<runtime::Time> ticks;
  std::shared_ptr<polytick::Subscriber> sub;
  std::shared_ptr<checkin::State> state;
  std::function<void(std::exception_ptr)> end;
};

// One row of a task table. The check-in is taken before the subscription and given up after
// it, on every way out of a run.
struct Task {
  std::string name;  // the task's name in the group (and its thread's)
  Start start = Start::kRunner;
  CheckIn checkin;
  Subscription subscription;
  std::function<void(TaskEnv&)> run;
  // The task holds no thread: `run` is called on the starting task, hands the work to the
  // shared tick worker (runtime::SharedWorker(), through tickwork or Watch) and returns; the
  // task runs until the work calls `env.end`, which gives up the check-in and subscription. A
  // failure passed to `end` is handled as `start` says: under kRunner it is logged by the
  // supervised runner and the row runs again; under kPlain it ends the process.
  bool on_worker = false;
};

// Starts the row's task in Tasks(); false, and nothing started, once the shutdown has begun.
bool StartTask(Task row);

// Starts `task` in Tasks() under the supervised runner with the configured rate limit and
// time-out (the runner's options are read when the task starts).
void GoRobust(std::string name, std::function<void()> task);

// Registers "DB Connection" and "Query Samples" and, with a ticker, starts the feature
// publisher on its subscription "FeatureSendLoop".
void InitFeatures(const std::shared_ptr<polytick::Ticker>& ticker);
// The "DB Connection" feature made by InitFeatures (null before).
std::shared_ptr<features::Feature> DBConnectionFeature();
// The "Query Samples" feature made by InitFeatures (null before); the sample uploader's
// check-in drives it.
std::shared_ptr<features::Feature> QuerySamplesFeature();

// The row of the aggregator sender "aggregator" (under the runner) over `samples` with
// `aggr-uri` and `aggr-bin-proto` (read when it starts); its completion in Tasks() comes
// when it really ends, after `samples` was closed and drained.
Task SendToAggregator(const std::string& agent_name, runtime::Chan<telemetry::Sample> samples);

// Trims, reduces like a metric-name component, turns runs of digits into "?" when
// `digest-metrics` is on; "_" for an empty result.
std::string ObjectNameToMetricComponent(std::string_view name);

// 16 characters: hexadecimal; otherwise decimal, and hexadecimal when that fails or gives 0.
runtime::Result<uint64_t> parseQueryID(std::string_view text);

// The program's clock: the real clock, chosen here once. The start-up wiring (this package's
// and the program's) gives it to every component it makes; components never ask for it.
runtime::Clock& ProgramClock();

// ---- process-wide values set by ConfigInit ----
std::shared_ptr<apiclient::Client> APIClient();
robustly::RunOptions RunnerOptions();
// Absent until ConfigInit has made it; any task may ask, the signal path's cleanup included.
std::shared_ptr<polytick::Ticker> MainTicker();
std::shared_ptr<tags::Syncer> TagSyncer();
// The security-gateway client, present only when sample texts go to a gateway.
std::shared_ptr<sgclient::Client> GatewayClient();
// Comment-only samples: on when `query-comment-pattern` is set; the pattern is absent for "*".
bool CommentOnly();
const re2::RE2* CommentPattern();
// The query pattern filter of `query-whitelist-pattern` and `query-blacklist-pattern`.
std::shared_ptr<const pattern::PatternFilter> QueryPatternFilter();
// Query ids whose sample text is kept although `disable-sampling-text` is on.
bool SampleTextAllowed(uint64_t query_id);
// Tag names of `tag-denylist` and `tag-allowlist`.
const std::set<std::string>& TagDenySet();
const std::set<std::string>& TagAllowSet();
// A uniform number in [0, 1) from the process-wide pseudo-random source.
double RandomUniform();

}  // namespace qx::metricagent
