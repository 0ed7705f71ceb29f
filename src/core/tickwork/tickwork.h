// Ticks handled on a worker by a task that holds no thread of its own.
//
// `RunOnWorker` of polytick keeps the calling task parked until its subscription ends; a task
// whose every step runs on the worker does not need that task. `StartOnWorker` hands the ticks
// to `on_tick` on the worker and, once the subscription's queue is closed (Nuke, Unsubscribe,
// Stop, or a failure of `on_tick`) and no call of `on_tick` runs any more, runs `on_end` on the
// worker with what escaped `on_tick` (null when nothing did):
//
//   tickwork::StartOnWorker(sub, [](runtime::Time t) { ...; },
//                           [sub](std::exception_ptr failure) { sub->Unsubscribe(); ... },
//                           runtime::SharedWorker());
//
// The worker must be a queue of one worker (runtime::WorkQueue::Watch).
#pragma once

#include <exception>
#include <functional>
#include <memory>

#include "core/polytick/polytick.h"
#include "core/runtime/clock.h"
#include "core/runtime/taskgroup.h"

namespace qx::tickwork {

void StartOnWorker(std::shared_ptr<polytick::Subscriber> sub,
                   std::function<void(runtime::Time)> on_tick,
                   std::function<void(std::exception_ptr)> on_end, runtime::WorkQueue& worker);

}  // namespace qx::tickwork
