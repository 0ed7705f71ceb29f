// Test doubles of the poller's tests: a ticker whose subscriptions the test drives.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/polytick/polytick.h"
#include "core/runtime/mutex.h"
#include "core/runtime/oneshot.h"

namespace qx::slowlog::testing_support {

// A subscription whose queue (no room: a send waits for the receiver) the test drives.
class FakeSub final : public polytick::Subscriber {
 public:
  explicit FakeSub(std::string name) : name_(std::move(name)) {}
  runtime::Chan<runtime::Time> C() override { return ch; }
  const std::string& Name() const override { return name_; }
  // Closes the channel without raising `unsubscribed`.
  void Nuke() override { ch.Close(); }
  void NukeOnDroppedRate(int) override {}
  bool NukedByDroppedRate() override { return false; }
  void SetPeriod(int64_t, int64_t) override {}
  void Unsubscribe() override {
    ch.Close();
    // Raised here but not by Nuke() or the ticker's Stop(), so a test can tell a subscriber that
    // let go by itself from one whose channel was closed for it.
    unsubscribed.Raise();
  }

  runtime::Chan<runtime::Time> ch{0};
  runtime::OneShot unsubscribed;

 private:
  std::string name_;
};

// Announces each subscription on `subscribed`; a name subscribed again replaces the old one.
class FakeTicker final : public polytick::Ticker {
 public:
  std::shared_ptr<polytick::Subscriber> Subscribe(const std::string& name) override {
    auto s = std::make_shared<FakeSub>(name);
    {
      runtime::MutexLock l(mu_);
      if (auto it = subs_.find(name); it != subs_.end()) it->second->ch.Close();
      subs_[name] = s;
      // Checked under the lock that Stop() takes: either the loop there meets this subscription in
      // the map, or the flag is already set here. A stop therefore leaves no channel open, even
      // for a late subscriber.
      if (stopped_) s->ch.Close();
    }
    (void)subscribed.TrySend(name);
    return s;
  }
  std::shared_ptr<FakeSub> Sub(const std::string& name) {
    runtime::MutexLock l(mu_);
    // Throws std::out_of_range for a name not yet subscribed. Subscribe() fills the map before it
    // announces, so a name received from `subscribed` is found here.
    return subs_.at(name);
  }
  void Stop() override {
    runtime::MutexLock l(mu_);
    stopped_ = true;
    for (auto& [n, s] : subs_) s->ch.Close();
  }
  int64_t Dropped() override { return 0; }
  std::map<std::string, int64_t> DroppedDetails() override { return {}; }
  std::shared_ptr<polytick::Subscriber> DrySubscribe(const std::string&) override {
    return nullptr;
  }
  runtime::OneShot FinishCh() override { return {}; }
  bool IsSubscribed(const std::string& name) override {
    runtime::MutexLock l(mu_);
    // Unsubscribe() and Stop() leave the entry in the map, so this stays true once a name was
    // subscribed.
    return subs_.count(name) != 0;
  }
  runtime::OneShot StopCh() override { return {}; }
  bool Stopped() override {
    runtime::MutexLock l(mu_);
    return stopped_;
  }
  std::shared_ptr<polytick::Ticker> WithContext(const runtime::Context&) override {
    return nullptr;
  }

  // Room for 64 names; Subscribe() ignores the result of its TrySend, so a test that needs an
  // announcement should keep this drained.
  runtime::Chan<std::string> subscribed{64};

 private:
  runtime::Mutex mu_;
  std::map<std::string, std::shared_ptr<FakeSub>> subs_ QX_GUARDED_BY(mu_);
  bool stopped_ QX_GUARDED_BY(mu_) = false;
};

}  // namespace qx::slowlog::testing_support
