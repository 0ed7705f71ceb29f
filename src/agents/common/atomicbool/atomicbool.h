// A process-wide flag that any task may read and set.
#pragma once

#include <atomic>

namespace qx::common {

class AtomicBool {
 public:
  explicit AtomicBool(bool v = false) : word_(v ? 1 : 0) {}
  bool Get() const { return word_.load() != 0; }
  // Sets the flag and returns the previous one.
  bool Set(bool v) { return word_.exchange(v ? 1 : 0) != 0; }

 private:
  std::atomic<int32_t> word_;
};

}  // namespace qx::common
