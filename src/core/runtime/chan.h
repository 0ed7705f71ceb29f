// Bounded, closable channels and `Select` over several of them.
//
// DESIGN
// A `Chan<T>` is a cheap, copyable handle on shared channel state: every copy names the same
// channel. The state is a ring buffer of fixed capacity and two queues of blocked parties
// (receivers and senders), guarded by one mutex. Closing is done once, by the producer (or by
// whoever owns the channel's end of life); a second `Close` returns false. A receive on a closed
// channel drains what is buffered and then reports "closed". A send on a closed channel never
// aborts: it reports failure to the sender and drops the value, because shutdown closes queues
// while late producers may still write.
//
// Hand-off. A party that cannot proceed (a blocked `Send`/`Recv`, or a `Select` none of whose
// cases is ready) parks one entry per case on the queues of the channels involved, all sharing one
// `Waiter`. The party that later makes a case possible (a send meeting a parked receiver, a
// receive meeting a parked sender, a close) claims the waiter with one atomic exchange and moves
// the value straight between the two parties under the channel's lock, then wakes the waiter.
// A waiter is claimed at most once, so a select commits to exactly one case, and an entry whose
// waiter was claimed elsewhere (or gave up on its deadline) is skipped. Capacity 0 is therefore a
// real rendezvous: a send completes only when a receiver takes the value.
//
// Wake-ups leave the locks behind. A party that completes a parked one wakes it only once it has
// let go of the channel's lock (and of any lock held in an enclosing `DeferWakeups` scope), and
// a waiter's condition variable is signalled after its own lock is released: a woken party that
// ran at once would otherwise find the lock still held and sleep again, and the waker would be
// preempted twice. The party to wake is held by a shared pointer until it has been signalled.
//
// A select looks at its channels twice: first one channel at a time (the fast path), then, when
// nothing was ready, with the locks of all its channels held (taken in address order) while it
// looks again and parks its entries, so that no case can become ready unseen in between. Lock
// order: channel locks (by address), then a waiter's lock; a waiter's lock is never held while a
// channel lock is taken.
//
// `Select` tries its cases starting at a random one, so that no ready case is starved.
//
// Quiet values. A receiver that sleeps until a deadline of its own and then takes what has piled
// up can name, with `SetQuiet`, the values that need not wake it: such a value goes into the
// buffer even while the receiver is parked. So a parked receiver may face a non-empty buffer;
// the next value that does wake it hands it the oldest one and queues behind the rest, so the
// order of values is kept.
//
// Waits with a time-out run on the `Clock` (core/runtime/clock.h) they are given; tests pass a
// ManualClock and advance it.
//
// The public interface (`Chan`, `Select`, `DeferWakeups`) comes first, the internals after it.
// The state's fields and the waiter's name the lock that guards them, for clang's thread-safety
// analysis; only the select's cases, which reach a channel's lock through its untyped base, go
// unchecked.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/runtime/mutex.h"

namespace qx::runtime {

using Duration = std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

class Clock;

// The value of channels that only signal.
struct Unit {
  friend bool operator==(Unit, Unit) { return true; }
};

enum class RecvStatus { kValue, kEmpty, kClosed, kTimeout };

// Holds back the wake-ups of the parties this thread completes (a send meeting a parked receiver,
// a close) until the outermost scope on this thread ends. Open one before taking a lock of your
// own under which you send, so that the receivers do not wake into that lock. Waiting on a
// channel inside the scope wakes them first.
class DeferWakeups {
 public:
  DeferWakeups();
  ~DeferWakeups();
  DeferWakeups(const DeferWakeups&) = delete;
  DeferWakeups& operator=(const DeferWakeups&) = delete;
};

namespace detail {
struct Waiter;
class ChanBase;
template <class T>
struct Entry;
template <class T>
class ChanState;
enum class SendResult { kSent, kClosed, kWouldBlock };
}  // namespace detail

template <class T>
class Chan {
 public:
  // An absent channel (no state): never ready; operations on it block for ever in Select, and
  // the direct operations report failure at once.
  Chan() = default;
  explicit Chan(size_t capacity) : s_(std::make_shared<detail::ChanState<T>>(capacity)) {}

