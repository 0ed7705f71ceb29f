// The process-wide pseudo-random source: uniform numbers in [0, 1) for sampling decisions.
// One generator behind one lock, seeded from the present time at start-up; tests put in a
// source of their own.
//
//   randsource::Seed(nanosecondsNow);          // start-up, once
//   if (randsource::Float64() < p) ...         // any task
//
//   auto old = randsource::SetForTesting(std::make_shared<Fixed>(0.25));
//   ... randsource::SetForTesting(old);
//
// Not for secrets: uuid::Rand is the secure source.
#pragma once

#include <cstdint>
#include <memory>

namespace qx::randsource {

class Source {
 public:
  virtual ~Source() = default;
  // A uniform number in [0, 1). Called under the process-wide lock.
  virtual double Float64() = 0;
};

// A 64-bit Mersenne Twister with the given seed.
std::shared_ptr<Source> NewSource(uint64_t seed);

// A number from the process-wide source (before any Seed, one seeded with 1).
double Float64();
// Replaces the process-wide source by NewSource(seed).
void Seed(uint64_t seed);
// Makes `source` the process-wide source and returns the one it replaces.
std::shared_ptr<Source> SetForTesting(std::shared_ptr<Source> source);

}  // namespace qx::randsource
