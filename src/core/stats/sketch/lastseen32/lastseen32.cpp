/*
 * Keeps one 32-bit value per cell and answers for a key from its seven cells, one in each row.
 * Reads take the minimum, and writes replace all seven cells whatever they held. The cells sit
 * behind a shared pointer, so a write or Reset through one handle shows in its copies.
 */
#include "core/stats/sketch/lastseen32/lastseen32.h"

#include <algorithm>
#include <unordered_map>

namespace qx::lastseen32 {

using lastseen::kRows;

bool Sketch::Update(uint64_t k, uint32_t v) {
  bool all_set = true;
  for (size_t i = 0; i < kRows; ++i) {
    uint32_t& c = s_->cells[s_->rows.Cell(i, k)];
    all_set = all_set && c != 0;
    // Written even after an empty cell was found; a row left at 0 would make the key read as never
    // seen.
    c = v;
  }
  return all_set;
}

uint32_t Sketch::Lookup(uint64_t k) const {
  uint32_t m = UINT32_MAX;
  for (size_t i = 0; i < kRows; ++i) {
    const uint32_t c = s_->cells[s_->rows.Cell(i, k)];
    if (c == 0) return 0;
    m = std::min(m, c);
  }
  return m;
}

// One pass can both read and write because the rows do not overlap: no cell of k is met twice.
// There is no early return on 0, since the remaining rows must still be written.
uint32_t Sketch::LookupAndUpdate(uint64_t k, uint32_t v) {
  uint32_t m = UINT32_MAX;
  for (size_t i = 0; i < kRows; ++i) {
    uint32_t& c = s_->cells[s_->rows.Cell(i, k)];
    m = std::min(m, c);
    c = v;
  }
  return m;
}

void Sketch::Reset() { s_->cells.Reset(); }

int64_t Sketch::Capacity() const { return static_cast<int64_t>(s_->rows.Total() / 10); }

std::string Sketch::String() const {
  std::string out;
  for (size_t i = 0; i < kRows; ++i) {
    out += "Modulus " + std::to_string(s_->rows.Modulus(i)) + ": [";
    const size_t start = s_->rows.RowStart(i);
    for (size_t j = 0; j < s_->rows.Modulus(i); ++j) {
      if (j > 0) out += ' ';
      out += std::to_string(s_->cells[start + j]);
    }
    out += "]\n";
  }
  return out;
}

// Colliding keys lower a row's count, so the best row is taken for each value. If keys 4 and 177
// both store 20 in rows 173, 179 and up, they share a cell in the first row (count 1) but not in
// the second (count 2), and 2 is added.
int64_t Sketch::CountDistinct(uint32_t since) const {
  std::unordered_map<uint32_t, int64_t> best;
  std::unordered_map<uint32_t, int64_t> row;
  for (size_t i = 0; i < kRows; ++i) {
    row.clear();
    const size_t start = s_->rows.RowStart(i);
    for (size_t j = 0; j < s_->rows.Modulus(i); ++j) {
      const uint32_t v = s_->cells[start + j];
      // Empty cells hold 0 and are skipped for any `since`.
      if (v > since) ++row[v];
    }
    for (const auto& [v, n] : row) {
      int64_t& b = best[v];
      b = std::max(b, n);
    }
  }
  int64_t sum = 0;
  for (const auto& [v, n] : best) sum += n;
  return sum;
}

runtime::Result<Sketch> NewSketch(int64_t n) {
  auto rows = lastseen::NewRows(n);
  if (!rows.ok()) return rows.error();
  auto s = std::make_shared<Sketch::State>();
  s->rows = *rows;
  s->cells = zeroed::Array<uint32_t>(rows->Total());
  return Sketch(std::move(s));
}

}  // namespace qx::lastseen32
