#include "core/ts/ts.h"

#include <openssl/evp.h>

#include <chrono>

#include "core/runtime/task.h"

namespace qx::ts {
namespace {

// A zero period would divide by zero, which C++ leaves undefined: refuse it first, as a bug
// (runtime::Panic) with Go's run-time text for an integer division by zero.
void CheckPeriod(Ts p) {
  if (p.seconds() == 0) runtime::Panic("runtime error: integer divide by zero");
}

}  // namespace

runtime::Time Ts::Time() const { return runtime::Time(std::chrono::seconds(s_)); }

Ts Ts::Floor(Ts p) const {
  CheckPeriod(p);
  return Ts(s_ - s_ % p.s_);
}

Ts Ts::Ceil(Ts p) const {
  CheckPeriod(p);
  const uint32_t rem = s_ % p.s_;
  return rem == 0 ? *this : Ts(s_ + (p.s_ - rem));
}

Ts Now(runtime::Clock& clock) { return FromTime(clock.Now()); }

Ts FromTime(runtime::Time t) {
  const auto since = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch());
  // Conversion to an unsigned type keeps the low 32 bits.
  return Ts(static_cast<uint32_t>(since.count()));
}

Ts RandomlyWithinNext(Ts t, Ts d, std::initializer_list<Ts> seeds) {
  CheckPeriod(d);
  const uint32_t v = seeds.size() > 0 ? t.seconds() + seeds.begin()->seconds() : t.seconds();
  const unsigned char in[4] = {static_cast<unsigned char>(v >> 24),
                               static_cast<unsigned char>(v >> 16),
                               static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(in, sizeof in, md, &len, EVP_md5(), nullptr) != 1) {
    runtime::Panic("ts: MD5 digest unavailable");
  }
  const uint32_t x = static_cast<uint32_t>(md[0]) << 24 | static_cast<uint32_t>(md[1]) << 16 |
                     static_cast<uint32_t>(md[2]) << 8 | static_cast<uint32_t>(md[3]);
  return Ts(t.seconds() + x % d.seconds());
}

Ts RandomlyWithin(Ts t, Ts d, std::initializer_list<Ts> seeds) {
  return RandomlyWithinNext(t.Floor(d), d, seeds);
}

}  // namespace qx::ts
