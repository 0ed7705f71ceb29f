// Sending the task table and the agent's start and stop events to the cloud.
#include <fmt/format.h>
#include <unistd.h>

#include "agents/checkin/checkin.h"
#include "api-client/apiclient.h"
#include "core/gofmt/gofmt.h"
#include "core/ident/ident.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "log/log.h"

namespace qx::checkin {
namespace {

struct AgentRecord {
  runtime::Mutex mu;
  apiclient::AgentStatus status QX_GUARDED_BY(mu);
  std::shared_ptr<apiclient::Client> client QX_GUARDED_BY(mu);
  std::string agent_name QX_GUARDED_BY(mu);
};

AgentRecord& agent() {
  static AgentRecord* a = new AgentRecord();  // detached tasks may still send during exit
  return *a;
}

// The part after the last blank, unless that blank opens the text.
std::string ShaOf(const std::string& build_version) {
  const size_t i = build_version.rfind(' ');
  if (i == std::string::npos || i == 0) return "";
  return build_version.substr(i + 1);
}

apiclient::Event AgentEvent(uint64_t host_id, const char* type, std::string message,
                            runtime::Clock& clock) {
  apiclient::Event e;
  e.Start = ts::Now(clock).seconds();
  e.UUID = uuid::Rand();
  e.Host = host_id;
  e.Type = type;
  e.Level = "info";
  e.Message = std::move(message);
  return e;
}

}  // namespace

void Setup(const std::string& agent_name, const std::string& version,
           const std::string& build_version, std::shared_ptr<apiclient::Client> client,
           runtime::Clock& clock) {
  AgentRecord& a = agent();
  runtime::MutexLock l(a.mu);
  const uint32_t now = ts::Now(clock).seconds();
  a.status.Pid = ::getpid();
  a.status.Version = version;
  a.status.Started = now;
  a.status.Ts = now;
  a.status.Sha = ShaOf(build_version);
  a.client = std::move(client);
  a.agent_name = agent_name;
}

void Send(uint64_t host_id, runtime::Clock& clock) {
  apiclient::AgentStatus status;
  std::shared_ptr<apiclient::Client> client;
  std::string agent_name;
  {
    AgentRecord& a = agent();
    runtime::MutexLock l(a.mu);
    client = a.client;
    // Without Setup there is nobody to send to (nor a clock to read: a caller's test clock may
    // be gone by the time a detached send runs).
    if (client) {
      a.status.Ts = ts::Now(clock).seconds();
      status = a.status;
      agent_name = a.agent_name;
    }
  }
  if (!client) {
    // Say so instead of failing the caller.
    log::Warnln("checkin failed:", "no API client (Setup not called)");
    return;
  }
  status.Tasks = Snapshot();
  const apiclient::Reply r = client->Agents.CheckIn(host_id, agent_name, status);
  if (!r.ok()) {
    // Also for a status above 299: the client reports those as errors.
    log::Warnln("checkin failed:", r.error());
  } else if (r.StatusCode() != 200) {
    log::Println("checkin failed with http status", r.StatusCode(),
                 r.response() ? r.response()->Status : std::string());
  } else {
    log::Println("checkin OK");
  }
}

namespace {

// Ticks come once a second: paces them for a check-in due at `next`.
void PaceUntil(const polytick::Pace& pace, ts::Ts next, ts::Ts now) {
  polytick::PaceAhead(pace,
                      static_cast<int64_t>(next.seconds()) - static_cast<int64_t>(now.seconds()));
}

}  // namespace

void SendLoop(const std::string& token, uint64_t host_id, const runtime::Chan<runtime::Time>& ticks,
              runtime::Clock& clock, const polytick::Pace& pace) {
  const ts::Ts seed(
      static_cast<uint32_t>(ident::IDFromString(fmt::format("{}:{}", token, host_id))));
  ts::Ts next;  // 0: none yet, so the first tick sends
  while (auto tick = ticks.Recv()) {
    if (next != ts::Ts() && ts::FromTime(*tick) < next) {
      PaceUntil(pace, next, ts::Now(clock));
      continue;
    }
    Send(host_id, clock);
    const ts::Ts now = ts::Now(clock);
    next = ts::RandomlyWithinNext(now.Ceil(60), 60, {seed});
    log::Debugln("\tCheckin done! Go again at", gofmt::FormatTime(next.Time()));
    PaceUntil(pace, next, now);
  }
}

void SendStartupEvent(apiclient::Client& client, uint64_t host_id, const std::string& agent_name,
                      const std::string& version, runtime::Clock& clock) {
  apiclient::Event e = AgentEvent(
      host_id, "Agent Startup", fmt::format("{} starting version {}", agent_name, version), clock);
  if (client.Events.Create(e).ok()) {
    log::Println("sent agent startup event to API");
  } else {
    log::Println("could not send agent startup event to API");
  }
}

void SendShutdownEvent(apiclient::Client& client, uint64_t host_id, const std::string& message,
                       runtime::Clock& clock) {
  log::Println("sending shutdown event");
  apiclient::Event e = AgentEvent(host_id, "Agent Shutdown", message, clock);
  const apiclient::Reply r = client.Events.Create(e);
  if (!r.ok()) log::Println("could not send shutdown event:", r.error());
}

}  // namespace qx::checkin
