/*
 * Once a second, adds up the ticks dropped by a list of tickers and sends the result as one
 * sample. A periodic timer feeds a handler on the shared worker, and the handler calls Tick.
 * Per-ticker state remembers the last total and whether a stop was seen, which decides when
 * details are reported and when counting ends. A false return or an exception from Tick ends the
 * work and reports it through on_end.
 */
#include "agents/sys/missedticks.h"

#include <atomic>
#include <chrono>
#include <utility>

#include "core/ts/ts.h"

namespace qx::sys {

// The later members are built from earlier ones, so their declaration order in the class matters.
// The sizes come from tickers_ because the parameter has been moved from by then.
MissedTicks::MissedTicks(runtime::Chan<telemetry::Sample> out, uint64_t host_id,
                         const std::string& agent_name,
                         std::vector<std::shared_ptr<polytick::Ticker>> tickers)
    : out_(std::move(out)),
      host_id_(host_id),
      prefix_("agents." + telemetry::ScrubMetricNameComponent(agent_name) + "."),
      total_name_(prefix_ + "dropped_ticks"),
      tickers_(std::move(tickers)),
      seen_(tickers_.size()),
      running_(tickers_.size()) {}

bool MissedTicks::Tick(runtime::Time tick) {
  if (running_ == 0) return false;
  telemetry::Sample s{host_id_, ts::FromTime(tick), std::make_shared<telemetry::PointMap>()};
  int64_t sum = 0;
  for (size_t i = 0; i < tickers_.size(); ++i) {
    const int64_t dropped = tickers_[i]->Dropped();
    Seen& seen = seen_[i];
    if (!seen.stopped) {
      if (tickers_[i]->Stopped()) {
        seen.stopped = true;
        // The half-filled sample is discarded here.
        if (--running_ == 0) return false;
      }
      // Also reached in the second a stop is first seen, so a ticker's last change still gets its
      // gauges.
      if (dropped != seen.last) {
        seen.last = dropped;
        for (const auto& [name, count] : tickers_[i]->DroppedDetails()) {
          if (count == 0 || name == "ticker") continue;
          std::string sub = telemetry::ScrubMetricNameComponent(name);
          // An empty component would give a name with two dots in a row,
          // "agents.x..dropped_ticks".
          if (sub.empty()) continue;
          s.Set({prefix_ + sub + ".dropped_ticks", static_cast<double>(count), 'g'});
        }
      }
    }
    // Stopped tickers still add their total, so the sum does not fall when one of them stops.
    sum += dropped;
  }
  s.Set({total_name_, static_cast<double>(sum), 'c'});
  return out_.Send(std::move(s));  // false: shutdown closed the queue
}

namespace {

// Just past the whole second on which the agent's tickers tick.
constexpr runtime::Duration kPastTheSecond = std::chrono::microseconds(1);

// Held by the watch until the work ends.
struct MissedWork {
  MissedWork(MissedTicks c, runtime::Clock& clock, runtime::WorkQueue& w,
             std::function<void(std::exception_ptr)> end)
      : counts(std::move(c)),
        timer(clock, std::chrono::seconds(1), kPastTheSecond),
        worker(w),
        on_end(std::move(end)) {}

  MissedTicks counts;
  runtime::PeriodicTimer timer;
  runtime::WorkQueue& worker;
  const std::function<void(std::exception_ptr)> on_end;
  std::atomic<uint64_t> watch{0};
};

}  // namespace

void GetMissedMultiticksOnWorker(const runtime::Chan<telemetry::Sample>& out, uint64_t host_id,
                                 const std::string& agent_name,
                                 std::vector<std::shared_ptr<polytick::Ticker>> tickers,
                                 runtime::Clock& clock, runtime::WorkQueue& worker,
                                 std::function<void(std::exception_ptr)> on_end) {
  if (tickers.empty()) {
    on_end(nullptr);
    return;
  }
  auto work = std::make_shared<MissedWork>(
      MissedTicks(out, host_id, agent_name, std::move(tickers)), clock, worker, std::move(on_end));
  work->watch = worker.Watch<runtime::Time>(
      work->timer.C(),
      [work](runtime::Time t) {
        // An exception takes the same way out as an ordinary end; only the value passed to on_end
        // differs.
        std::exception_ptr failure;
        try {
          if (work->counts.Tick(t)) return;
        } catch (...) {
          failure = std::current_exception();
        }
        // on_end runs last, so whoever it notifies finds the timer already stopped.
        work->timer.Stop();
        work->worker.Unwatch(work->watch);
        work->on_end(failure);
      },
      nullptr);
}

}  // namespace qx::sys
