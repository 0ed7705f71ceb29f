#include "core/runtime/clock.h"

#include <pthread.h>

#include <thread>

namespace qx::runtime {
namespace {

class RealClockImpl final : public Clock {
 public:
  RealClockImpl() {
    std::thread([this] { Loop(); }).detach();
  }

  Time Now() override { return std::chrono::system_clock::now(); }

  TimerId Schedule(Duration d, Callback fn) override {
    MutexLock l(mu_);
    TimerId id = next_id_++;
    due_.emplace(std::chrono::steady_clock::now() + d, std::make_pair(id, std::move(fn)));
    cv_.notify_one();
    return id;
  }

  bool Cancel(TimerId id) override {
    MutexLock l(mu_);
    for (auto it = due_.begin(); it != due_.end(); ++it) {
      if (it->second.first == id) {
        due_.erase(it);
        return true;
      }
    }
    return false;
  }

 private:
  void Loop() {
    pthread_setname_np(pthread_self(), "qx-clock");
    for (;;) {
      Callback fn;
      {
        MutexLock l(mu_);
        CondWait(cv_, mu_, [&]() QX_NO_THREAD_SAFETY_ANALYSIS { return !due_.empty(); });
        auto first = due_.begin();
        auto deadline = first->first;
        if (std::chrono::steady_clock::now() < deadline) {
          CondWaitUntil(cv_, mu_, deadline, [&]() QX_NO_THREAD_SAFETY_ANALYSIS {
            return due_.empty() || due_.begin()->first < deadline;
          });
          continue;  // re-evaluate: time passed, or an earlier timer arrived, or cancelled
        }
        fn = std::move(first->second.second);
        due_.erase(first);
      }
      fn(std::chrono::system_clock::now());
    }
  }

  Mutex mu_;
  std::condition_variable cv_;
  TimerId next_id_ QX_GUARDED_BY(mu_) = 1;
  std::multimap<SteadyTime, std::pair<TimerId, Callback>> due_ QX_GUARDED_BY(mu_);
};

}  // namespace

Clock& RealClock() {
  static Clock* clock = new RealClockImpl();  // never destroyed: its thread outlives main
  return *clock;
}

ManualClock::ManualClock(Time start) : now_(start) {}

Time ManualClock::Now() {
  MutexLock l(mu_);
  return now_;
}

Clock::TimerId ManualClock::Schedule(Duration d, Callback fn) {
  MutexLock l(mu_);
  TimerId id = next_id_++;
  due_.emplace(now_ + (d.count() > 0 ? d : Duration(0)), std::make_pair(id, std::move(fn)));
  cv_.notify_all();
  return id;
}

bool ManualClock::Cancel(TimerId id) {
  MutexLock l(mu_);
  for (auto it = due_.begin(); it != due_.end(); ++it) {
    if (it->second.first == id) {
      due_.erase(it);
      return true;
    }
  }
  return false;
}

void ManualClock::Advance(Duration d) { AdvanceTo(Now() + d); }

void ManualClock::AdvanceTo(Time t) {
  for (;;) {
    Callback fn;
    Time at;
    {
      MutexLock l(mu_);
      if (due_.empty() || due_.begin()->first > t) {
        if (t > now_) now_ = t;
        return;
      }
      auto first = due_.begin();
      at = first->first;
      if (at > now_) now_ = at;
      fn = std::move(first->second.second);
      due_.erase(first);
    }
    fn(at);
  }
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
  Timer t(clock, d);
  (void)t.C().Recv();
}

Chan<Time> After(Clock& clock, Duration d) {
  Chan<Time> ch(1);
  clock.Schedule(d, [ch](Time t) { ch.TrySend(t); });
  return ch;
}

Timer::Timer(Clock& clock, Duration d) : clock_(clock) { Reset(d); }

Timer::~Timer() { Stop(); }

bool Timer::Stop() {
  MutexLock l(mu_);
  if (id_ == 0) return false;
  bool pending = clock_.Cancel(id_);
  id_ = 0;
  return pending;
}

void Timer::Reset(Duration d) {
  MutexLock l(mu_);
  if (id_ != 0) clock_.Cancel(id_);
  Chan<Time> ch = ch_;
  id_ = clock_.Schedule(d, [ch](Time t) { ch.TrySend(t); });
}

// The state outlives the PeriodicTimer while a callback may still run.
struct PeriodicTimer::State {
  Clock& clock;
  Duration period;
  Chan<Time> ch;
  Mutex mu;
  bool stopped QX_GUARDED_BY(mu) = false;
  Clock::TimerId id QX_GUARDED_BY(mu) = 0;
  // Ticks are due at start + k*period, so that a late callback does not shift the phase.
  Time next QX_GUARDED_BY(mu);

  State(Clock& c, Duration p, Chan<Time> out) : clock(c), period(p), ch(std::move(out)) {}

  static void Arm(const std::shared_ptr<State>& self) QX_NO_THREAD_SAFETY_ANALYSIS {
    Duration wait = self->next - self->clock.Now();
    std::weak_ptr<State> weak = self;
    self->id = self->clock.Schedule(wait, [weak](Time t) {
      auto s = weak.lock();
      if (!s) return;
      MutexLock l(s->mu);
      if (s->stopped) return;
      s->ch.TrySend(t);
      s->next += s->period;
      if (s->next <= t) {  // we fell behind: skip the missed ticks
        auto behind = (t - s->next) / s->period + 1;
        s->next += s->period * behind;
      }
      Arm(s);
    });
  }
};

PeriodicTimer::PeriodicTimer(Clock& clock, Duration period)
    : st_(std::make_shared<State>(clock, period, ch_)) {
  MutexLock l(st_->mu);
  st_->next = clock.Now() + period;
  State::Arm(st_);
}

PeriodicTimer::~PeriodicTimer() { Stop(); }

void PeriodicTimer::Stop() {
  MutexLock l(st_->mu);
  if (st_->stopped) return;
  st_->stopped = true;
  st_->clock.Cancel(st_->id);
}

}  // namespace qx::runtime
