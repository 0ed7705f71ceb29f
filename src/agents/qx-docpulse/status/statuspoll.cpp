/*
 * Turns each tick into one serverStatus command and, if it succeeds, one sample stamped with the
 * tick's time. A good reply passes through the detector first, which compares it with the uptime
 * and alarm flag kept from earlier replies. A failed poll skips both steps and leaves that state
 * untouched, so a restart during an outage still shows as a lower uptime at the next good reply.
 */
#include "agents/qx-docpulse/status/statuspoll.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "agents/common/currenterror/currenterror.h"
#include "agents/dbagent/options/options.h"
#include "agents/eventreporter/eventreporter.h"
#include "agents/qx-docpulse/options/options.h"
#include "agents/qx-docpulse/status/restart.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "log/log.h"

namespace qx::docpulse {
namespace {

constexpr std::string_view kUnreachable = "no reachable servers";
constexpr auto kRestartWait = std::chrono::seconds(5);
constexpr auto kErrorInterval = std::chrono::minutes(5);

apiclient::Event PollEvent(uint64_t host, runtime::Time tick) {
  apiclient::Event e;
  e.Start = ts::FromTime(tick).seconds();
  e.UUID = uuid::Rand();
  e.Host = host;
  e.Level = "warn";
  return e;
}

// The reply of one poll, decoded; the error text when it failed.
runtime::Result<serverstatus::ServerStatus> Poll(const mongoconnector::MongoDBConnector& conn) {
  auto reply = conn.RunCommandDefaultDB({{"serverStatus", 1}});
  if (!reply.ok()) return runtime::Error(reply.error());
  serverstatus::ServerStatus status;
  if (auto st = status.UnmarshalBSON(reply->data(), reply->size()); !st.ok()) return st.error();
  return status;
}

}  // namespace

StatusPollSettings StatusPollSettings::FromOptions() {
  StatusPollSettings s;
  s.host_id = dbagent::Opts().host_id;
  s.threshold = [] { return Opts().max_db_conns_threshold; };
  return s;
}

// Matches the end of the text only, so an error wrapped in a longer prefix still counts.
bool IsUnreachable(const std::string& text) {
  return text.size() >= kUnreachable.size() &&
         std::string_view(text).substr(text.size() - kUnreachable.size()) == kUnreachable;
}

void StatusEventDetector::DetectEvents(runtime::Time tick,
                                       const serverstatus::ServerStatus& status) {
  if (!primed_) {
    primed_ = true;
    last_uptime_ = status.Uptime;
    max_conns_raised_ = false;
    return;
  }
  // Both checks must run before last_uptime_ is overwritten, or detectRestart would compare the
  // reply with itself.
  detectMaxConnsEvent(tick, status);
  detectRestart(status);
  last_uptime_ = status.Uptime;
}

void StatusEventDetector::detectMaxConnsEvent(runtime::Time tick,
                                              const serverstatus::ServerStatus& status) {
  // Without a "connections" document the server told no limit: nothing to compare.
  if (!status.Connections) return;
  const int64_t current = status.Connections->Current;
  const double total =
      static_cast<double>(current) + static_cast<double>(status.Connections->Available);
  // The limit is a percentage of used plus free connections, rounded down: 800 in use and 19 free
  // at 95 percent give 778.05, so 778.
  const int64_t limit = static_cast<int64_t>(total * static_cast<double>(s_.threshold()) / 100.0);
  // One event per crossing: with a limit of 95, reaching 95 raises it, staying above is silent,
  // and falling to 94 arms it again.
  if (max_conns_raised_) {
    if (current < limit) max_conns_raised_ = false;
    return;
  }
  if (current < limit) return;
  apiclient::Event e = PollEvent(s_.host_id, tick);
  e.Type = "Approaching Max MongoDB Connections";
  e.Metric = "mongo.status.connections.current";
  e.Message =
      fmt::format("Current connections of {} crossed threshold limit of {}", current, limit);
  // The flag is set only when the event was queued, so a dropped one is tried again at the next
  // poll.
  if (eventreporter::SendEvent(events_, e)) {
    max_conns_raised_ = true;
  } else {
    log::Warnln("Unable to queue event for max db connections threshold");
  }
}

void StatusEventDetector::detectRestart(const serverstatus::ServerStatus& status) {
  // An equal uptime is normal when two polls fall within the same second.
  if (status.Uptime >= last_uptime_) return;
  serverRestarted(events_, fmt::format("uptime {} -> {}", last_uptime_, status.Uptime),
                  kRestartWait, s_.host_id, s_.Clock());
}

void getStatus(const mongoconnector::MongoDBConnector& conn,
               const runtime::Chan<telemetry::Sample>& inSamples,
               const runtime::Chan<apiclient::Event>& events,
               const runtime::Chan<runtime::Time>& ticks, const StatusPollSettings& s) {
  StatusEventDetector detector(events, s);
  // Only failures are passed to it, so a success does not reset the interval.
  common::CurrentError errors("getStatus: ", kErrorInterval, /*sticky=*/true, s.Clock());
  serverstatus::StatusPoints points;  // reuses the map of the second before
  while (std::optional<runtime::Time> tick = ticks.Recv()) {
    auto status = Poll(conn);
    if (!status.ok()) {
      (void)errors.Update(status.error());
      const std::string& text = status.error().message();
      if (IsUnreachable(text)) {
        // Raised at every failing tick, even when the log line is held back.
        apiclient::Event e = PollEvent(s.host_id, *tick);
        e.Type = "Database Connection Error";
        e.Message = text;
        if (events.valid()) (void)events.Send(std::move(e));
      }
      continue;
    }
    // Done before the sample is sent, since that send can wait on a full queue.
    detector.DetectEvents(*tick, *status);
    telemetry::Sample sample{s.host_id, ts::FromTime(*tick), points.Make(*status)};
    (void)inSamples.Send(std::move(sample));  // refused only once shutdown closed the queue
  }
}

}  // namespace qx::docpulse
