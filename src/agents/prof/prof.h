// Runtime profiles of the agent itself: with the option `profiling` ("<kind>/<interval>",
// e.g. cpu/30s) the agent takes one profile of the kind every interval and uploads it, in the
// pprof format, without end.
//
// Kinds: "cpu" (processor-time samples over the interval), "heap" (the allocation profile at
// the end of the interval; only where the program runs on the profiling allocator),
// "tasks" (the running tasks, each with the stack that started it) and "threadcreate" (the
// stacks that started the running tasks' threads). "block" and "mutex" have no equivalent
// here and are refused.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/runtime/clock.h"
#include "core/runtime/result.h"

namespace qx::prof {

// Sends one profile of `kind`; an error is logged and profiling goes on.
using Uploader = std::function<runtime::Status(const std::string& kind, const std::string& bytes)>;

// Returns only on failure (a malformed option, an unusable interval or kind, a processor
// profile that cannot start).
runtime::Error Profile(const Uploader& upload, const std::string& option, runtime::Clock& clock);

// One profile of a kind that is taken at an instant ("tasks", "threadcreate", "heap"); for
// tests and for the loop.
runtime::Result<std::string> Snapshot(const std::string& kind);

// Whether heap profiles can be taken in this process.
bool HeapProfilerAvailable();

}  // namespace qx::prof
