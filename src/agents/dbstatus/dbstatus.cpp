/*
 * Keeps one process-wide timestamp under a mutex; each checkpoint overwrites the last, so ages
 * make sense only when both functions are given the same clock.
 */
#include "agents/dbstatus/dbstatus.h"

#include <optional>

#include "core/runtime/mutex.h"

namespace qx::dbstatus {
namespace {
runtime::Mutex g_mu;
std::optional<runtime::Time> g_checkpoint QX_GUARDED_BY(g_mu);
constexpr double kWindowSeconds = 15.0;
}  // namespace

void SetCheckPoint(runtime::Clock& clock) {
  runtime::Time now = clock.Now();
  runtime::MutexLock l(g_mu);
  g_checkpoint = now;
}

bool IsAlive(runtime::Clock& clock) {
  runtime::Time now = clock.Now();
  runtime::MutexLock l(g_mu);
  if (!g_checkpoint) return false;
  // Strictly less: 14.9 s counts as alive, 15.0 s does not.
  return std::chrono::duration<double>(now - *g_checkpoint).count() < kWindowSeconds;
}

}  // namespace qx::dbstatus
