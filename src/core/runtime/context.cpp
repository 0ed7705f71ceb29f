#include "core/runtime/context.h"

#include <unordered_map>

namespace qx::runtime {

// A context's state. A child is registered with its parent for as long as it can still be
// cancelled by it: it leaves once it is done or destroyed, so a long-lived parent holds only
// its live children.
struct Context::State {
  OneShot done;
  Mutex mu;
  std::optional<Error> err QX_GUARDED_BY(mu);
  uint64_t next_child QX_GUARDED_BY(mu) = 1;
  std::unordered_map<uint64_t, std::weak_ptr<State>> children QX_GUARDED_BY(mu);
  // Set once at creation.
  bool never_done = false;  // Background: its children need not register
  std::weak_ptr<State> parent;
  uint64_t key = 0;  // this context's key in the parent's table; 0: not registered
  Clock* clock QX_GUARDED_BY(mu) = nullptr;
  Clock::TimerId timer QX_GUARDED_BY(mu) = 0;

  ~State() {
    Leave();
    // A deadline that can no longer matter need not wait in the clock.
    Clock* c = nullptr;
    Clock::TimerId t = 0;
    {
      MutexLock l(mu);
      c = clock;
      t = timer;
    }
    if (c != nullptr && t != 0) c->Cancel(t);
  }

  // Withdraws from the parent's table.
  void Leave() {
    if (key == 0) return;
    if (auto p = parent.lock()) {
      MutexLock l(p->mu);
      p->children.erase(key);
    }
  }

  void Cancel(const char* why) {
    std::unordered_map<uint64_t, std::weak_ptr<State>> kids;
    Clock* c = nullptr;
    Clock::TimerId t = 0;
    {
      MutexLock l(mu);
      if (err) return;
      err.emplace(why);
      kids.swap(children);
      c = clock;
      t = timer;
      timer = 0;
    }
    done.Raise();
    if (c != nullptr && t != 0) c->Cancel(t);
    Leave();
    for (auto& entry : kids) {
      if (auto kid = entry.second.lock()) kid->Cancel(why);
    }
  }
};

namespace {
constexpr const char* kCanceled = "context canceled";
constexpr const char* kDeadline = "context deadline exceeded";
}  // namespace

Context Context::Background() {
  static const auto* bg = new std::shared_ptr<State>([] {
    auto s = std::make_shared<State>();
    s->never_done = true;
    return s;
  }());
  return Context(*bg);
}

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  bool parent_done = false;
  if (!parent.s_->never_done) {
    s->parent = parent.s_;
    MutexLock l(parent.s_->mu);
    if (parent.s_->err) {
      parent_done = true;
    } else {
      s->key = parent.s_->next_child++;
      parent.s_->children.emplace(s->key, s);
    }
  }
  if (parent_done) s->Cancel(parent.Err()->message() == kDeadline ? kDeadline : kCanceled);
  std::weak_ptr<State> w = s;
  return {Context(s), [w] {
            if (auto st = w.lock()) st->Cancel(kCanceled);
          }};
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(const Context& parent, Duration d,
                                                             Clock& clock) {
  auto [ctx, cancel] = WithCancel(parent);
  std::weak_ptr<State> w = ctx.s_;
  {
    // Under the lock, so that a cancel racing with this sees the timer and cancels it.
    MutexLock l(ctx.s_->mu);
    if (!ctx.s_->err) {
      ctx.s_->clock = &clock;
      ctx.s_->timer = clock.Schedule(d, [w](Time) {
        if (auto st = w.lock()) st->Cancel(kDeadline);
      });
    }
  }
  return {ctx, cancel};
}

const Chan<Unit>& Context::Done() const { return s_->done.C(); }

bool Context::IsDone() const { return s_->done.Raised(); }

std::optional<Error> Context::Err() const {
  MutexLock l(s_->mu);
  return s_->err;
}

size_t Context::Children() const {
  MutexLock l(s_->mu);
  return s_->children.size();
}

bool Context::SleepFor(Duration d, Clock& clock) const {
  return runtime::SleepFor(clock, d, Done());
}

}  // namespace qx::runtime
