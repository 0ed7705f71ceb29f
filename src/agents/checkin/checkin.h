// Task health: every long-running task reports its status under its name ("Started", "OK",
// "Warn", "Error", "Unfinished", then "ExitedOK", "ExitedWarn" or "Exited"). The process-wide
// table keeps the latest status of every task; the check-in sends it to the cloud.
//
//   auto state = checkin::StartWithTimeout("getStatus", 0s, clock);
//   ... state->Ok(); ... state->Error("") ...
//   state->Exit();   // on every way out of the task
//
// Sending (send.cpp): `Setup` once at start-up, then `Send` once and `SendLoop` on a tick
// queue; the whole table goes to the cloud with the agent's identity. The table keeps no clock:
// each change is stamped with the clock its caller gives.
//
// Lock order: a handle's lock, then the table's lock. A handle's callback runs under the
// handle's lock and must not change the same handle.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api-client/records.h"
#include "core/polytick/polytick.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/runtime/mutex.h"
#include "core/runtime/scope_exit.h"

namespace qx::apiclient {
class Client;
}

namespace qx::checkin {

inline constexpr const char* kStarted = "Started";
inline constexpr const char* kOK = "OK";
inline constexpr const char* kWarn = "Warn";
inline constexpr const char* kError = "Error";
inline constexpr const char* kUnfinished = "Unfinished";
inline constexpr const char* kExited = "Exited";
inline constexpr const char* kExitedOK = "ExitedOK";
inline constexpr const char* kExitedWarn = "ExitedWarn";
inline constexpr const char* kTimeout = "Timeout";

// One task's record in the table, as the check-in sends it: Name, Status, Event (the message
// that came with the status), Ts (Unix second of the last update).
using TaskRecord = apiclient::AgentTaskStatus;

// Stores a status for `name`, stamped with the second of `clock`, and returns the text stored
// ("Exited" becomes "ExitedOK", "ExitedWarn" or "Exited" by what was stored before).
std::string Update(const std::string& name, const std::string& status, const std::string& event,
                   runtime::Clock& clock);
// A copy of every record, in no fixed order.
std::vector<TaskRecord> Snapshot();
// The stored status of `name`; empty when none.
std::string Lookup(const std::string& name);

class State {
 public:
  virtual ~State() = default;
  // "OK" when ok, else "Error" with an empty message.
  virtual void CondOk(bool ok) = 0;
  virtual void Error(const std::string& message) = 0;
  // Run on every way out of the task. Called while an exception is being handled (inside a
  // catch block), it stores "Error" and then "Exited".
  virtual void Exit() = 0;
  virtual std::string Get() = 0;
  virtual const std::string& Name() const = 0;
  virtual void Ok() = 0;
  virtual void Subscribe(std::function<void(const std::string&)> callback) = 0;
  virtual void Unfinished(const std::string& message) = 0;
  virtual void Warn(const std::string& message) = 0;
};

// A handle for a task; stores "Started". Its changes are stamped with `clock`. With a timeout
// above 0 a watchdog stores "Timeout" after that long without a change: a timer of `clock`,
// whose checks run on one worker shared by every handle. `clock` must outlive the handle.
std::shared_ptr<State> StartWithTimeout(const std::string& name, runtime::Duration timeout,
                                        runtime::Clock& clock);

// Exit()s a handle (none: nothing), after "Error" when an exception leaves the scope, as Exit
// does inside a catch block.
struct ExitState {
  ExitState(std::shared_ptr<State> s)
      : state(std::move(s)) {}  // NOLINT(google-explicit-constructor)
  void operator()(bool unwinding) const;
  std::shared_ptr<State> state;
};
// Exit()s the handle when the scope ends: `checkin::ExitOnScopeEnd exit_state(state);`.
using ExitOnScopeEnd = runtime::ScopeExit<ExitState>;

// ---- sending ----

// Fills the agent record (pid, version, start second of `clock`, the build identifier's part
// after its last blank when that blank is not its first byte) and remembers the client and the
// agent name for Send.
void Setup(const std::string& agent_name, const std::string& version,
           const std::string& build_version, std::shared_ptr<apiclient::Client> client,
           runtime::Clock& clock);

// One check-in of the agent record, stamped with `clock`, with every task record. Failures are
// logged, never retried.
void Send(uint64_t host_id, runtime::Clock& clock);

// Sends at the first tick, then once in each following minute at a second chosen by the token
// and the host id; returns when `ticks` is closed. With `pace`, the loop is woken only a few
// ticks ahead of the check-in that is due, not at every tick.
void SendLoop(const std::string& token, uint64_t host_id, const runtime::Chan<runtime::Time>& ticks,
              runtime::Clock& clock, const polytick::Pace& pace = {});

// The "Agent Startup" and "Agent Shutdown" events; failures are logged.
void SendStartupEvent(apiclient::Client& client, uint64_t host_id, const std::string& agent_name,
                      const std::string& version, runtime::Clock& clock);
void SendShutdownEvent(apiclient::Client& client, uint64_t host_id, const std::string& message,
                       runtime::Clock& clock);

}  // namespace qx::checkin
