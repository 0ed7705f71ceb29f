#include "core/polytick/polytick.h"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <exception>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/runtime/context.h"
#include "core/runtime/mutex.h"
#include "core/runtime/task.h"
#include "core/runtime/taskgroup.h"

namespace qx::polytick {
namespace {

using runtime::AlignmentWait;
using runtime::Chan;
using runtime::Duration;
using runtime::MutexLock;
using runtime::Time;

// Outcomes of the last 32 deliveries, newest in the lowest bit: 1 for a tick that found the
// slot free, 0 for one that had to take back an unread tick.
struct MovingAverage {
  static constexpr uint32_t kMaxSamples = 31;

  uint32_t val = 0;
  uint32_t samples = 0;

  void Add(bool ok) {
    val = (val << 1) | (ok ? 1u : 0u);
    if (samples < kMaxSamples) ++samples;
  }
  bool Full() const { return samples >= kMaxSamples; }
  int Pct() const { return std::popcount(val) * 100 / 32; }
};

// The state of one subscription. Apart from the constants, every field is guarded by the
// owning ticker's lock; the analysis cannot tie them to it, so only TickerImpl's *Locked
// helpers and Sub* operations touch them.
struct Sub {
  Sub(std::string n, int64_t carried) : name(std::move(n)), dropped(carried) {}

  const std::string name;
  const Chan<Time> ch{1};
  bool started = false;
  bool ch_closed = false;
  // Left the table, or was replaced there: its Unsubscribe must not touch the table.
  bool unsubscribed = false;
  bool nuked_by_lost_ticks = false;
  bool last_tick_lost = false;
  int64_t dropped = 0;
  int64_t period = 1;  // 0: never
  int64_t ticks_to_skip = 0;
  int min_success_pct = 0;  // 0: the lost-tick rule is off
  MovingAverage success;
  std::function<bool()> idle;  // SkipWhileIdle
  int64_t idle_ticks = 0;      // passed over since TakeIdleTicks
  // Worker-driven (RunOnWorker): the ticks run `on_tick` on `worker` instead of filling `ch`.
  // `on_tick` is set and cleared only while no call runs, so the call reads it unlocked.
  const std::function<void(Time)>* on_tick = nullptr;
  runtime::WorkQueue* worker = nullptr;
  std::optional<Time> pending;  // the tick the queued call is to run
  bool queued = false;          // a call is on the worker's queue
  bool running = false;         // `on_tick` runs now
  std::exception_ptr failure;   // what escaped `on_tick`
};

// The ticks whose clock callback found the ticker's lock taken (a subscriber operation holds it):
// this worker waits for the lock, so that the clock's thread, which runs every timer of the
// process, never does.
runtime::WorkQueue& LateTicks() {
  static auto* q = new runtime::WorkQueue("qx-tick-late", 1, 256);  // used until exit
  return *q;
}

// A tick that could not be handed to the worker either tries again after this.
constexpr Duration kLateRetry = std::chrono::milliseconds(10);

class TickerImpl final : public Ticker, public std::enable_shared_from_this<TickerImpl> {
 public:
  TickerImpl(Duration interval, Duration offset, runtime::Clock& clock)
      : interval_(interval), offset_(offset), clock_(clock) {}

  // Arms the first wait (the alignment wait of an aligned ticker).
  void Start() QX_EXCLUDES(mu_);

  int64_t Dropped() override {
    MutexLock l(mu_);
    return dropped_;
  }

  std::map<std::string, int64_t> DroppedDetails() override {
    MutexLock l(mu_);
    std::map<std::string, int64_t> out;
    for (const auto& [name, sub] : subs_) out[name] = sub->dropped;
    out["ticker"] = dropped_;
    return out;
  }

  std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) override {
    return Add(name, /*dry=*/true);
  }

  runtime::OneShot FinishCh() override { return finish_; }

  bool IsSubscribed(const std::string& name) override {
    MutexLock l(mu_);
    return subs_.count(name) != 0;
  }

