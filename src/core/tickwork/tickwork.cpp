#include "core/tickwork/tickwork.h"

#include <utility>

namespace qx::tickwork {

namespace {

// Held by the watch until the end has run: the subscription reads `on_tick` through a pointer.
struct Work {
  std::shared_ptr<polytick::Subscriber> sub;
  std::function<void(runtime::Time)> on_tick;
  std::function<void(std::exception_ptr)> on_end;
};

}  // namespace

void StartOnWorker(std::shared_ptr<polytick::Subscriber> sub,
                   std::function<void(runtime::Time)> on_tick,
                   std::function<void(std::exception_ptr)> on_end, runtime::WorkQueue& worker) {
  auto work = std::make_shared<Work>(Work{std::move(sub), std::move(on_tick), std::move(on_end)});
  work->sub->StartOnWorker(work->on_tick, worker);
  // The queue only closes, unless the subscription leaves its ticks there (a stand-in without
  // a worker): then the watch hands them over.
  worker.Watch<runtime::Time>(
      work->sub->C(), [work](runtime::Time t) { work->on_tick(t); },
      [work] {
        std::exception_ptr failure;
        try {
          work->sub->AwaitWorker();
        } catch (...) {
          failure = std::current_exception();
        }
        work->on_end(failure);
      });
}

}  // namespace qx::tickwork
