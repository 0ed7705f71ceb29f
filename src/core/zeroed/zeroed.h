// An array of n trivially-copyable cells, all zero at start, whose memory is taken only as it
// is touched: above kMapBytes the cells are an anonymous private mapping (the kernel hands out
// a zero page on first write), below it an ordinary zeroed allocation, so that many small
// sketches do not each cost a page.
//
//   zeroed::Array<uint32_t> cells(10723 * 7);       // throws std::bad_alloc when refused
//   cells[42] = 7;                                   // one page now costs memory
//   cells.Reset();                                   // all zero again; mapped pages given back
//
// Move-only; not thread-safe (the owner guards it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

namespace qx::zeroed {

// Sizes from this many bytes up are mapped rather than allocated.
inline constexpr size_t kMapBytes = 64 * 1024;

// The untyped storage behind Array.
class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(size_t n);
  ~Bytes();
  Bytes(Bytes&& o) noexcept;
  Bytes& operator=(Bytes&& o) noexcept;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;

  void* data() const { return p_; }
  size_t size() const { return n_; }
  // True when the bytes are a mapping (and Reset gives their pages back).
  bool mapped() const { return mapped_; }
  // Every byte zero again.
  void Reset();

 private:
  void release();

  void* p_ = nullptr;
  size_t n_ = 0;
  bool mapped_ = false;
};

template <class T>
class Array {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>,
                "cells are bytes that start as zero");

 public:
  Array() = default;
  explicit Array(size_t n) : b_(Checked(n) * sizeof(T)), n_(n) {}
  Array(Array&& o) noexcept : b_(std::move(o.b_)), n_(std::exchange(o.n_, 0)) {}
  Array& operator=(Array&& o) noexcept {
    b_ = std::move(o.b_);
    n_ = std::exchange(o.n_, 0);
    return *this;
  }

  T& operator[](size_t i) { return data()[i]; }
  const T& operator[](size_t i) const { return data()[i]; }
  T* data() { return static_cast<T*>(b_.data()); }
  const T* data() const { return static_cast<const T*>(b_.data()); }
  T* begin() { return data(); }
  T* end() { return data() + n_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + n_; }
  size_t size() const { return n_; }
  bool mapped() const { return b_.mapped(); }
  // Every cell zero again, without writing the untouched ones.
  void Reset() { b_.Reset(); }

 private:
  static size_t Checked(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_alloc();
    return n;
  }

  Bytes b_;
  size_t n_ = 0;
};

}  // namespace qx::zeroed
