/*
 * Holds callbacks until their monotonic due time and builds the timers, sleeps and periodic ticks
 * on top of them. Both clocks keep what is pending in a TimerHeap, which does no locking itself
 * and is touched only under the clock's mutex. A due callback is popped under that mutex and run
 * after its release, so it may schedule or cancel on the same clock. Timer and PeriodicTimer lock
 * their own mutex first and the clock's second, and a periodic tick arms its successor from inside
 * its callback.
 */
#include "core/runtime/clock.h"

#include <pthread.h>

#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "core/runtime/task.h"

namespace qx::runtime {

SteadyTime AddSaturating(SteadyTime t, Duration d) {
  const auto rep = t.time_since_epoch().count();
  const auto add = d.count();
  using Rep = decltype(rep + add);
  // The sign is tested first so that the bound itself cannot overflow. With rep = max - 5 and add
  // = 10, rep exceeds max - 10 and the result is held at max.
  if (add > 0 && rep > std::numeric_limits<Rep>::max() - add) return SteadyTime::max();
  if (add < 0 && rep < std::numeric_limits<Rep>::min() - add) return SteadyTime::min();
  return t + d;
}

namespace detail {

Clock::TimerId TimerHeap::Push(SteadyTime due, Clock::Callback fn) {
  uint32_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    slot = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
  }
  Slot& s = slots_[slot];
  s.fn = std::move(fn);
  heap_.push_back(Node{due, seq_++, slot});
  s.pos = static_cast<uint32_t>(heap_.size() - 1);
  SiftUp(heap_.size() - 1);
  // Generation in the high half, slot index in the low half. The first callback in slot 0 gets 1
  // << 32 = 4294967296; its successor there has generation 2, so the old id no longer matches.
  return (static_cast<uint64_t>(s.gen) << 32) | slot;
}

Clock::TimerId TimerHeap::TopId() const {
  const uint32_t slot = heap_.front().slot;
  return (static_cast<uint64_t>(slots_[slot].gen) << 32) | slot;
}

bool TimerHeap::Cancel(Clock::TimerId id) {
  Clock::Callback removed;
  return Cancel(id, removed);
}

bool TimerHeap::Cancel(Clock::TimerId id, Clock::Callback& out) {
  const auto slot = static_cast<uint32_t>(id & 0xffffffffu);
  const auto gen = static_cast<uint32_t>(id >> 32);
  // The index is checked before it is used; the generation then rejects ids whose callback has run
  // or been cancelled. Id 0 fails too, as no slot has generation 0.
  if (slot >= slots_.size() || slots_[slot].gen != gen || slots_[slot].pos == kFree) return false;
  out = RemoveAt(slots_[slot].pos);
  return true;
}

Clock::Callback TimerHeap::Pop() { return RemoveAt(0); }

Clock::Callback TimerHeap::RemoveAt(size_t i) {
  const uint32_t slot = heap_[i].slot;
  Slot& s = slots_[slot];
  Clock::Callback fn = std::move(s.fn);
  s.fn = nullptr;
  s.pos = kFree;
  // Retires the current id before the slot can be handed out again.
  if (++s.gen == 0) s.gen = 1;  // ids are never 0
  free_.push_back(slot);
  const Node last = heap_.back();
  heap_.pop_back();
  // The last node fills the hole, unless it was the one removed. It may come from another branch,
  // so it can have to rise as well as sink: in due times [1, 10, 2, 11, 12, 3], removing 11 puts 3
  // below 10.
  if (i < heap_.size()) {
    Place(i, last);
    SiftUp(i);
    SiftDown(slots_[last.slot].pos);
  }
  return fn;
}

// Writes a node and its slot's `pos` together. Cancel finds the node through `pos`, so a move that
// left it stale would remove another callback.
void TimerHeap::Place(size_t i, Node n) {
  slots_[n.slot].pos = static_cast<uint32_t>(i);
  heap_[i] = n;
}

void TimerHeap::SiftUp(size_t i) {
  const Node n = heap_[i];
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (!Before(n, heap_[parent])) break;
    Place(i, heap_[parent]);
    i = parent;
  }
  Place(i, n);
}

