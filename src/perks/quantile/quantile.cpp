#include "perks/quantile/quantile.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "core/runtime/task.h"

namespace qx::quantile {
namespace {

// How many times the uniform error 2·epsilon·n one merged entry may cover at most.
constexpr double kUniformCap = 16;

// The bits of a double as an unsigned key in the same order (NaN aside).
uint64_t OrderedKey(double v) {
  uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return (u >> 63) ? ~u : u | (1ull << 63);
}

double FromOrderedKey(uint64_t k) {
  const uint64_t u = (k >> 63) ? k & ~(1ull << 63) : ~k;
  double v;
  std::memcpy(&v, &u, sizeof v);
  return v;
}

// Samples of weight 1 sorted by value with a radix sort on the values' bits: random latencies
// make a comparison sort mispredict on nearly every step. A byte that is the same in every key
// costs only its count.
void SortUnitSamples(Samples& b) {
  const size_t n = b.size();
  static thread_local std::vector<uint64_t> keys, tmp;
  keys.resize(n);
  tmp.resize(n);
  for (size_t i = 0; i < n; ++i) keys[i] = OrderedKey(b[i].Value);
  for (int shift = 0; shift < 64; shift += 8) {
    std::array<uint32_t, 256> count{};
    for (uint64_t k : keys) ++count[(k >> shift) & 0xff];
    if (count[(keys[0] >> shift) & 0xff] == n) continue;
    uint32_t sum = 0;
    for (uint32_t& c : count) sum += std::exchange(c, sum);
    for (uint64_t k : keys) tmp[count[(k >> shift) & 0xff]++] = k;
    keys.swap(tmp);
  }
  for (size_t i = 0; i < n; ++i) b[i] = Sample{FromOrderedKey(keys[i]), 1, 0};
}

}  // namespace

Stream NewTargeted(std::initializer_list<double> quantiles) {
  for (double q : quantiles) {
    if (!(q > 0 && q < 1)) runtime::Panic("quantile target out of (0, 1): " + std::to_string(q));
  }
  return Stream(std::vector<double>(quantiles));
}

// The allowed rank error at rank r: the tightest over the targets. It is at least 2·epsilon·n
// everywhere, and grows away from the targets.
double Stream::invariant(double r) const {
  double m = std::numeric_limits<double>::max();
  for (double q : targets_) {
    const double c = r >= q * n_ ? 2 * epsilon_ * r / q : 2 * epsilon_ * (n_ - r) / (1 - q);
    m = std::min(m, c);
  }
  return m;
}

// What one entry at rank r may cover when merging: the allowed error, capped far from the
// targets. The cap binds only where an entry, to reach a target's rank later, must wait for the
// stream to grow past the point where the target's own allowance exceeds it, so the answers
// keep their bound.
double Stream::allowance(double r) const {
  return std::min(invariant(r), kUniformCap * 2 * epsilon_ * n_);
}

size_t Stream::HardLimit() const {
  if (hard_limit_ > 0) return hard_limit_;
  const double by_epsilon = epsilon_ > 0 ? std::ceil(4 / epsilon_) : 0;
  return std::max<size_t>(1024,
                          by_epsilon < 1e7 ? static_cast<size_t>(by_epsilon) : size_t{10000000});
}

void Stream::insert(Sample s) {
  if (std::isnan(s.Value)) return;
  b_.push_back(s);
  sorted_ = false;
  if (b_.size() == kBufferSize) flush();
}

void Stream::SortBuffer() {
  if (sorted_) return;
  const bool unit = std::all_of(b_.begin(), b_.end(),
                                [](const Sample& s) { return s.Width == 1 && s.Delta == 0; });
  if (unit && b_.size() >= 64) {
    SortUnitSamples(b_);
  } else {
    std::sort(b_.begin(), b_.end(),
              [](const Sample& a, const Sample& b) { return a.Value < b.Value; });
  }
  sorted_ = true;
}

// Moves the buffer into the summary and compresses it.
void Stream::flush() {
  SortBuffer();
  merge();
  b_.clear();
  compress();
  if (l_.size() > HardLimit()) {
    for (double relax = 2; l_.size() > HardLimit() / 2 && relax < 1e18; relax *= 2) {
      compress(relax);
    }
  }
}

// Merges the sorted buffer into the summary in place, from the top down. A value placed before
// a summary entry c has its rank known to within c's own uncertainty: Delta = c.Width +
// c.Delta - 1. A value above every entry is exact. Values equal to an entry go after it.
void Stream::merge() {
  const size_t m = l_.size();
  l_.resize(m + b_.size());
  size_t out = l_.size();
  size_t i = m;                  // old entries [0, i) not yet placed
  const Sample* succ = nullptr;  // the lowest old entry placed so far
  for (size_t j = b_.size(); j-- > 0;) {
    const Sample& s = b_[j];
    while (i > 0 && l_[i - 1].Value > s.Value) {
      l_[--out] = l_[--i];
      succ = &l_[out];
    }
    const double delta = succ ? std::max(0.0, succ->Width + succ->Delta - 1) : 0;
    l_[--out] = Sample{s.Value, s.Width, delta};
    n_ += s.Width;
  }
}

// From the top down, folds an entry into the one above it while the result stays within the
// allowance at the folded entry's rank (times `relax`). The smallest entry is never folded, so
// a value below it is known exactly. The kept entries gather at the end of the list and are
// then moved down behind the first.
void Stream::compress(double relax) {
  if (l_.size() < 3) return;
  size_t w = l_.size() - 1;     // the absorbing entry, at the low end of the kept tail
  double r = n_ - l_[w].Width;  // the weight below it
  for (size_t i = l_.size() - 1; i-- > 1;) {
    const Sample c = l_[i];
    r -= c.Width;
    if (c.Width + l_[w].Width + l_[w].Delta <= relax * allowance(r)) {
      l_[w].Width += c.Width;
    } else {
      l_[--w] = c;
    }
  }
  l_.erase(l_.begin() + 1, l_.begin() + static_cast<std::ptrdiff_t>(w));
}

// The value before the first entry whose largest possible rank passes the target rank plus
// half its allowed error.
double Stream::query(double q) const {
  double t = std::ceil(q * n_);
  t += std::ceil(invariant(t) / 2);
  const Sample* p = &l_[0];
  double r = 0;  // the weight below c
  for (size_t i = 1; i < l_.size(); ++i) {
    r += p->Width;
    const Sample& c = l_[i];
    if (r + c.Width + c.Delta > t) return p->Value;
    p = &c;
  }
  return p->Value;
}

double Stream::Query(double q) {
  if (!l_.empty()) {
    if (!b_.empty()) flush();
    return query(q);
  }
  if (b_.empty()) return 0;
  SortBuffer();
  // Nearest rank: the smallest value with at least q of the values at or below it.
  const auto k = static_cast<double>(b_.size());
  const double i = std::clamp(std::ceil(k * q) - 1, 0.0, k - 1);
  return b_[static_cast<size_t>(i)].Value;
}

void Stream::Reset() {
  l_.clear();
  b_.clear();
  n_ = 0;
  sorted_ = true;
}

}  // namespace qx::quantile
