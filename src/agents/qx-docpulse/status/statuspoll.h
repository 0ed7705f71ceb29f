// The server-status poll: once a tick it asks the server for {"serverStatus": 1}, turns the
// reply into one sample on the inbound sample queue, and watches the reply for two events:
// client connections nearing the server's limit, and an uptime that went down (the server
// restarted or failed over, after which the agent ends itself, see restart.h). A failed poll is
// logged through a sticky 5-minute error memory; a server that cannot be reached at all is
// also reported as a "Database Connection Error" event.
//
//   auto sub = ticker->Subscribe("getStatus");
//   getStatus(*conn, inSamples, events, sub->C(), StatusPollSettings::FromOptions());
//   sub->Unsubscribe();
//
// One task runs the poll; its detector and error memory are its own and start empty with
// every run.
#pragma once

#include <cstdint>
#include <functional>

#include "agents/dbconnectors/mongo-connector/connector.h"
#include "agents/qx-docpulse/serverstatus/serverstatus.h"
#include "api-client/records.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/telemetry/telemetry.h"

namespace qx::docpulse {

struct StatusPollSettings {
  uint64_t host_id = 0;
  // max-db-conns-threshold, a percentage, read at every check.
  std::function<int64_t()> threshold = [] { return int64_t{95}; };
  // The error memory's time and the restart exit's wait; required.
  runtime::Clock* clock = nullptr;

  static StatusPollSettings FromOptions();
  runtime::Clock& Clock() const { return runtime::RequireClock(clock, "StatusPollSettings"); }
};

// The two checks of each successful reply. The first reply only primes it.
class StatusEventDetector {
 public:
  StatusEventDetector(runtime::Chan<apiclient::Event> events, const StatusPollSettings& s)
      : events_(std::move(events)), s_(s) {}

  // `tick`: the time of the tick being served.
  void DetectEvents(runtime::Time tick, const serverstatus::ServerStatus& status);

 private:
  void detectMaxConnsEvent(runtime::Time tick, const serverstatus::ServerStatus& status);
  void detectRestart(const serverstatus::ServerStatus& status);

  runtime::Chan<apiclient::Event> events_;
  const StatusPollSettings& s_;
  bool primed_ = false;
  int64_t last_uptime_ = 0;
  bool max_conns_raised_ = false;
};

// Whether a failed poll's error text means the server could not be reached at all.
bool IsUnreachable(const std::string& text);

// The poll task's body: one poll per tick read from `ticks`, until it is closed. Waits while
// `inSamples` is full, and while `events` is full when a connection error must be reported.
void getStatus(const mongoconnector::MongoDBConnector& conn,
               const runtime::Chan<telemetry::Sample>& inSamples,
               const runtime::Chan<apiclient::Event>& events,
               const runtime::Chan<runtime::Time>& ticks, const StatusPollSettings& s);

}  // namespace qx::docpulse
