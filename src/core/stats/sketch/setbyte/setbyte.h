// The probabilistic set of set.h keyed by byte strings: a string's key is its CRC-64/XZ.
//
//   auto s = setbyte::NewSketch(1000000);
//   if (s->Update("db=orders") == set::kNeverSeen) ...
#pragma once

#include <cstdint>
#include <string_view>

#include "core/runtime/result.h"
#include "core/stats/sketch/set/set.h"

namespace qx::setbyte {

class Sketch {
 public:
  // set::Sketch::Update of the CRC-64/XZ of `bytes`.
  set::Result Update(std::string_view bytes);
  const set::Sketch& set() const { return s_; }

 private:
  friend runtime::Result<Sketch> NewSketch(int64_t n);
  explicit Sketch(set::Sketch s) : s_(std::move(s)) {}
  set::Sketch s_;
};

// An empty sketch for n keys; lastseen::kUnsupportedSize above lastseen::kMaxKeys.
runtime::Result<Sketch> NewSketch(int64_t n);

}  // namespace qx::setbyte
