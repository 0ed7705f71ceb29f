// The supervised runner: calls a function again for as long as it ends through an unhandled
// failure (an exception), logging each failure with its stack, and gives up (an unhandled
// failure of its own, which ends the process) only when the smoothed failure rate stays above
// `RateLimit` per second for longer than `Timeout`. It pauses at least 100 ms (on `clock`)
// after each caught failure before it runs the function again. Failures are timed on the
// clock's monotonic reading, so a stepped wall clock changes neither the rate nor the stretch.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/runtime/clock.h"

namespace qx::robustly {

struct RunOptions {
  double RateLimit = 0;             // failures per second; 0 means 1.0
  runtime::Duration Timeout{0};     // 0 means 1 s
  runtime::Duration RetryDelay{0};  // pause after each caught failure; at least 100 ms
  bool PrintStack = false;
  // Takes each log line; absent: a plain line on standard error.
  std::function<void(const std::string&)> Logger;
};

// Runs `fn` under supervision on the calling task; returns the number of failures caught once
// `fn` returns normally. `options` may be null: 1.0 per second, 1 s, no stack, the shortest
// pause.
int64_t Run(const std::function<void()>& fn, const RunOptions* options, runtime::Clock& clock);

}  // namespace qx::robustly
