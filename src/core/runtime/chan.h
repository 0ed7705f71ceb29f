// Bounded, closable channels and `Select` over several of them.
//
// DESIGN
// A `Chan<T>` is a cheap, copyable handle on shared channel state, like a channel value in Go.
// The state is a ring buffer of fixed capacity guarded by one mutex. Closing is done once, by
// the producer (or by whoever owns the channel's end of life); a second `Close` returns false.
// A receive on a closed channel drains what is buffered and then reports "closed". A send on a
// closed channel never aborts: it reports failure to the sender and drops the value, because
// shutdown closes queues while late producers may still write.
//
// Blocking operations and `Select` share one wait mechanism: a waiter (mutex + condition
// variable) is registered on every channel involved, and every change of a channel's state
// (a value put or taken, a close) wakes the waiters registered on it. A woken waiter retries all
// of its cases; spurious wake-ups only cost a retry. The lock order is channel lock, then waiter
// lock; a waiter never takes a channel lock while holding its own.
//
// Capacity 0 is an unbuffered channel: a send succeeds only while a receiver is waiting on it
// (blocked in `Recv` or in a `Select` with a receive case), and a blocking send waits for one.
//
// `Select` tries its cases starting at a random one, so that no ready case is starved.
#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace qx::runtime {

using Duration = std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

// The value of channels that only signal.
struct Unit {
  friend bool operator==(Unit, Unit) { return true; }
};

enum class RecvStatus { kValue, kEmpty, kClosed, kTimeout };

namespace detail {

struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;

  void Wake() {
    std::lock_guard<std::mutex> l(mu);
    woken = true;
    cv.notify_one();
  }
  void Reset() {
    std::lock_guard<std::mutex> l(mu);
    woken = false;
  }
  // Returns false when the deadline passed without a wake-up.
  bool WaitUntil(const std::optional<SteadyTime>& deadline) {
    std::unique_lock<std::mutex> l(mu);
    if (!deadline) {
      cv.wait(l, [&] { return woken; });
      return true;
    }
    return cv.wait_until(l, *deadline, [&] { return woken; });
  }
};

class ChanBase {
 public:
  virtual ~ChanBase() = default;

  void AddWaiter(Waiter* w, bool receiver) {
    std::lock_guard<std::mutex> l(mu_);
    waiters_.push_back({w, receiver});
    if (receiver) {
      ++receivers_waiting_;
      // An unbuffered sender may now proceed. Only senders are woken: a waiter woken by its
      // own or another receiver's arrival would retry and wake the others, for ever.
      if (unbuffered_) {
        for (const auto& x : waiters_) {
          if (!x.receiver) x.w->Wake();
        }
      }
    }
  }
  void RemoveWaiter(Waiter* w, bool receiver) {
    std::lock_guard<std::mutex> l(mu_);
    for (size_t i = 0; i < waiters_.size(); ++i) {
      if (waiters_[i].w == w) {
        waiters_[i] = waiters_.back();
        waiters_.pop_back();
        break;
      }
    }
    if (receiver) --receivers_waiting_;
  }

 protected:
  void WakeAllLocked() {
    for (const auto& x : waiters_) x.w->Wake();
  }
  struct Registered {
    Waiter* w;
    bool receiver;
  };

  std::mutex mu_;
  std::vector<Registered> waiters_;
  int receivers_waiting_ = 0;
  bool unbuffered_ = false;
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
  explicit ChanState(size_t cap) : cap_(cap), slots_(cap == 0 ? 1 : cap) { unbuffered_ = cap == 0; }

