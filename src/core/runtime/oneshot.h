// A one-shot signal that any number of tasks can wait on, or select on through `C()`.
// Raised at most once; raising again does nothing.
#pragma once

#include "core/runtime/chan.h"

namespace qx::runtime {

class OneShot {
 public:
  OneShot() : ch_(0) {}

  // True the first time, when this call raised the signal.
  bool Raise() const { return ch_.Close(); }
  bool Raised() const { return ch_.Closed(); }
  void Wait() const { (void)ch_.Recv(); }
  // False when `d` passed on `clock` before the signal.
  bool WaitFor(Duration d, Clock& clock) const {
    Unit u;
    return ch_.RecvFor(u, d, clock) != RecvStatus::kTimeout;
  }
  // A channel that is closed when the signal is raised and never carries a value.
  const Chan<Unit>& C() const { return ch_; }

 private:
  Chan<Unit> ch_;
};

}  // namespace qx::runtime
