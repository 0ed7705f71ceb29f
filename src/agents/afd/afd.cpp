/*
 * Turns throughput and concurrency readings into fault events and passes events on to a queue.
 * Register builds the named detectors, and AddObservation feeds each reading to all of them. For
 * each detector name at most one event is open: it is listed as new when the fault begins, grows
 * while it lasts and moves to the finished list when it ends. ForwardFaults sends a list of events
 * within a limited total time.
 */
#include "agents/afd/afd.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "afd/detector/pile_up/pile_up.h"
#include "afd/detector/stall/stall.h"
#include "core/uuid/uuid.h"
#include "log/log.h"

namespace qx::agentafd {

namespace {

// Over the limit the oldest entries go first, so the newest kMaxEvents remain.
void AppendBounded(std::vector<Event>& list, Event e) {
  list.push_back(std::move(e));
  if (list.size() > kMaxEvents) list.erase(list.begin(), list.end() - kMaxEvents);
}

// A severity that is not finite (a flat series' zero error, or NaN) still is a fault; its
// score becomes the largest finite double so that the event can be written as JSON.
double Score(double severity) {
  return std::isfinite(severity) ? severity : std::numeric_limits<double>::max();
}

}  // namespace

// "stall:disk" gives {"stall", "disk"}. With no colon, or more than one, the whole name is the
// detector and the config is empty.
std::pair<std::string, std::string> splitDetectorAndConfigNames(std::string_view name) {
  const size_t colon = name.find(':');
  if (colon == std::string_view::npos || name.find(':', colon + 1) != std::string_view::npos) {
    return {std::string(name), ""};
  }
  return {std::string(name.substr(0, colon)), std::string(name.substr(colon + 1))};
}

runtime::Result<std::unique_ptr<afd::detector::Detector>> createDetector(const std::string& name) {
  auto [detector, config] = splitDetectorAndConfigNames(name);
  if (detector == "stall") {
    return std::unique_ptr<afd::detector::Detector>(
        afd::stall::New(config == "disk" ? &afd::stall::DiskConfig() : nullptr));
  }
  if (detector == "pile-up") {
    return std::unique_ptr<afd::detector::Detector>(std::make_unique<afd::pile_up::Detector>());
  }
  return runtime::Error("afd: unknown detector \"" + name + "\"");
}

// Replaces the whole set, and only once every name has been made: an unknown name leaves the
// earlier detectors in place.
runtime::Status FaultDetector::Register(const std::vector<std::string>& names) {
  std::map<std::string, std::unique_ptr<afd::detector::Detector>> made;
  for (const std::string& name : names) {
    auto d = createDetector(name);
    if (!d.ok()) return d.error();
    made[name] = std::move(*d);
  }
  detectors_ = std::move(made);
  return runtime::OkStatus();
}

bool FaultDetector::AddObservation(uint32_t time, double throughput, double concurrency) {
  bool faulty = false;
  for (auto& [name, detector] : detectors_) {
    std::optional<afd::Fault> fault = detector->Update(throughput, concurrency);
    auto open = open_events_.find(name);
    if (fault) {
      faulty = true;
      const double score = Score(fault->Severity);
      if (open != open_events_.end()) {
        open->second.Score = std::max(open->second.Score, score);
        open->second.Duration += 1;
        continue;
      }
      Event e;
      e.Start = time;
      e.UUID = uuid::Rand();
      e.Duration = 1;
      e.Score = score;
      e.Category = name;
      // The list gets a copy with Duration 1 and the first score; only the open event is updated
      // later. Three faulty readings and a good one finish it with Duration 3 and the highest of
      // the three scores, under the same UUID.
      AppendBounded(new_events_, e);
      open_events_.emplace(name, std::move(e));
    } else if (open != open_events_.end()) {
      AppendBounded(finished_events_, std::move(open->second));
      open_events_.erase(open);
    }
  }
  return faulty;
}

const afd::detector::Detector* FaultDetector::Find(const std::string& name) const {
  auto it = detectors_.find(name);
  return it == detectors_.end() ? nullptr : it->second.get();
}

// The pointer is good only until the fault ends, when AddObservation erases the entry.
const Event* FaultDetector::OpenEvent(const std::string& name) const {
  auto it = open_events_.find(name);
  return it == open_events_.end() ? nullptr : &it->second;
}

bool ForwardFaults(std::vector<Event>& events, const runtime::Chan<Event>& queue,
                   std::string_view queue_name, const Completion& completion,
                   runtime::Clock& clock) {
  if (events.empty()) return true;
  // Each event gets an equal share, so with four events one stuck send uses up at most a quarter.
  // The check for an empty list also keeps this from dividing by zero.
  const runtime::Duration budget = kForwardBudget / static_cast<int64_t>(events.size());
  bool all = true;
  for (Event& e : events) {
    if (completion) completion(e);
    if (queue.TrySend(e)) continue;
    // Only an event that has to wait costs a timer.
    runtime::Timer timer(clock, budget);
    bool sent = false;
    // Case 0 is the send, the other the timer; an event not sent is logged and the loop goes on to
    // the next.
    const int k = runtime::Select().Send(queue, e, &sent).Recv(timer.C()).Wait();
    if (k == 0 && sent) continue;
    log::Warnf("unable to send fault event {} to {}", e.UUID, queue_name);
    all = false;
  }
  return all;
}

}  // namespace qx::agentafd
