/*
 * Passes samples from the inbound to the outbound queue and looks for faults on the way. Until a
 * concurrency name is chosen, samples only pass through; after that Pairing joins the two metrics
 * into observations, the registry judges them, and its new and finished events go to their queues
 * with the fields filled in by Complete. A sample is sent on only after this, so the count point
 * can still be added to it.
 */
#include "agents/mongo/faults/faults.h"

#include <algorithm>
#include <utility>

#include "agents/afd/afd.h"
#include "agents/mongo/faults/pairing.h"
#include "core/gofmt/gofmt.h"
#include "core/runtime/task.h"
#include "log/log.h"

namespace qx::faults {

using apiclient::Event;
using telemetry::Sample;
using telemetry::Specimen;

namespace {

class Stage {
 public:
  explicit Stage(const StageConfig& c)
      : c_(c),
        clock_(runtime::RequireClock(c.clock, "faults::StageConfig")),
        pairing_(c.ThroughputMetric) {
    if (!c_.uptime) runtime::Panic("faults::StageConfig: no uptime given");
    std::vector<std::string> names{"stall"};
    if (!c_.disable_pileup_detector) names.emplace_back("pile-up");
    (void)registry_.Register(names);  // cannot fail for these names
  }

  void Run() {
    while (auto s = c_.InSamples.Recv()) {
      if (chosen_.empty() && !Choose(*s)) {
        if (!c_.OutSamples.Send(std::move(*s))) return;
        continue;
      }
      Observe(*s);
      if (!c_.OutSamples.Send(std::move(*s))) return;
    }
  }

 private:
  // The concurrency name, until one is chosen: the last of the names that qualify by uptime
  // (one more every 30 s) present in this sample.
  bool Choose(const Sample& s) {
    const int64_t n = static_cast<int64_t>(c_.ConcurrencyMetrics.size());
    // Integer division opens one more name per 30 s: 29 s allows the first only, 30 s the first
    // two. With no names the bound is -1 and the loop does not run.
    const int64_t k = std::min<int64_t>(std::max(c_.uptime(), 0) / 30, n - 1);
    for (int64_t i = 0; i <= k; ++i) {
      const std::string& name = c_.ConcurrencyMetrics[static_cast<size_t>(i)];
      if (Present(s, name)) chosen_ = name;
    }
    if (chosen_.empty()) return false;
    log::Println("DetectFaults: using", chosen_, "for concurrency");
    return true;
  }

  void Observe(Sample& s) {
    std::optional<Observation> o = pairing_.Add(s, chosen_);
    if (!o) return;
    const uint64_t host = s.Host;
    const agentafd::Completion complete = [this, host](Event& e) { Complete(e, host); };
    if (registry_.AddObservation(o->time, o->throughput, o->concurrency)) {
      log::Println("fault in progress");
      auto began = registry_.TakeNewEvents();
      (void)agentafd::ForwardFaults(began, c_.FaultsToSend, "tracker", complete, clock_);
    }
    // Taken even when send_faults is off, because the count point needs them.
    auto ended = registry_.TakeFinishedEvents();
    if (c_.send_faults) {
      (void)agentafd::ForwardFaults(ended, c_.EventQueue, "API", complete, clock_);
    }
    if (!ended.empty() && !c_.FaultCountMetric.empty()) {
      s.Set({c_.FaultCountMetric, static_cast<double>(ended.size()), 'c'});
    }
  }

  void Complete(Event& e, uint64_t host) const {
    e.Host = host;
    e.Type = c_.ServiceName + " Stall";  // pile-ups too; the detector is in Category
    e.Metric = c_.ThroughputMetric;
    e.Level = "warn";
    e.Message = c_.ServiceName + " Stall - Duration ";
    gofmt::AppendFloat(e.Message, e.Duration, 'f', 2);
    e.Message += "s, Severity ";
    gofmt::AppendFloat(e.Message, e.Score, 'f', 2);
  }

  StageConfig c_;
  runtime::Clock& clock_;
  agentafd::FaultDetector registry_;
  std::string chosen_;
  Pairing pairing_;
};

struct CloseOnExit {
  runtime::Chan<runtime::Unit> done;
  ~CloseOnExit() { done.Close(); }
};

}  // namespace

// An entry whose Specimen has no name counts as absent.
const Specimen* Present(const Sample& s, const std::string& name) {
  const Specimen* p = s.Find(name);
  return p != nullptr && !p->Name.empty() ? p : nullptr;
}

std::optional<Observation> Pairing::Add(const Sample& s, const std::string& concurrency) {
  const uint32_t second = s.Timestamp.seconds();
  if (const Specimen* p = Present(s, concurrency)) {
    conc_time_ = second;
    conc_ = p->Value;
  }
  if (const Specimen* p = Present(s, throughput_)) {
    tput_time_ = second;
    ops_ = p->Value;
  }
  // Second 0 marks an absent half, so a sample from second 0 never completes a pair.
  if (conc_time_ == 0 || conc_time_ != tput_time_) return std::nullopt;
  Observation o{conc_time_, 0, conc_};
  // A first reading, a clock that went back or a lower counter gives rate 0. Otherwise 150 to 250
  // over two seconds gives 50.
  if (prev_time_ != 0 && tput_time_ > prev_time_ && ops_ >= prev_ops_) {
    o.throughput = (ops_ - prev_ops_) / static_cast<double>(tput_time_ - prev_time_);
  }
  // The new reading becomes the base even after a restart: 40 and then 70 one second later gives
  // 30.
  prev_ops_ = ops_;
  prev_time_ = tput_time_;
  conc_time_ = tput_time_ = 0;
  conc_ = ops_ = 0;
  return o;
}

void DetectFaults(StageConfig config) {
  // Declared before the stage, so that Done closes even if the stage's constructor panics.
  CloseOnExit close{config.Done};
  Stage stage(config);
  stage.Run();
}

}  // namespace qx::faults
