// Mutex with clang thread-safety annotations. Under g++ the annotations expand to nothing.
//
//   runtime::Mutex mu_;
//   int count_ QX_GUARDED_BY(mu_);
//   void Inc() { runtime::MutexLock l(mu_); ++count_; }
#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>

#if defined(__clang__)
#define QX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QX_THREAD_ANNOTATION(x)
#endif

#define QX_CAPABILITY(x) QX_THREAD_ANNOTATION(capability(x))
#define QX_SCOPED_CAPABILITY QX_THREAD_ANNOTATION(scoped_lockable)
#define QX_GUARDED_BY(x) QX_THREAD_ANNOTATION(guarded_by(x))
#define QX_PT_GUARDED_BY(x) QX_THREAD_ANNOTATION(pt_guarded_by(x))
#define QX_REQUIRES(...) QX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QX_ACQUIRE(...) QX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QX_RELEASE(...) QX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QX_TRY_ACQUIRE(...) QX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define QX_EXCLUDES(...) QX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QX_LOCK_RETURNED(x) QX_THREAD_ANNOTATION(lock_returned(x))
#define QX_NO_THREAD_SAFETY_ANALYSIS QX_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace qx::runtime {

class QX_CAPABILITY("mutex") Mutex {
 public:
  void Lock() QX_ACQUIRE() { mu_.lock(); }
  void Unlock() QX_RELEASE() { mu_.unlock(); }
  // Takes the lock when it is free now; never waits.
  bool TryLock() QX_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // For condition variables: the underlying standard mutex.
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

class QX_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) QX_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  // Takes over a lock already held (one that TryLock took).
  MutexLock(Mutex& mu, std::adopt_lock_t) QX_REQUIRES(mu) : mu_(mu) {}
  ~MutexLock() QX_RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A MutexLock that may let go before its scope ends: a party that parks under the lock and
// then waits without it.
class QX_SCOPED_CAPABILITY ReleasableMutexLock {
 public:
  explicit ReleasableMutexLock(Mutex& mu) QX_ACQUIRE(mu) : mu_(&mu) { mu_->Lock(); }
  ~ReleasableMutexLock() QX_RELEASE() {
    if (mu_ != nullptr) mu_->Unlock();
  }
  ReleasableMutexLock(const ReleasableMutexLock&) = delete;
  ReleasableMutexLock& operator=(const ReleasableMutexLock&) = delete;

  void Release() QX_RELEASE() {
    mu_->Unlock();
    mu_ = nullptr;
  }

 private:
  Mutex* mu_;
};

// A value that any thread reads or replaces whole, under a lock of its own (a process-wide
// setting, a handle filled in once its producer has started).
template <class V>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(V v) : v_(std::move(v)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  void Set(V v) QX_EXCLUDES(mu_) {
    MutexLock l(mu_);
    v_ = std::move(v);
  }
  V Get() const QX_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return v_;
  }

 private:
  mutable Mutex mu_;
  V v_ QX_GUARDED_BY(mu_);
};

// Waits on a condition variable with a Mutex held by a MutexLock in the caller.
// The analysis cannot follow the unlock/relock inside wait, so these are unchecked.
template <class Pred>
void CondWait(std::condition_variable& cv, Mutex& mu, Pred pred) QX_NO_THREAD_SAFETY_ANALYSIS {
  std::unique_lock<std::mutex> lk(mu.native(), std::adopt_lock);
  cv.wait(lk, pred);
  lk.release();
}

template <class Clock, class Dur, class Pred>
bool CondWaitUntil(std::condition_variable& cv, Mutex& mu,
                   const std::chrono::time_point<Clock, Dur>& deadline,
                   Pred pred) QX_NO_THREAD_SAFETY_ANALYSIS {
  std::unique_lock<std::mutex> lk(mu.native(), std::adopt_lock);
  bool ok = cv.wait_until(lk, deadline, pred);
  lk.release();
  return ok;
}

}  // namespace qx::runtime
