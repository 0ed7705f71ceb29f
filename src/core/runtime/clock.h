// Injected time. Everything that waits on time takes a `Clock&`: production code passes
// `RealClock()`, tests a `ManualClock` that they advance by hand.
//
// A clock tells the wall-clock time and runs scheduled callbacks once their delay has passed.
// Callbacks run on a thread of the clock (real) or inside `Advance` (manual); they must not
// block: they put a value on a channel without waiting, or raise a signal.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>

#include "core/runtime/chan.h"
#include "core/runtime/mutex.h"

namespace qx::runtime {

using Time = std::chrono::system_clock::time_point;

class Clock {
 public:
  using TimerId = uint64_t;
  using Callback = std::function<void(Time)>;

  virtual ~Clock() = default;
  virtual Time Now() = 0;
  // Runs `fn` once, `d` from now (at once for d <= 0, still on the clock's own path), with the
  // time at which it fired. Returns an id for Cancel.
  virtual TimerId Schedule(Duration d, Callback fn) = 0;
  // True when the callback had not run yet (it never will).
  virtual bool Cancel(TimerId id) = 0;
};

// The process-wide real clock. Its scheduler thread starts on first use and lives for the run.
Clock& RealClock();

// A clock that moves only when told to. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Time start = Time(std::chrono::seconds(1700000000)));

  Time Now() override;
  TimerId Schedule(Duration d, Callback fn) override;
  bool Cancel(TimerId id) override;

  // Moves time forward by `d`, running every callback that falls due, in order of due time,
  // each with the clock set to its due time.
  void Advance(Duration d);
  // Sets the time (forward only; running what falls due, as Advance).
  void AdvanceTo(Time t);
  // Number of callbacks waiting to run.
  size_t Pending();
  // Blocks until at least `n` callbacks are waiting (a task has started to wait on the clock).
  void WaitForPending(size_t n);

 private:
  Mutex mu_;
  std::condition_variable cv_;
  Time now_ QX_GUARDED_BY(mu_);
  TimerId next_id_ QX_GUARDED_BY(mu_) = 1;
  std::multimap<Time, std::pair<TimerId, Callback>> due_ QX_GUARDED_BY(mu_);
};

// Waits `d` on `clock`. Returns early, with false, when `stop` is closed or fires.
template <class T>
bool SleepFor(Clock& clock, Duration d, const Chan<T>& stop);
void SleepFor(Clock& clock, Duration d);

// A channel that receives the time once, after `d`.
Chan<Time> After(Clock& clock, Duration d);

// One-shot timer with a one-slot channel, like a Go timer. Stopping it on destruction.
class Timer {
 public:
  Timer(Clock& clock, Duration d);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  const Chan<Time>& C() const { return ch_; }
  // True when the timer had not fired yet.
  bool Stop();
  // Stops the timer and starts it again with `d`. Drains nothing: callers that stopped a fired
  // timer drain its channel themselves, as in Go.
  void Reset(Duration d);

 private:
  Clock& clock_;
  Chan<Time> ch_{1};
  Mutex mu_;
  Clock::TimerId id_ QX_GUARDED_BY(mu_) = 0;
};

// Periodic timer with a one-slot channel: ticks that arrive while the previous one is unread
// are lost, like a Go ticker. Stopped on destruction.
class PeriodicTimer {
 public:
  PeriodicTimer(Clock& clock, Duration period);
  ~PeriodicTimer();
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  const Chan<Time>& C() const { return ch_; }
  void Stop();

 private:
  struct State;
  Chan<Time> ch_{1};
  std::shared_ptr<State> st_;
};

template <class T>
bool SleepFor(Clock& clock, Duration d, const Chan<T>& stop) {
  Timer t(clock, d);
  return Select().Recv(t.C()).Recv(stop).Wait() == 0;
}

}  // namespace qx::runtime