  bool valid() const { return s_ != nullptr; }
  explicit operator bool() const = delete;

  // Puts a value, waiting for room (unbuffered: for a receiver to take it). False (value
  // dropped) when the channel is or becomes closed.
  bool Send(T v) const {
    auto s = s_;  // keeps the channel alive while waiting, as a Select case does
    return s && s->Send(v);
  }
  // Puts a value when that is possible now: there is room, or (unbuffered) a receiver is waiting
  // and takes it. False (value dropped) otherwise, or when closed.
  bool TrySend(T v) const { return s_ && s_->TrySend(v) == detail::SendResult::kSent; }
  // Waits for a value; nullopt once the channel is closed and drained.
  std::optional<T> Recv() const {
    auto s = s_;
    return s ? s->Recv() : std::nullopt;
  }
  // A value if one can be had now; nullopt otherwise (empty or closed).
  std::optional<T> TryRecv() const {
    std::optional<T> v;
    if (s_) s_->TryRecv(v);
    return v;
  }
  // Like TryRecv, telling an empty from a closed channel.
  RecvStatus TryRecv(T& out) const {
    if (!s_) return RecvStatus::kEmpty;
    std::optional<T> v;
    RecvStatus st = s_->TryRecv(v);
    if (v) out = std::move(*v);
    return st;
  }
  // Waits at most `d` on `clock` for a value.
  RecvStatus RecvFor(T& out, Duration d, Clock& clock) const;
  // Takes out a value that can be had now, if any, and discards it. True when one was taken.
  bool Drain1() const { return s_ && s_->Drain1(); }
  // Closes the channel; false when it was already closed (or is absent).
  bool Close() const { return s_ && s_->Close(); }
  bool Closed() const { return s_ && s_->Closed(); }
  // Buffered values (always 0 for an unbuffered channel).
  size_t Len() const { return s_ ? s_->Len() : 0; }
  size_t Cap() const { return s_ ? s_->Cap() : 0; }
  // For a receiver that sleeps until a deadline of its own and then takes what has piled up:
  // a value for which `quiet` is true goes into the buffer without waking a parked receiver,
  // while the buffer has room (a full buffer wakes it, as does any other value or the close,
  // and values are still received in the order sent). `quiet` runs on the sending thread
  // with the channel's lock held: it must be quick and take no lock. An empty one ends it.
  void SetQuiet(std::function<bool(const T&)> quiet) const {
    if (s_) s_->SetQuiet(std::move(quiet));
  }

  friend bool operator==(const Chan& a, const Chan& b) { return a.s_ == b.s_; }

  detail::ChanState<T>* state() const { return s_.get(); }

 private:
  std::shared_ptr<detail::ChanState<T>> s_;
};

// Waits on several channel operations and runs exactly one that is ready.
//
//   std::optional<Sample> s;
//   switch (Select().Recv(in, &s).Recv(stop.C()).WaitFor(1s, clock)) {
//     case 0: ... s is the value, or nullopt when `in` is closed ...
//     case 1: ... stopped ...
//     case kSelectTimeout: ...
//   }
//
// A receive case stores into its optional (nullopt: the channel is closed and drained); a send
// case hands its value over (a send on a closed channel fires with failure, reported through its
// flag). Cases on absent channels never fire.
inline constexpr int kSelectTimeout = -1;
inline constexpr int kSelectDefault = -2;

class Select {
 public:
  Select() = default;
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  template <class T>
  Select& Recv(const Chan<T>& c, std::optional<T>* out = nullptr) {
    cases_.push_back(std::make_unique<RecvCase<T>>(c, out));
    return *this;
  }
  template <class T>
  Select& Send(const Chan<T>& c, T v, bool* sent = nullptr) {
    cases_.push_back(std::make_unique<SendCase<T>>(c, std::move(v), sent));
    return *this;
  }

