#include "core/runtime/taskgroup.h"

#include <algorithm>
#include <utility>

namespace qx::runtime {

namespace {

Chan<Unit> ClosedChan() {
  Chan<Unit> c(0);
  c.Close();
  return c;
}

}  // namespace

ShutdownPlan& ShutdownPlan::Stage(std::string name) {
  steps_.push_back({Step::kStage, std::move(name), nullptr, nullptr});
  return *this;
}

ShutdownPlan& ShutdownPlan::Do(std::function<void()> action) {
  steps_.push_back({Step::kDo, "", std::move(action), nullptr});
  return *this;
}

ShutdownPlan& ShutdownPlan::Await(std::function<Chan<Unit>()> get) {
  steps_.push_back({Step::kAwait, "", nullptr, std::move(get)});
  return *this;
}

ShutdownPlan& ShutdownPlan::AwaitTask(std::string name) {
  steps_.push_back({Step::kAwaitTask, std::move(name), nullptr, nullptr});
  return *this;
}

TaskGroup::~TaskGroup() {
  std::vector<Chan<Unit>> running;
  {
    MutexLock l(mu_);
    closing_ = true;
    for (const auto& [name, rec] : tasks_) running.push_back(rec.done);
  }
  // A task ends normally or ends the process, so each of these is closed in the end.
  for (const auto& done : running) (void)done.Recv();
}

bool TaskGroup::Go(const std::string& name, std::function<void()> body, Runner runner) {
  MutexLock l(mu_);
  if (closing_) return false;
  auto it = tasks_.find(name);
  if (it != tasks_.end() && !it->second.done.Closed()) Panic("task " + name + " started twice");
  Record rec;
  rec.order = ++started_;
  // The task holds its completion and its body, never the group. It runs detached: once it
  // has closed its completion it touches nothing but its own thread, so waiting for the
  // completion is as good as a join, and an ended task leaves no thread behind.
  runtime::Go(name,
              [done = rec.done, body = std::move(body), runner = std::move(runner)]() mutable {
                if (runner) {
                  runner(body);
                } else {
                  body();
                }
                body = nullptr;  // what the body holds goes before the task counts as ended
                runner = nullptr;
                done.Close();
              });
  tasks_.insert_or_assign(name, std::move(rec));
  return true;
}

Chan<Unit> TaskGroup::Enter(const std::string& name) {
  MutexLock l(mu_);
  if (closing_) return {};
  auto it = tasks_.find(name);
  if (it != tasks_.end() && !it->second.done.Closed()) Panic("task " + name + " started twice");
  Record rec;
  rec.order = ++started_;
  Chan<Unit> done = rec.done;
  tasks_.insert_or_assign(name, std::move(rec));
  return done;
}

Chan<Unit> TaskGroup::Done(const std::string& name) {
  MutexLock l(mu_);
  auto it = tasks_.find(name);
  if (it == tasks_.end()) return ClosedChan();
  return it->second.done;
}

std::vector<std::string> TaskGroup::Running() {
  std::vector<std::pair<uint64_t, std::string>> running;
  {
    MutexLock l(mu_);
    for (const auto& [name, rec] : tasks_) {
      if (!rec.done.Closed()) running.emplace_back(rec.order, name);
    }
  }
  std::sort(running.begin(), running.end());
  std::vector<std::string> out;
  out.reserve(running.size());
  for (auto& [order, name] : running) out.push_back(std::move(name));
  return out;
}

bool TaskGroup::ShuttingDown() {
  MutexLock l(mu_);
  return closing_;
}

ShutdownResult TaskGroup::Shutdown(const ShutdownPlan& plan, Duration limit, Clock& clock,
                                   const std::function<void(const std::string&)>& on_stage) {
  {
    MutexLock l(mu_);
    closing_ = true;
  }
  Timer deadline(clock, limit);
  ShutdownResult r;
  // Takes one value, or sees the channel closed, unless the limit passes first.
  auto wait = [&](const Chan<Unit>& c) {
    if (!c.valid()) return true;
    return Select().Recv(c).Recv(deadline.C()).Wait() == 0;
  };
  for (const auto& step : plan.steps_) {
    switch (step.kind) {
      case ShutdownPlan::Step::kStage:
        r.stage = step.text;
        if (on_stage) on_stage(r.stage);
        break;
      case ShutdownPlan::Step::kDo:
        step.action();
        break;
      case ShutdownPlan::Step::kAwait:
        if (!wait(step.get())) return r;
        break;
      case ShutdownPlan::Step::kAwaitTask:
        if (!wait(Done(step.text))) return r;
        break;
    }
  }
  r.completed = true;
  return r;
}

WorkQueue::WorkQueue(std::string name, size_t workers, size_t capacity)
    : name_(std::move(name)), workers_(std::max<size_t>(workers, 1)), jobs_(capacity) {
  threads_.reserve(workers_);
  for (size_t i = 0; i < workers_; ++i) threads_.emplace_back(name_, [this] { Work(); });
}

WorkQueue::~WorkQueue() {
  jobs_.Close();
  for (auto& t : threads_) t.Join();
}

bool WorkQueue::Post(std::function<void()> job) { return jobs_.TrySend(std::move(job)); }

uint64_t WorkQueue::AddWatcher(std::shared_ptr<Watcher> w) {
  if (workers_ != 1) Panic("work queue " + name_ + ": a watch needs a queue of one worker");
  uint64_t id = 0;
  {
    MutexLock l(mu_);
    id = ++watch_ids_;
    watchers_.emplace(id, std::move(w));
  }
  // The worker waits on the watches it knew of: it takes the new one at its next wake-up. A
  // full queue wakes it anyway.
  (void)jobs_.TrySend([] {});
  return id;
}

void WorkQueue::Unwatch(uint64_t id) {
  MutexLock l(mu_);
  watchers_.erase(id);
}

void WorkQueue::Work() {
  for (;;) {
    std::vector<std::pair<uint64_t, std::shared_ptr<Watcher>>> watching;
    {
      MutexLock l(mu_);
      watching.assign(watchers_.begin(), watchers_.end());
    }
    std::optional<std::function<void()>> job;
    Select select;
    select.Recv(jobs_, &job);
    for (auto& [id, w] : watching) w->AddTo(select);
    const int fired = select.Wait();
    if (fired == 0) {
      if (!job) return;  // closed by the destructor
      (*job)();
      continue;
    }
    const auto& [id, w] = watching[static_cast<size_t>(fired - 1)];
    {
      MutexLock l(mu_);
      if (!watchers_.contains(id)) continue;  // unwatched by the job before
    }
    if (!w->Run()) Unwatch(id);
  }
}

WorkQueue& SharedWorker() {
  // At most one job waits per worker-driven subscription: 256 is far above their number.
  static WorkQueue* w = new WorkQueue("qx-ticks", 1, 256);  // its task outlives main
  return *w;
}

}  // namespace qx::runtime
