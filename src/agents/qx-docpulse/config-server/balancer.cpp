/*
 * Polls the balancer's setting and its rounds, one query per served tick, and turns the replies
 * into samples and events. The setting loop compares each reading with the last good one. The
 * status loop feeds replies to a balancerTracker, which infers the start and end of rounds from
 * successive replies, so times are exact only to the tick. Both loops keep their state on their
 * own stack and end when the ticks are closed.
 */
#include "agents/qx-docpulse/config-server/balancer.h"

#include <fmt/format.h>

#include <optional>

#include "agents/dbconnectors/mongo-connector/reply_fields.h"
#include "agents/eventreporter/eventreporter.h"
#include "agents/proto/mongo/errcodes/errcodes.h"
#include "core/gofmt/gofmt.h"
#include "core/uuid/uuid.h"
#include "log/log.h"

namespace qx::configserver {
namespace {

using runtime::Error;
using runtime::Result;

// The last setting read successfully; kUnknown keeps the first reading from looking like a flip.
enum class Setting { kUnknown = 0, kDisabled = 1, kEnabled = 2 };

telemetry::Sample NewSample(uint64_t host, ts::Ts t) {
  telemetry::Sample s;
  s.Host = host;
  s.Timestamp = t;
  return s;
}

// Reads the settings document afresh. A missing document is an error, not a default, so the caller
// leaves its last known setting alone.
Result<ConfigSettingsResponse> ReadSettings(const mongoconnector::MongoDBConnector& conn) {
  if (!conn.client()) return Error("no database client");
  auto r = conn.client()->FindOne("config", "settings", {{"_id", "balancer"}});
  if (!r.ok()) return r.error();
  if (!r->has_value()) return Error("no documents in result");
  auto doc = (*r)->Decode();
  if (!doc.ok()) return doc.error();
  ConfigSettingsResponse out;
  if (auto id = mongoconnector::TextOrObjectId(doc->Get("_id"))) out.Id = *id;
  // A document without a boolean "stopped" counts as a balancer that is on.
  out.Stopped = mongoconnector::BoolOf(doc->Get("stopped")).value_or(false);
  if (const auto* m = mongoconnector::TextOf(doc->Get("mode"))) out.Mode = *m;
  return out;
}

// An error from either integer field fails the whole reply, whereas a missing round flag reads as
// no round running.
Result<BalancerStatusResponse> ReadStatus(const mongoconnector::MongoDBConnector& conn) {
  auto r = conn.RunCommandDefaultDB({{"_configsvrBalancerStatus", 1}});
  if (!r.ok()) return r.error();
  auto doc = r->Decode();
  if (!doc.ok()) return doc.error();
  BalancerStatusResponse out;
  QX_ASSIGN_OR_RETURN(out.Ok, mongoconnector::IntegerField(*doc, "ok"));
  QX_ASSIGN_OR_RETURN(out.NumBalancerRounds,
                      mongoconnector::IntegerField(*doc, "numBalancerRounds"));
  out.InBalancerRound = mongoconnector::BoolOf(doc->Get("inBalancerRound")).value_or(false);
  if (const auto* m = mongoconnector::TextOf(doc->Get("mode"))) out.Mode = *m;
  return out;
}

}  // namespace

// Moves the state machine by one reply. Rounds are told apart by their number: with round 4 seen
// at seconds 2, 3 and 4 and round 5 at second 5, the samples carry 1 and 2 seconds for round 4,
// and then its finished length of 3.
void balancerTracker::advance(ts::Ts t, const BalancerStatusResponse& reply) {
  telemetry::Sample sample = NewSample(s_.host_id, t);
  if (reply.InBalancerRound) {
    switch (state_) {
      case kInitial:
      case kIdle:
        // The round may have begun before this tick; its time is counted from the first sighting.
        started_ = t;
        round_ = reply.NumBalancerRounds;
        break;
      case kInRound:
        if (reply.NumBalancerRounds == round_) {
          sample.Set({"mongo.balancer.current_round.time_s",
                      static_cast<double>(t.Sub(started_).seconds()), 'g'});
        } else {
          // The number changed between two polls, so the old round ended without an idle reply in
          // between. A round numbered 0 is replaced without an event.
          if (round_ != 0) {
            previous_duration_ = t.Sub(started_);
            sendFinishedEvent(t);
          }
          // Only now may the new round overwrite these: the length and the event above still need
          // the old start and number.
          started_ = t;
          round_ = reply.NumBalancerRounds;
        }
        break;
    }
    state_ = kInRound;
    sample.Set({"mongo.balancer.running", 1, 'g'});
  } else {
    // Only a round that was being timed can finish here; an idle reply after kInitial or kIdle
    // raises nothing.
    if (state_ == kInRound) {
      previous_duration_ = t.Sub(started_);
      sendFinishedEvent(t);
    }
    round_ = 0;
    state_ = kIdle;
  }
  // The length is repeated in each later sample until another round finishes or reset clears it.
  // Zero stands for no previous round.
  if (previous_duration_.seconds() != 0) {
    sample.Set({"mongo.balancer.previous_round.time_s",
                static_cast<double>(previous_duration_.seconds()), 'g'});
  }
  (void)samples_.Send(std::move(sample));
}

// started_ can stay, since from kInitial it is set before it is read.
void balancerTracker::reset() {
  state_ = kInitial;
  round_ = 0;
  previous_duration_ = ts::Ts();
}

// Reads round_ and previous_duration_, so the caller must set the length first and change the
// round number afterwards.
void balancerTracker::sendFinishedEvent(ts::Ts t) {
  apiclient::Event ev;
  ev.Type = "Balancer Round Complete";
  ev.Metric = "mongo.balancer.running";
  ev.Level = "info";
  ev.Start = t.seconds();
  ev.Duration = previous_duration_.seconds();
  ev.UUID = uuid::Rand();
  ev.Host = s_.host_id;
  ev.Message = fmt::format("Balancer round {} finished after {} seconds", round_,
                           previous_duration_.seconds());
  (void)eventreporter::SendEvent(events_, ev);
}

void sendBalancerConfigChangedEvent(const runtime::Chan<apiclient::Event>& events, bool stopped,
                                    uint64_t host_id, runtime::Time now) {
  apiclient::Event ev;
  ev.Type = "Balancer Config Change";
  ev.Metric = "mongo.balancer.enabled";
  ev.Level = "info";
  ev.Start = ts::FromTime(now).seconds();
  ev.UUID = uuid::Rand();
  ev.Host = host_id;
  ev.Message = std::string("Balancer config changed to ") + (stopped ? "disabled" : "enabled");
  (void)eventreporter::SendEvent(events, ev);
}

void TrackBalancerConfig(const mongoconnector::MongoDBConnector& conn,
                         const runtime::Chan<telemetry::Sample>& samples,
                         const runtime::Chan<apiclient::Event>& events,
                         const runtime::Chan<runtime::Time>& ticks, const BalancerSettings& s) {
  Setting last = Setting::kUnknown;
  while (auto tick = ticks.Recv()) {
    auto settings = ReadSettings(conn);
    if (!settings.ok()) {
      log::Warnln("TrackBalancerConfig:", settings.error());
      // last is kept, so a flip that happens during failed reads is still reported by the next
      // good one.
      continue;
    }
    if (settings->Stopped) {
      if (last == Setting::kEnabled) {
        log::Println("Balancer state changed to disabled");
        sendBalancerConfigChangedEvent(events, true, s.host_id, *tick);
      }
      last = Setting::kDisabled;
      // No sample is sent while the balancer is off: the metric stops instead of dropping to 0.
      continue;
    }
    if (last == Setting::kDisabled) {
      log::Println("Balancer state changed to enabled");
      sendBalancerConfigChangedEvent(events, false, s.host_id, *tick);
    }
    telemetry::Sample sample = NewSample(s.host_id, ts::FromTime(*tick));
    sample.Set({"mongo.balancer.enabled", 1, 'g'});
    (void)samples.Send(std::move(sample));
    last = Setting::kEnabled;
  }
}

void TrackBalancerStatus(const mongoconnector::MongoDBConnector& conn,
                         const runtime::Chan<telemetry::Sample>& samples,
                         const runtime::Chan<apiclient::Event>& events,
                         const runtime::Chan<runtime::Time>& ticks,
                         const runtime::Chan<std::string>& stateChanges,
                         const BalancerSettings& s) {
  balancerTracker tracker(samples, events, s);
  runtime::Chan<std::string> changes = stateChanges;  // absent once closed
  std::string state;
  for (;;) {
    std::optional<runtime::Time> tick;
    std::optional<std::string> change;
    // The result is the position of the Recv call: 0 for ticks, 1 for changes.
    const int k = runtime::Select().Recv(ticks, &tick).Recv(changes, &change).Wait();
    if (k == 1) {
      if (!change) {
        // A closed queue is ready at every wait and would spin this loop; an empty channel takes
        // its place, and the last state stays in force.
        changes = runtime::Chan<std::string>();
        continue;
      }
      state = *change;
      // Resets on every message, even one that repeats the state.
      tracker.reset();
      continue;
    }
    if (!tick) return;
    // The state is empty until the first message, so no command is sent before then.
    if (state != "PRIMARY") continue;
    auto reply = ReadStatus(conn);
    if (!reply.ok()) {
      // A refusal or an unknown command would recur at every tick, so these two end the task.
      // Other errors cost one tick and leave the round being timed untouched.
      if (errcodes::IsMgoErrUnauthorized(reply.error())) {
        log::Warnln("TrackBalancerStatus: _configsvrBalancerStatus not authorized; exiting");
        return;
      }
      if (gofmt::ContainsFold(reply.error().message(), "no such command")) {
        log::Warnln("TrackBalancerStatus: _configsvrBalancerStatus unsupported; exiting");
        return;
      }
      log::Warnln("TrackBalancerStatus:", reply.error());
      continue;
    }
    tracker.advance(ts::FromTime(*tick), *reply);
  }
}

}  // namespace qx::configserver
