/*
 * Runs one loop that selects over an events queue and a tick queue. Ordinary events go straight to
 * the client, while those of registered types wait in a map with one slot per type until a tick
 * flushes it. That map is local to the loop and needs no lock; the set of registered types is
 * shared by the whole process and guarded by a mutex. The loop ends when the tick queue closes,
 * not the events queue.
 */
#include "agents/eventreporter/eventreporter.h"

#include <map>
#include <optional>
#include <set>
#include <utility>

#include "core/runtime/mutex.h"
#include "log/log.h"

namespace qx::eventreporter {
namespace {

using apiclient::Event;
using runtime::Chan;
using runtime::Time;

class APIEventClient final : public EventClient {
 public:
  explicit APIEventClient(std::shared_ptr<apiclient::Client> api) : api_(std::move(api)) {}
  apiclient::Reply Create(Event& event) override { return api_->Events.Create(event); }

 private:
  std::shared_ptr<apiclient::Client> api_;
};

struct Throttles {
  runtime::Mutex mu;
  std::set<std::string, std::less<>> types QX_GUARDED_BY(mu);
};

Throttles& throttles() {
  static Throttles* t = new Throttles();  // never destroyed: read by tasks until exit
  return *t;
}

bool IsThrottled(const std::string& type) {
  Throttles& t = throttles();
  runtime::MutexLock l(t.mu);
  return t.types.count(type) != 0;
}

// The coalescing state of one common type.
struct eventReport {
  std::optional<Event> pending;
  std::optional<Time> lastSent;  // absent until the first send
};

class CloseOnExit {
 public:
  explicit CloseOnExit(Chan<runtime::Unit> c) : c_(std::move(c)) {}
  ~CloseOnExit() {
    if (c_.valid()) c_.Close();
  }
  // A copy would close the same channel a second time.
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  Chan<runtime::Unit> c_;
};

// Sends what is pending for each common type at tick `t`; with no tick (the queue closed)
// everything pending goes out.
void FlushPending(EventClient& client, std::map<std::string, eventReport>& reports,
                  const std::optional<Time>& t, runtime::Duration resend_period) {
  for (auto& [type, report] : reports) {
    if (!report.pending) continue;
    // The age must exceed the period: with one hour and a last send at second 1, a tick at 3601
    // gives 3600 s and drops the event, while one at 3602 sends it.
    if (!t || !report.lastSent || *t - *report.lastSent > resend_period) {
      sendEventToAPI(client, std::move(*report.pending));
      // Set whatever the send returned, so a failed attempt starts a new period too.
      if (t) report.lastSent = *t;
    }
    report.pending.reset();
  }
}

}  // namespace

std::shared_ptr<EventClient> FromAPIClient(std::shared_ptr<apiclient::Client> api) {
  return std::make_shared<APIEventClient>(std::move(api));
}

void RegisterThrottle(const std::string& type) {
  Throttles& t = throttles();
  runtime::MutexLock l(t.mu);
  t.types.insert(type);
}

bool SendEvent(const Chan<Event>& queue, const Event& event) {
  if (!queue.valid()) return false;
  if (queue.TrySend(event)) return true;
  log::Debugln("Unable to send event - events channel full.");
  return false;
}

void ReportEvents(EventClient& client, Chan<Event> events, Chan<Time> ticks,
                  runtime::Duration resend_period, Chan<runtime::Unit> done,
                  const polytick::TickSwitch& want_ticks) {
  CloseOnExit closer(std::move(done));
  std::map<std::string, eventReport> reports;
  // Starts as true so that the first call below, with false, differs from it and reaches the
  // switch; later calls pass on changes only.
  bool ticking = true;
  auto tick_when_pending = [&](bool pending) {
    if (!want_ticks || pending == ticking) return;
    ticking = pending;
    want_ticks(pending);
  };
  tick_when_pending(false);
  for (;;) {
    std::optional<Event> ev;
    std::optional<Time> tick;
    if (runtime::Select().Recv(events, &ev).Recv(ticks, &tick).Wait() == 0) {
      if (!ev) {
        // A closed queue would be ready on every pass and keep the loop spinning, so an empty
        // handle takes its place.
        events = Chan<Event>();  // closed: ticks only from now on
      } else if (IsThrottled(ev->Type)) {
        // The map copies the key before the assignment moves the event, its Type included.
        reports[ev->Type].pending = std::move(*ev);  // replaces one still pending
        tick_when_pending(true);
      } else {
        sendEventToAPI(client, std::move(*ev));
      }
      continue;
    }
    FlushPending(client, reports, tick, resend_period);
    // Tested after the flush, so that closing the ticks still sends what is pending.
    if (!tick) return;
    tick_when_pending(false);  // a flush leaves nothing pending
  }
}

bool sendEventToAPI(EventClient& client, Event event) {
  apiclient::Reply r = client.Create(event);
  if (!r.ok()) {
    log::Warnln("error sending event to API:", r.error());
    return false;
  }
  log::Printf("created event {}/{} ({})", event.UUID, event.Start, event.Type);
  return true;
}

}  // namespace qx::eventreporter
