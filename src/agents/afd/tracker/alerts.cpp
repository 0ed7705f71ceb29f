#include "agents/afd/tracker/alerts.h"

#include <optional>

#include "log/log.h"

namespace qx::tracker {

void FaultAlerts(const runtime::Chan<apiclient::Event>& received,
                 const runtime::Chan<runtime::Time>& ticks, checkin::State& state,
                 runtime::Duration fault_duration, runtime::Clock& clock) {
  runtime::Chan<apiclient::Event> faults = received;
  runtime::Time last_tick = clock.Now();
  std::optional<runtime::Time> last_fault;  // none: the zero time
  bool alert = false;
  for (;;) {
    std::optional<runtime::Time> tick;
    std::optional<apiclient::Event> fault;
    if (runtime::Select().Recv(faults, &fault).Recv(ticks, &tick).Wait() == 0) {
      if (fault) {
        last_fault = last_tick;
      } else {
        faults = {};  // closed: never ready again, rather than ready for ever
      }
      continue;
    }
    if (!tick) return;
    last_tick = *tick;
    const runtime::Duration since = last_fault ? *tick - *last_fault : runtime::Duration::max();
    if (since > fault_duration && alert) log::Println("fault high-alert period ended");
    state.Ok();
    alert = since <= fault_duration;
  }
}

}  // namespace qx::tracker