  // Blocks until a case fires; returns its index.
  int Wait() { return Run(nullptr, false); }
  // Returns the index of the case that fired, or kSelectTimeout once `d` has passed on `clock`.
  int WaitFor(Duration d, Clock& clock);
  // The same with a deadline on the clock's monotonic time.
  int WaitUntil(SteadyTime deadline, Clock& clock) {
    const Deadline until{clock, deadline};
    return Run(&until, false);
  }
  // Returns the index of a ready case, or kSelectDefault when none is ready.
  int Try() { return Run(nullptr, true); }

 private:
  struct Case;
  template <class T>
  struct RecvCase;
  template <class T>
  struct SendCase;

  // A time on a clock's monotonic time: a deadline comes with the clock it is read on.
  struct Deadline {
    Clock& clock;
    SteadyTime at;
  };
  // `until`: none (null) blocks until a case fires.
  int Run(const Deadline* until, bool nonblocking);
  int TryEach();
  int TryLockedAll(size_t start);

  std::vector<std::unique_ptr<Case>> cases_;
};

// ---- Internals: the shared state of a channel, its parked parties and the select's cases ----

namespace detail {

// One blocked party: a blocked Send or Recv, or a select waiting on all of its cases. Always
// owned by a shared pointer, so that the party that wakes it can keep it alive while it does.
struct Waiter {
  static constexpr int kWaiting = -1;
  static constexpr int kCancelled = -2;

  // kWaiting, kCancelled (it gave up at its deadline), or the index of the case that fired.
  std::atomic<int> state{kWaiting};
  Mutex mu;
  std::condition_variable cv;
  bool done QX_GUARDED_BY(mu) = false;     // the case that fired has its result
  bool expired QX_GUARDED_BY(mu) = false;  // committed to giving up at the deadline

  // Commits the waiter to case `index`; false when it is already committed or gone.
  bool Claim(int index) {
    int w = kWaiting;
    return state.compare_exchange_strong(w, index, std::memory_order_acq_rel);
  }
  // After a successful Claim and the transfer: wakes the waiter. The caller holds a shared
  // pointer to it, since the waiter may return as soon as `done` is set.
  void Finish() QX_EXCLUDES(mu) {
    {
      MutexLock l(mu);
      done = true;
    }
    cv.notify_one();
  }
  // The deadline passed: commits the waiter to giving up, unless a case fired first. The caller
  // holds a shared pointer to it.
  void Expire() QX_EXCLUDES(mu) {
    int w = kWaiting;
    if (!state.compare_exchange_strong(w, kCancelled, std::memory_order_acq_rel)) return;
    {
      MutexLock l(mu);
      expired = true;
    }
    cv.notify_one();
  }
  // Waits until a case fired (its index) or the deadline passed (kCancelled). A deadline on the
  // steady clock is waited for here; others arrive through Expire. Wakes first what this thread
  // still owes a wake-up, so that a deferred wake-up can never wait on its waker.
  int Wait(const std::optional<SteadyTime>& steady_deadline) QX_EXCLUDES(mu);
};

// Wakes `w` (claimed by this thread) now, or at the end of the outermost DeferWakeups scope
// open on this thread.
void Wake(const std::shared_ptr<Waiter>& w);
// Wakes at once what the open scopes of this thread have held back.
void FlushWakeups();

// A waiter's place on one queue of one channel. Its links and results are the channel's, under
// the channel's lock, while it is parked; its owner reads them once its waiter has woken.
template <class T>
struct Entry {
  Entry* prev = nullptr;
  Entry* next = nullptr;
  bool linked = false;
  std::shared_ptr<Waiter> waiter;
  int index = 0;
  T* send = nullptr;                 // a sender's value, taken by the receiver
  std::optional<T>* recv = nullptr;  // a receiver's slot, filled by the sender
  bool ok = false;                   // a value was handed over (false: the channel closed)
};

// FIFO of entries, linked through the entries themselves.
template <class T>
class EntryQueue {
 public:
  bool empty() const { return head_ == nullptr; }
  void PushBack(Entry<T>* e) {
    e->prev = tail_;
    e->next = nullptr;
    if (tail_) {
      tail_->next = e;
    } else {
      head_ = e;
    }
    tail_ = e;
    e->linked = true;
  }
  Entry<T>* PopFront() {
    Entry<T>* e = head_;
    if (e) Remove(e);
    return e;
  }
  void Remove(Entry<T>* e) {
    if (!e->linked) return;
    (e->prev ? e->prev->next : head_) = e->next;
    (e->next ? e->next->prev : tail_) = e->prev;
    e->prev = e->next = nullptr;
    e->linked = false;
  }
  // The first entry whose waiter this call commits to `e->index`; skipped entries are dropped.
  Entry<T>* ClaimFront() {
    while (Entry<T>* e = PopFront()) {
      if (e->waiter->Claim(e->index)) return e;
    }
    return nullptr;
  }

