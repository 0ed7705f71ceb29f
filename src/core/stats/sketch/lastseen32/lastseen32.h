// When was a 64-bit key last seen: seven rows of 32-bit values (see lastseen.h for the layout).
// A value is the user's (a Unix second, a minute number), 0 meaning never; a key's value is the
// smallest of its seven cells, so a collision can only make a key look older, never newer.
//
//   auto s = lastseen32::NewSketch(120);
//   uint32_t last = s->LookupAndUpdate(id, now);     // 0: never seen
//
// A Sketch is a handle: copies share the cells. Not thread-safe: one task uses a sketch, or
// its owner guards it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/runtime/result.h"
#include "core/stats/sketch/lastseen/lastseen.h"
#include "core/zeroed/zeroed.h"

namespace qx::lastseen32 {

class Sketch {
 public:
  // Writes v into the seven cells of k; true when none of the old values was 0.
  bool Update(uint64_t k, uint32_t v);
  // The smallest of the seven values of k (0 as soon as one is 0).
  uint32_t Lookup(uint64_t k) const;
  // Lookup of the old cells, then Update.
  uint32_t LookupAndUpdate(uint64_t k, uint32_t v);
  // Empties every cell (and gives their memory back).
  void Reset();
  // The number of cells over the seven rows, divided by 10.
  int64_t Capacity() const;
  // "Modulus %d: [v v ...]\n" for each row.
  std::string String() const;
  // An estimate of how many keys were stored with a value after `since`: per distinct value
  // above `since`, the largest number of cells holding it in any one row, summed.
  int64_t CountDistinct(uint32_t since) const;

 private:
  friend runtime::Result<Sketch> NewSketch(int64_t n);
  struct State {
    lastseen::Rows rows;
    zeroed::Array<uint32_t> cells;  // memory only where a key wrote
  };
  explicit Sketch(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// An empty sketch for n keys; lastseen::kUnsupportedSize above lastseen::kMaxKeys.
runtime::Result<Sketch> NewSketch(int64_t n);

}  // namespace qx::lastseen32
