// A check-in state for tests of one task: it records nothing but how often the task reported
// Ok and Error. A test that needs more overrides the calls it watches.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "agents/checkin/checkin.h"

namespace qx::testsupport {

class StubState : public checkin::State {
 public:
  explicit StubState(std::string name) : name_(std::move(name)) {}

  void CondOk(bool) override {}
  void Error(const std::string&) override { ++errors; }
  void Exit() override {}
  std::string Get() override { return ""; }
  const std::string& Name() const override { return name_; }
  void Ok() override { ++oks; }
  void Subscribe(std::function<void(const std::string&)>) override {}
  void Unfinished(const std::string&) override {}
  void Warn(const std::string&) override {}

  int oks = 0, errors = 0;

 private:
  std::string name_;
};

}  // namespace qx::testsupport
