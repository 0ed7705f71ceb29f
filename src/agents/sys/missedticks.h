// The agent's own health as metric samples: ticks the shared tickers dropped because a
// subscriber was late (`GetMissedMultiticks`), and the cloud API client's traffic
// (`GetApiTraffic`).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/polytick/polytick.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/runtime/taskgroup.h"
#include "core/telemetry/telemetry.h"

namespace qx::sys {

// Every second from its start: one sample with "agents.<A>.dropped_ticks" (the sum of the
// tickers' dropped totals) and, for the tickers whose total changed, a gauge
// "agents.<A>.<subscriber>.dropped_ticks" per subscriber with drops. Ends once every ticker
// of the list is stopped. A is the agent name reduced like a metric-name component.
//
// Its timer ticks just past each whole second of the wall clock, from the second after the one
// it starts in: the seconds stamped are those of a timer started with the task, the totals are
// read once the tickers (due on whole seconds) have handed out that second's ticks, and the
// clock wakes for all of them at once. Each sample is made on `worker`, with no task of its
// own; a full `out` holds up the worker until it has room. Once every ticker is stopped (or
// `out` is closed), `on_end` runs on the worker with what escaped a second (or null); at once,
// on the calling task, for an empty list.
void GetMissedMultiticksOnWorker(const runtime::Chan<telemetry::Sample>& out, uint64_t host_id,
                                 const std::string& agent_name,
                                 std::vector<std::shared_ptr<polytick::Ticker>> tickers,
                                 runtime::Clock& clock, runtime::WorkQueue& worker,
                                 std::function<void(std::exception_ptr)> on_end);

// One second of GetMissedMultiticksOnWorker.
class MissedTicks {
 public:
  MissedTicks(runtime::Chan<telemetry::Sample> out, uint64_t host_id, const std::string& agent_name,
              std::vector<std::shared_ptr<polytick::Ticker>> tickers);
  // The sample of the second of `tick`; false once the last ticker not yet seen stopped is
  // (no sample then), or `out` is closed.
  bool Tick(runtime::Time tick);

 private:
  struct Seen {
    int64_t last = 0;
    bool stopped = false;
  };
  const runtime::Chan<telemetry::Sample> out_;
  const uint64_t host_id_;
  const std::string prefix_, total_name_;
  const std::vector<std::shared_ptr<polytick::Ticker>> tickers_;
  std::vector<Seen> seen_;
  size_t running_;
};

}  // namespace qx::sys