 private:
  Entry<T>* head_ = nullptr;
  Entry<T>* tail_ = nullptr;
};

// The lock of a channel, whatever its value type: a select takes the locks of all its channels.
class ChanBase {
 public:
  virtual ~ChanBase() = default;
  Mutex& mu() QX_LOCK_RETURNED(mu_) { return mu_; }

 protected:
  Mutex mu_;
};

// Uniform choice of the first case a select tries.
inline uint32_t FastRand() {
  thread_local uint64_t s = 0x9E3779B97F4A7C15ull ^ reinterpret_cast<uintptr_t>(&s);
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return static_cast<uint32_t>(s);
}

template <class T>
class ChanState final : public ChanBase {
 public:
  explicit ChanState(size_t cap) : cap_(cap) {}

  // The *Locked operations are called with mu() held.
  SendResult TrySendLocked(T& v) QX_REQUIRES(mu_) {
    if (closed_) return SendResult::kClosed;
    // A quiet value waits in the buffer, and a parked receiver sleeps on.
    if (count_ < cap_ && quiet_ && quiet_(v)) {
      PushLocked(v);
      return SendResult::kSent;
    }
    if (Entry<T>* r = recvq_.ClaimFront()) {
      if (count_ > 0) {  // quiet values came first: the receiver takes the oldest
        r->recv->emplace(PopLocked());
        PushLocked(v);
      } else {
        r->recv->emplace(std::move(v));
      }
      r->ok = true;
      Wake(r->waiter);
      return SendResult::kSent;
    }
    if (count_ < cap_) {
      PushLocked(v);
      return SendResult::kSent;
    }
    return SendResult::kWouldBlock;
  }
  RecvStatus TryRecvLocked(std::optional<T>& out) QX_REQUIRES(mu_) {
    if (count_ > 0) {
      out.emplace(PopLocked());
      // A parked sender's value takes the freed place, behind the others.
      if (Entry<T>* s = sendq_.ClaimFront()) {
        PushLocked(*s->send);
        s->ok = true;
        Wake(s->waiter);
      }
      return RecvStatus::kValue;
    }
    if (Entry<T>* s = sendq_.ClaimFront()) {
      out.emplace(std::move(*s->send));
      s->ok = true;
      Wake(s->waiter);
      return RecvStatus::kValue;
    }
    return closed_ ? RecvStatus::kClosed : RecvStatus::kEmpty;
  }
  void ParkLocked(Entry<T>* e, bool receiver) QX_REQUIRES(mu_) {
    (receiver ? recvq_ : sendq_).PushBack(e);
  }
  void UnparkLocked(Entry<T>* e, bool receiver) QX_REQUIRES(mu_) {
    (receiver ? recvq_ : sendq_).Remove(e);
  }

