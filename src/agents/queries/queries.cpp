#include "agents/queries/queries.h"

#include <optional>
#include <utility>

#include "agents/checkin/checkin.h"
#include "agents/dbstatus/dbstatus.h"
#include "agents/eventreporter/eventreporter.h"
#include "agents/queries/aggregator.h"

namespace qx::queries {

void SampleMetrics(runtime::Chan<EventPtr> events, runtime::Chan<telemetry::Sample> out,
                   runtime::Chan<runtime::Time> tick, runtime::Chan<runtime::Time> minuteTick,
                   runtime::Chan<QueryTag> queryTags,
                   std::shared_ptr<eventreporter::EventClient> client,
                   std::shared_ptr<checkin::State> state, const Settings& settings,
                   runtime::Clock& clock) {
  Aggregator agg(settings, std::move(queryTags), std::move(client), clock);
  for (;;) {
    std::optional<runtime::Time> t;
    std::optional<runtime::Time> minute;
    std::optional<EventPtr> ev;
    switch (runtime::Select().Recv(tick, &t).Recv(minuteTick, &minute).Recv(events, &ev).Wait()) {
      case 0:
        if (!t) return;
        if (auto sample = agg.Tick(*t)) {
          (void)out.Send(std::move(*sample));  // closed only after this task has ended
          dbstatus::SetCheckPoint(clock);
          if (state) state->Ok();
        }
        break;
      case 1:
        if (minute) {
          agg.MinuteTick(*minute);
        } else {
          minuteTick = {};  // a closed minute clock would fire for ever
        }
        break;
      default:
        if (!ev) {
          if (!settings.dry_run) return;
          events = {};  // keep serving ticks
        } else if (*ev) {
          agg.Add(**ev);
        }
        break;
    }
  }
}

}  // namespace qx::queries