  bool TrySend(T& v) {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_ || !RoomLocked()) return false;
    PushLocked(std::move(v));
    return true;
  }
  RecvStatus TryRecv(std::optional<T>& out) {
    std::lock_guard<std::mutex> l(mu_);
    if (count_ > 0) {
      out.emplace(PopLocked());
      return RecvStatus::kValue;
    }
    return closed_ ? RecvStatus::kClosed : RecvStatus::kEmpty;
  }
  // Takes out a buffered value without waiting and discards it; true when one was taken.
  bool Drain1() {
    std::lock_guard<std::mutex> l(mu_);
    if (count_ == 0) return false;
    (void)PopLocked();
    return true;
  }
  bool Close() {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return false;
    closed_ = true;
    WakeAllLocked();
    return true;
  }
  bool Closed() {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }
  // A send would not wait: there is room, or the channel is closed (the send fails at once).
  bool SendReady() {
    std::lock_guard<std::mutex> l(mu_);
    return closed_ || RoomLocked();
  }
  size_t Len() {
    std::lock_guard<std::mutex> l(mu_);
    return count_;
  }
  size_t Cap() const { return cap_; }

 private:
  bool RoomLocked() const {
    if (cap_ == 0) return count_ == 0 && receivers_waiting_ > 0;
    return count_ < cap_;
  }
  void PushLocked(T&& v) {
    slots_[(head_ + count_) % slots_.size()].emplace(std::move(v));
    ++count_;
    WakeAllLocked();
  }
  T PopLocked() {
    T v = std::move(*slots_[head_]);
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    --count_;
    WakeAllLocked();
    return v;
  }

  const size_t cap_;
  std::vector<std::optional<T>> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
  bool closed_ = false;
};

}  // namespace detail

template <class T>
class Chan {
 public:
  // An absent channel (like a nil channel in Go): never ready; operations on it block for ever
  // in Select, and the direct operations report failure at once.
  Chan() = default;
  explicit Chan(size_t capacity) : s_(std::make_shared<detail::ChanState<T>>(capacity)) {}

  bool valid() const { return s_ != nullptr; }
  explicit operator bool() const = delete;

  // Puts a value, waiting for room. False (value dropped) when the channel is or becomes closed.
  bool Send(T v) const;
  // Puts a value when there is room now. False (value dropped) when full or closed.
  bool TrySend(T v) const { return s_ && s_->TrySend(v); }
  // Waits for a value; nullopt once the channel is closed and drained.
  std::optional<T> Recv() const;
  // A value if one is buffered now; nullopt otherwise (empty or closed).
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
  // Waits at most `d` for a value.
  RecvStatus RecvFor(T& out, Duration d) const;
  // Takes out a buffered value, if any, and discards it. True when one was taken.
  bool Drain1() const { return s_ && s_->Drain1(); }
  // Closes the channel; false when it was already closed (or is absent).
  bool Close() const { return s_ && s_->Close(); }
  bool Closed() const { return s_ && s_->Closed(); }
  size_t Len() const { return s_ ? s_->Len() : 0; }
  size_t Cap() const { return s_ ? s_->Cap() : 0; }

  friend bool operator==(const Chan& a, const Chan& b) { return a.s_ == b.s_; }

  detail::ChanState<T>* state() const { return s_.get(); }

 private:
  std::shared_ptr<detail::ChanState<T>> s_;
};

