/*
 * Marks a key by writing its nonzero fingerprint into seven cells, and judges earlier sightings
 * from what those cells held. Update reads and overwrites in one pass, while Lookup leaves the
 * cells and counters alone.
 */
#include "core/stats/sketch/set/set.h"

namespace qx::set {

// 0 is reserved for empty cells, so 0x500000000, whose lower half is 0, gives 5.
uint32_t Fingerprint(uint64_t k) {
  if (const auto lo = static_cast<uint32_t>(k)) return lo;
  if (const auto hi = static_cast<uint32_t>(k >> 32)) return hi;
  return 0x89a50209u;
}

Sketch::Sketch(const lastseen::Rows& rows)
    : rows_(rows),
      cells_(rows.Total()),
      capacity_(static_cast<uint32_t>((7 * rows.Modulus(0) + 9) / 10)) {}

Result Sketch::Update(uint64_t k) {
  const uint32_t f = Fingerprint(k);
  Result r = kPerhapsSeen;
  for (size_t i = 0; i < lastseen::kRows; ++i) {
    uint32_t& c = cells_.At(rows_.Cell(i, k));
    if (c == 0) {
      r = kNeverSeen;
    } else if (c == f && r != kNeverSeen) {
      r = kDefinitelySeen;
    }
    c = f;
  }
  if (r == kNeverSeen) {
    ++used_lower_;
    ++used_upper_;
  } else if (r == kPerhapsSeen) {
    ++used_upper_;
  }
  return r;
}

Result Sketch::Lookup(uint64_t k) const {
  const uint32_t f = Fingerprint(k);
  bool match = false;
  for (size_t i = 0; i < lastseen::kRows; ++i) {
    // Get reads an unmade block as 0 without creating it.
    const uint32_t c = cells_.Get(rows_.Cell(i, k));
    if (c == 0) return kNeverSeen;
    match = match || c == f;
  }
  return match ? kDefinitelySeen : kPerhapsSeen;
}

runtime::Result<Sketch> NewSketch(int64_t n) {
  auto rows = lastseen::NewRows(n);
  if (!rows.ok()) return rows.error();
  return Sketch(*rows);
}

}  // namespace qx::set
