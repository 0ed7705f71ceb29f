#include "agents/queries/queries.h"

#include <optional>
#include <utility>

#include "agents/checkin/checkin.h"
#include "agents/dbstatus/dbstatus.h"
#include "agents/eventreporter/eventreporter.h"
#include "agents/queries/family_fold.h"

namespace qx::queries {
namespace {

// At most this many events are taken in one go, so that a flood cannot hold back a tick.
constexpr size_t kEventsPerWakeup = 256;

// Takes `first` and what else has piled up on `events`, and hands the query tags of the lot to
// the tag sender with one wake-up rather than one per event.
void AddPiledUp(FamilyFold& fold, EventPtr first, const runtime::Chan<EventPtr>& events) {
  runtime::DeferWakeups defer;
  EventPtr ev = std::move(first);
  for (size_t n = 1;; ++n) {
    if (ev) fold.Add(*ev);
    if (n == kEventsPerWakeup || events.TryRecv(ev) != runtime::RecvStatus::kValue) return;
  }
}

}  // namespace

void SampleMetrics(runtime::Chan<EventPtr> events, runtime::Chan<telemetry::Sample> out,
                   runtime::Chan<runtime::Time> tick, runtime::Chan<runtime::Time> minuteTick,
                   runtime::Chan<QueryTag> queryTags,
                   std::shared_ptr<eventreporter::EventClient> client,
                   std::shared_ptr<checkin::State> state, const Settings& settings,
                   runtime::Clock& clock) {
  FamilyFold fold(settings, std::move(queryTags), std::move(client), clock);
  for (;;) {
    std::optional<runtime::Time> t;
    std::optional<runtime::Time> minute;
    std::optional<EventPtr> ev;
    switch (runtime::Select().Recv(tick, &t).Recv(minuteTick, &minute).Recv(events, &ev).Wait()) {
      case 0:
        if (!t) return;
        if (auto sample = fold.Tick(*t)) {
          (void)out.Send(std::move(*sample));  // closed only after this task has ended
          dbstatus::SetCheckPoint(clock);
          if (state) state->Ok();
        }
        break;
      case 1:
        if (minute) {
          fold.MinuteTick(*minute);
        } else {
          minuteTick = {};  // a closed minute clock would fire for ever
        }
        break;
      default:
        if (!ev) {
          if (!settings.dry_run) return;
          events = {};  // keep serving ticks
        } else {
          AddPiledUp(fold, std::move(*ev), events);
        }
        break;
    }
  }
}

}  // namespace qx::queries
