// The cloud API clients' traffic as metric samples (`GetApiTraffic`).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "core/polytick/polytick.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/telemetry/telemetry.h"

namespace qx::checkin {
class State;
}

namespace qx::sys {

// For every tick, one sample at the tick's second with the request and byte totals of every
// API client ('d': "agents.<A>.api.total.req_count", "agents.<A>.api.total.bytes_sent", and
// "agents.<A>.api.<key>.bytes_sent" per request key), the growth since the previous sample
// that carried it ('c': "agents.all.api.total.req_count", "agents.all.api.total.bytes_sent",
// only when it grew), then Ok on `state`. A is the agent name reduced like a metric-name
// component.
//
// Each sample is made on `worker`, with no task of its own; a full `out` holds up the worker until
// it has room. Once the subscription's queue is closed (or `out` is), `on_end` runs on the worker
// with what escaped a tick (or null).
void GetApiTrafficOnWorker(const runtime::Chan<telemetry::Sample>& out, uint64_t host_id,
                           const std::string& agent_name,
                           const std::shared_ptr<polytick::Subscriber>& ticks,
                           std::shared_ptr<checkin::State> state, runtime::WorkQueue& worker,
                           std::function<void(std::exception_ptr)> on_end);

// One tick of GetApiTrafficOnWorker: false once `out` is closed.
class ApiTraffic {
 public:
  ApiTraffic(runtime::Chan<telemetry::Sample> out, uint64_t host_id, const std::string& agent_name);
  bool Tick(runtime::Time tick, checkin::State& state);

 private:
  const runtime::Chan<telemetry::Sample> out_;
  const uint64_t host_id_;
  const std::string prefix_, req_count_, bytes_sent_;
  uint64_t last_requests_ = 0;
  uint64_t last_bytes_ = 0;
};

}  // namespace qx::sys
