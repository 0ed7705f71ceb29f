// A serial worker: one task that runs posted calls in the order they were posted. Short periodic
// work (a tick's handling) runs here instead of waking a task of its own for each call.
//
//   runtime::SharedWorker().TryPost([] { ... });
//
// A call must not wait for long: the calls behind it wait too.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "core/runtime/chan.h"
#include "core/runtime/task.h"

namespace qx::runtime {

class Worker {
 public:
  // At most `capacity` calls wait to run; the task is named `name`.
  Worker(std::string name, size_t capacity);
  // Runs what was posted before, then ends the task.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Queues `fn`; false, and `fn` dropped, when the queue is full or the worker is ending.
  bool TryPost(std::function<void()> fn);
  // True on the worker's own task.
  bool OnWorker() const;

 private:
  Chan<std::function<void()>> calls_;
  Thread thread_;
};

// The process-wide worker for tick handling ("qx-ticks"); never destroyed.
Worker& SharedWorker();

}  // namespace qx::runtime