  void Stop() override {
    runtime::DeferWakeups defer;
    MutexLock l(mu_);
    if (stopped_) return;
    stopped_ = true;
    stop_.Raise();
    // Under the lock, so that no tick is delivered and the clock is not touched after Stop
    // has returned.
    if (timer_ != 0) clock_.Cancel(timer_);
    timer_ = 0;
    CloseAllLocked();
    MaybeFinishLocked();
  }

  runtime::OneShot StopCh() override { return stop_; }

  bool Stopped() override {
    MutexLock l(mu_);
    return stopped_;
  }

  std::shared_ptr<Subscriber> Subscribe(const std::string& name) override {
    return Add(name, /*dry=*/false);
  }

  std::shared_ptr<Ticker> WithContext(const runtime::Context& ctx) override {
    auto self = shared_from_this();
    runtime::Go("polytick-ctx", [self, ctx] {
      if (runtime::Select().Recv(self->stop_.C()).Recv(ctx.Done()).Wait() == 1) self->Stop();
    });
    return self;
  }

  // Subscriber operations, on behalf of the handles.
  Chan<Time> SubC(Sub& s) QX_EXCLUDES(mu_) {
    MutexLock l(mu_);
    s.started = true;
    return s.ch;
  }

  void SubNuke(Sub& s) QX_EXCLUDES(mu_) {
    MutexLock l(mu_);
    CloseLocked(s);
  }

  void SubNukeOnDroppedRate(Sub& s, int pct) QX_EXCLUDES(mu_) {
    MutexLock l(mu_);
    s.min_success_pct = pct >= 1 && pct <= 99 ? 100 - pct : 0;
    s.success = MovingAverage{};
    s.last_tick_lost = false;
  }

  bool SubNukedByDroppedRate(Sub& s) QX_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return s.nuked_by_lost_ticks;
  }

  void SubSkipWhileIdle(Sub& s, std::function<bool()> idle) QX_EXCLUDES(mu_) {
    std::function<bool()> old;  // destroyed after the lock
    MutexLock l(mu_);
    old = std::exchange(s.idle, std::move(idle));
  }

  int64_t SubTakeIdleTicks(Sub& s) QX_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return std::exchange(s.idle_ticks, 0);
  }

  void SubSetPeriod(Sub& s, int64_t n, int64_t phase) QX_EXCLUDES(mu_);
  void SubUnsubscribe(Sub& s) QX_EXCLUDES(mu_);
  Chan<Time> SubStartOnWorker(const std::shared_ptr<Sub>& s, const std::function<void(Time)>& fn,
                              runtime::WorkQueue& worker) QX_EXCLUDES(mu_);
  void SubAwaitWorker(Sub& s) QX_EXCLUDES(mu_);

  void RunLocked(const std::function<void()>& fn) QX_EXCLUDES(mu_) {
    MutexLock l(mu_);
    fn();
  }

 private:
  std::shared_ptr<Subscriber> Add(const std::string& name, bool dry) QX_EXCLUDES(mu_);
  // The clock's callback: hands out the tick stamped `t` and arms the next one, or, when the
  // lock is taken, leaves that to the late worker. It never waits.
  void Fire(Time t) QX_EXCLUDES(mu_);
  // On the late worker: what Fire could not do without waiting.
  void FireLate(Time t) QX_EXCLUDES(mu_);
  void FireLocked(Time t) QX_REQUIRES(mu_);
  void ArmLocked(Duration wait) QX_REQUIRES(mu_);
  // The wait until the next tick, from a tick that fires now.
  Duration NextWaitLocked() QX_REQUIRES(mu_);

  void DeliverLocked(Time t) QX_REQUIRES(mu_);
  void DeliverOneLocked(const std::shared_ptr<Sub>& sp, Time t) QX_REQUIRES(mu_);
  // Takes back an unread tick (on the queue, or waiting for the worker); true when there was one.
  bool TakeBackLocked(Sub& s) QX_REQUIRES(mu_);
  // Hands `t` to the queue or, for a worker-driven subscription, to its worker.
  void PutLocked(const std::shared_ptr<Sub>& s, Time t) QX_REQUIRES(mu_);
  // The worker's call: runs the pending tick of `s`, unless its queue has been closed.
  void RunPending(Sub& s) QX_EXCLUDES(mu_);
  void CloseLocked(Sub& s) QX_REQUIRES(mu_) {
    if (s.ch_closed) return;
    s.ch_closed = true;
    s.ch.Close();
  }
  void CloseAllLocked() QX_REQUIRES(mu_) {
    for (auto& entry : subs_) CloseLocked(*entry.second);
  }
  void MaybeFinishLocked() QX_REQUIRES(mu_) {
    if (stopped_ && subs_.empty()) finish_.Raise();
  }

  const Duration interval_;
  const Duration offset_;
  runtime::Clock& clock_;
  const runtime::OneShot stop_;
  const runtime::OneShot finish_;

  runtime::Mutex mu_;
  std::condition_variable idle_;  // a worker's call of `on_tick` has returned
  std::unordered_map<std::string, std::shared_ptr<Sub>> subs_ QX_GUARDED_BY(mu_);
  runtime::Clock::TimerId timer_ QX_GUARDED_BY(mu_) = 0;
  // Monotonic due time of the pending tick.
  runtime::SteadyTime due_ QX_GUARDED_BY(mu_);
  bool stopped_ QX_GUARDED_BY(mu_) = false;
  int64_t dropped_ QX_GUARDED_BY(mu_) = 0;
};

