#include "core/zeroed/zeroed.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace qx::zeroed {

Bytes::Bytes(size_t n) : n_(n) {
  if (n_ == 0) return;
  if (n_ < kMapBytes) {
    p_ = std::calloc(n_, 1);
    if (p_ == nullptr) throw std::bad_alloc();
    return;
  }
  void* p = ::mmap(nullptr, n_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Cells are touched sparsely: a huge page would cost 2 MiB for one key.
  (void)::madvise(p, n_, MADV_NOHUGEPAGE);
  p_ = p;
  mapped_ = true;
}

Bytes::~Bytes() { release(); }

Bytes::Bytes(Bytes&& o) noexcept
    : p_(std::exchange(o.p_, nullptr)),
      n_(std::exchange(o.n_, 0)),
      mapped_(std::exchange(o.mapped_, false)) {}

Bytes& Bytes::operator=(Bytes&& o) noexcept {
  if (this != &o) {
    release();
    p_ = std::exchange(o.p_, nullptr);
    n_ = std::exchange(o.n_, 0);
    mapped_ = std::exchange(o.mapped_, false);
  }
  return *this;
}

void Bytes::Reset() {
  if (p_ == nullptr) return;
  // Dropping the pages of a private anonymous mapping reads back as zeros.
  if (mapped_ && ::madvise(p_, n_, MADV_DONTNEED) == 0) return;
  std::memset(p_, 0, n_);
}

void Bytes::release() {
  if (p_ == nullptr) return;
  if (mapped_) {
    ::munmap(p_, n_);
  } else {
    std::free(p_);
  }
  p_ = nullptr;
}

}  // namespace qx::zeroed
