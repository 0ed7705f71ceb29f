/*
 * Follows a MongoDB server's place in its replica set and reports it as metrics, events and state
 * notices. Each tick runs replSetGetStatus, decodes the reply and hands the result, or the error,
 * to one tracker that lives as long as the loop. The tracker remembers the last state and the
 * start of a sync, so changes are found by comparing successive ticks. A good tick ends in one
 * sample, while state changes also go to a channel, to the event reporter and, if configured, to a
 * publisher with its own task, so that a slow cloud call does not hold up the ticks.
 */
#include "agents/qx-docpulse/replset/replset.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "agents/dbconnectors/mongo-connector/reply_fields.h"
#include "agents/eventreporter/eventreporter.h"
#include "api-client/apiclient.h"
#include "core/gofmt/gofmt.h"
#include "core/runtime/mutex.h"
#include "core/runtime/task.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "log/log.h"

namespace qx::replset {
namespace {

using mongoconnector::Reply;
using runtime::Error;
using runtime::Result;
using runtime::Status;

constexpr const char* kTask = "TrackReplSetStatus:";
constexpr int kLargestExponent = 10;

// A missing field and one of another type both give no value, so callers can tell "no date" from
// the epoch.
std::optional<runtime::Time> DateOf(const bsondoc::Value* v) {
  const auto* d = v ? v->get_if<bsondoc::DateTime>() : nullptr;
  if (d == nullptr) return std::nullopt;
  return runtime::Time(std::chrono::milliseconds(d->ms));
}

std::string TimeText(const std::optional<runtime::Time>& t) {
  return t ? gofmt::FormatTime(*t) : "0001-01-01 00:00:00 +0000 UTC";
}

// An error from a number field fails the whole reply, whereas a text or date that cannot be read
// just stays unset. The server marks only its own entry with "self", so its absence means false.
Result<ReplSetMemberStatus> DecodeMember(const bsondoc::Document& d) {
  ReplSetMemberStatus m;
  m.Self = mongoconnector::BoolOf(d.Get("self")).value_or(false);
  QX_ASSIGN_OR_RETURN(m.Health, mongoconnector::IntegerField(d, "health"));
  QX_ASSIGN_OR_RETURN(m.State, mongoconnector::IntegerField(d, "state"));
  QX_ASSIGN_OR_RETURN(m.PingMs, mongoconnector::IntegerField(d, "pingMs"));
  QX_ASSIGN_OR_RETURN(m.Uptime, mongoconnector::IntegerField(d, "uptime"));
  if (const auto* s = mongoconnector::TextOf(d.Get("stateStr"))) m.StateStr = *s;
  if (const auto* s = mongoconnector::TextOf(d.Get("name"))) m.Name = *s;
  if (const auto* s = mongoconnector::TextOf(d.Get("syncingTo"))) m.SyncingTo = *s;
  m.OptimeDate = DateOf(d.Get("optimeDate"));
  m.LastHeartbeat = DateOf(d.Get("lastHeartbeat"));
  m.LastHeartbeatRecv = DateOf(d.Get("lastHeartbeatRecv"));
  return m;
}

// The seconds of the "ts" timestamp of the one document a find returned; 0 when unreadable.
uint32_t EntrySeconds(mongoconnector::Client& client, const std::string& coll, int direction) {
  mongoconnector::FindOptions o;
  // $natural follows insertion order in the oplog, a capped collection: 1 gives the oldest entry
  // and -1 the newest, without sorting on "ts".
  o.sort = bsondoc::Document{{"$natural", direction}};
  o.limit = 1;
  auto cur = client.Find("local", coll, o);
  if (!cur.ok()) return 0;
  auto next = cur->Next();
  if (!next.ok() || !next->has_value()) return 0;
  auto doc = (*next)->Decode();
  if (!doc.ok()) return 0;
  const bsondoc::Value* v = doc->Get("ts");
  const auto* t = v ? v->get_if<bsondoc::Timestamp>() : nullptr;
  return t ? t->t : 0;
}

// getReplSetCollection: the oplog collection of "local", or none.
std::optional<std::string> ReplSetCollection(mongoconnector::Client& client) {
  auto names = client.ListCollectionNames("local");
  if (!names.ok()) {
    log::Debugln("TrackReplSetStatus: error fetching collections for local DB:", names.error());
    return std::nullopt;
  }
  // "oplog.rs" wins wherever it stands in the list, so the older "oplog.$main" is only noted until
  // all names have been seen.
  bool main = false;
  for (const auto& n : *names) {
    if (n == "oplog.rs") return n;
    if (n == "oplog.$main") main = true;
  }
  if (main) return "oplog.$main";
  log::Debugln("TrackReplSetStatus: no replication collection detected");
  return std::nullopt;
}

}  // namespace

std::string ReplSetMemberStatus::String() const {
  return fmt::format(
      "{}:{}({}) up {}s self={} health={} optimeDate={} lastHeartbeat={} lastHeartbeatRecv={} "
      "pingMs={} syncingTo={}",
      Name, StateStr, State, Uptime, Self ? "true" : "false", Health, TimeText(OptimeDate),
      TimeText(LastHeartbeat), TimeText(LastHeartbeatRecv), PingMs, SyncingTo);
}

// A reply without "members" is not a decoding error: it yields an empty list, and Tick() then
// reports the missing ok or the missing self. One malformed member rejects the whole reply, so the
// in_error count is never taken from part of a set.
Result<ReplSetStatusResponse> DecodeStatus(const Reply& reply) {
  auto doc = reply.Decode();
  if (!doc.ok()) return doc.error();
  ReplSetStatusResponse r;
  QX_ASSIGN_OR_RETURN(r.Ok, mongoconnector::IntegerField(*doc, "ok"));
  const bsondoc::Value* members = doc->Get("members");
  if (members == nullptr) return r;
  const bsondoc::Array* list = mongoconnector::ArrayOf(members);
  if (list == nullptr) return Error("cannot decode \"members\" of replSetGetStatus: not an array");
  for (const auto& v : *list) {
    const bsondoc::Document* d = mongoconnector::DocOf(&v);
    if (d == nullptr) return Error("cannot decode a member of replSetGetStatus: not a document");
    QX_ASSIGN_OR_RETURN(auto m, DecodeMember(*d));
    r.Members.push_back(std::move(m));
  }
  return r;
}

// The returned function shares ownership of the connector and looks up the client and the
// collection again on each call. With the oldest entry at second 1000 and the newest at 87400 the
// window is 86400 seconds.
OplogWindowFunc OplogWindowReader(std::shared_ptr<mongoconnector::MongoDBConnector> conn) {
  return [conn = std::move(conn)]() -> Result<int64_t> {
    const Error unavailable("oplog window not available");
    if (!conn || !conn->client()) return unavailable;
    mongoconnector::Client& client = *conn->client();
    auto coll = ReplSetCollection(client);
    if (!coll) return unavailable;
    const uint32_t oldest = EntrySeconds(client, *coll, 1);
    // 0 stands for an unreadable entry, so the second query is skipped when the first one failed.
    const uint32_t newest = oldest == 0 ? 0 : EntrySeconds(client, *coll, -1);
    if (oldest == 0 || newest == 0) return unavailable;
    // Widened before subtracting, because a difference of two uint32_t values would wrap instead
    // of going negative.
    return int64_t{newest} - int64_t{oldest};
  };
}

// A failed update is logged and not repeated; the cloud gets a state again at the next change.
// Without an API client the function does nothing.
PublishFunc CloudPublisher(std::shared_ptr<apiclient::Client> api, uint64_t host_id) {
  return [api = std::move(api), host_id](const std::string& state) {
    if (!api) return;
    auto r = api->Hosts.PutConfig(host_id, {{"replica-state", state}});
    if (!r.ok()) log::Warnln("TrackReplSetStatus: error updating replica-state:", r.error());
  };
}

// Held by shared_ptr so that a running task can finish after its StatePublisher is gone. One slot
// is enough for what is pending, since just the newest state matters. `running` is true from the
// Offer() that starts a task until that task finds the slot empty.
struct StatePublisher::Shared {
  explicit Shared(PublishFunc f) : publish(std::move(f)) {}
  const PublishFunc publish;
  runtime::Mutex mu;
  std::optional<std::string> pending QX_GUARDED_BY(mu);
  bool running QX_GUARDED_BY(mu) = false;
};

StatePublisher::StatePublisher(PublishFunc publish)
    : s_(std::make_shared<Shared>(std::move(publish))) {}

// Returns without waiting for the cloud. If B and then C are offered while A is being published, C
// overwrites B, and the task publishes C after A.
void StatePublisher::Offer(const std::string& state) {
  {
    runtime::MutexLock l(s_->mu);
    s_->pending = state;
    if (s_->running) return;  // the running task takes it next
    s_->running = true;
  }
  // Publications run one after another, so that a slow cloud never leaves an older state
  // behind a newer one, and at most one task is ever busy with them.
  runtime::Go("publishReplicaState", [s = s_] {
    for (;;) {
      std::string next;
      {
        // Finding the slot empty and clearing `running` happen under one lock. An Offer()
        // therefore either fills the slot before this check or sees `running` false and starts a
        // new task; no state is left waiting with nobody to take it.
        runtime::MutexLock l(s->mu);
        if (!s->pending) {
          s->running = false;
          return;
        }
        next = std::move(*s->pending);
        s->pending.reset();
      }
      // Called with the lock released, so that an Offer() on the tracker's path is not blocked by
      // a slow publication.
      s->publish(next);
    }
  });
}

bool selectSelf(const ReplSetMemberStatus& m) { return m.Self; }
bool selectPrimary(const ReplSetMemberStatus& m) { return m.StateStr == "PRIMARY"; }

// Returns the first match, or null. The pointer leads into `members` and is valid only as long as
// that vector is unchanged.
const ReplSetMemberStatus* filter(const std::vector<ReplSetMemberStatus>& members,
                                  bool (*pred)(const ReplSetMemberStatus&)) {
  for (const auto& m : members) {
    if (pred(m)) return &m;
  }
  return nullptr;
}

// publisher_ and errors_ are built from s_, so s_ must stay declared before both in the class.
// Without a publish function there is no publisher, and state changes go to the channel and the
// events alone.
replSetStatusTracker::replSetStatusTracker(runtime::Chan<telemetry::Sample> samples,
                                           runtime::Chan<apiclient::Event> events,
                                           runtime::Chan<std::string> stateChanges,
                                           Settings settings)
    : samples_(std::move(samples)),
      events_(std::move(events)),
      state_changes_(std::move(stateChanges)),
      s_(std::move(settings)),
      publisher_(s_.publish ? std::optional<StatePublisher>(s_.publish) : std::nullopt),
      errors_(s_.warn ? explogger::ExpLogger(kLargestExponent, s_.warn, kTask)
                      : explogger::NewExpLogger(kLargestExponent, kTask)) {}

// Failed commands, undecodable replies, a reply with ok 0 and a status without a self entry all go
// to the same error logger, and none of them sends a sample or alters the remembered state.
void replSetStatusTracker::Tick(runtime::Time tick, const Result<ReplSetStatusResponse>& response) {
  if (!errors_.VerifyNoError(tick, response.ok() ? Status() : Status(response.error()))) return;
  if (response->Ok == 0) {
    errors_.Error(tick, Error("replSetGetStatus response not Ok"));
    return;
  }
  (void)errors_.VerifyNoError(tick, processStatus(tick, *response));
}

Status replSetStatusTracker::processStatus(runtime::Time tick,
                                           const ReplSetStatusResponse& response) {
  const ReplSetMemberStatus* self = filter(response.Members, selectSelf);
  if (self == nullptr) {
    return Error("processStatus: no self returned among replication members");
  }
  telemetry::Sample sample;
  sample.Host = s_.host_id;
  sample.Timestamp = ts::FromTime(tick);
  double sync = 0;
  // Runs before last_state_ is overwritten, since it needs the old value. While last_state_ is
  // still empty, the first status seen counts as a change too.
  if (self->StateStr != last_state_) StateChanged(tick, last_state_, self->StateStr, &sync);
  last_state_ = self->StateStr;
  // AddLag() dereferences the member's own optime, so this test is its precondition.
  if (self->StateStr == "SECONDARY" && self->OptimeDate) AddLag(response.Members, *self, sample);
  int64_t in_error = 0;
  // Health is 1 for a reachable member and 0 for one that is down: members with 1, 1 and 0 give an
  // in_error of 1.
  for (const auto& m : response.Members) in_error += 1 - m.Health;
  gauge(sample, ".repl.in_error", static_cast<double>(in_error));
  // Sent on each good tick; it is 0 except on the tick that sees an initial sync complete.
  gauge(sample, ".repl.sync_s", sync);
  (void)samples_.Send(std::move(sample));
  return Status();
}

void replSetStatusTracker::StateChanged(runtime::Time tick, const std::string& from,
                                        const std::string& to, double* sync) {
  // Does not wait: if the channel cannot take the state at once, the notice is dropped and logged,
  // and the tick goes on.
  if (state_changes_.TrySend(to)) {
    log::Debugf("Notified replica state change ({} to {})", from, to);
  } else {
    log::Debugf("Failed to notify replica state change ({} to {})", from, to);
  }
  if (to == "STARTUP2") {
    // This is when the agent first saw the state. If the agent starts in the middle of a sync, the
    // measured time begins at its first tick.
    sync_start_ = tick;
    raise(tick, "Replica Sync Started", "", "Replica is syncing with the primary");
  }
  // Needs SECONDARY to be the very next state seen after STARTUP2. A sync of 90.5 seconds puts
  // 90.5 in the gauge and "90 seconds" in the message, as the cast drops the fraction.
  if (from == "STARTUP2" && to == "SECONDARY" && sync_start_) {
    *sync = std::chrono::duration<double>(tick - *sync_start_).count();
    raise(tick, "Replica Sync Completed", s_.prefix + ".repl.sync_s",
          fmt::format("Replica has finished its initial sync in {} seconds",
                      static_cast<int64_t>(*sync)));
    sync_start_.reset();
  }
  // No event for the first state seen, as there is nothing it changed from; an agent restart
  // therefore does not look like a state change.
  if (!from.empty()) {
    raise(tick, "Replica Set State Change", "",
          fmt::format("State changed from {} to {}", from, to));
  }
  if (publisher_) publisher_->Offer(to);
}

void replSetStatusTracker::AddLag(const std::vector<ReplSetMemberStatus>& members,
                                  const ReplSetMemberStatus& self, telemetry::Sample& sample) {
  const ReplSetMemberStatus* primary = filter(members, selectPrimary);
  // During an election there may be no primary. The lag gauges are then left out, and the rest of
  // the sample is still sent.
  if (primary == nullptr || !primary->OptimeDate) {
    log::Debugln("TrackReplSetStatus: no primary found among replication members");
    return;
  }
  // The lag is taken as a distance, so it is positive even when this member's optime is ahead of
  // the one reported for the primary. Optimes of 12:00:05 and 12:00:08 give 3 seconds, a delay_us
  // of 3000000, whichever side is later.
  const runtime::Duration lag = self.OptimeDate > primary->OptimeDate
                                    ? *self.OptimeDate - *primary->OptimeDate
                                    : *primary->OptimeDate - *self.OptimeDate;
  log::Debugf("SELF: {} ||| PRIMARY: {} ||| replDelay={}", self.String(), primary->String(),
              gofmt::FormatDuration(lag));
  const int64_t delay_us = lag.count() / 1000;  // whole microseconds
  gauge(sample, ".repl.delay_us", static_cast<double>(delay_us));
  // The delay gauge is already set here, so an unavailable window costs just the two gauges below.
  if (!s_.oplog_window) return;
  auto window = s_.oplog_window();
  if (!window.ok()) return;
  gauge(sample, ".repl.oplog_window_s", static_cast<double>(*window));
  const int64_t lag_seconds = std::chrono::duration_cast<std::chrono::seconds>(lag).count();
  // Headroom is how much further the member may fall behind before the entries it needs leave the
  // oplog. A window of 3600 seconds and a lag of 10.7 give 3590, the lag being cut to 10. Once the
  // lag reaches the window, the gauge is omitted rather than sent as zero or less.
  if (*window > lag_seconds) {
    gauge(sample, ".repl.headroom_s", static_cast<double>(*window - lag_seconds));
  }
}

// The event carries the tick's time, the same as the sample, so the two line up. An empty metric
// means that the event belongs to no gauge.
void replSetStatusTracker::raise(runtime::Time tick, std::string type, std::string metric,
                                 std::string message) {
  apiclient::Event ev;
  ev.Start = ts::FromTime(tick).seconds();
  ev.UUID = uuid::Rand();
  ev.Host = s_.host_id;
  ev.Type = std::move(type);
  ev.Level = "info";
  ev.Metric = std::move(metric);
  ev.Message = std::move(message);
  (void)eventreporter::SendEvent(events_, ev);
}

void replSetStatusTracker::gauge(telemetry::Sample& sample, const std::string& suffix,
                                 double value) const {
  const std::string name = s_.prefix + suffix;
  sample.Set({name, value, 'g'});
}

// Runs until `ticks` is closed and drained. The oplog queries are made inside Tick() on this same
// task, so a slow server delays the next status. `conn` is held by reference and must outlive the
// call.
void TrackReplSetStatus(const mongoconnector::MongoDBConnector& conn,
                        const runtime::Chan<telemetry::Sample>& samples,
                        const runtime::Chan<apiclient::Event>& events,
                        const runtime::Chan<runtime::Time>& ticks,
                        const runtime::Chan<std::string>& stateChanges, const Settings& settings) {
  replSetStatusTracker tracker(samples, events, stateChanges, settings);
  while (auto tick = ticks.Recv()) {
    auto reply = conn.RunCommandDefaultDB({{"replSetGetStatus", 1}});
    if (!reply.ok()) {
      // The failure still goes through Tick(), so that it reaches the tracker's error logger like
      // the others.
      tracker.Tick(*tick, Result<ReplSetStatusResponse>(reply.error()));
      continue;
    }
    tracker.Tick(*tick, DecodeStatus(*reply));
  }
}

}  // namespace qx::replset
