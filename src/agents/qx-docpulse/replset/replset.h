// The replica-set tracker: once a tick it reads {"replSetGetStatus": 1}, follows the state of
// this server's own member and reports it.
//
//   replset::Settings s;
//   s.host_id = host;
//   s.oplog_window = replset::OplogWindowReader(conn);
//   s.publish = replset::CloudPublisher(api, host);
//   auto sub = ticker->Subscribe("TrackReplSetStatus");
//   replset::TrackReplSetStatus(*conn, inSamples, events, sub->C(), replStatusChanges, s);
//
// A state change is offered (without waiting) to the one-slot state queue that the balancer
// status tracker reads, raised as events, and published as the host's "replica-state" on a
// task of its own, in order (the latest state is always published last). Each processed reply gives
// one sample of `mongo.repl.*` gauges. Failures of the command are logged through an exponential
// back-off; a reply that says "ok" 0 or lists no self member is logged at every tick.
//
// One task runs the tracker; its state is its own and starts empty with every run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/dbconnectors/mongo-connector/connector.h"
#include "agents/sys/explogger/explogger.h"
#include "api-client/records.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/runtime/result.h"
#include "core/telemetry/telemetry.h"

namespace qx::apiclient {
class Client;
}

namespace qx::replset {

struct ReplSetMemberStatus {
  bool Self = false;
  int64_t Health = 0;
  int64_t State = 0;
  std::string StateStr;
  std::string Name;
  std::string SyncingTo;
  int64_t PingMs = 0;
  int64_t Uptime = 0;
  // Absent: the zero time (the member reported none).
  std::optional<runtime::Time> OptimeDate, LastHeartbeat, LastHeartbeatRecv;

  std::string String() const;
};

struct ReplSetStatusResponse {
  int64_t Ok = 0;
  std::vector<ReplSetMemberStatus> Members;
};

// Decodes a replSetGetStatus reply; an error for fields of an impossible type.
runtime::Result<ReplSetStatusResponse> DecodeStatus(const mongoconnector::Reply& reply);

// The oplog window in whole seconds; the error "oplog window not available" when it cannot be
// read.
using OplogWindowFunc = std::function<runtime::Result<int64_t>()>;
// Records the member's state in the host's cloud configuration; runs on a task of its own.
using PublishFunc = std::function<void(const std::string& state)>;

struct Settings {
  uint64_t host_id = 0;
  std::string prefix = "mongo";
  OplogWindowFunc oplog_window;  // null: never available
  PublishFunc publish;           // null: not published
  // The back-off logger's line (WARN "prefix error" when null).
  explogger::ExpLogger::LineFunc warn;
};

// readOplogWindow over the connector's "local" database: "oplog.rs", else "oplog.$main", its
// oldest and newest entries by natural order.
OplogWindowFunc OplogWindowReader(std::shared_ptr<mongoconnector::MongoDBConnector> conn);
// publishReplicaState through the hosts service's PutConfig {"replica-state": state}.
PublishFunc CloudPublisher(std::shared_ptr<apiclient::Client> api, uint64_t host_id);

// Hands states to a PublishFunc on a task of its own, one publication at a time and in order:
// a state offered while another is being published waits, and a newer one replaces it, so the
// last state offered is always the last one published. Offer never waits. Any task.
class StatePublisher {
 public:
  explicit StatePublisher(PublishFunc publish);
  void Offer(const std::string& state);

 private:
  struct Shared;
  std::shared_ptr<Shared> s_;  // shared with the publishing task
};

// The selectors of `filter`.
bool selectSelf(const ReplSetMemberStatus& m);
bool selectPrimary(const ReplSetMemberStatus& m);
// The first member for which `pred` holds; null when none.
const ReplSetMemberStatus* filter(const std::vector<ReplSetMemberStatus>& members,
                                  bool (*pred)(const ReplSetMemberStatus&));

class replSetStatusTracker {
 public:
  replSetStatusTracker(runtime::Chan<telemetry::Sample> samples,
                       runtime::Chan<apiclient::Event> events,
                       runtime::Chan<std::string> stateChanges, Settings settings);

  // One tick: the command's outcome as decoded. Waits while the sample queue is full.
  void Tick(runtime::Time tick, const runtime::Result<ReplSetStatusResponse>& response);
  // Handles one decoded reply; an error when no member is this one.
  runtime::Status processStatus(runtime::Time tick, const ReplSetStatusResponse& response);

  const std::string& lastState() const { return last_state_; }

 private:
  void StateChanged(runtime::Time tick, const std::string& from, const std::string& to,
                    double* sync);
  void AddLag(const std::vector<ReplSetMemberStatus>& members, const ReplSetMemberStatus& self,
              telemetry::Sample& sample);
  void raise(runtime::Time tick, std::string type, std::string metric, std::string message);
  void gauge(telemetry::Sample& sample, const std::string& suffix, double value) const;

  runtime::Chan<telemetry::Sample> samples_;
  runtime::Chan<apiclient::Event> events_;
  runtime::Chan<std::string> state_changes_;
  std::string last_state_;
  std::optional<runtime::Time> sync_start_;
  Settings s_;
  std::optional<StatePublisher> publisher_;
  explogger::ExpLogger errors_;
};

// The task body: one tick per time read from `ticks`, until it is closed.
void TrackReplSetStatus(const mongoconnector::MongoDBConnector& conn,
                        const runtime::Chan<telemetry::Sample>& samples,
                        const runtime::Chan<apiclient::Event>& events,
                        const runtime::Chan<runtime::Time>& ticks,
                        const runtime::Chan<std::string>& stateChanges, const Settings& settings);

}  // namespace qx::replset