  SendResult TrySend(T& v) QX_EXCLUDES(mu_) {
    DeferWakeups defer;  // declared first: wakes once the lock is released
    MutexLock l(mu_);
    return TrySendLocked(v);
  }
  RecvStatus TryRecv(std::optional<T>& out) QX_EXCLUDES(mu_) {
    DeferWakeups defer;
    MutexLock l(mu_);
    return TryRecvLocked(out);
  }
  // Blocking forms, without a deadline.
  bool Send(T& v) QX_EXCLUDES(mu_) {
    DeferWakeups defer;
    ReleasableMutexLock l(mu_);
    switch (TrySendLocked(v)) {
      case SendResult::kSent:
        return true;
      case SendResult::kClosed:
        return false;
      case SendResult::kWouldBlock:
        break;
    }
    Entry<T> e;
    e.send = &v;
    ParkOwnLocked(e, false);
    l.Release();
    AwaitCounterpart(e);
    return e.ok;
  }
  std::optional<T> Recv() QX_EXCLUDES(mu_) {
    DeferWakeups defer;
    ReleasableMutexLock l(mu_);
    std::optional<T> out;
    if (TryRecvLocked(out) != RecvStatus::kEmpty) return out;
    Entry<T> e;
    e.recv = &out;
    ParkOwnLocked(e, true);
    l.Release();
    AwaitCounterpart(e);
    return out;
  }
  bool Drain1() {
    std::optional<T> v;
    return TryRecv(v) == RecvStatus::kValue;
  }
  bool Close() QX_EXCLUDES(mu_) {
    DeferWakeups defer;
    MutexLock l(mu_);
    if (closed_) return false;
    closed_ = true;
    while (Entry<T>* r = recvq_.ClaimFront()) {
      r->ok = count_ > 0;  // quiet values still go out before the close is seen
      if (r->ok) {
        r->recv->emplace(PopLocked());
      } else {
        r->recv->reset();
      }
      Wake(r->waiter);
    }
    while (Entry<T>* s = sendq_.ClaimFront()) {
      s->ok = false;
      Wake(s->waiter);
    }
    return true;
  }
  bool Closed() QX_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return closed_;
  }
  size_t Len() QX_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return count_;
  }
  size_t Cap() const { return cap_; }
  void SetQuiet(std::function<bool(const T&)> quiet) QX_EXCLUDES(mu_) {
    MutexLock l(mu_);
    quiet_ = std::move(quiet);
  }

 private:
  void PushLocked(T& v) QX_REQUIRES(mu_) {
    if (count_ == slots_.size()) GrowLocked();
    slots_[(head_ + count_) % slots_.size()].emplace(std::move(v));
    ++count_;
  }
  T PopLocked() QX_REQUIRES(mu_) {
    T v = std::move(*slots_[head_]);
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    --count_;
    return v;
  }
  // The ring takes memory as values wait, up to the capacity: most channels are sized for a
  // burst that rarely comes, and thousands of empty slots made at once are touched memory.
  void GrowLocked() QX_REQUIRES(mu_) {
    constexpr size_t kFirstSlots = 8;
    std::vector<std::optional<T>> grown(std::min(cap_, std::max(kFirstSlots, 2 * slots_.size())));
    for (size_t i = 0; i < count_; ++i) {
      grown[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    }
    slots_ = std::move(grown);
    head_ = 0;
  }

  // A blocking Send or Recv that cannot proceed parks its own entry, then lets go of the lock
  // and waits: only a counterpart or a close ends that wait, and takes the entry off its queue.
  // The entry is made only then, off the path of an operation that proceeds at once.
  void ParkOwnLocked(Entry<T>& e, bool receiver) QX_REQUIRES(mu_) {
    e.waiter = std::make_shared<Waiter>();
    ParkLocked(&e, receiver);
  }
  static void AwaitCounterpart(const Entry<T>& e) { (void)e.waiter->Wait(std::nullopt); }

  const size_t cap_;
  std::vector<std::optional<T>> slots_ QX_GUARDED_BY(mu_);
  size_t head_ QX_GUARDED_BY(mu_) = 0;
  size_t count_ QX_GUARDED_BY(mu_) = 0;
  bool closed_ QX_GUARDED_BY(mu_) = false;
  std::function<bool(const T&)> quiet_ QX_GUARDED_BY(mu_);
  EntryQueue<T> recvq_ QX_GUARDED_BY(mu_);
  EntryQueue<T> sendq_ QX_GUARDED_BY(mu_);
};

}  // namespace detail

