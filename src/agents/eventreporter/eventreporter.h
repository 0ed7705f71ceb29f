// The event reporter: the one task that sends the collectors' events to the cloud.
//
// Collectors offer events to the events queue with SendEvent, which never waits. The reporter
// sends each event at once, except for the common types registered with RegisterThrottle: of
// those it keeps only the latest event and sends it at the next tick, when more than the resend
// period has passed since that type was last sent; otherwise the event is dropped. When the
// tick queue closes (shutdown), the pending events are sent whatever the period.
//
//   eventreporter::RegisterThrottle("Database Connection Error");   // before the reporter
//   auto client = eventreporter::FromAPIClient(api);
//   auto sub = ticker->Subscribe("sendEvents");
//   eventreporter::ReportEvents(*client, events, sub->C(), opts.event_resend_period);
//   sub->Unsubscribe();
//
//   eventreporter::SendEvent(events, ev);   // from any task
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "api-client/apiclient.h"
#include "core/polytick/polytick.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"

namespace qx::eventreporter {

// The capacity of the start-up's events queue.
inline constexpr size_t kEventsQueueSize = 40;

// Where events go. Create may fill in defaults in `event` (the API's default group).
class EventClient {
 public:
  virtual ~EventClient() = default;
  virtual apiclient::Reply Create(apiclient::Event& event) = 0;
};

// The events service of `api` (kept alive by the returned client).
std::shared_ptr<EventClient> FromAPIClient(std::shared_ptr<apiclient::Client> api);

// Marks `type` as a common event type, process-wide.
void RegisterThrottle(const std::string& type);

// Offers a copy of `event` to `queue` without waiting. False when the queue is absent, full or
// closed; the event is then lost.
bool SendEvent(const runtime::Chan<apiclient::Event>& queue, const apiclient::Event& event);

// Runs until `ticks` is closed, reading `events` until it is closed. Closes `done`, when
// valid, on every way out. With `want_ticks`, ticks are on only while a common event is
// pending, since a tick finds nothing to do otherwise.
void ReportEvents(EventClient& client, runtime::Chan<apiclient::Event> events,
                  runtime::Chan<runtime::Time> ticks, runtime::Duration resend_period,
                  runtime::Chan<runtime::Unit> done = {},
                  const polytick::TickSwitch& want_ticks = {});

// Sends one event and waits for the answer; logs the outcome. Nothing is retried.
bool sendEventToAPI(EventClient& client, apiclient::Event event);

}  // namespace qx::eventreporter
