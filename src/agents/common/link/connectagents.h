// The link to a sibling agent on this host: a local socket on which this agent listens, and a
// list of handlers run on every connection it accepts.
//
//   auto [exit_request, exit_completed] = ConnectAgents(
//       path, "connectToSniffer", GoRobust,
//       {GetMetricAgentDataSenderFunc(serverInfo), sampleHandler}, clock);
//   ...
//   exit_request.Close();          // at shutdown: ask the link to stop,
//   (void)exit_completed.Recv();   // and wait until every handler has returned
//
// One client is served at a time. Every handler runs in a task of its own with the connection
// and a stop signal; its result says what happens next (CommFuncExitcode). A newly accepted
// client cuts off the one before: its connection is closed and all of its handlers return
// before the new client's handlers start.
//
// The socket lives in a directory of its own that only this agent's user may enter, and only
// a peer of this user (or root) is served (localsocket.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/common/link/agentdata.h"
#include "agents/common/link/localsocket.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/runtime/result.h"

namespace qx::common {

using CommFuncExitcode = uint8_t;
// Close this connection and stop the other handlers on it; run again on the next one.
inline constexpr CommFuncExitcode kCommRestart = 0;
// This handler is finished for good; the link ends when no handler is left.
inline constexpr CommFuncExitcode kCommDone = 1;
// End the link (so does every other value).
inline constexpr CommFuncExitcode kCommEnd = 2;

using StopSignal = runtime::Chan<runtime::Unit>;  // closed, never written
using CommFunc =
    std::function<CommFuncExitcode(const std::shared_ptr<Conn>& conn, const StopSignal& stop)>;

// Runs the link's body as a task (the supervised runner, for the capture-agent link).
using StartFunc = std::function<void(std::string name, std::function<void()> body)>;

struct LinkQueues {
  runtime::Chan<runtime::Unit> exitRequest;    // closed by the owner to end the link
  runtime::Chan<runtime::Unit> exitCompleted;  // closed by the link once it has ended
};

struct LinkOptions {
  // Called once the socket accepts connections (tests).
  std::function<void()> on_listening;
};

// Starts the link on `path` in the listening mode. `checkin_name` empty: no check-in
// reports. With no handlers the completion is closed at once and no socket is made. An
// invalid path, a directory that cannot be made, or a socket that cannot be bound end the
// process (a fatal log line) once the body runs. The pause after a failed accept and the
// check-in reports are on `clock`, which must outlive the link.
LinkQueues ConnectAgents(const std::string& path, const std::string& checkin_name, StartFunc start,
                         std::vector<CommFunc> handlers, runtime::Clock& clock,
                         LinkOptions options = {});

// The handler that sends the records of `records`, each connection starting a new stream:
// the stop signal returns kCommRestart, a closed queue kCommEnd; a record that cannot be
// written is lost after the warning "error encoding attr: <error>" (kCommRestart).
CommFunc GetMetricAgentDataSenderFunc(runtime::Chan<MetricAgentData> records);

// The socket's path, checked: `path` trimmed; "invalid socket name" when its reduced form (as
// a metric-name component) is empty or holds a '?'.
runtime::Result<std::string> resolve(std::string_view path);

// The directory part of `path`: all before its last slash, cleaned ("." when it has no slash,
// "/" for a name at the root).
std::string DirOf(std::string_view path);

}  // namespace qx::common
