/*
 * Reads the environment afresh on each call; the exchange on the atomic flag lets just the first
 * call log its result.
 */
#include <atomic>
#include <cstdlib>

#include "agents/options/options.h"
#include "log/log.h"

namespace qx::options {

bool IsSupervisorChild() {
  const char* v = std::getenv("__QX_SUPERVISOR");  // NOLINT(concurrency-mt-unsafe): start-up only
  const bool child = v != nullptr && *v != '\0';
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true)) log::Debugf("IsSupervisorChild {}", child);
  return child;
}

}  // namespace qx::options
