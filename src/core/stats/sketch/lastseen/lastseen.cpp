/*
 * Works out the row layout of the sketches: seven consecutive primes as row lengths, plus where
 * each row starts in one flat array. NewRows turns a key count into a lower bound and takes its
 * primes from GetPrimesFrom, which scans a bitmap sieved once and kept for the life of the
 * process. SketchSize is for sizes given as floating point and clamps them to what NewRows
 * accepts.
 */
#include "core/stats/sketch/lastseen/lastseen.h"

#include <cmath>
#include <limits>

#include "log/log.h"

namespace qx::lastseen {
namespace {

constexpr size_t kWords = kPrimeTableLimit / 128;  // 11,704
static_assert(kWords * 128 == kPrimeTableLimit);

// Bit j of word w is set when 128·w + 2·j + 1 is prime. Built once, by a sieve over the odd
// numbers, on first use.
const std::vector<uint64_t>& OddPrimeBits() {
  static const std::vector<uint64_t>* const bits = [] {
    auto* words = new std::vector<uint64_t>(kWords, ~0ull);
    auto clear = [&](uint64_t odd) { (*words)[odd / 128] &= ~(1ull << ((odd % 128) / 2)); };
    clear(1);
    for (uint64_t p = 3; p * p < kPrimeTableLimit; p += 2) {
      if (((*words)[p / 128] >> ((p % 128) / 2) & 1) == 0) continue;
      // Smaller odd multiples of p have a smaller prime factor and are already cleared, so p = 3
      // starts at 9, then 15, 21.
      for (uint64_t m = p * p; m < kPrimeTableLimit; m += 2 * p) clear(m);
    }
    return words;
  }();
  return *bits;
}

bool OddIsPrime(uint64_t odd) { return (OddPrimeBits()[odd / 128] >> ((odd % 128) / 2)) & 1; }

}  // namespace

std::vector<uint64_t> GetPrimesFrom(uint64_t start, size_t count) {
  std::vector<uint64_t> out;
  if (count == 0) return out;
  out.reserve(count);
  if (start <= 2) {
    out.push_back(2);
    start = 3;
  }
  // An even start moves up to the next odd number. A start beyond the table fails the bound at
  // once, so n cannot wrap.
  for (uint64_t n = start | 1; n < kPrimeTableLimit && out.size() < count; n += 2) {
    if (OddIsPrime(n)) out.push_back(n);
  }
  return out;
}

runtime::Result<Rows> NewRows(int64_t n) {
  // Tested before 10·n is formed, which could overflow for a huge n.
  if (n > kMaxKeys) return runtime::Error(std::string(kUnsupportedSize));
  // 10·n as an integer, divided by 7 in floating point and rounded up.
  const double s = std::ceil(static_cast<double>(10 * (n < 0 ? 0 : n)) / 7);
  // For n = 120, 1200 / 7 rounds up to 172, giving the rows 173 to 199.
  const std::vector<uint64_t> primes = GetPrimesFrom(static_cast<uint64_t>(s), kRows);
  if (primes.size() < kRows) return runtime::Error(std::string(kUnsupportedSize));
  Rows r;
  for (size_t i = 0; i < kRows; ++i) {
    r.mod_[i] = primes[i];
    r.offset_[i] = r.total_;
    r.total_ += primes[i];
  }
  return r;
}

int64_t SaturatingCount(double v) {
  if (!(v > 0)) return 0;  // NaN too
  // As a double this literal is 2^63, so any value below it fits the cast.
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(v);
}

int64_t SketchSize(double requested, std::string_view what) {
  const int64_t n = SaturatingCount(requested);
  if (n <= kMaxKeys) return n;
  log::Warnf("{}: a sketch for {} keys is larger than supported; using {} keys", what, n, kMaxKeys);
  return kMaxKeys;
}

}  // namespace qx::lastseen
