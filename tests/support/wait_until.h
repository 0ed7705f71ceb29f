// Waits in tests end on what they wait for, or after a generous bound, never at the test
// runner's time-out: a test fails with a message saying what did not happen.
#pragma once

#include <chrono>

#include "core/runtime/clock.h"

namespace qx::testsupport {

// Polls `cond` until it holds, for at most `limit` of real time; returns whether it held.
template <class Cond>
bool WaitUntil(Cond&& cond, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    runtime::SleepFor(runtime::RealClock(), std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace qx::testsupport
