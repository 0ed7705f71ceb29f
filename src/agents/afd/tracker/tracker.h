// The fault tracker: agents on one machine that share a log directory tell each other of
// faults through fault files.
//
// The writer puts one JSON file per fault that begins (taken from the faults-to-send queue)
// into the directory, named "<program>-<32 hex digits>.fault", under a temporary name first so
// that a reader never sees a partly written file. The reader looks at the directory at every
// tick (reading it only when it has changed: `DirListing`), offers each new file of another
// agent to the faults-received queue once and deletes it at the first tick more than 5 s after
// it first saw it, read or not. This agent's own files are left alone.
//
//   auto t = std::make_shared<tracker::Tracker>();
//   t->NotifyDir = logDir; t->Interlude = 2min; t->FaultFileName = "qx-docpulse-%s.fault";
//   t->AgentName = "qx-docpulse";
//   t->Start(ticker->Subscribe("faultTracker1"), ticker->Subscribe("faultTracker2"),
//            faultsToSend, faultsReceived, clock, runtime::SharedWorker());
//
// `Start` runs the two loops on the shared tick worker it is given, with no task of their own (a
// failure is logged by the supervised runner and ends the loop); when either loop ends it closes
// the other's tick queue, so both end at shutdown. `FaultsSeen` belongs to the reader; the fields
// are set before `Start` and then only read.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agents/afd/tracker/files.h"
#include "agents/checkin/checkin.h"
#include "api-client/records.h"
#include "core/polytick/polytick.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/runtime/taskgroup.h"

namespace qx::tracker {

using apiclient::Event;

// Another agent's file is deleted this long after it was first seen.
inline constexpr runtime::Duration kDeleteAfter = std::chrono::seconds(5);
// A larger fault file counts as undecodable.
inline constexpr size_t kMaxFaultFile = 64 * 1024;

class Tracker : public std::enable_shared_from_this<Tracker> {
 public:
  std::string NotifyDir;
  runtime::Duration Interlude{0};  // age limit of events written and of files read
  std::string FaultFileName;       // a name with one "%s" for the event's identifier
  uint64_t Host = 0;
  std::string AgentName;                            // files whose names hold it are ours
  std::map<std::string, runtime::Time> FaultsSeen;  // file name -> tick that first saw it

  // Keeps the second subscription and starts the writer on the first subscription's ticks
  // and the reader on the second's, both on `worker`; their runner and check-ins are on
  // `clock`. Both must outlive the loops. The tracker must be owned by a shared_ptr.
  void Start(std::shared_ptr<polytick::Subscriber> first,
             std::shared_ptr<polytick::Subscriber> second, runtime::Chan<Event> faults_to_send,
             runtime::Chan<Event> faults_received, runtime::Clock& clock,
             runtime::WorkQueue& worker);

  // The writer's loop, run on `worker` with no task of its own: writes each fault event taken
  // from `faults`; "now" is the time of the last tick (none before the first). Ends when either
  // queue is closed: the end of `faults` nukes `ticks`; then `on_end` runs on the worker with
  // what escaped a tick (or null).
  void RecordFaultsOnWorker(std::shared_ptr<polytick::Subscriber> ticks,
                            runtime::Chan<Event> faults, std::shared_ptr<checkin::State> handle,
                            runtime::WorkQueue& worker,
                            std::function<void(std::exception_ptr)> on_end);

  // One event of the writer: written unless it started more than `Interlude` before `now`.
  void RecordFault(const Event& e, const std::optional<runtime::Time>& now);
  // One tick of the reader.
  void scan(runtime::Time now, const runtime::Chan<Event>& received, checkin::State& handle);

  // The path of the fault file of the event with identifier `uuid`.
  std::string FaultFilePath(const std::string& uuid) const;

 private:
  void offer(const std::string& name, const runtime::Chan<Event>& received);

  std::shared_ptr<polytick::Subscriber> subs;
  DirListing listing_;  // the reader's
};

}  // namespace qx::tracker
