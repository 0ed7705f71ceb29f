#include "agents/afd/tracker/alerts.h"

#include <functional>
#include <optional>

#include "core/runtime/mutex.h"
#include "log/log.h"

namespace qx::tracker {
namespace {

// The loop's memory, shared by its tick half and its fault half.
class AlertPeriod {
 public:
  explicit AlertPeriod(runtime::Time start) : last_tick_(start) {}

  void Fault() {
    runtime::MutexLock l(mu_);
    last_fault_ = last_tick_;
  }

  void Tick(runtime::Time tick, checkin::State& state, runtime::Duration fault_duration) {
    runtime::MutexLock l(mu_);
    last_tick_ = tick;
    const runtime::Duration since = last_fault_ ? tick - *last_fault_ : runtime::Duration::max();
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

// Takes faults until `ticks` is closed (a closed `received` is never ready again).
void TakeFaults(runtime::Chan<apiclient::Event> faults, const runtime::Chan<runtime::Time>& ticks,
                AlertPeriod& period, const std::function<void(runtime::Time)>& on_tick) {
  for (;;) {
    std::optional<runtime::Time> tick;
    std::optional<apiclient::Event> fault;
    if (runtime::Select().Recv(faults, &fault).Recv(ticks, &tick).Wait() == 0) {
      if (fault) {
        period.Fault();
      } else {
        faults = {};  // closed: never ready again, rather than ready for ever
      }
      continue;
    }
    if (!tick) return;
    on_tick(*tick);
  }
}

}  // namespace

void FaultAlerts(const runtime::Chan<apiclient::Event>& received,
                 const runtime::Chan<runtime::Time>& ticks, checkin::State& state,
                 runtime::Duration fault_duration, runtime::Clock& clock) {
  AlertPeriod period(clock.Now());
  TakeFaults(received, ticks, period,
             [&](runtime::Time t) { period.Tick(t, state, fault_duration); });
}

void FaultAlertsOnWorker(const runtime::Chan<apiclient::Event>& received,
                         polytick::Subscriber& ticks, checkin::State& state,
                         runtime::Duration fault_duration, runtime::Clock& clock,
                         runtime::WorkQueue& worker) {
  AlertPeriod period(clock.Now());
  const std::function<void(runtime::Time)> on_tick = [&](runtime::Time t) {
    period.Tick(t, state, fault_duration);
  };
  ticks.StartOnWorker(on_tick, worker);
  TakeFaults(received, ticks.C(), period, on_tick);  // the queue only closes now
  ticks.AwaitWorker();
}

}  // namespace qx::tracker