// The select's view of one case. Select calls the *Locked functions with chan()'s lock held:
// it takes the locks of its channels as a set chosen at run time, which the thread-safety
// analysis cannot follow, so their bodies are not checked against it.
struct Select::Case {
  virtual ~Case() = default;
  // Null for an absent channel.
  virtual detail::ChanBase* chan() const = 0;
  // With the channel's lock held: performs the operation when it can proceed now.
  virtual bool TryLocked() = 0;
  virtual void ParkLocked(const std::shared_ptr<detail::Waiter>& w, int index) = 0;
  virtual void UnparkLocked() = 0;
  // After a counterpart completed the parked entry: hands the result to the caller.
  virtual void Finish() = 0;
};

template <class T>
struct Select::RecvCase final : Case {
  RecvCase(const Chan<T>& c, std::optional<T>* o) : ch(c), out(o) {}
  detail::ChanBase* chan() const override { return ch.state(); }
  bool TryLocked() override QX_NO_THREAD_SAFETY_ANALYSIS {
    std::optional<T> v;
    switch (ch.state()->TryRecvLocked(v)) {
      case RecvStatus::kValue:
      case RecvStatus::kClosed:
        if (out) *out = std::move(v);
        return true;
      default:
        return false;
    }
  }
  void ParkLocked(const std::shared_ptr<detail::Waiter>& w,
                  int index) override QX_NO_THREAD_SAFETY_ANALYSIS {
    entry.waiter = w;
    entry.index = index;
    entry.recv = &got;
    ch.state()->ParkLocked(&entry, true);
  }
  void UnparkLocked() override QX_NO_THREAD_SAFETY_ANALYSIS {
    ch.state()->UnparkLocked(&entry, true);
  }
  void Finish() override {
    if (out) *out = std::move(got);
  }
  Chan<T> ch;
  std::optional<T>* out;
  std::optional<T> got;
  detail::Entry<T> entry;
};

template <class T>
struct Select::SendCase final : Case {
  SendCase(const Chan<T>& c, T v, bool* s) : ch(c), value(std::move(v)), sent(s) {}
  detail::ChanBase* chan() const override { return ch.state(); }
  bool TryLocked() override QX_NO_THREAD_SAFETY_ANALYSIS {
    switch (ch.state()->TrySendLocked(value)) {
      case detail::SendResult::kSent:
        if (sent) *sent = true;
        return true;
      case detail::SendResult::kClosed:
        if (sent) *sent = false;
        return true;
      default:
        return false;
    }
  }
  void ParkLocked(const std::shared_ptr<detail::Waiter>& w,
                  int index) override QX_NO_THREAD_SAFETY_ANALYSIS {
    entry.waiter = w;
    entry.index = index;
    entry.send = &value;
    ch.state()->ParkLocked(&entry, false);
  }
  void UnparkLocked() override QX_NO_THREAD_SAFETY_ANALYSIS {
    ch.state()->UnparkLocked(&entry, false);
  }
  void Finish() override {
    if (sent) *sent = entry.ok;
  }
  Chan<T> ch;
  T value;
  bool* sent;
  detail::Entry<T> entry;
};

template <class T>
RecvStatus Chan<T>::RecvFor(T& out, Duration d, Clock& clock) const {
  if (!s_) return RecvStatus::kTimeout;
  std::optional<T> got;
  if (Select().Recv(*this, &got).WaitFor(d, clock) == kSelectTimeout) return RecvStatus::kTimeout;
  if (!got) return RecvStatus::kClosed;
  out = std::move(*got);
  return RecvStatus::kValue;
}

}  // namespace qx::runtime
