// The common layout of the hash sketches: seven rows of cells whose lengths are seven
// consecutive primes, a key taking one cell in each row (the key modulo the row length).
//
// A sketch for n keys has rows of the seven smallest primes at or above ceil(10·n / 7), taken
// from a built-in table of the primes below 1,498,112; so at most kMaxKeys keys are supported.
//
//   auto rows = lastseen::NewRows(7500);            // 10723, 10729, ... 10781 cells
//   if (!rows.ok()) ...                              // n above kMaxKeys
//   size_t at = rows->Cell(3, key);                  // index into one flat array of cells
//
// Sizes that come from options go through SketchSize, which never refuses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/runtime/result.h"

namespace qx::lastseen {

inline constexpr size_t kRows = 7;
// The table covers the odd numbers below this bound.
inline constexpr uint64_t kPrimeTableLimit = 1498112;
// The largest n whose rows the table holds (rows 1,497,983 to 1,498,097).
inline constexpr int64_t kMaxKeys = 1048588;
inline constexpr std::string_view kUnsupportedSize = "NewSketch unsupported size";

// Up to `count` smallest primes at or above `start`, ascending (2 first when start <= 2); fewer
// when the table runs out.
std::vector<uint64_t> GetPrimesFrom(uint64_t start, size_t count);

// The rows of one sketch, as offsets into a single array of Total() cells.
class Rows {
 public:
  uint64_t Modulus(size_t row) const { return mod_[row]; }
  uint64_t Total() const { return total_; }
  // The flat index of key k's cell in `row`.
  size_t Cell(size_t row, uint64_t k) const {
    return static_cast<size_t>(offset_[row] + k % mod_[row]);
  }
  size_t RowStart(size_t row) const { return static_cast<size_t>(offset_[row]); }

 private:
  friend runtime::Result<Rows> NewRows(int64_t n);
  std::array<uint64_t, kRows> mod_{};
  std::array<uint64_t, kRows> offset_{};
  uint64_t total_ = 0;
};

// The rows for n keys (n <= 0 gives the rows 2, 3, 5, 7, 11, 13, 17); the error
// kUnsupportedSize when n is above kMaxKeys.
runtime::Result<Rows> NewRows(int64_t n);

// A count from a floating-point value, truncated: NaN and negatives give 0, values beyond the
// 64-bit range give its maximum.
int64_t SaturatingCount(double v);

// The number of keys to build a sketch for, from a requested size: SaturatingCount of it,
// capped at kMaxKeys. A capped size is logged as a warning naming `what`, so that a too large
// option costs precision rather than the process.
int64_t SketchSize(double requested, std::string_view what);

}  // namespace qx::lastseen
