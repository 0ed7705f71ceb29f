// When was a 64-bit key last seen, with a fingerprint of the key: seven rows of 64-bit cells
// (see lastseen.h for the layout), each the value in its upper 32 bits and the lower 32 bits of
// the key that wrote it. Values never go back: a value below the latest one given is taken as
// the latest, and a first value of 0 as 1, so a cell is never 0 once written.
//
//   auto s = lastseen32p::NewSketch(7500);
//   auto [last, seen] = s->LookupAndUpdate(key, now);   // seen: set::Result codes
//
// Move-only. Not thread-safe: one task uses a sketch, or its owner guards it.
#pragma once

#include <cstdint>
#include <utility>

#include "core/runtime/result.h"
#include "core/stats/sketch/lastseen/lastseen.h"
#include "core/stats/sketch/set/set.h"
#include "core/zeroed/zeroed.h"

namespace qx::lastseen32p {

using set::Result;

struct Seen {
  uint32_t value = 0;  // the key's last value, 0 when unknown
  Result result = set::kNeverSeen;
};

class Sketch {
 public:
  // Stores k with v (normalised) and answers what the old cells said, as set::Sketch::Update.
  Result Update(uint64_t k, uint32_t v);
  // (value of the first cell holding k's fingerprint, kDefinitelySeen) when no cell is empty;
  // (smallest value, kPerhapsSeen) when none matches and none is empty; else (0, kNeverSeen).
  Seen Lookup(uint64_t k) const;
  // Lookup of the old cells, then the store of Update.
  Seen LookupAndUpdate(uint64_t k, uint32_t v);

  uint32_t capacity() const { return capacity_; }
  uint32_t usedLower() const { return used_lower_; }
  uint32_t usedUpper() const { return used_upper_; }
  uint32_t firstValue() const { return first_value_; }
  uint32_t lastValue() const { return last_value_; }

 private:
  friend runtime::Result<Sketch> NewSketch(int64_t n);
  explicit Sketch(const lastseen::Rows& rows);
  uint32_t normalise(uint32_t v);
  void store(uint64_t k, uint32_t v, Result r);

  lastseen::Rows rows_;
  zeroed::Array<uint64_t> cells_;  // memory only where a key wrote
  uint32_t capacity_ = 0;
  uint32_t used_lower_ = 0;
  uint32_t used_upper_ = 0;
  uint32_t first_value_ = 0;  // 0 until the first value
  uint32_t last_value_ = 0;
};

// An empty sketch for n keys; lastseen::kUnsupportedSize above lastseen::kMaxKeys.
runtime::Result<Sketch> NewSketch(int64_t n);

}  // namespace qx::lastseen32p
