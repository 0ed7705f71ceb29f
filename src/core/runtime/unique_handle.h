// One owner for every C handle: a pointer or an integer that a C library gives out and that one
// call releases (curl easy handles and lists, file descriptors, addrinfo lists, zlib streams).
// Each C type has one alias, beside the code that wraps its library (the C library's own
// here, libcurl's in core/curl).
//
//   using UniqueSlist =
//       runtime::UniqueHandle<curl_slist*, runtime::FreeWith<&curl_slist_free_all>>;
//   UniqueSlist list(curl_slist_append(nullptr, "Accept: */*"));
//
//   runtime::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
//   if (!fd) return Error(...);
//   ::sendto(fd.get(), ...);                           // closed when `fd` goes
//
// `Deleter` is called once with the handle when the owner lets it go, unless the handle is the
// invalid value (`kInvalid`: null for pointers, -1 for descriptors) or was released. A deleter may
// carry state (for instance the pool a handle goes back to). Move-only; not thread-safe (one
// owner, like std::unique_ptr).
#pragma once

#include <dirent.h>
#include <netdb.h>
#include <unistd.h>

#include <utility>

namespace qx::runtime {

template <class T, class Deleter, T kInvalid = T{}>
class UniqueHandle {
 public:
  UniqueHandle() noexcept = default;
  explicit UniqueHandle(T handle, Deleter deleter = Deleter()) noexcept
      : handle_(handle), deleter_(std::move(deleter)) {}
  UniqueHandle(UniqueHandle&& o) noexcept
      : handle_(std::exchange(o.handle_, kInvalid)), deleter_(std::move(o.deleter_)) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) {
      reset();
      handle_ = std::exchange(o.handle_, kInvalid);
      deleter_ = std::move(o.deleter_);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  T get() const noexcept { return handle_; }
  bool valid() const noexcept { return handle_ != kInvalid; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives the handle up without releasing it.
  [[nodiscard]] T release() noexcept { return std::exchange(handle_, kInvalid); }
  // Releases the current handle (if any) and owns `handle`.
  void reset(T handle = kInvalid) noexcept {
    T old = std::exchange(handle_, handle);
    if (old != kInvalid) deleter_(old);
  }

 private:
  T handle_ = kInvalid;
  [[no_unique_address]] Deleter deleter_;
};

// A deleter that calls a C function (its result, if any, is ignored).
template <auto Fn>
struct FreeWith {
  template <class T>
  void operator()(T handle) const noexcept {
    (void)Fn(handle);
  }
};

struct CloseFd {
  void operator()(int fd) const noexcept { (void)::close(fd); }
};

// A file descriptor, closed when its owner goes. Code that needs close(2)'s result calls
// ::close(fd.release()) itself.
using UniqueFd = UniqueHandle<int, CloseFd, -1>;

// A directory stream of opendir(3).
using UniqueDir = UniqueHandle<DIR*, FreeWith<&::closedir>>;
// The list of getaddrinfo(3).
using UniqueAddrinfo = UniqueHandle<addrinfo*, FreeWith<&::freeaddrinfo>>;

}  // namespace qx::runtime
