// Shared tickers: one periodic timer whose ticks are handed to any number of named
// subscriptions, each with a queue of one slot.
//
// A subscriber that has not read the previous tick never holds up the ticker or the others:
// its unread tick is taken back, counted as dropped, and replaced, so a slow subscriber always
// sees the latest tick. Typical use by a periodic task:
//
//   auto sub = ticker->Subscribe("Collector");
//   auto ch = sub->C();
//   while (auto t = ch.Recv()) Collect(*t);
//   sub->Unsubscribe();
//
// Shutdown calls Stop, which closes every queue, and then waits on FinishCh, which is raised
// once the ticker is stopped and every subscription has been withdrawn.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/runtime/clock.h"
#include "core/runtime/oneshot.h"
#include "core/runtime/taskgroup.h"

namespace qx::runtime {
class Context;
}

namespace qx::polytick {

// One named subscription. All operations take the owning ticker's lock.
class Subscriber {
 public:
  virtual ~Subscriber() = default;

  // Marks the subscription started (only started ones receive ticks) and returns its one-slot
  // queue of tick times. The queue is closed when the subscription is withdrawn, nuked or
  // replaced, or when the ticker stops.
  virtual runtime::Chan<runtime::Time> C() = 0;
  virtual const std::string& Name() const = 0;
  // Closes the queue; the subscription still holds back the finish signal until Unsubscribe.
  virtual void Nuke() = 0;
  // For `pct` in 1..99, closes the queue once fewer than 100-pct percent of the last 32
  // deliveries found the slot free (a run of lost ticks counts once); any other value turns
  // the rule off.
  virtual void NukeOnDroppedRate(int pct) = 0;
  virtual bool NukedByDroppedRate() = 0;
  // Every n-th tick from now on: the first one after n-phase-1 skipped ticks when
  // 0 <= phase < n, else the next one. n < 1: no more ticks. Changing the period takes back an
  // unread tick without counting it as dropped.
  virtual void SetPeriod(int64_t n, int64_t phase) = 0;
  // Withdraws the subscription and closes its queue; a second call does nothing.
  virtual void Unsubscribe() = 0;
  // Runs `fn` with each tick on `worker` instead of putting the tick on the queue, so that a
  // task whose ticks find little to do costs no wake-up of its own; returns once the queue is
  // closed (Nuke, Unsubscribe, Stop; `fn` may Nuke) and no call of `fn` runs any more. Ticks
  // are dropped and counted as for the queue: a tick that finds the previous one still waiting
  // to run replaces it. An exception that escapes `fn` closes the queue and is rethrown here.
  // (The ticker's subscriptions do so; this fallback, for other implementations, runs `fn` on
  // the calling task.)
  virtual void RunOnWorker(const std::function<void(runtime::Time)>& fn, runtime::WorkQueue&) {
    const auto ch = C();
    while (auto t = ch.Recv()) fn(*t);
  }
  // The two halves of RunOnWorker, for a task that waits on other queues meanwhile: from now on
  // the ticks run `fn` (which must outlive AwaitWorker) on `worker`, and C() only closes. Once
  // C() is closed, AwaitWorker waits until no call of `fn` runs and rethrows what escaped it.
  // (The fallbacks leave the ticks on the queue: the task hands them to `fn` itself.)
  virtual void StartOnWorker(const std::function<void(runtime::Time)>&, runtime::WorkQueue&) {}
  virtual void AwaitWorker() {}
  // For a task that can tell before a tick comes that it would find nothing to do: while
  // `idle` answers true, a tick that finds the slot free is not put on the queue but counts as
  // read at once (not dropped, and it wakes nobody); TakeIdleTicks tells how many passed so
  // since it was last asked. `idle` runs on the ticker's delivery with its lock held: it must be
  // quick and take no lock but a channel's. An empty one ends it. (The fallbacks put every tick
  // on the queue.)
  virtual void SkipWhileIdle(std::function<bool()>) {}
  virtual int64_t TakeIdleTicks() { return 0; }
};

// Asks for every n-th tick only, the first after n-phase-1 skipped ones (Subscriber::SetPeriod).
// A task that can tell ahead which ticks will find it something to do takes this rather than
// its subscription, so that its tests can stand in for the ticker.
using Pace = std::function<void(int64_t n, int64_t phase)>;

// The pace of `sub`, which it keeps.
Pace PaceOf(std::shared_ptr<Subscriber> sub);

// Turns the ticks on (every one) or off (none): for a task that has something to do only at
// times, and knows when.
using TickSwitch = std::function<void(bool on)>;

// The switch of `sub`, which it keeps.
TickSwitch SwitchOf(std::shared_ptr<Subscriber> sub);

// For a ticker of one tick a second, and a task due `ahead` seconds from now: asks for every
// tick from two seconds before then on, and for at least one in 30 before that, so that a step
// of the wall clock is seen within 30 seconds. No `pace`: nothing is asked.
void PaceAhead(const Pace& pace, int64_t ahead);

class Ticker {
 public:
  virtual ~Ticker() = default;

  // Ticks taken back from any subscription.
  virtual int64_t Dropped() = 0;
  // Dropped ticks per subscription name, and the ticker's total under "ticker".
  virtual std::map<std::string, int64_t> DroppedDetails() = 0;
  // A subscription whose queue is closed at once: it never receives a tick but holds back the
  // finish signal until withdrawn.
  virtual std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) = 0;
  // Raised once the ticker is stopped and no subscription is left.
  virtual runtime::OneShot FinishCh() = 0;
  virtual bool IsSubscribed(const std::string& name) = 0;
  // Stops the ticker and closes every open queue; a second call does nothing.
  virtual void Stop() = 0;
  virtual runtime::OneShot StopCh() = 0;
  virtual bool Stopped() = 0;
  // Adds a subscription under `name`. One already held under that name is replaced: its queue
  // is closed, its later Unsubscribe does nothing, and its dropped count carries over. After
  // Stop the new queue is closed at once.
  virtual std::shared_ptr<Subscriber> Subscribe(const std::string& name) = 0;
  // Stops the ticker when `ctx` is done first. Returns this ticker.
  virtual std::shared_ptr<Ticker> WithContext(const runtime::Context& ctx) = 0;
};

// A ticker firing every `interval` (> 0). For `offset` >= 0 the first tick falls `offset` past
// a multiple of `interval` of Unix time (at once when the clock is there now) and is followed
// by one every `interval`; a negative `offset` means no alignment (first tick one interval from
// now). Returns at once; the ticker runs until Stop. Waits are measured on the clock's monotonic
// time and ticks carry its wall-clock time: when the wall clock is stepped, ticks keep coming
// every `interval`, and those of an aligned ticker fall on the aligned moments again from the
// next tick on. A non-positive `interval` is a bug (runtime::Panic).
std::shared_ptr<Ticker> New(runtime::Duration interval, runtime::Duration offset,
                            runtime::Clock& clock);

// Tests only: runs `fn` on the calling task with the lock of `ticker` (made by New) held, as a
// subscriber operation that stalls while it holds the lock would.
void HoldLockForTest(Ticker& ticker, const std::function<void()>& fn);

}  // namespace qx::polytick
