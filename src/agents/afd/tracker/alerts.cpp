/*
 * Runs the fault-alert loop as two callbacks on a shared worker, one taking faults and one taking
 * ticks, both working on one AlertPeriod that they keep alive together. The tick subscription
 * decides the lifetime: when it ends, the watch on the faults is removed and the caller is told.
 */
#include "agents/afd/tracker/alerts.h"

#include <functional>
#include <memory>
#include <optional>

#include "core/runtime/mutex.h"
#include "core/tickwork/tickwork.h"
#include "log/log.h"

namespace qx::tracker {
namespace {

// The loop's memory, shared by its tick half and its fault half.
class AlertPeriod {
 public:
  explicit AlertPeriod(runtime::Time start) : last_tick_(start) {}

  // Dated by the last tick rather than the clock; before the first tick that is the construction
  // time.
  void Fault() {
    runtime::MutexLock l(mu_);
    last_fault_ = last_tick_;
  }

  void Tick(runtime::Time tick, checkin::State& state, runtime::Duration fault_duration) {
    runtime::MutexLock l(mu_);
    last_tick_ = tick;
    const runtime::Duration since = last_fault_ ? tick - *last_fault_ : runtime::Duration::max();
    // `alert_` still holds the previous tick's verdict, so only the change from alert to calm
    // logs. With 15 s and a fault at 0, the tick at 15 keeps the alert and the one at 16 ends it.
    if (since > fault_duration && alert_) log::Println("fault high-alert period ended");
    state.Ok();
    alert_ = since <= fault_duration;
  }

 private:
  runtime::Mutex mu_;
  runtime::Time last_tick_ QX_GUARDED_BY(mu_);
  std::optional<runtime::Time> last_fault_ QX_GUARDED_BY(mu_);  // none: the zero time
  bool alert_ QX_GUARDED_BY(mu_) = false;
};

}  // namespace

void FaultAlertsOnWorker(const runtime::Chan<apiclient::Event>& received,
                         const std::shared_ptr<polytick::Subscriber>& ticks,
                         std::shared_ptr<checkin::State> state, runtime::Duration fault_duration,
                         runtime::Clock& clock, runtime::WorkQueue& worker,
                         std::function<void(std::exception_ptr)> on_end) {
  auto period = std::make_shared<AlertPeriod>(clock.Now());
  // A closed `received` ends its watch: no more faults, the ticks go on.
  const uint64_t watch = worker.Watch<apiclient::Event>(
      received, [period](apiclient::Event) { period->Fault(); }, nullptr);
  tickwork::StartOnWorker(
      ticks,
      [period, state = std::move(state), fault_duration](runtime::Time t) {
        period->Tick(t, *state, fault_duration);
      },
      [watch, &worker, on_end = std::move(on_end)](std::exception_ptr failure) {
        // Removed first, so the faults are no longer watched when `on_end` runs.
        worker.Unwatch(watch);
        on_end(failure);
      },
      worker);
}

}  // namespace qx::tracker
