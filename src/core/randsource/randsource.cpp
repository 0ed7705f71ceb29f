/*
 * Keeps one generator behind one mutex, built on first use with seed 1. The lock is held through
 * each draw, since drawing advances the engine, and reseeding swaps in a new generator.
 */
#include "core/randsource/randsource.h"

#include <random>
#include <utility>

#include "core/runtime/mutex.h"

namespace qx::randsource {
namespace {

class Twister final : public Source {
 public:
  explicit Twister(uint64_t seed) : g_(seed) {}
  double Float64() override { return std::uniform_real_distribution<double>(0, 1)(g_); }

 private:
  std::mt19937_64 g_;
};

struct Global {
  runtime::Mutex mu;
  std::shared_ptr<Source> source QX_GUARDED_BY(mu) = NewSource(1);
};

Global& global() {
  static Global* g = new Global();  // used by tasks until the process ends
  return *g;
}

}  // namespace

std::shared_ptr<Source> NewSource(uint64_t seed) { return std::make_shared<Twister>(seed); }

double Float64() {
  Global& g = global();
  runtime::MutexLock l(g.mu);
  return g.source->Float64();
}

void Seed(uint64_t seed) { (void)SetForTesting(NewSource(seed)); }

std::shared_ptr<Source> SetForTesting(std::shared_ptr<Source> source) {
  // Null becomes a fresh generator, so Float64 can dereference the source unchecked.
  if (!source) source = NewSource(1);
  Global& g = global();
  runtime::MutexLock l(g.mu);
  // The replaced source leaves through the parameter, so Seed drops it after the unlock.
  std::swap(g.source, source);
  return source;
}

}  // namespace qx::randsource
