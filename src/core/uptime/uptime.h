// The process-wide uptime counter: whole seconds since start, starting at 1. Read by anyone
// without a lock.
//
// It reads as a counter raised once a second by a one-second timer whose first tick passes: 1
// until two seconds have passed, then the whole seconds since start. The reading is worked out
// from the monotonic time when it is asked for, so that no task has to wake every second to
// keep it.
#pragma once

#include <cstdint>

#include "core/runtime/clock.h"

namespace qx::uptime {

int32_t Get();
// Starts the count on `clock`, for the rest of the run. Once per process; before it, Get is 1.
void Start(runtime::Clock& clock);
// The reading `elapsed` after the start.
int32_t AtElapsed(runtime::Duration elapsed);

}  // namespace qx::uptime
