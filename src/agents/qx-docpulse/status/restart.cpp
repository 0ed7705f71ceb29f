/*
 * Reports a restart, then ends the process from a separate task through a replaceable exit
 * function kept in one mutex-guarded cell.
 */
#include "agents/qx-docpulse/status/restart.h"

#include <utility>

#include "agents/common/exit/exit.h"
#include "agents/eventreporter/eventreporter.h"
#include "core/runtime/mutex.h"
#include "core/runtime/task.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"

namespace qx::docpulse {
namespace {

void FatalRestartExit() {
  common::Fatalln(common::kExitServerRestart, "database server restart/failover detected; exiting");
}

struct ExitCell {
  runtime::Mutex mu;
  RestartExit exit QX_GUARDED_BY(mu) = FatalRestartExit;
};

ExitCell& Cell() {
  static ExitCell* c = new ExitCell();  // read by a task that may outlive main's statics
  return *c;
}

// Returns a copy, so the exit runs without the lock held and may itself call SetRestartExit.
RestartExit CurrentExit() {
  runtime::MutexLock l(Cell().mu);
  return Cell().exit;
}

}  // namespace

void SetRestartExit(RestartExit exit) {
  runtime::MutexLock l(Cell().mu);
  Cell().exit = std::move(exit);
}

void ResetRestartExit() { SetRestartExit(FatalRestartExit); }

apiclient::Event RestartEvent(uint64_t host_id, const std::string& message, runtime::Clock& clock) {
  apiclient::Event e;
  e.Start = ts::Now(clock).seconds();
  e.UUID = uuid::Rand();
  e.Host = host_id;
  e.Type = "Database Server Restart";
  e.Metric = "mongo.status.uptime";
  e.Level = "warn";
  e.Message = message;
  return e;
}

void serverRestarted(const runtime::Chan<apiclient::Event>& events, const std::string& message,
                     runtime::Duration wait, uint64_t host_id, runtime::Clock& clock) {
  (void)eventreporter::SendEvent(events, RestartEvent(host_id, message, clock));
  // Without a queue there is no exit either.
  if (!events.valid()) return;
  // The clock is captured by reference and must outlive the task.
  runtime::Go("serverRestarted", [wait, &clock] {
    runtime::SleepFor(clock, wait);
    // Read after the wait, so a replacement made meanwhile takes effect; an empty function means
    // no exit.
    if (auto exit = CurrentExit()) exit();
  });
}

}  // namespace qx::docpulse
