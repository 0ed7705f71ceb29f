// The balancer trackers of a config server, each one task on the main one-second ticker.
//
//   TrackBalancerConfig reads the balancer document of "config.settings" at every tick, sends
//   "mongo.balancer.enabled" 1 while the balancer is on and raises "Balancer Config Change"
//   when the setting flips.
//   TrackBalancerStatus, only while this server's replica-set state (handed over by the
//   replica-set tracker on a one-slot queue) is "PRIMARY", reads {"_configsvrBalancerStatus": 1}
//   and times the balancer's rounds; a new state starts the timing afresh.
//
//   auto sub = ticker->Subscribe("TrackBalancerStatus");
//   configserver::TrackBalancerStatus(*conn, inSamples, events, sub->C(), replStatusChanges,
//                                     {.host_id = host});
//
// Samples wait while the inbound queue is full; events never wait.
#pragma once

#include <cstdint>
#include <string>

#include "agents/dbconnectors/mongo-connector/connector.h"
#include "api-client/records.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"

namespace qx::configserver {

struct BalancerSettings {
  uint64_t host_id = 0;
};

struct ConfigSettingsResponse {
  std::string Id;
  bool Stopped = false;
  std::string Mode;
};

struct BalancerStatusResponse {
  int64_t Ok = 0;
  std::string Mode;
  bool InBalancerRound = false;
  int64_t NumBalancerRounds = 0;
};

// The round state of TrackBalancerStatus.
class balancerTracker {
 public:
  enum balancerState { kInitial = 0, kIdle = 1, kInRound = 2 };

  balancerTracker(runtime::Chan<telemetry::Sample> samples, runtime::Chan<apiclient::Event> events,
                  BalancerSettings s)
      : samples_(std::move(samples)), events_(std::move(events)), s_(s) {}

  // One status reply at second `t`: puts the tick's sample (possibly without points) on the
  // sample queue, waiting while it is full.
  void advance(ts::Ts t, const BalancerStatusResponse& reply);
  // Forgets the round being timed and the previous round's length.
  void reset();

  balancerState state() const { return state_; }

 private:
  void sendFinishedEvent(ts::Ts t);

  runtime::Chan<telemetry::Sample> samples_;
  runtime::Chan<apiclient::Event> events_;
  BalancerSettings s_;
  balancerState state_ = kInitial;
  int64_t round_ = 0;
  ts::Ts started_;
  ts::Ts previous_duration_;
};

// Raises "Balancer Config Change" for the new setting (without waiting).
void sendBalancerConfigChangedEvent(const runtime::Chan<apiclient::Event>& events, bool stopped,
                                    uint64_t host_id, runtime::Time now);

// Until `ticks` is closed.
void TrackBalancerConfig(const mongoconnector::MongoDBConnector& conn,
                         const runtime::Chan<telemetry::Sample>& samples,
                         const runtime::Chan<apiclient::Event>& events,
                         const runtime::Chan<runtime::Time>& ticks, const BalancerSettings& s);

// Until `ticks` is closed, or the server cannot or may not answer the status command.
void TrackBalancerStatus(const mongoconnector::MongoDBConnector& conn,
                         const runtime::Chan<telemetry::Sample>& samples,
                         const runtime::Chan<apiclient::Event>& events,
                         const runtime::Chan<runtime::Time>& ticks,
                         const runtime::Chan<std::string>& stateChanges, const BalancerSettings& s);

}  // namespace qx::configserver
