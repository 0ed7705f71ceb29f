#include "agents/sys/missedticks.h"

#include "core/ts/ts.h"

namespace qx::sys {

void GetMissedMultiticks(const runtime::Chan<telemetry::Sample>& out, uint64_t host_id,
                         const std::string& agent_name,
                         const std::vector<std::shared_ptr<polytick::Ticker>>& tickers,
                         runtime::Clock& clock) {
  const std::string a = telemetry::ScrubMetricNameComponent(agent_name);
  const std::string total_name = "agents." + a + ".dropped_ticks";
  struct Seen {
    int64_t last = 0;
    bool stopped = false;
  };
  std::vector<Seen> seen(tickers.size());
  size_t running = tickers.size();
  if (running == 0) return;
  runtime::PeriodicTimer timer(clock, std::chrono::seconds(1));
  while (auto tick = timer.C().Recv()) {
    telemetry::Sample s{host_id, ts::FromTime(*tick), std::make_shared<telemetry::PointMap>()};
    int64_t sum = 0;
    for (size_t i = 0; i < tickers.size(); ++i) {
      const int64_t dropped = tickers[i]->Dropped();
      if (!seen[i].stopped) {
        if (tickers[i]->Stopped()) {
          seen[i].stopped = true;
          if (--running == 0) return;
        }
        if (dropped != seen[i].last) {
          seen[i].last = dropped;
          for (const auto& [name, count] : tickers[i]->DroppedDetails()) {
            if (count == 0 || name == "ticker") continue;
            std::string sub = telemetry::ScrubMetricNameComponent(name);
            if (sub.empty()) continue;
            s.Set({"agents." + a + "." + sub + ".dropped_ticks", static_cast<double>(count), 'g'});
          }
        }
      }
      sum += dropped;
    }
    s.Set({total_name, static_cast<double>(sum), 'c'});
    if (!out.Send(std::move(s))) return;  // shutdown closed the queue
  }
}

}  // namespace qx::sys
