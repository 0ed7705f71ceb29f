// Waits in tests end on what they wait for, or after a generous bound, never at the test
// runner's time-out: a test fails with a message saying what did not happen.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <optional>
#include <string_view>
#include <utility>

#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/runtime/oneshot.h"

namespace qx::testsupport {

inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(60);

// Polls `cond` until it holds, for at most `limit` of real time; returns whether it held.
template <class Cond>
bool WaitUntil(Cond&& cond, std::chrono::milliseconds limit = kWaitLimit) {
  const auto deadline = runtime::SteadyNow() + limit;
  while (!cond()) {
    if (runtime::SteadyNow() >= deadline) return cond();
    runtime::SleepFor(runtime::RealClock(), std::chrono::milliseconds(5));
  }
  return true;
}

// Like `ch.Recv()`: the next value, or nullopt once the channel is closed and drained. After
// `limit` of real time without either, records a failure naming `what` and returns nullopt.
template <class T>
std::optional<T> RecvWithin(const runtime::Chan<T>& ch, std::string_view what,
                            std::chrono::milliseconds limit = kWaitLimit) {
  std::optional<T> got;
  if (runtime::Select().Recv(ch, &got).WaitFor(limit, runtime::RealClock()) ==
      runtime::kSelectTimeout) {
    ADD_FAILURE() << what << " did not arrive within " << limit.count() << " ms";
    return std::nullopt;
  }
  return got;
}

// Like `select.Wait()`: the index of the case that fired, or, after `limit` without one, a
// failure naming `what` and runtime::kSelectTimeout.
inline int SelectWithin(runtime::Select& select, std::string_view what,
                        std::chrono::milliseconds limit = kWaitLimit) {
  const int k = select.WaitFor(limit, runtime::RealClock());
  if (k == runtime::kSelectTimeout) {
    ADD_FAILURE() << what << " did not happen within " << limit.count() << " ms";
  }
  return k;
}
inline int SelectWithin(runtime::Select&& select, std::string_view what,
                        std::chrono::milliseconds limit = kWaitLimit) {
  return SelectWithin(select, what, limit);
}

// Like `signal.Wait()`; false, with a failure naming `what`, when it was not raised in time.
inline bool RaisedWithin(const runtime::OneShot& signal, std::string_view what,
                         std::chrono::milliseconds limit = kWaitLimit) {
  if (signal.WaitFor(limit, runtime::RealClock())) return true;
  ADD_FAILURE() << what << " did not happen within " << limit.count() << " ms";
  return false;
}

// Like `clock.WaitForPending(n)`: true once `n` callbacks wait on the clock; false, with a
// failure naming `what`, when they did not come in time.
inline bool PendingWithin(runtime::ManualClock& clock, size_t n, std::string_view what,
                          std::chrono::milliseconds limit = kWaitLimit) {
  // Polled finely: callers wait for this between steps of loops that run hundreds of times.
  const auto deadline = runtime::SteadyNow() + limit;
  while (clock.Pending() < n) {
    if (runtime::SteadyNow() >= deadline) break;
    runtime::SleepFor(runtime::RealClock(), std::chrono::milliseconds(1));
  }
  if (clock.Pending() >= n) return true;
  ADD_FAILURE() << what << " did not start waiting on the clock within " << limit.count() << " ms ("
                << clock.Pending() << " of " << n << " timers armed)";
  return false;
}

// Like `future.get()`: the result, or nullopt with a failure naming `what` when it was not
// ready in time.
template <class T>
std::optional<T> GetWithin(std::future<T>& future, std::string_view what,
                           std::chrono::milliseconds limit = kWaitLimit) {
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not come within " << limit.count() << " ms";
    return std::nullopt;
  }
  return future.get();
}

}  // namespace qx::testsupport
