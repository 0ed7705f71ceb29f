#include "core/runtime/chan.h"

#include <algorithm>
#include <functional>

#include "core/runtime/clock.h"

namespace qx::runtime {
namespace detail {

namespace {

struct ThreadWakes {
  int depth = 0;
  std::vector<std::shared_ptr<Waiter>> pending;  // keeps its capacity: no allocation per wake
};

ThreadWakes& Wakes() {
  thread_local ThreadWakes w;
  return w;
}

}  // namespace

void Wake(const std::shared_ptr<Waiter>& w) {
  ThreadWakes& t = Wakes();
  if (t.depth > 0) {
    t.pending.push_back(w);
  } else {
    w->Finish();
  }
}

void FlushWakeups() {
  ThreadWakes& t = Wakes();
  // A Finish never parks, so nothing is added while this runs.
  for (const auto& w : t.pending) w->Finish();
  t.pending.clear();
}

int Waiter::Wait(const std::optional<SteadyTime>& steady_deadline) {
  FlushWakeups();
  MutexLock l(mu);
  auto ready = [&]() QX_NO_THREAD_SAFETY_ANALYSIS { return done || expired; };
  if (steady_deadline) {
    CondWaitUntil(cv, mu, *steady_deadline, ready);
  } else {
    CondWait(cv, mu, ready);
  }
  if (expired) return kCancelled;
  if (!done) {  // the steady deadline passed
    int w = kWaiting;
    if (state.compare_exchange_strong(w, kCancelled, std::memory_order_acq_rel)) return kCancelled;
    // Claimed just before the deadline: the counterpart is handing the value over.
    CondWait(cv, mu, [&]() QX_NO_THREAD_SAFETY_ANALYSIS { return done; });
  }
  return state.load(std::memory_order_acquire);
}

namespace {

// The locks of a select's channels, each once, taken in address order and held for the
// object's life. A set chosen at run time is beyond the thread-safety analysis: unchecked.
class ChannelLocks {
 public:
  explicit ChannelLocks(std::vector<Mutex*> locks) QX_NO_THREAD_SAFETY_ANALYSIS
      : locks_(std::move(locks)) {
    std::sort(locks_.begin(), locks_.end(), std::less<Mutex*>());
    locks_.erase(std::unique(locks_.begin(), locks_.end()), locks_.end());
    for (Mutex* m : locks_) m->Lock();
  }
  ~ChannelLocks() QX_NO_THREAD_SAFETY_ANALYSIS {
    for (Mutex* m : locks_) m->Unlock();
  }
  ChannelLocks(const ChannelLocks&) = delete;
  ChannelLocks& operator=(const ChannelLocks&) = delete;

 private:
  std::vector<Mutex*> locks_;
};

}  // namespace

}  // namespace detail

DeferWakeups::DeferWakeups() { ++detail::Wakes().depth; }

DeferWakeups::~DeferWakeups() {
  if (--detail::Wakes().depth == 0) detail::FlushWakeups();
}

int Select::WaitFor(Duration d, Clock& clock) {
  const Deadline until{clock, AddSaturating(clock.Monotonic(), d)};
  return Run(&until, false);
}

int Select::TryEach() {
  const size_t n = cases_.size();
  const size_t start = detail::FastRand() % n;
  for (size_t i = 0; i < n; ++i) {
    const size_t k = (start + i) % n;
    detail::ChanBase* c = cases_[k]->chan();
    if (c == nullptr) continue;
    MutexLock l(c->mu());
    if (cases_[k]->TryLocked()) return static_cast<int>(k);
  }
  return kSelectDefault;
}

int Select::TryLockedAll(size_t start) {
  const size_t n = cases_.size();
  for (size_t i = 0; i < n; ++i) {
    const size_t k = (start + i) % n;
    if (cases_[k]->chan() != nullptr && cases_[k]->TryLocked()) return static_cast<int>(k);
  }
  return kSelectDefault;
}

int Select::Run(const Deadline* until, bool nonblocking) {
  DeferWakeups defer;  // a case that completes a parked party wakes it after the locks
  const size_t n = cases_.size();
  if (n > 0) {
    const int k = TryEach();
    if (k != kSelectDefault) return k;
  }
  if (nonblocking) return kSelectDefault;
  if (until != nullptr && until->clock.Monotonic() >= until->at) return kSelectTimeout;

  // Look again with every lock held, and park on every channel before letting go.
  std::shared_ptr<detail::Waiter> w;
  {
    std::vector<Mutex*> mus;
    mus.reserve(n);
    for (const auto& c : cases_) {
      if (c->chan() != nullptr) mus.push_back(&c->chan()->mu());
    }
    const detail::ChannelLocks held(std::move(mus));
    if (n > 0) {
      const int k = TryLockedAll(detail::FastRand() % n);
      if (k != kSelectDefault) return k;
    }
    // Shared, so that a clock callback that fires as the select returns finds it alive.
    w = std::make_shared<detail::Waiter>();
    for (size_t i = 0; i < n; ++i) {
      if (cases_[i]->chan() != nullptr) cases_[i]->ParkLocked(w, static_cast<int>(i));
    }
  }

  std::optional<SteadyTime> steady_deadline;
  Clock::TimerId timer = 0;
  if (until != nullptr) {
    if (until->clock.IsSteady()) {
      steady_deadline = until->at;
    } else {
      std::weak_ptr<detail::Waiter> weak = w;
      timer = until->clock.ScheduleAt(until->at, [weak](Time) {
        if (auto x = weak.lock()) x->Expire();
      });
      if (until->clock.Monotonic() >= until->at) w->Expire();
    }
  }
  const int fired = w->Wait(steady_deadline);
  if (timer != 0) until->clock.Cancel(timer);
  for (const auto& c : cases_) {
    if (c->chan() == nullptr) continue;
    MutexLock l(c->chan()->mu());
    c->UnparkLocked();
  }
  if (fired < 0) return kSelectTimeout;
  cases_[static_cast<size_t>(fired)]->Finish();
  return fired;
}

}  // namespace qx::runtime
