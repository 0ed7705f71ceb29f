// One scope guard: runs a callable when its scope ends, on every way out.
//
//   const runtime::ScopeExit withdraw([&] { sub->Unsubscribe(); });
//   const runtime::ScopeExit report([&](bool unwinding) {
//     if (unwinding) state->Error("");             // left by an exception
//     state->Exit();
//   });
//
// A callable that takes a bool learns whether the scope is left by an exception (one thrown
// after the guard was made). The callable must not throw. Neither copied nor moved: a guard
// belongs to the scope that made it.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

namespace qx::runtime {

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) noexcept(std::is_nothrow_move_constructible_v<F>) : f_(std::move(f)) {}
  ~ScopeExit() {
    if constexpr (std::is_invocable_v<F&, bool>) {
      f_(std::uncaught_exceptions() > uncaught_);
    } else {
      f_();
    }
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
  int uncaught_ = std::uncaught_exceptions();
};

}  // namespace qx::runtime
