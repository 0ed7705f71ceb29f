/*
 * Keeps both levels under one lock, so GetLevels never pairs the sort of one SetLevels call with
 * the strip of another.
 */
#include "agents/proto/mongo/digestlevel/digestlevel.h"

#include <mutex>
#include <shared_mutex>

namespace qx::digestlevel {
namespace {

std::shared_mutex g_mu;
uint8_t g_sort = kSortAggressive;    // guarded by g_mu
uint8_t g_strip = kStripAggressive;  // guarded by g_mu

}  // namespace

void SetLevels(uint8_t sort, uint8_t strip) {
  std::unique_lock lock(g_mu);
  g_sort = sort;
  g_strip = strip;
}

Levels GetLevels() {
  std::shared_lock lock(g_mu);
  return Levels{g_sort, g_strip};
}

}  // namespace qx::digestlevel
