// The fault-alert loop of the main task: the consumer of the faults that other agents announce
// through their fault files (read by the tracker into the faults-received queue).
//
// A fault received marks the time of the last tick taken; at each tick, once more than
// `fault_duration` has passed since the last fault, the high-alert period ends with the line
// "fault high-alert period ended" (logged once per period).
#pragma once

#include <exception>
#include <functional>
#include <memory>

#include "agents/checkin/checkin.h"
#include "api-client/records.h"
#include "core/polytick/polytick.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/runtime/taskgroup.h"

namespace qx::tracker {

// Runs on `worker`, with no task of its own: the worker takes the faults and the ticks of
// `ticks`, and marks `state` OK at every tick; `clock` gives the time before the first tick. Once
// the subscription's queue is closed, `on_end` runs on the worker with what escaped a tick (or
// null).
void FaultAlertsOnWorker(const runtime::Chan<apiclient::Event>& received,
                         const std::shared_ptr<polytick::Subscriber>& ticks,
                         std::shared_ptr<checkin::State> state, runtime::Duration fault_duration,
                         runtime::Clock& clock, runtime::WorkQueue& worker,
                         std::function<void(std::exception_ptr)> on_end);

}  // namespace qx::tracker
