// Injected time. Everything that reads or waits on time is given its clock by its caller: a
// `Clock&` parameter of its function or constructor, or a `Clock* clock` member of the settings
// record it is given, which the caller must set (`RequireClock`). Only the program's start-up
// chooses `RealClock()`; tests pass a `ManualClock` that they advance by hand.
//
// A clock has two readings: the wall-clock time (`Now`), which stamps ticks, samples and log
// lines and may be stepped by the administrator or a time daemon, and the monotonic time
// (`Monotonic`), on which every wait and every deadline is measured. It runs scheduled callbacks
// once their monotonic due time has come. Callbacks run on the clock's thread (real) or inside
// `Advance` (manual); they must not block: they put a value on a channel without waiting, or
// raise a signal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/runtime/chan.h"
#include "core/runtime/mutex.h"

namespace qx::runtime {

using Time = std::chrono::system_clock::time_point;

// `t + d`, held at the ends of the range instead of overflowing.
SteadyTime AddSaturating(SteadyTime t, Duration d);

// The system's monotonic time, read without a clock: for the deadlines of socket calls, which
// the kernel measures on it whatever clock the caller was given, and for a test's bound on real
// time. Every other wait and deadline is measured on an injected Clock's `Monotonic`.
inline SteadyTime SteadyNow() { return std::chrono::steady_clock::now(); }

class Clock {
 public:
  using TimerId = uint64_t;  // never 0
  using Callback = std::function<void(Time)>;

  virtual ~Clock() = default;
  // The wall-clock time.
  virtual Time Now() = 0;
  // The monotonic time: it never steps, and only differences of it mean anything.
  virtual SteadyTime Monotonic() = 0;
  // Runs `fn` once the monotonic time reaches `at` (at once when it is there, still on the
  // clock's own path), with the wall-clock time at which it fired. Returns an id for Cancel.
  virtual TimerId ScheduleAt(SteadyTime at, Callback fn) = 0;
  // True when the callback had not run yet (it never will). The callback is destroyed after
  // the clock's lock is released, so that what it held may use the clock as it goes.
  virtual bool Cancel(TimerId id) = 0;
  // True when the monotonic time is the system's steady clock, so that a wait can block on
  // it directly rather than through a timer.
  virtual bool IsSteady() const { return false; }

  // Runs `fn` once, `d` from now (at once for d <= 0).
  TimerId Schedule(Duration d, Callback fn) {
    return ScheduleAt(AddSaturating(Monotonic(), d), std::move(fn));
  }
};

// The process-wide real clock. Its scheduler thread starts on first use, lives for the run and
// wakes only when a callback is due.
Clock& RealClock();

// The clock of a settings record, `record` naming it (as "size::Settings"): a record given
// without its clock is a wiring mistake, refused with runtime::Panic.
Clock& RequireClock(Clock* clock, const char* record);

namespace detail {

// Pending callbacks in a binary heap by due time (ties in the order they were scheduled), with
// an index from id to heap position so that cancelling is O(log n). Not thread-safe.
class TimerHeap {
 public:
  Clock::TimerId Push(SteadyTime due, Clock::Callback fn);
  bool Cancel(Clock::TimerId id);
  // Cancel that hands the callback over in `out`, for the caller to destroy once it has let go
  // of its lock: what the callback holds may schedule on the clock as it goes.
  bool Cancel(Clock::TimerId id, Clock::Callback& out);
  bool empty() const { return heap_.empty(); }
  size_t size() const { return heap_.size(); }
  // The earliest due time; the heap must not be empty.
  SteadyTime TopDue() const { return heap_.front().due; }
  Clock::TimerId TopId() const;
  // Removes the earliest callback and returns it.
  Clock::Callback Pop();

 private:
  struct Node {
    SteadyTime due;
    uint64_t seq;
    uint32_t slot;
  };
  struct Slot {
    Clock::Callback fn;
    uint32_t gen = 1;
    uint32_t pos = kFree;
  };
  static constexpr uint32_t kFree = UINT32_MAX;

  static bool Before(const Node& a, const Node& b) {
    return a.due < b.due || (a.due == b.due && a.seq < b.seq);
  }
  void Place(size_t i, Node n);
  void SiftUp(size_t i);
  void SiftDown(size_t i);
  Clock::Callback RemoveAt(size_t i);

  std::vector<Node> heap_;
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
  uint64_t seq_ = 0;
};

}  // namespace detail

// A clock that moves only when told to. Thread-safe. Both readings move together, except that
// `StepWall` steps the wall clock alone, as an administrator or a time daemon may.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Time start = Time(std::chrono::seconds(1700000000)));

  Time Now() override;
  SteadyTime Monotonic() override;
  TimerId ScheduleAt(SteadyTime at, Callback fn) override;
  bool Cancel(TimerId id) override;

  // Moves time forward by `d`, running every callback that falls due, in order of due time,
  // each with the clock set to its due time.
  void Advance(Duration d);
  // Moves time forward until the wall clock reads `t` (nothing when it is there already),
  // running what falls due, as Advance.
  void AdvanceTo(Time t);
  // Steps the wall clock by `d` (either way) without moving the monotonic time; nothing fires.
  void StepWall(Duration d);
  // Number of callbacks waiting to run.
  size_t Pending();
  // Blocks until at least `n` callbacks are waiting (a task has started to wait on the clock).
  void WaitForPending(size_t n);

 private:
  Mutex mu_;
  std::condition_variable cv_;
  SteadyTime mono_ QX_GUARDED_BY(mu_);
  Duration wall_minus_mono_ QX_GUARDED_BY(mu_);
  detail::TimerHeap due_ QX_GUARDED_BY(mu_);
};

// Waits `d` on `clock`. Returns early, with false, when `stop` is closed or fires.
template <class T>
bool SleepFor(Clock& clock, Duration d, const Chan<T>& stop);
void SleepFor(Clock& clock, Duration d);

// A channel that receives the time once, after `d`.
Chan<Time> After(Clock& clock, Duration d);

// One-shot timer: once `d` has passed it puts the time on its one-slot channel. Stopped on
// destruction.
class Timer {
 public:
  Timer(Clock& clock, Duration d);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  const Chan<Time>& C() const { return ch_; }
  // True when the timer had not fired yet (it never will).
  bool Stop();
  // Stops the timer and starts it again with `d`. Drains nothing: a time left unread by a fired
  // timer stays on its channel, so callers that stopped a fired timer drain it themselves.
  void Reset(Duration d);

 private:
  Clock& clock_;
  Chan<Time> ch_{1};
  Mutex mu_;
  Clock::TimerId id_ QX_GUARDED_BY(mu_) = 0;
};

// The wait from `now` until the next moment `offset` past a multiple of `interval` of Unix time
// (0 when it is now); `offset` is at most `interval`.
Duration AlignmentWait(Time now, Duration interval, Duration offset);

// Periodic timer with a one-slot channel: ticks that arrive while the previous one is unread are
// lost, so a slow reader finds at most one tick waiting. Ticks are due every `period` of monotonic
// time from the start and carry the wall-clock time. Stopped on destruction.
class PeriodicTimer {
 public:
  PeriodicTimer(Clock& clock, Duration period);
  // Ticks `offset` (below `period`) past each multiple of `period` of Unix time, the first in
  // the period after the one it starts in, so that timers of the same period tick together.
  // Each wait is taken from the wall clock anew: after a step the ticks fall on those moments
  // again, and a tick that fires now stands for the one of them nearest to it.
  PeriodicTimer(Clock& clock, Duration period, Duration offset);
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