void TimerHeap::SiftDown(size_t i) {
  const Node n = heap_[i];
  const size_t size = heap_.size();
  for (;;) {
    size_t child = 2 * i + 1;
    if (child >= size) break;
    // The earlier child has to rise, or it would end up below its later sibling.
    if (child + 1 < size && Before(heap_[child + 1], heap_[child])) ++child;
    if (!Before(heap_[child], n)) break;
    Place(i, heap_[child]);
    i = child;
  }
  Place(i, n);
}

}  // namespace detail

namespace {

class RealClockImpl final : public Clock {
 public:
  RealClockImpl() {
    // The members are initialized before this body runs, so the thread finds the mutex and the
    // heap ready.
    std::thread([this] { Loop(); }).detach();
  }

  Time Now() override { return std::chrono::system_clock::now(); }
  SteadyTime Monotonic() override { return std::chrono::steady_clock::now(); }
  bool IsSteady() const override { return true; }

  TimerId ScheduleAt(SteadyTime at, Callback fn) override {
    TimerId id;
    bool earliest;
    {
      MutexLock l(mu_);
      id = due_.Push(at, std::move(fn));
      // On equal due times the older callback stays on top, so a tie wakes nobody.
      earliest = due_.TopId() == id;
    }
    // The thread sleeps until the earliest due time: only a new earliest one concerns it. Told
    // after the lock is released, so that it does not wake into it.
    if (earliest) cv_.notify_one();
    return id;
  }

  // False once the callback has been popped, even while it is still running; this does not wait
  // for it. The thread is not notified: at the old deadline it looks at the heap afresh and waits
  // again.
  bool Cancel(TimerId id) override {
    Callback removed;  // destroyed after the lock
    MutexLock l(mu_);
    return due_.Cancel(id, removed);
  }

 private:
  void Loop() {
    pthread_setname_np(pthread_self(), "qx-clock");
    for (;;) {
      Callback fn;
      {
        MutexLock l(mu_);
        for (;;) {
          if (due_.empty()) {
            CondWait(cv_, mu_, [&]() QX_NO_THREAD_SAFETY_ANALYSIS { return !due_.empty(); });
            continue;
          }
          const SteadyTime deadline = due_.TopDue();
          // Leaves the loop with the lock held, so Pop takes the very callback whose deadline was
          // tested.
          if (std::chrono::steady_clock::now() >= deadline) break;
          // Until the deadline, unless an earlier callback arrives or this one is cancelled.
          const TimerId top = due_.TopId();
          CondWaitUntil(cv_, mu_, deadline, [&]() QX_NO_THREAD_SAFETY_ANALYSIS {
            return due_.empty() || due_.TopId() != top;
          });
        }
        fn = due_.Pop();
      }
      fn(std::chrono::system_clock::now());
    }
  }

  Mutex mu_;
  std::condition_variable cv_;
  detail::TimerHeap due_ QX_GUARDED_BY(mu_);
};

}  // namespace

Clock& RealClock() {
  static Clock* clock = new RealClockImpl();  // never destroyed: its thread outlives main
  return *clock;
}

Clock& RequireClock(Clock* clock, const char* record) {
  if (clock == nullptr) Panic(std::string(record) + ": no clock given");
  return *clock;
}

// The wall clock is kept as a distance from the monotonic time: a start of 1700000000 s gives 3600
// s and a distance of 1699996400 s.
ManualClock::ManualClock(Time start)
    : mono_(SteadyTime(std::chrono::hours(1))),
      wall_minus_mono_(start.time_since_epoch() - std::chrono::hours(1)) {}

Time ManualClock::Now() {
  MutexLock l(mu_);
  return Time(
      std::chrono::duration_cast<Time::duration>(mono_.time_since_epoch() + wall_minus_mono_));
}

