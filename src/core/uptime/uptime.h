// The process-wide uptime counter: whole seconds since start, starting at 1. Raised by its
// own task once a second; read by anyone without a lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/runtime/clock.h"

namespace qx::uptime {

extern std::atomic<int32_t> g_uptime;

inline int32_t Get() { return g_uptime.load(std::memory_order_relaxed); }
// Starts the counting task on a one-second timer of the real clock, for the rest of the run.
// Once per process.
void Start();
// The counting loop: the first tick passes, each later one adds 1 to `counter`; returns when
// `ticks` is closed.
void Count(const runtime::Chan<runtime::Time>& ticks, std::atomic<int32_t>& counter);

}  // namespace qx::uptime
