// The fault registry: turns the per-second answers of the fault detectors into fault events.
//
// One event per fault: opened at the first observation in which a detector reports a fault,
// extended while it keeps reporting it (the duration counts the faulty observations, the
// score keeps the highest severity), finished at the first observation in which it does not.
// The events of faults that began and of faults that ended collect in two lists of at most 15
// (the newest kept) until the owner takes them.
//
//   agentafd::FaultDetector reg;
//   (void)reg.Register({"stall", "pile-up"});
//   if (reg.AddObservation(second, opsPerSecond, inFlight)) {
//     auto began = reg.TakeNewEvents();
//     agentafd::ForwardFaults(began, queue, "tracker", complete, clock);
//   }
//
// Not safe for concurrent use: the registry, its detectors and its lists belong to the one
// task that feeds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "afd/detector/detector.h"
#include "api-client/records.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/runtime/result.h"

namespace qx::agentafd {

using apiclient::Event;

// The most events each list keeps.
inline constexpr size_t kMaxEvents = 15;
// The time all events of one ForwardFaults call may wait for room, together.
inline constexpr runtime::Duration kForwardBudget = std::chrono::milliseconds(500);

class FaultDetector {
 public:
  // Creates a detector for each name. The first name that cannot be made ends it with its
  // error and leaves the registry as it was; otherwise the new detectors replace the old.
  runtime::Status Register(const std::vector<std::string>& names);

  // Feeds one observation (its Unix second, throughput, concurrency) to every detector; true
  // when at least one reported a fault.
  bool AddObservation(uint32_t time, double throughput, double concurrency);

  // The lists of events of faults that began and that ended, oldest first; taking one leaves
  // it empty.
  std::vector<Event> TakeNewEvents() { return std::exchange(new_events_, {}); }
  std::vector<Event> TakeFinishedEvents() { return std::exchange(finished_events_, {}); }
  const std::vector<Event>& NewEvents() const { return new_events_; }
  const std::vector<Event>& FinishedEvents() const { return finished_events_; }

  size_t DetectorCount() const { return detectors_.size(); }
  // The detector registered under `name`, or null.
  const afd::detector::Detector* Find(const std::string& name) const;
  // The event of the fault in progress of the detector registered under `name`, or null.
  const Event* OpenEvent(const std::string& name) const;

 private:
  std::map<std::string, std::unique_ptr<afd::detector::Detector>> detectors_;
  std::map<std::string, Event> open_events_;
  std::vector<Event> new_events_;
  std::vector<Event> finished_events_;
};

// "stall:disk" -> ("stall", "disk"); any name that does not split at ":" into exactly two
// parts -> (the whole name, "").
std::pair<std::string, std::string> splitDetectorAndConfigNames(std::string_view name);

// "stall" (with the "disk" grid when the configuration name is "disk") or "pile-up"; names are
// compared exactly. Anything else: the error "afd: unknown detector \"<name>\"".
runtime::Result<std::unique_ptr<afd::detector::Detector>> createDetector(const std::string& name);

// Fills further fields of an event in place before it is sent.
using Completion = std::function<void(Event&)>;

// Completes each event in place and sends a copy of it to `queue`, waiting on `clock` at most
// kForwardBudget / n for each of n events, so the whole list takes at most half a second. An
// event that finds no room within its share is logged with its identifier and `queue_name` and
// not sent again. True when every event was sent.
bool ForwardFaults(std::vector<Event>& events, const runtime::Chan<Event>& queue,
                   std::string_view queue_name, const Completion& completion,
                   runtime::Clock& clock);

}  // namespace qx::agentafd
