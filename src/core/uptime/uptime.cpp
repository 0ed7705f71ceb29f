/*
 * Works out the uptime from a clock and its start reading, published together through one atomic
 * pointer that leaves null at most once.
 */
#include "core/uptime/uptime.h"

#include <atomic>
#include <limits>

namespace qx::uptime {
namespace {

struct Origin {
  runtime::Clock* clock;
  runtime::SteadyTime start;
};

std::atomic<const Origin*> g_origin{nullptr};

}  // namespace

int32_t AtElapsed(runtime::Duration elapsed) {
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  // Negative spans land here too; 1.999 s was already cut to 1.
  if (s <= 1) return 1;
  if (s >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(s);
}

int32_t Get() {
  const Origin* o = g_origin.load(std::memory_order_acquire);
  if (o == nullptr) return 1;
  return AtElapsed(o->clock->Monotonic() - o->start);
}

void Start(runtime::Clock& clock) {
  // Kept for the run: readers may hold it at any time.
  const Origin* o = new Origin{&clock, clock.Monotonic()};
  const Origin* expected = nullptr;
  // Only the first caller replaces null; a later one frees its own origin, which no reader has
  // seen.
  if (!g_origin.compare_exchange_strong(expected, o, std::memory_order_acq_rel)) delete o;
}

}  // namespace qx::uptime
