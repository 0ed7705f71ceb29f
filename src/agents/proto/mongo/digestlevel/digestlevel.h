// The two process-wide digest levels: how much of a command's shape the command
// digester keeps (strip) and what it sorts (sort). `SetLevels` is called once by the agent frame
// at start-up; the digester calls `GetLevels` once per digest.
//
// Thread safety: both levels are guarded by one read-write lock; any task may call either.
#pragma once

#include <cstdint>

namespace qx::digestlevel {

// Sort level: 0 "none", 1 "polite", 2 "aggressive" (initial), 3 "everything".
inline constexpr uint8_t kSortNone = 0;
inline constexpr uint8_t kSortPolite = 1;
inline constexpr uint8_t kSortAggressive = 2;
inline constexpr uint8_t kSortEverything = 3;
// Strip level: 0 "none", 1 "polite", 2 "aggressive" (initial).
inline constexpr uint8_t kStripNone = 0;
inline constexpr uint8_t kStripPolite = 1;
inline constexpr uint8_t kStripAggressive = 2;

struct Levels {
  uint8_t sort;
  uint8_t strip;
  friend bool operator==(const Levels&, const Levels&) = default;
};

// Stores both levels; no range check (the options only produce the values above).
void SetLevels(uint8_t sort, uint8_t strip);
// Both levels, read together: (2, 2) before any SetLevels.
Levels GetLevels();

}  // namespace qx::digestlevel
