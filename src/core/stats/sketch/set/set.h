// A probabilistic set of 64-bit keys in fixed memory: seven rows of 32-bit fingerprints (see
// lastseen.h for the layout). Update stores a key and tells whether it was there before.
//
//   auto s = set::NewSketch(7500);                  // Result<Sketch>
//   if (s->Update(id) == set::kNeverSeen) ...       // first sighting
//
// Not thread-safe: one task uses a sketch, or its owner guards it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/runtime/result.h"
#include "core/stats/sketch/lastseen/lastseen.h"

namespace qx::set {

// What the cells of a key say.
enum Result : int {
  kNeverSeen = 0,       // a cell is empty: the key was never stored
  kPerhapsSeen = 1,     // all cells hold other fingerprints: cannot tell
  kDefinitelySeen = 2,  // no cell is empty and one holds the key's fingerprint
};

// The fingerprint of k: its lower 32 bits, else its upper 32 bits, else 0x89a50209; never 0.
uint32_t Fingerprint(uint64_t k);

class Sketch {
 public:
  // Stores k (its fingerprint in all seven cells) and answers what the old cells said.
  Result Update(uint64_t k);
  // What the cells of k say, without storing it.
  Result Lookup(uint64_t k) const;

  // Bookkeeping kept for reports: about n, the keys newly stored, and those plus the
  // undecided ones.
  uint32_t capacity() const { return capacity_; }
  uint32_t usedLower() const { return used_lower_; }
  uint32_t usedUpper() const { return used_upper_; }
  const lastseen::Rows& rows() const { return rows_; }

 private:
  friend runtime::Result<Sketch> NewSketch(int64_t n);
  explicit Sketch(const lastseen::Rows& rows);

  // The cells, in blocks made on their first write. A key's seven cells lie far apart: in
  // pages taken as they are touched, each key would cost seven pages (a sketch for a million
  // keys held 28 MB after a thousand), in blocks it costs seven blocks.
  class Cells {
   public:
    explicit Cells(size_t n) : blocks_((n + kBlock - 1) / kBlock) {}
    uint32_t Get(size_t i) const {
      const Block* b = blocks_[i / kBlock].get();
      return b ? b->cells[i % kBlock] : 0;
    }
    uint32_t& At(size_t i) {
      std::unique_ptr<Block>& b = blocks_[i / kBlock];
      if (!b) b = std::make_unique<Block>();
      return b->cells[i % kBlock];
    }

   private:
    static constexpr size_t kBlock = 64;
    struct Block {
      std::array<uint32_t, kBlock> cells{};
    };
    std::vector<std::unique_ptr<Block>> blocks_;
  };

  lastseen::Rows rows_;
  Cells cells_;
  uint32_t capacity_ = 0;
  uint32_t used_lower_ = 0;
  uint32_t used_upper_ = 0;
};

// An empty sketch for n keys; lastseen::kUnsupportedSize above lastseen::kMaxKeys.
runtime::Result<Sketch> NewSketch(int64_t n);

}  // namespace qx::set
