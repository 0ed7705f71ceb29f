#include "core/runtime/worker.h"

#include <utility>

namespace qx::runtime {
namespace {

thread_local const Worker* current_worker = nullptr;

}  // namespace

Worker::Worker(std::string name, size_t capacity)
    : calls_(capacity), thread_(std::move(name), [this, calls = calls_] {
        current_worker = this;
        while (auto fn = calls.Recv()) (*fn)();
      }) {}

Worker::~Worker() {
  calls_.Close();
  thread_.Join();
}

bool Worker::TryPost(std::function<void()> fn) { return calls_.TrySend(std::move(fn)); }

bool Worker::OnWorker() const { return current_worker == this; }

Worker& SharedWorker() {
  // One call waits per worker-driven subscription at most: 256 is far above their number.
  static Worker* w = new Worker("qx-ticks", 256);  // never destroyed: its task outlives main
  return *w;
}

}  // namespace qx::runtime