// The handle holds the ticker and the subscription's state; the ticker's table holds only the
// state, so there is no reference cycle.
class SubscriberHandle final : public Subscriber {
 public:
  SubscriberHandle(std::shared_ptr<TickerImpl> owner, std::shared_ptr<Sub> sub)
      : owner_(std::move(owner)), sub_(std::move(sub)) {}

  Chan<Time> C() override { return owner_->SubC(*sub_); }
  const std::string& Name() const override { return sub_->name; }
  void Nuke() override { owner_->SubNuke(*sub_); }
  void NukeOnDroppedRate(int pct) override { owner_->SubNukeOnDroppedRate(*sub_, pct); }
  bool NukedByDroppedRate() override { return owner_->SubNukedByDroppedRate(*sub_); }
  void SetPeriod(int64_t n, int64_t phase) override { owner_->SubSetPeriod(*sub_, n, phase); }
  void Unsubscribe() override { owner_->SubUnsubscribe(*sub_); }
  void RunOnWorker(const std::function<void(Time)>& fn, runtime::WorkQueue& worker) override {
    const Chan<Time> ch = owner_->SubStartOnWorker(sub_, fn, worker);
    while (ch.Recv()) {
    }
    owner_->SubAwaitWorker(*sub_);
  }
  void StartOnWorker(const std::function<void(Time)>& fn, runtime::WorkQueue& worker) override {
    (void)owner_->SubStartOnWorker(sub_, fn, worker);
  }
  void AwaitWorker() override { owner_->SubAwaitWorker(*sub_); }
  void SkipWhileIdle(std::function<bool()> idle) override {
    owner_->SubSkipWhileIdle(*sub_, std::move(idle));
  }
  int64_t TakeIdleTicks() override { return owner_->SubTakeIdleTicks(*sub_); }

 private:
  const std::shared_ptr<TickerImpl> owner_;
  const std::shared_ptr<Sub> sub_;
};

// Ticks are scheduled on the monotonic time, so that a step of the wall clock can neither stall
// the ticker nor make it race, and stamped with the wall-clock time. An aligned ticker takes each
// wait from the wall clock anew, so that after a step its ticks fall on the aligned moments
// again from the next tick on.
void TickerImpl::Start() {
  runtime::DeferWakeups defer;
  MutexLock l(mu_);
  if (offset_ < Duration::zero()) {
    ArmLocked(interval_);
    return;
  }
  const Duration wait = AlignmentWait(clock_.Now(), interval_, offset_);
  if (wait > Duration::zero()) {
    ArmLocked(wait);
    return;
  }
  // Aligned already: the first tick is now.
  DeliverLocked(clock_.Now());
  ArmLocked(interval_);
}

void TickerImpl::ArmLocked(Duration wait) {
  due_ = runtime::AddSaturating(clock_.Monotonic(), wait);
  timer_ = clock_.ScheduleAt(due_, [self = shared_from_this()](Time t) { self->Fire(t); });
}

