// The server facts sent to the capture agent: the profiler's slow-operation threshold, read
// with {"profile": -1} (which only reports the settings) every 30 to 90 ticks and offered to
// the link's record queue as {Type 1, "slowOpThresholdMs", "<ms>"}.
//
//   ProfileReader& db = ...;                      // the database, or a test double
//   sendServerInfo(serverInfo, ticks, *state, db, [](int64_t n) { return rand() % n; });
//
// The task ends for good when the server does not know the command, or refuses it to this
// user; any other failed reading is warned about, sets the check-in to "Error" and is tried
// again at the next reading time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agents/checkin/checkin.h"
#include "agents/common/link/agentdata.h"
#include "agents/metricagent/startup/startup.h"
#include "agents/qx-docpulse/hostvars/hostvars.h"
#include "core/polytick/polytick.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/runtime/result.h"

namespace qx::mongoconnector {
class MongoDBConnector;
}

namespace qx::docpulse {

// The reply to {"profile": -1}, the record the host variables read too (hostvars::LoadToMap
// flattens it); this sender reads its numbers leniently (hostvars::ProfileNumbers::kLenient).
using hostvars::ProfilingStatus;

// What the sender needs of the database: the profiler settings, or the command's error (with
// the server's code, "13" when the user lacks the privilege).
class ProfileReader {
 public:
  virtual ~ProfileReader() = default;
  virtual runtime::Result<ProfilingStatus> ReadProfilingStatus() = 0;
};

// The reader on the shared database connector: {"profile": -1} on its default database.
std::shared_ptr<ProfileReader> NewConnectorProfileReader(
    std::shared_ptr<mongoconnector::MongoDBConnector> conn);

// Whether the error says the server does not know the command.
bool isNoCmd(const std::optional<runtime::Error>& err);

// A uniform integer in [0, n).
using Intn = std::function<int64_t(int64_t n)>;

// What the task does at each tick: the countdown of ticks to the next reading, and the reading.
// Given `pace`, the countdown is the ticker's: it delivers only the ticks that read, so that
// the task does not wake for the 30 to 90 ticks in between.
class ServerInfoSender {
 public:
  ServerInfoSender(runtime::Chan<common::MetricAgentData> serverInfo, checkin::State& state,
                   ProfileReader& db, Intn intn, polytick::Pace pace = nullptr)
      : server_info_(std::move(serverInfo)),
        state_(state),
        db_(db),
        intn_(std::move(intn)),
        pace_(std::move(pace)) {}
  // False once the task is to end for good.
  bool Tick();

 private:
  runtime::Chan<common::MetricAgentData> server_info_;
  checkin::State& state_;
  ProfileReader& db_;
  Intn intn_;
  polytick::Pace pace_;
  int64_t n_ = 0;  // ticks until the next reading; the first tick reads
};

// The task's body: returns at once when `serverInfo` is absent, else when `ticks` is closed
// or the task ends for good.
void sendServerInfo(const runtime::Chan<common::MetricAgentData>& serverInfo,
                    const runtime::Chan<runtime::Time>& ticks, checkin::State& state,
                    ProfileReader& db, const Intn& intn, const polytick::Pace& pace = nullptr);

// The task row "sendServerInfo": under the supervised runner, with a check-in handle and a
// main-ticker subscription of that name and the process-wide random source. For a data or
// config server in capture-agent mode (metricagent::StartTask).
metricagent::Task ServerInfoTask(runtime::Chan<common::MetricAgentData> serverInfo,
                                 std::shared_ptr<ProfileReader> db);

}  // namespace qx::docpulse
