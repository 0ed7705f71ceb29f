// A ticker's subscription that keeps the idle rule it is given and counts the ticks passed over
// and taken, so that a test can wait until its task waits with nothing to do before it lets a
// tick come, and until the ticker has passed that tick over.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/polytick/polytick.h"
#include "core/runtime/mutex.h"

namespace qx::testsupport {

class WatchedSub final : public polytick::Subscriber {
 public:
  explicit WatchedSub(std::shared_ptr<polytick::Subscriber> s) : s_(std::move(s)) {}
  runtime::Chan<runtime::Time> C() override { return s_->C(); }
  const std::string& Name() const override { return s_->Name(); }
  void Nuke() override { s_->Nuke(); }
  void NukeOnDroppedRate(int pct) override { s_->NukeOnDroppedRate(pct); }
  bool NukedByDroppedRate() override { return s_->NukedByDroppedRate(); }
  void SetPeriod(int64_t n, int64_t phase) override { s_->SetPeriod(n, phase); }
  void Unsubscribe() override { s_->Unsubscribe(); }
  void SkipWhileIdle(std::function<bool()> idle) override {
    {
      runtime::MutexLock l(mu_);
      idle_ = idle;
    }
    if (!idle) return s_->SkipWhileIdle({});
    s_->SkipWhileIdle([idle = std::move(idle), passed = passed_] {
      const bool yes = idle();
      if (yes) passed->fetch_add(1);
      return yes;
    });
  }
  int64_t TakeIdleTicks() override {
    const int64_t n = s_->TakeIdleTicks();
    runtime::MutexLock l(mu_);
    taken_ += n;
    return n;
  }

  // The rule holds now.
  bool Idle() {
    runtime::MutexLock l(mu_);
    return idle_ && idle_();
  }
  // The ticks the ticker has passed over so far.
  int64_t Passed() const { return passed_->load(); }
  // The idle ticks the task has taken so far.
  int64_t Taken() {
    runtime::MutexLock l(mu_);
    return taken_;
  }

 private:
  const std::shared_ptr<polytick::Subscriber> s_;
  runtime::Mutex mu_;
  std::function<bool()> idle_ QX_GUARDED_BY(mu_);
  int64_t taken_ QX_GUARDED_BY(mu_) = 0;
  const std::shared_ptr<std::atomic<int64_t>> passed_ = std::make_shared<std::atomic<int64_t>>(0);
};

}  // namespace qx::testsupport