Duration TickerImpl::NextWaitLocked() {
  if (offset_ < Duration::zero()) {
    // Every interval from the start; ticks missed while the process stood still are skipped.
    const runtime::SteadyTime now = clock_.Monotonic();
    runtime::SteadyTime next = due_ + interval_;
    if (next <= now) next += interval_ * ((now - next) / interval_ + 1);
    return next - now;
  }
  // The next aligned moment, unless it is less than half an interval away: the tick that fires
  // now stands for the aligned moment nearest to it.
  Duration wait = AlignmentWait(clock_.Now(), interval_, offset_);
  if (wait < interval_ / 2) wait += interval_;
  return wait;
}

void TickerImpl::Fire(Time t) {
  // The subscribers wake once the lock is released: they would wait for it otherwise.
  runtime::DeferWakeups defer;
  if (mu_.TryLock()) {
    MutexLock l(mu_, std::adopt_lock);
    FireLocked(t);
    return;
  }
  // No timer is armed until this tick is out, so at most one per ticker waits on the worker.
  auto self = shared_from_this();
  if (LateTicks().Post([self, t] { self->FireLate(t); })) return;
  clock_.Schedule(kLateRetry, [self, t](Time) { self->Fire(t); });
}

void TickerImpl::FireLate(Time t) {
  runtime::DeferWakeups defer;
  MutexLock l(mu_);
  FireLocked(t);
}

void TickerImpl::FireLocked(Time t) {
  if (stopped_) return;
  DeliverLocked(t);
  ArmLocked(NextWaitLocked());
}

void TickerImpl::DeliverLocked(Time t) {
  for (auto& entry : subs_) DeliverOneLocked(entry.second, t);
}

bool TickerImpl::TakeBackLocked(Sub& s) {
  if (s.on_tick == nullptr) return s.ch.Drain1();
  const bool had = s.pending.has_value();
  s.pending.reset();
  return had;
}

void TickerImpl::PutLocked(const std::shared_ptr<Sub>& s, Time t) {
  if (s->on_tick == nullptr) {
    (void)s->ch.TrySend(t);
    return;
  }
  s->pending = t;
  if (s->queued) return;
  s->queued = s->worker->Post([self = shared_from_this(), s] { self->RunPending(*s); });
  if (!s->queued) {  // the worker is full: the tick is lost as if it had been taken back
    s->pending.reset();
    ++s->dropped;
    ++dropped_;
  }
}

void TickerImpl::RunPending(Sub& s) {
  Time t;
  {
    MutexLock l(mu_);
    s.queued = false;
    if (s.ch_closed || !s.pending || s.on_tick == nullptr) return;
    t = *s.pending;
    s.pending.reset();
    s.running = true;
  }
  std::exception_ptr failure;
  try {
    (*s.on_tick)(t);
  } catch (...) {
    failure = std::current_exception();
  }
  {
    runtime::DeferWakeups defer;
    MutexLock l(mu_);
    s.running = false;
    if (failure) {
      s.failure = std::move(failure);  // the waiting task holds the only reference
      CloseLocked(s);
    }
  }
  idle_.notify_all();
}

Chan<Time> TickerImpl::SubStartOnWorker(const std::shared_ptr<Sub>& s,
                                        const std::function<void(Time)>& fn,
                                        runtime::WorkQueue& worker) {
  MutexLock l(mu_);
  s->started = true;
  if (!s->ch_closed) {
    s->on_tick = &fn;
    s->worker = &worker;
    // A tick delivered before the switch runs on the worker too.
    Time early;
    if (s->ch.TryRecv(early) == runtime::RecvStatus::kValue) PutLocked(s, early);
  }
  return s->ch;
}

void TickerImpl::SubAwaitWorker(Sub& s) {
  std::exception_ptr failure;
  {
    MutexLock l(mu_);
    CondWait(idle_, mu_, [&]() QX_NO_THREAD_SAFETY_ANALYSIS { return !s.running; });
    s.on_tick = nullptr;
    s.pending.reset();
    failure = std::exchange(s.failure, nullptr);
  }
  if (failure) std::rethrow_exception(failure);
}

