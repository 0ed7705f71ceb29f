// A ticker subscription whose ticks are a queue the test fills: it leaves them on that queue
// (no worker of its own), and Nuke and Unsubscribe close it and raise their signals.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/polytick/polytick.h"
#include "core/runtime/chan.h"
#include "core/runtime/oneshot.h"

namespace qx::testsupport {

class QueueSubscriber final : public polytick::Subscriber {
 public:
  explicit QueueSubscriber(std::string name, runtime::Chan<runtime::Time> ticks = {})
      : ch(ticks.valid() ? std::move(ticks) : runtime::Chan<runtime::Time>(0)),
        name_(std::move(name)) {}

  runtime::Chan<runtime::Time> C() override { return ch; }
  const std::string& Name() const override { return name_; }
  void Nuke() override {
    ch.Close();
    nuked.Raise();
  }
  void NukeOnDroppedRate(int) override {}
  bool NukedByDroppedRate() override { return false; }
  void SetPeriod(int64_t, int64_t) override {}
  void Unsubscribe() override {
    ch.Close();
    unsubscribed.Raise();
  }

  const runtime::Chan<runtime::Time> ch;
  runtime::OneShot nuked, unsubscribed;

 private:
  const std::string name_;
};

}  // namespace qx::testsupport
