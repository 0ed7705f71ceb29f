#include "core/stats/sketch/set/set.h"

#include <sys/mman.h>

#include <new>
#include <utility>

namespace qx::set {

Sketch::Cells::Cells(size_t n) : n_(n) {
  if (n_ == 0) return;
  void* p = ::mmap(nullptr, n_ * sizeof(uint32_t), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  p_ = static_cast<uint32_t*>(p);
}

Sketch::Cells::~Cells() {
  if (p_) ::munmap(p_, n_ * sizeof(uint32_t));
}

Sketch::Cells::Cells(Cells&& o) noexcept
    : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}

Sketch::Cells& Sketch::Cells::operator=(Cells&& o) noexcept {
  if (this != &o) {
    if (p_) ::munmap(p_, n_ * sizeof(uint32_t));
    p_ = std::exchange(o.p_, nullptr);
    n_ = std::exchange(o.n_, 0);
  }
  return *this;
}

uint32_t Fingerprint(uint64_t k) {
  if (const auto lo = static_cast<uint32_t>(k)) return lo;
  if (const auto hi = static_cast<uint32_t>(k >> 32)) return hi;
  return 0x89a50209u;
}

Sketch::Sketch(const lastseen::Rows& rows)
    : rows_(rows),
      cells_(rows.Total()),
      capacity_(static_cast<uint32_t>((7 * rows.Modulus(0) + 9) / 10)) {}

Result Sketch::Update(uint64_t k) {
  const uint32_t f = Fingerprint(k);
  Result r = kPerhapsSeen;
  for (size_t i = 0; i < lastseen::kRows; ++i) {
    uint32_t& c = cells_[rows_.Cell(i, k)];
    if (c == 0) {
      r = kNeverSeen;
    } else if (c == f && r != kNeverSeen) {
      r = kDefinitelySeen;
    }
    c = f;
  }
  if (r == kNeverSeen) {
    ++used_lower_;
    ++used_upper_;
  } else if (r == kPerhapsSeen) {
    ++used_upper_;
  }
  return r;
}

Result Sketch::Lookup(uint64_t k) const {
  const uint32_t f = Fingerprint(k);
  bool match = false;
  for (size_t i = 0; i < lastseen::kRows; ++i) {
    const uint32_t c = cells_[rows_.Cell(i, k)];
    if (c == 0) return kNeverSeen;
    match = match || c == f;
  }
  return match ? kDefinitelySeen : kPerhapsSeen;
}

runtime::Result<Sketch> NewSketch(int64_t n) {
  auto rows = lastseen::NewRows(n);
  if (!rows.ok()) return rows.error();
  return Sketch(*rows);
}

}  // namespace qx::set
