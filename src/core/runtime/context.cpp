#include "core/runtime/context.h"

namespace qx::runtime {

struct Context::State : std::enable_shared_from_this<Context::State> {
  OneShot done;
  Mutex mu;
  std::optional<Error> err QX_GUARDED_BY(mu);
  std::vector<std::weak_ptr<State>> children QX_GUARDED_BY(mu);
  Clock* clock QX_GUARDED_BY(mu) = nullptr;
  Clock::TimerId timer QX_GUARDED_BY(mu) = 0;

  void Cancel(const char* why) {
    std::vector<std::weak_ptr<State>> kids;
    Clock* c = nullptr;
    Clock::TimerId t = 0;
    {
      MutexLock l(mu);
      if (err) return;
      err.emplace(why);
      kids.swap(children);
      c = clock;
      t = timer;
    }
    done.Raise();
    if (c != nullptr && t != 0) c->Cancel(t);
    for (auto& w : kids) {
      if (auto k = w.lock()) k->Cancel(why);
    }
  }
};

namespace {
constexpr const char* kCanceled = "context canceled";
constexpr const char* kDeadline = "context deadline exceeded";
}  // namespace

Context Context::Background() {
  static const auto* bg = new std::shared_ptr<State>(std::make_shared<State>());
  return Context(*bg);
}

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  {
    MutexLock l(parent.s_->mu);
    if (!parent.s_->err) parent.s_->children.push_back(s);
  }
  if (parent.IsDone()) s->Cancel(parent.Err()->message() == kDeadline ? kDeadline : kCanceled);
  std::weak_ptr<State> w = s;
  return {Context(s), [w] {
            if (auto st = w.lock()) st->Cancel(kCanceled);
          }};
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(const Context& parent, Duration d,
                                                             Clock& clock) {
  auto [ctx, cancel] = WithCancel(parent);
  std::weak_ptr<State> w = ctx.s_;
  Clock::TimerId id = clock.Schedule(d, [w](Time) {
    if (auto st = w.lock()) st->Cancel(kDeadline);
  });
  {
    MutexLock l(ctx.s_->mu);
    ctx.s_->clock = &clock;
    ctx.s_->timer = id;
  }
  if (ctx.IsDone()) clock.Cancel(id);
  return {ctx, cancel};
}

const Chan<Unit>& Context::Done() const { return s_->done.C(); }

bool Context::IsDone() const { return s_->done.Raised(); }

std::optional<Error> Context::Err() const {
  MutexLock l(s_->mu);
  return s_->err;
}

bool Context::SleepFor(Duration d, Clock& clock) const {
  return runtime::SleepFor(clock, d, Done());
}

}  // namespace qx::runtime
