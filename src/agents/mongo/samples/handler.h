// The sample explainer: between the query-sample queue and the uploader's queue, it picks the
// samples worth explaining, has a worker explain them on the server one at a time, attaches
// the plans, reports full collection scans as no-index metrics and forwards every sample.
//
//   samples::Handle(cfg);     // under the restarting runner; returns once its input is closed
//
// Whether explaining is on is decided once per process, after the connection: the
// ExplainLatch. A worker waits for the decision (or for the handler to stop), so a handler
// restarted by the runner picks up the decision made before, and shutdown before the
// decision ends at once. Until the worker explains, samples go on unexplained; none is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agents/features/features.h"
#include "agents/metricagent/intake/sampleintake.h"
#include "agents/mongo/samples/explain.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/runtime/mutex.h"
#include "core/stats/sketch/lastseen32p/lastseen32p.h"
#include "core/stats/sketch/set/set.h"
#include "core/telemetry/telemetry.h"

namespace qx::samples {

// Unknown until decided once; the first decision holds.
class ExplainLatch {
 public:
  enum class State { kUnknown, kEnabled, kDisabled };
  ExplainLatch() : decided_(0) {}
  void Decide(bool enabled);
  State Get() const;
  // Closed once decided.
  const runtime::Chan<runtime::Unit>& Decided() const { return decided_; }

 private:
  mutable runtime::Mutex mu_;
  State state_ QX_GUARDED_BY(mu_) = State::kUnknown;
  runtime::Chan<runtime::Unit> decided_;
};
ExplainLatch& GlobalExplainLatch();

// Databases whose explains were refused for lack of rights, with the Unix second of the last
// refusal; kept for the life of the process (2000 keys).
class RejectedDatabases {
 public:
  RejectedDatabases();
  bool RecentlyRejected(std::string_view db, uint32_t now);
  void Reject(std::string_view db, uint32_t now);

 private:
  runtime::Mutex mu_;
  lastseen32p::Sketch sketch_ QX_GUARDED_BY(mu_);
};
RejectedDatabases& GlobalRejectedDatabases();

// The seen and rejected query sketches of one handler, shared with its worker.
class QuerySketches {
 public:
  explicit QuerySketches(int64_t slots);
  // The candidate test: false for id 0, a rejected query, and a new query whose text holds
  // "explain" (which is rejected from then on).
  bool CanExplain(std::string_view text, uint64_t id);
  void Reject(uint64_t id);

 private:
  runtime::Mutex mu_;
  set::Sketch seen_ QX_GUARDED_BY(mu_);
  set::Sketch rejected_ QX_GUARDED_BY(mu_);
};

struct HandleConfig {
  metricagent::QuerySampleQueue query_samples;  // read until closed
  metricagent::QuerySampleQueue explained;      // the uploader's queue
  // Closed when the uploader has ended: forwarding then drops (and counts) instead of waiting.
  runtime::Chan<runtime::Unit> uploader_done;
  runtime::Chan<telemetry::Sample> out_samples;  // no-index metrics
  std::shared_ptr<features::Feature> feature;    // "Explain Query Samples"; may be null
  // Made when the worker starts explaining (the connection exists by then).
  std::function<std::shared_ptr<ExplainTarget>()> target;
  // What the handler shares with the rest of the process; each required.
  ExplainLatch* latch = nullptr;                    // GlobalExplainLatch()
  RejectedDatabases* rejected_databases = nullptr;  // GlobalRejectedDatabases()
  runtime::Clock* clock = nullptr;
  int64_t max_sample_slots = 7500;
  bool withhold = false;  // sample texts withheld: plans are too
  uint64_t host = 0;
};

// Samples dropped because the uploader had ended, over the process.
uint64_t DroppedSamples();

void Handle(const HandleConfig& c);

}  // namespace qx::samples
