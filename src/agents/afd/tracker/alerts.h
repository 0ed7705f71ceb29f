// The fault-alert loop of the main task: the consumer of the faults that other agents announce
// through their fault files (read by the tracker into the faults-received queue).
//
// A fault received marks the time of the last tick taken; at each tick, once more than
// `fault_duration` has passed since the last fault, the high-alert period ends with the line
// "fault high-alert period ended" (logged once per period).
#pragma once

#include "agents/checkin/checkin.h"
#include "api-client/records.h"
#include "core/polytick/polytick.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/runtime/taskgroup.h"

namespace qx::tracker {

// Runs until `ticks` is closed; marks `state` OK at every tick. `clock` gives the time before
// the first tick.
void FaultAlerts(const runtime::Chan<apiclient::Event>& received,
                 const runtime::Chan<runtime::Time>& ticks, checkin::State& state,
                 runtime::Duration fault_duration, runtime::Clock& clock);
// The same with the ticks of `ticks` handled on `worker`: the calling task wakes only for the
// faults, and returns once the subscription's queue is closed.
void FaultAlertsOnWorker(const runtime::Chan<apiclient::Event>& received,
                         polytick::Subscriber& ticks, checkin::State& state,
                         runtime::Duration fault_duration, runtime::Clock& clock,
                         runtime::WorkQueue& worker);

}  // namespace qx::tracker