SteadyTime ManualClock::Monotonic() {
  MutexLock l(mu_);
  return mono_;
}

Clock::TimerId ManualClock::ScheduleAt(SteadyTime at, Callback fn) {
  MutexLock l(mu_);
  // Keeps every pending due time at or after `mono_`. A past one becomes due now, behind those
  // already due now, and still waits for an Advance.
  const TimerId id = due_.Push(at < mono_ ? mono_ : at, std::move(fn));
  cv_.notify_all();
  return id;
}

bool ManualClock::Cancel(TimerId id) {
  Callback removed;  // destroyed after the lock
  MutexLock l(mu_);
  return due_.Cancel(id, removed);
}

void ManualClock::Advance(Duration d) {
  SteadyTime target;
  {
    MutexLock l(mu_);
    // Fixed before any callback runs. What callbacks schedule up to this moment runs in the same
    // call, so a one-second PeriodicTimer ticks three times in Advance(3s).
    target = AddSaturating(mono_, d);
  }
  for (;;) {
    Callback fn;
    Time at;
    {
      MutexLock l(mu_);
      if (due_.empty() || due_.TopDue() > target) {
        // A callback may have advanced the clock further, and a negative `d` gives an earlier
        // target; monotonic time must not go back.
        if (target > mono_) mono_ = target;
        return;
      }
      if (due_.TopDue() > mono_) mono_ = due_.TopDue();
      at = Time(
          std::chrono::duration_cast<Time::duration>(mono_.time_since_epoch() + wall_minus_mono_));
      fn = due_.Pop();
    }
    fn(at);
  }
}

void ManualClock::AdvanceTo(Time t) {
  const Duration d = t - Now();
  if (d > Duration::zero()) Advance(d);
}

void ManualClock::StepWall(Duration d) {
  MutexLock l(mu_);
  wall_minus_mono_ += d;
}

size_t ManualClock::Pending() {
  MutexLock l(mu_);
  return due_.size();
}

void ManualClock::WaitForPending(size_t n) {
  MutexLock l(mu_);
  CondWait(cv_, mu_, [&]() QX_NO_THREAD_SAFETY_ANALYSIS { return due_.size() >= n; });
}

void SleepFor(Clock& clock, Duration d) {
  // Nothing to cancel once it has fired: the sleeper is done with the clock when it wakes.
  (void)After(clock, d).Recv();
}

Chan<Time> After(Clock& clock, Duration d) {
  // The one slot lets the callback leave the time before a receiver is ready.
  Chan<Time> ch(1);
  clock.Schedule(d, [ch](Time t) { ch.TrySend(t); });
  return ch;
}

Timer::Timer(Clock& clock, Duration d) : clock_(clock) { Reset(d); }

Timer::~Timer() { Stop(); }

// A fired timer keeps its nonzero `id_`, and Cancel answers false because the heap has retired
// that id. Zero means already stopped.
bool Timer::Stop() {
  MutexLock l(mu_);
  if (id_ == 0) return false;
  const bool pending = clock_.Cancel(id_);
  id_ = 0;
  return pending;
}

void Timer::Reset(Duration d) {
  MutexLock l(mu_);
  if (id_ != 0) clock_.Cancel(id_);
  // The callback holds the channel and not the Timer, so one already popped can finish after the
  // Timer is gone.
  Chan<Time> ch = ch_;
  id_ = clock_.Schedule(d, [ch](Time t) { ch.TrySend(t); });
}

// For an interval of 1000 ms and an offset of 2 ms, 1 ms into the interval waits 1 ms, and 400 ms
// into it waits 1000 + 2 - 400 = 602 ms. `interval` must not be zero.
Duration AlignmentWait(Time now, Duration interval, Duration offset) {
  const int64_t unix_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  Duration r(unix_ns % std::chrono::duration_cast<std::chrono::nanoseconds>(interval).count());
  if (r < Duration::zero()) r += interval;  // before 1970
  if (r == offset) return Duration::zero();
  if (r < offset) return offset - r;
  return interval + offset - r;
}