void TickerImpl::DeliverOneLocked(const std::shared_ptr<Sub>& sp, Time t) {
  Sub& s = *sp;
  if (!s.started || s.ch_closed) return;
  if (s.ticks_to_skip != 0) {
    --s.ticks_to_skip;
    return;
  }
  s.ticks_to_skip = s.period - 1;
  if (TakeBackLocked(s)) {
    ++s.dropped;
    ++dropped_;
    // A run of lost ticks records a single outcome.
    if (s.min_success_pct > 0 && !s.last_tick_lost) {
      s.last_tick_lost = true;
      const bool full = s.success.Full();
      s.success.Add(false);
      if (full && s.success.Pct() < s.min_success_pct) {
        s.nuked_by_lost_ticks = true;
        CloseLocked(s);
        return;
      }
    }
  } else {
    if (s.min_success_pct > 0) {
      s.last_tick_lost = false;
      s.success.Add(true);
    }
    // The task would read this tick at once and find nothing to do.
    if (s.idle && s.idle()) {
      ++s.idle_ticks;
      return;
    }
  }
  PutLocked(sp, t);
}

void TickerImpl::SubSetPeriod(Sub& s, int64_t n, int64_t phase) {
  MutexLock l(mu_);
  bool changed = true;
  if (n < 1) {
    s.period = 0;
    s.ticks_to_skip = -1;
  } else {
    changed = n != s.period;
    s.period = n;
    s.ticks_to_skip = phase >= 0 && phase < n ? n - phase - 1 : 0;
  }
  // A tick read after the change must follow the new period; the one taken back counts as
  // one of the ticks skipped.
  if (changed && s.started && !s.ch_closed && TakeBackLocked(s) && s.ticks_to_skip > 0) {
    --s.ticks_to_skip;
  }
}

void TickerImpl::SubUnsubscribe(Sub& s) {
  MutexLock l(mu_);
  if (!s.unsubscribed) {
    s.unsubscribed = true;
    subs_.erase(s.name);
  }
  CloseLocked(s);
  MaybeFinishLocked();
}

std::shared_ptr<Subscriber> TickerImpl::Add(const std::string& name, bool dry) {
  MutexLock l(mu_);
  int64_t carried = 0;
  auto it = subs_.find(name);
  if (it != subs_.end()) {
    Sub& old = *it->second;
    carried = old.dropped;
    // Marked even when its queue was already closed, so that the old holder's Unsubscribe can
    // never withdraw its successor.
    old.unsubscribed = true;
    CloseLocked(old);
  }
  auto sub = std::make_shared<Sub>(name, carried);
  if (stopped_ || dry) CloseLocked(*sub);
  subs_.insert_or_assign(name, sub);
  return std::make_shared<SubscriberHandle>(shared_from_this(), std::move(sub));
}

}  // namespace

void HoldLockForTest(Ticker& ticker, const std::function<void()>& fn) {
  auto* impl = dynamic_cast<TickerImpl*>(&ticker);
  if (impl == nullptr) runtime::Panic("HoldLockForTest: not a ticker of polytick::New");
  impl->RunLocked(fn);
}

std::shared_ptr<Ticker> New(Duration interval, Duration offset, runtime::Clock& clock) {
  if (interval <= Duration::zero()) runtime::Panic("non-positive interval for polytick.New");
  (void)LateTicks();  // its task starts here rather than on the clock's thread
  auto t = std::make_shared<TickerImpl>(interval, offset, clock);
  t->Start();
  return t;
}

Pace PaceOf(std::shared_ptr<Subscriber> sub) {
  return [sub = std::move(sub)](int64_t n, int64_t phase) { sub->SetPeriod(n, phase); };
}

TickSwitch SwitchOf(std::shared_ptr<Subscriber> sub) {
  return [sub = std::move(sub)](bool on) { sub->SetPeriod(on ? 1 : 0, 0); };
}

void PaceAhead(const Pace& pace, int64_t ahead) {
  constexpr int64_t kMostTicksSkipped = 30;
  if (pace) pace(std::clamp<int64_t>(ahead - 2, 1, kMostTicksSkipped), 0);
}

}  // namespace qx::polytick