// Waits on several channel operations and runs the first that is ready.
//
//   std::optional<Sample> s;
//   switch (Select().Recv(in, &s).Recv(stop.C()).WaitFor(1s)) {
//     case 0: ... s is the value, or nullopt when `in` is closed ...
//     case 1: ... stopped ...
//     case kSelectTimeout: ...
//   }
//
// A receive case stores into its optional (nullopt: the channel is closed and drained); a send
// case moves its value into the channel (a send on a closed channel fires with failure, reported
// through its optional flag). Cases on absent channels never fire.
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
  int Wait() { return Run(std::nullopt, false); }
  // Returns the index of the case that fired, or kSelectTimeout.
  int WaitFor(Duration d) { return Run(std::chrono::steady_clock::now() + d, false); }
  int WaitUntil(SteadyTime deadline) { return Run(deadline, false); }
  // Returns the index of a ready case, or kSelectDefault when none is ready.
  int Try() { return Run(std::nullopt, true); }

 private:
  struct Case {
    virtual ~Case() = default;
    virtual bool TryFire() = 0;
    virtual detail::ChanBase* base() const = 0;
    virtual bool receiver() const = 0;
  };
  template <class T>
  struct RecvCase final : Case {
    RecvCase(const Chan<T>& c, std::optional<T>* o) : ch(c), out(o) {}
    bool TryFire() override {
      if (!ch.valid()) return false;
      std::optional<T> v;
      switch (ch.state()->TryRecv(v)) {
        case RecvStatus::kValue:
          if (out) *out = std::move(v);
          return true;
        case RecvStatus::kClosed:
          if (out) out->reset();
          return true;
        default:
          return false;
      }
    }
    detail::ChanBase* base() const override { return ch.state(); }
    bool receiver() const override { return true; }
    Chan<T> ch;
    std::optional<T>* out;
  };
  template <class T>
  struct SendCase final : Case {
    SendCase(const Chan<T>& c, T v, bool* s) : ch(c), value(std::move(v)), sent(s) {}
    bool TryFire() override {
      if (!ch.valid()) return false;
      auto* st = ch.state();
      if (st->TrySend(value)) {
        if (sent) *sent = true;
        return true;
      }
      if (st->Closed()) {
        if (sent) *sent = false;
        return true;
      }
      return false;
    }
    detail::ChanBase* base() const override { return ch.state(); }
    bool receiver() const override { return false; }
    Chan<T> ch;
    T value;
    bool* sent;
  };

  int TryAll() {
    const size_t n = cases_.size();
    if (n == 0) return kSelectDefault;
    const size_t start = detail::FastRand() % n;
    for (size_t i = 0; i < n; ++i) {
      size_t k = (start + i) % n;
      if (cases_[k]->TryFire()) return static_cast<int>(k);
    }
    return kSelectDefault;
  }

  int Run(std::optional<SteadyTime> deadline, bool nonblocking) {
    for (;;) {
      int k = TryAll();
      if (k != kSelectDefault) return k;
      if (nonblocking) return kSelectDefault;
      if (deadline && std::chrono::steady_clock::now() >= *deadline) return kSelectTimeout;
      detail::Waiter w;
      for (auto& c : cases_) {
        if (c->base()) c->base()->AddWaiter(&w, c->receiver());
      }
      k = TryAll();
      bool woke = true;
      if (k == kSelectDefault) woke = w.WaitUntil(deadline);
      for (auto& c : cases_) {
        if (c->base()) c->base()->RemoveWaiter(&w, c->receiver());
      }
      if (k != kSelectDefault) return k;
      if (!woke) {
        k = TryAll();
        return k == kSelectDefault ? kSelectTimeout : k;
      }
    }
  }

  std::vector<std::unique_ptr<Case>> cases_;
};

template <class T>
bool Chan<T>::Send(T v) const {
  if (!s_) return false;
  if (s_->TrySend(v)) return true;
  bool sent = false;
  Select().Send(*this, std::move(v), &sent).Wait();
  return sent;
}

template <class T>
std::optional<T> Chan<T>::Recv() const {
  if (!s_) return std::nullopt;
  std::optional<T> out;
  if (s_->TryRecv(out) == RecvStatus::kValue) return out;
  Select().Recv(*this, &out).Wait();
  return out;
}

template <class T>
RecvStatus Chan<T>::RecvFor(T& out, Duration d) const {
  if (!s_) return RecvStatus::kTimeout;
  std::optional<T> got;
  if (Select().Recv(*this, &got).WaitFor(d) == kSelectTimeout) return RecvStatus::kTimeout;
  if (!got) return RecvStatus::kClosed;
  out = std::move(*got);
  return RecvStatus::kValue;
}

}  // namespace qx::runtime