// The state outlives the PeriodicTimer while a callback may still run.
struct PeriodicTimer::State {
  Clock& clock;
  const Duration period;
  const std::optional<Duration> offset;  // aligned to Unix time
  const Chan<Time> ch;
  Mutex mu;
  bool stopped QX_GUARDED_BY(mu) = false;
  Clock::TimerId id QX_GUARDED_BY(mu) = 0;
  // Unaligned ticks are due at start + k*period of monotonic time, so that a late callback does
  // not shift the phase and a step of the wall clock does not move them.
  SteadyTime next QX_GUARDED_BY(mu);

  State(Clock& c, Duration p, std::optional<Duration> o, Chan<Time> out)
      : clock(c), period(p), offset(o), ch(std::move(out)) {}

  void Advance() QX_REQUIRES(mu) {
    if (offset) {
      Duration wait = AlignmentWait(clock.Now(), period, *offset);
      // A moment less than half a period ahead is the one this tick stood for. With a 1 s period,
      // a tick 250 ms early waits 1250 ms; one 10 ms late waits 990 ms.
      if (wait < period / 2) wait += period;
      next = AddSaturating(clock.Monotonic(), wait);
      return;
    }
    next += period;
    const SteadyTime now = clock.Monotonic();
    if (next <= now) {  // we fell behind: skip the missed ticks
      // With a period of 1 s, `next` at 5 s and now at 7.3 s, this adds 2 + 1 periods: the next
      // tick is at 8 s, in phase.
      next += period * ((now - next) / period + 1);
    }
  }

  static void Arm(const std::shared_ptr<State>& self) QX_NO_THREAD_SAFETY_ANALYSIS {
    std::weak_ptr<State> weak = self;
    self->id = self->clock.ScheduleAt(self->next, [weak](Time t) {
      // Declared before the lock, so the mutex is released before the State can be freed.
      auto s = weak.lock();
      if (!s) return;
      MutexLock l(s->mu);
      // Stop may have run after this callback was popped; going on would arm a tick that nobody
      // cancels.
      if (s->stopped) return;
      s->ch.TrySend(t);
      s->Advance();
      Arm(s);
    });
  }
};

PeriodicTimer::PeriodicTimer(Clock& clock, Duration period)
    : st_(std::make_shared<State>(clock, period, std::nullopt, ch_)) {
  if (period <= Duration::zero()) Panic("non-positive period for PeriodicTimer");
  // Held until Arm has stored the id: a tick that fires at once waits here instead of racing with
  // it.
  MutexLock l(st_->mu);
  st_->next = AddSaturating(clock.Monotonic(), period);
  State::Arm(st_);
}

PeriodicTimer::PeriodicTimer(Clock& clock, Duration period, Duration offset)
    : st_(std::make_shared<State>(clock, period, offset, ch_)) {
  if (period <= Duration::zero()) Panic("non-positive period for PeriodicTimer");
  if (offset < Duration::zero() || offset >= period) Panic("PeriodicTimer: offset out of range");
  MutexLock l(st_->mu);
  // The moment in the next period: the wait to this period's, one period on when it is ahead.
  Duration wait = AlignmentWait(clock.Now(), period, offset);
  // A wait of at most `offset` ends within the current period. With 1 s and 2 ms, a start at 1 ms
  // waits 1 + 1000 ms, while a start at 3 ms already waits 999 ms into the next.
  if (wait <= offset) wait += period;
  st_->next = AddSaturating(clock.Monotonic(), wait);
  State::Arm(st_);
}

PeriodicTimer::~PeriodicTimer() { Stop(); }

void PeriodicTimer::Stop() {
  MutexLock l(st_->mu);
  if (st_->stopped) return;
  // Set whatever Cancel returns, since a callback already popped may be waiting for this mutex. A
  // tick left unread stays on the channel.
  st_->stopped = true;
  st_->clock.Cancel(st_->id);
}

}  // namespace qx::runtime
