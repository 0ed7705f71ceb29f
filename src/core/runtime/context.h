// Cancellation contexts: a context is done once it is cancelled, its deadline passes (on the
// monotonic time of its clock), or its parent is done. `Done()` can be selected on.
//
//   auto [ctx, cancel] = Context::WithCancel(Context::Background());
//   Go("worker", [ctx] { while (!ctx.IsDone()) ...; });
//   cancel();
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/runtime/clock.h"
#include "core/runtime/oneshot.h"
#include "core/runtime/result.h"

namespace qx::runtime {

class Context {
 public:
  using CancelFunc = std::function<void()>;

  // Never done.
  static Context Background();
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d,
                                                    Clock& clock);

  // Closed once the context is done.
  const Chan<Unit>& Done() const;
  bool IsDone() const;
  // Absent while not done; "context canceled" or "context deadline exceeded" once done.
  std::optional<Error> Err() const;

  // Number of children registered with this context (they leave once done or destroyed).
  size_t Children() const;

  // Waits `d`, returning early with false when the context is done.
  bool SleepFor(Duration d, Clock& clock) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace qx::runtime
