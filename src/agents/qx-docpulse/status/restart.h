// What the agent does when the monitored server restarted (or failed over): it reports the
// restart as an event and ends itself 5 s later, so that the next start-up finds the server's
// new state afresh. The wait gives the event reporter time to send the event.
//
//   serverRestarted(events, "uptime 4000 -> 120", std::chrono::seconds(5), host_id, clock);
//
// Any task may call it; each call with an events queue schedules one exit.
#pragma once

#include <functional>
#include <string>

#include "api-client/records.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"

namespace qx::docpulse {

// The exit that follows a detected restart. Its only value in the program is the fatal exit
// with status 31 and "database server restart/failover detected; exiting"; tests that must
// stay alive replace it.
using RestartExit = std::function<void()>;
void SetRestartExit(RestartExit exit);
// Puts the fatal exit back.
void ResetRestartExit();

// The "Database Server Restart" event with `message`, for `host_id` at the clock's second.
apiclient::Event RestartEvent(uint64_t host_id, const std::string& message, runtime::Clock& clock);

// Offers the restart event to `events` (without waiting: a full queue drops it with a DEBUG
// line) and, when `events` is a queue, starts a task that waits `wait` on `clock` and then
// runs the restart exit.
void serverRestarted(const runtime::Chan<apiclient::Event>& events, const std::string& message,
                     runtime::Duration wait, uint64_t host_id, runtime::Clock& clock);

}  // namespace qx::docpulse
