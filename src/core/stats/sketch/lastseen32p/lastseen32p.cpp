/*
 * Stores the value and the lower half of the key together in each cell, so a lookup can tell the
 * key's own entry from another's. Both updating methods run Lookup first and pass its result to
 * store, which normalises the value, overwrites the seven cells and adjusts the usage counters.
 */
#include "core/stats/sketch/lastseen32p/lastseen32p.h"

#include <algorithm>

namespace qx::lastseen32p {

using lastseen::kRows;

namespace {

uint32_t Low(uint64_t x) { return static_cast<uint32_t>(x); }
uint32_t High(uint64_t x) { return static_cast<uint32_t>(x >> 32); }

}  // namespace

// The capacity is 7/10 of the first row, rounded up: 173 cells give 1220 / 10 = 122.
Sketch::Sketch(const lastseen::Rows& rows)
    : rows_(rows),
      cells_(rows.Total()),
      capacity_(static_cast<uint32_t>((7 * rows.Modulus(0) + 9) / 10)) {}

// Returns the value to store, which is at least 1. After 100, a 50 yields 100 and a 150 yields
// 150.
uint32_t Sketch::normalise(uint32_t v) {
  if (first_value_ == 0) {
    first_value_ = last_value_ = v == 0 ? 1 : v;
  } else if (v >= last_value_) {
    last_value_ = v;
  }
  return last_value_;
}

void Sketch::store(uint64_t k, uint32_t v, Result r) {
  // The upper half is never 0, so the entry differs from an empty cell even when the key's lower
  // half is 0.
  const uint64_t entry = (static_cast<uint64_t>(normalise(v)) << 32) | Low(k);
  for (size_t i = 0; i < kRows; ++i) cells_[rows_.Cell(i, k)] = entry;
  if (r == set::kNeverSeen) {
    ++used_lower_;
    ++used_upper_;
  } else if (r == set::kPerhapsSeen) {
    ++used_upper_;
  }
}

Seen Sketch::Lookup(uint64_t k) const {
  const uint32_t f = Low(k);
  uint32_t smallest = UINT32_MAX;
  uint32_t matched = 0;
  bool match = false;
  for (size_t i = 0; i < kRows; ++i) {
    const uint64_t c = cells_[rows_.Cell(i, k)];
    if (c == 0) return {};
    if (!match && Low(c) == f) {
      match = true;
      matched = High(c);
    }
    smallest = std::min(smallest, High(c));
  }
  if (match) return {matched, set::kDefinitelySeen};
  return {smallest, set::kPerhapsSeen};
}

Result Sketch::Update(uint64_t k, uint32_t v) {
  // Must come before store, or the key would find its own new entry.
  const Result r = Lookup(k).result;
  store(k, v, r);
  return r;
}

Seen Sketch::LookupAndUpdate(uint64_t k, uint32_t v) {
  const Seen s = Lookup(k);
  store(k, v, s.result);
  return s;
}

runtime::Result<Sketch> NewSketch(int64_t n) {
  auto rows = lastseen::NewRows(n);
  if (!rows.ok()) return rows.error();
  return Sketch(*rows);
}

}  // namespace qx::lastseen32p
