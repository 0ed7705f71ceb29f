#include "core/uptime/uptime.h"

#include "core/runtime/task.h"

namespace qx::uptime {

std::atomic<int32_t> g_uptime{1};

void Start() {
  runtime::Go("uptime", [] {
    runtime::PeriodicTimer t(runtime::RealClock(), std::chrono::seconds(1));
    Count(t.C(), g_uptime);
  });
}

void Count(const runtime::Chan<runtime::Time>& ticks, std::atomic<int32_t>& counter) {
  bool first = true;
  while (ticks.Recv()) {
    if (first) {
      first = false;
      continue;
    }
    counter.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace qx::uptime
