// User-visible capabilities of the agent and how well they work: each `Feature` has a service
// state, a severity, an explanatory text and named attributes. All features live in one
// process-wide table; the publisher (`SendLoop`) sends the whole list to the cloud when
// something changed, no sooner than 15 s after it starts and no more often than every 15 s,
// 3 s after a change that follows a quiet spell, and again 37 s after a failed publication.
//
//   auto db = features::Register("DB Connection", "connection to the database", clock);
//   db->MirrorCheckin(*state);                        // follow a task's check-in status
//   db->SetStateExtra(ServiceState::kSetupRequired, ServiceStateSeverity::kDefault, "no user");
//   runtime::Go("features", [name, host, client, sub, &clock] {  // by value: it outlives this
//   scope
//     features::SendLoop(name, host, client, sub->C(), clock);
//   });
//
// Lock order: a check-in handle's lock (MirrorCheckin callbacks), then the features lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/records.h"
#include "core/polytick/polytick.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/ts/ts.h"

namespace qx::apiclient {
class Client;
class Reply;
}  // namespace qx::apiclient

namespace qx::checkin {
class State;
}

namespace qx::features {

// Values are part of the published form; any other value reads "?".
enum class ServiceState : uint8_t {
  kUninitialized = 1,  // only from Register
  kUnsupported = 2,
  kDisabled = 3,
  kInitializing = 4,
  kCancelled = 5,
  kOk = 6,
  kSetupRequired = 7,
  kTemporaryFailure = 8,
  kFailed = 9,
};

// kDefault stands for the state's default severity when a state is reported.
enum class ServiceStateSeverity : uint8_t {
  kDefault = 0,
  kInfo = 1,
  kWarn = 2,
  kError = 3,
};

// "Uninitialized" ... "Failed"; "?" for other values.
std::string_view String(ServiceState s);
// "info", "warn", "error"; "?" for other values (also kDefault).
std::string_view String(ServiceStateSeverity s);
// info up to "Ok", warn for "SetupRequired" and "TemporaryFailure", error for "Failed";
// kDefault for values outside the table.
ServiceStateSeverity DefaultSeverity(ServiceState s);

class Feature {
 public:
  virtual ~Feature() = default;
  // Follows the check-in status of `state` from its next change on (replacing the handle's
  // callback): "Started" Initializing, "OK" Ok, "Warn"/"Error"/"Unfinished"/"Timeout"
  // TemporaryFailure, "ExitedOK" Cancelled, "ExitedWarn"/"Exited" Failed.
  virtual void MirrorCheckin(checkin::State& state) = 0;
  // From now on a report of kOk reports this instead; kUninitialized removes the replacement.
  // The current state stays. A state of 0 or above 9, or a severity above 3, is a bug
  // (runtime::Panic, "invalid state").
  virtual void OverrideOkState(ServiceState state, ServiceStateSeverity severity,
                               const std::string& extra) = 0;
  // An empty name is a bug (runtime::Panic, "blank attributes not allowed").
  virtual void SetAttribute(const std::string& name, const std::string& value) = 0;
  virtual void SetState(ServiceState state) = 0;
  // Reports a state. Only a new state or severity is taken (with its text, always empty for
  // kOk); the report itself is always counted. A state outside 2..9 or a severity above 3 is a
  // bug (runtime::Panic, "invalid state").
  virtual void SetStateExtra(ServiceState state, ServiceStateSeverity severity,
                             const std::string& extra) = 0;
  // Reports only when the current state is (SetStateIf) or is not (SetStateIfNot) `current`,
  // tested and set under one hold of the lock.
  virtual void SetStateIf(ServiceState current, ServiceState state, ServiceStateSeverity severity,
                          const std::string& extra) = 0;
  virtual void SetStateIfNot(ServiceState current, ServiceState state,
                             ServiceStateSeverity severity, const std::string& extra) = 0;
};

// Makes a feature ("Uninitialized", severity kDefault) and puts it in the table under `name`,
// replacing a feature of that name (whose handle is then no longer published). `clock` is the
// feature's time source.
std::shared_ptr<Feature> Register(const std::string& name, const std::string& description,
                                  runtime::Clock& clock);

// What a feature holds now, for diagnostics and tests.
struct Details {
  ServiceState State = ServiceState::kUninitialized;
  ServiceStateSeverity Severity = ServiceStateSeverity::kDefault;
  std::string StateExtra;
  std::optional<std::map<std::string, std::string>> Attributes;  // absent until the first one
  ts::Ts StateStartingTs;
  ts::Ts StateLastTs;
  uint32_t TotalReports = 0;
};
// Details of a feature made by Register; default Details for any other implementation.
Details Inspect(const Feature& f);

// Where the publisher sends the list.
class ApiClient {
 public:
  virtual ~ApiClient() = default;
  virtual apiclient::Reply PublishFeatures(
      uint64_t host_id, std::string_view agent_name,
      const std::vector<apiclient::AgentFeature>& features) = 0;
};
// The cloud API client's agent service as an ApiClient.
std::shared_ptr<ApiClient> AgentsClient(std::shared_ptr<apiclient::Client> client);

// The publisher's schedule and memory, one tick at a time (SendLoop feeds it).
class Publisher {
 public:
  // `client` may be null: changes are then logged only. `start` is the second it starts at.
  Publisher(std::string agent_name, uint64_t host_id, std::shared_ptr<ApiClient> client,
            ts::Ts start);
  // Handles a tick of second `s`.
  void Tick(ts::Ts s);
  // The second from which a tick is looked at.
  ts::Ts Next() const { return next_; }
  // The last tick found nothing changed: no tick has anything to do until a change.
  bool Quiet() const { return debounce_; }

 private:
  bool Changed(const apiclient::AgentFeature& r) const;

  const std::string agent_name_;
  const uint64_t host_id_;
  const std::shared_ptr<ApiClient> client_;
  ts::Ts next_;
  bool debounce_ = false;
  std::optional<std::map<std::string, apiclient::AgentFeature>> last_;  // last published
};

// The publisher over a tick queue; returns when `ticks` is closed. With `pace`, it asks for
// ticks only where one can have something to do: from shortly before Next(), and while quiet
// only once a feature has changed.
void SendLoop(const std::string& agent_name, uint64_t host_id, std::shared_ptr<ApiClient> client,
              const runtime::Chan<runtime::Time>& ticks, runtime::Clock& clock,
              const polytick::Pace& pace = {});

// The records written out with their field names and quoted texts, as
// []api.AgentFeature{api.AgentFeature{Name:"...", ..., Ts:0x...}, ...}.
std::string GoSyntax(const std::vector<apiclient::AgentFeature>& records);

// Empties the table (tests only).
void ResetForTesting();

}  // namespace qx::features
