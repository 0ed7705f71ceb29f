// The fault-detection stage of the sample pipeline.
//
// The stage sits between the inbound and the outbound metric sample queues and is the only
// reader of the inbound one. Every sample passes through unchanged, in arrival order, but for
// one count point added when faults end. From the samples it derives one observation per
// second of server time: the throughput (the rate of the total operation counter) and the
// concurrency (operations in flight, or on a router the pool connections in use), both seen in
// the same second, possibly in two samples. Each observation goes to the fault registry
// (agents/afd). Faults that begin are handed to the fault tracker's queue; faults that end go
// to the cloud's event queue (with `send_faults`) and are counted in the sample that completed
// the observation.
//
//   faults::StageConfig c{in, out, events, faultsToSend, "mongo.status.opcounters.total",
//                         {"mongo.status.inflight_ops.total", "mongo.connpool.totals.inuse"},
//                         "mongo.status.pellucor_faults", "MongoDB Server", done};
//   runtime::Go("detectFaults", [c] { faults::DetectFaults(c); });
//
// The stage waits only on a full outbound queue (it never drops a sample) and, for at most
// half a second per observation on each, on the two fault queues.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api-client/records.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/telemetry/telemetry.h"

namespace qx::faults {

struct StageConfig {
  runtime::Chan<telemetry::Sample> InSamples;
  runtime::Chan<telemetry::Sample> OutSamples;
  runtime::Chan<apiclient::Event> EventQueue;    // the event reporter's queue
  runtime::Chan<apiclient::Event> FaultsToSend;  // read by the fault tracker
  std::string ThroughputMetric;
  std::vector<std::string> ConcurrencyMetrics;  // in order of preference, later wins
  std::string FaultCountMetric;                 // empty: no count point
  std::string ServiceName;
  runtime::Chan<runtime::Unit> Done;  // closed when the stage returns, on every way out

  // Settings (`disable-pileup-detector`, `send-faults`) and what the stage reads of the process.
  bool disable_pileup_detector = true;
  bool send_faults = true;
  runtime::Clock* clock = nullptr;            // the forwarding waits; required
  std::function<int32_t()> uptime = nullptr;  // seconds since start; required
};

// Runs the stage until `InSamples` is closed and drained.
void DetectFaults(StageConfig config);

}  // namespace qx::faults
