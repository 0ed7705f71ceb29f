// Streaming quantiles: a summary of a stream of weighted values that answers queries for a
// fixed set of target quantiles, with the error bound tightest near those targets (the
// targeted-quantiles algorithm of Cormode, Korn, Muthukrishnan and Srivastava).
//
//   auto s = quantile::NewTargeted({0.99});
//   for (double v : durations) s.Insert(v);
//   double p99 = s.Query(0.99);
//   s.Reset();
//
// Values are buffered 500 at a time (the buffer grows as values come, so that the many streams
// that see a few values a second stay small). Until the buffer first fills, a query answers exactly
// from the sorted buffer, by nearest rank; from then on, from the summary, which answers a
// target quantile q of n values with a value whose rank is within epsilon·n of q·n.
//
// The summary's size stays bounded on any input order. Three choices see to that: a value
// merged before a summary entry takes that entry's rank uncertainty (not the whole allowed
// error at its rank, which in the long tail below the targets would keep it from ever merging
// again), the smallest entry is kept exact, and no merge makes an entry cover more than 16
// times the uniform error 2·epsilon·n, so every entry becomes mergeable again as the stream
// grows. Should a hostile order still grow it past a hard limit, it is compressed with a
// looser bound (the answers then lose precision, memory stays fixed).
//
// Not thread-safe: each stream belongs to one task.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <vector>

namespace qx::quantile {

struct Sample {
  double Value = 0;  // the observed value
  double Width = 0;  // the weight the entry stands for
  double Delta = 0;  // the entry's allowed rank uncertainty
};

using Samples = std::vector<Sample>;

class Stream {
 public:
  static constexpr size_t kBufferSize = 500;

  // Inserts v with weight 1.
  void Insert(double v) { insert(Sample{v, 1, 0}); }
  // Inserts a weighted sample (widths of at least 1); a NaN value is ignored (it has no rank).
  void insert(Sample s);
  // The estimate of quantile q (0 <= q <= 1) of everything inserted since the last reset; 0
  // for an empty stream.
  double Query(double q);
  // Empties the stream; epsilon and targets stay.
  void Reset();
  void SetEpsilon(double e) { epsilon_ = e; }

  // For tests and reports.
  double epsilon() const { return epsilon_; }
  // The total weight merged into the summary.
  double Count() const { return n_; }
  size_t SummarySize() const { return l_.size(); }
  size_t BufferSize() const { return b_.size(); }
  const Samples& Summary() const { return l_; }
  // The hard limit of the summary's length: max(1024, 4/epsilon) unless set here (tests).
  void SetHardLimitForTesting(size_t n) { hard_limit_ = n; }

 private:
  friend Stream NewTargeted(std::initializer_list<double> quantiles);
  explicit Stream(std::vector<double> targets) : targets_(std::move(targets)) {}

  double invariant(double r) const;
  double allowance(double r) const;
  size_t HardLimit() const;
  void flush();
  void SortBuffer();
  void merge();
  void compress(double relax = 1);
  double query(double q) const;

  std::vector<double> targets_;
  double epsilon_ = 0.01;
  double n_ = 0;
  Samples l_;  // the summary, ascending by Value
  Samples b_;  // the buffer
  bool sorted_ = true;
  size_t hard_limit_ = 0;  // 0: by epsilon
};

// A stream for the given target quantiles (each strictly between 0 and 1; anything else is a
// programming error, runtime::Panic), epsilon 0.01.
Stream NewTargeted(std::initializer_list<double> quantiles);

}  // namespace qx::quantile
