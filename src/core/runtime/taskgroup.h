// Task groups: the tasks one owner starts, and the ordered shutdown that ends them.
//
// A group starts each task under its name with a runner, its restart policy: without one the
// body runs once and a failure ends the process, as for any task; a supervising runner runs the
// body again after a failure. A task's completion (`Done`) is closed once its runner has
// returned, that is, once the task has really ended; a name the group never started counts as
// ended, so shutdown never waits for a task this run did not start. Once the shutdown has
// begun the group starts nothing more.
//
// The shutdown runs a `ShutdownPlan`: its steps, in the order they were added, each once the one
// before it is over, all within one time limit. When the limit passes, the rest of the plan is
// skipped and the result names the stage it was waiting in.
//
//   runtime::TaskGroup tasks;
//   tasks.Go("relay", [in, out] { while (auto v = in.Recv()) out.Send(*v); });
//   runtime::ShutdownPlan plan;
//   plan.Stage("relay").Do([in] { in.Close(); }).AwaitTask("relay");
//   runtime::ShutdownResult r = tasks.Shutdown(plan, 5s, clock);
//
// `WorkQueue` is the other way to own short jobs: a fixed set of worker tasks that run what is
// posted to them, for places that must not wait or start a task of their own (clock callbacks).
// A task whose work all runs on a worker (ticks that mostly find nothing to do, a queue that is
// rarely fed) holds no thread: the group counts it from `Enter` until the channel it returns is
// closed, and the worker watches its queues (`WorkQueue::Watch`).
//
// Every operation is thread-safe. The destructors wait until every task they started has ended:
// end the tasks first (a shutdown, or closing their inputs).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/runtime/mutex.h"
#include "core/runtime/task.h"

namespace qx::runtime {

// The ordered steps of a shutdown. Built before the shutdown runs; read-only afterwards.
class ShutdownPlan {
 public:
  // From here on the shutdown is waiting for `name` (reported while it runs and on a time-out).
  ShutdownPlan& Stage(std::string name);
  // Runs `action` (close a queue, stop a ticker); it must not wait.
  ShutdownPlan& Do(std::function<void()> action);
  // Waits for one value from the channel `get` returns when the step is reached, or for it to
  // be closed; an absent channel (a part not made yet) is passed over.
  ShutdownPlan& Await(std::function<Chan<Unit>()> get);
  // Waits for the completion of the group's task `name`.
  ShutdownPlan& AwaitTask(std::string name);

 private:
  friend class TaskGroup;
  struct Step {
    enum Kind { kStage, kDo, kAwait, kAwaitTask } kind;
    std::string text;
    std::function<void()> action;
    std::function<Chan<Unit>()> get;
  };
  std::vector<Step> steps_;
};

struct ShutdownResult {
  // Every step ran within the limit.
  bool completed = false;
  // The last stage reached: where it was waiting when the limit passed.
  std::string stage;
};

class TaskGroup {
 public:
  // Runs a task's body, once or again after failures; returns when the task is over.
  using Runner = std::function<void(const std::function<void()>& body)>;

  TaskGroup() = default;
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `body` as the task `name` (its thread named as runtime::Go names it) under `runner`
  // (absent: once). False, and nothing started, once the shutdown has begun. Starting a name
  // whose task is still running is a programming error (runtime::Panic).
  bool Go(const std::string& name, std::function<void()> body, Runner runner = nullptr);

  // Counts `name` as a running task with no thread of its own: its work runs on a WorkQueue,
  // and it ends when the returned channel is closed. An invalid channel, and nothing counted,
  // once the shutdown has begun. Entering a name whose task still runs is a programming error.
  Chan<Unit> Enter(const std::string& name);

  // Closed once the task `name` has ended; closed from the start for a name never started.
  Chan<Unit> Done(const std::string& name);
  // The names of the tasks running now, in the order they were started.
  std::vector<std::string> Running();

  // Starts nothing more, then runs `plan` within `limit` on `clock`. `on_stage` gets each stage
  // name as it is reached.
  ShutdownResult Shutdown(const ShutdownPlan& plan, Duration limit, Clock& clock,
                          const std::function<void(const std::string&)>& on_stage = nullptr);
  bool ShuttingDown();

 private:
  struct Record {
    uint64_t order = 0;
    // Closed by the task as the last thing it does with anything but its own thread.
    Chan<Unit> done{0};
  };

  Mutex mu_;
  bool closing_ QX_GUARDED_BY(mu_) = false;
  uint64_t started_ QX_GUARDED_BY(mu_) = 0;
  std::map<std::string, Record> tasks_ QX_GUARDED_BY(mu_);
};

// A fixed number of worker tasks, started with the queue, that run posted jobs in the order
// posted (with one worker, one after the other). `Post` never waits, and never starts a task (it
// is called from clock callbacks): it refuses a job when `capacity` jobs are already waiting. A
// job must not wait for another job of the same queue.
class WorkQueue {
 public:
  WorkQueue(std::string name, size_t workers, size_t capacity);
  // Lets the waiting jobs run, then waits for the workers to end.
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // False when the queue is full (or being destroyed): the job will not run.
  bool Post(std::function<void()> job);

  // From now on the worker also runs `on_value` with each value received from `ch`, and
  // `on_closed` once `ch` is closed and drained, which ends the watch. Only for a queue of one
  // worker (runtime::Panic otherwise), so that the callbacks and the jobs run one at a time.
  // The id is for Unwatch.
  template <typename T>
  uint64_t Watch(Chan<T> ch, std::function<void(T)> on_value, std::function<void()> on_closed);
  // Ends a watch; none of its callbacks runs afterwards. Called from a job or a callback of
  // this queue.
  void Unwatch(uint64_t id);

 private:
  struct Watcher {
    virtual ~Watcher() = default;
    virtual void AddTo(Select& select) = 0;
    // Runs the callback of what the select received; false once the channel is closed.
    virtual bool Run() = 0;
  };
  template <typename T>
  struct ChanWatcher;

  uint64_t AddWatcher(std::shared_ptr<Watcher> w);
  void Work();

  const std::string name_;
  const size_t workers_;
  const Chan<std::function<void()>> jobs_;
  Mutex mu_;
  std::vector<Thread> threads_;  // started by the constructor, joined by the destructor
  uint64_t watch_ids_ QX_GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::shared_ptr<Watcher>> watchers_ QX_GUARDED_BY(mu_);
};

template <typename T>
struct WorkQueue::ChanWatcher final : Watcher {
  ChanWatcher(Chan<T> c, std::function<void(T)> v, std::function<void()> closed)
      : ch(std::move(c)), on_value(std::move(v)), on_closed(std::move(closed)) {}
  void AddTo(Select& select) override {
    got.reset();
    select.Recv(ch, &got);
  }
  bool Run() override {
    if (!got) {
      if (on_closed) on_closed();
      return false;
    }
    on_value(std::move(*got));
    return true;
  }

  const Chan<T> ch;
  const std::function<void(T)> on_value;
  const std::function<void()> on_closed;
  std::optional<T> got;  // touched only by the one worker
};

template <typename T>
uint64_t WorkQueue::Watch(Chan<T> ch, std::function<void(T)> on_value,
                          std::function<void()> on_closed) {
  return AddWatcher(
      std::make_shared<ChanWatcher<T>>(std::move(ch), std::move(on_value), std::move(on_closed)));
}

// The process-wide single worker ("qx-ticks") on which tick handling runs instead of waking a
// task per subscription (polytick's StartOnWorker), and the queues of the tasks that hold no
// thread (Watch); never destroyed.
WorkQueue& SharedWorker();

}  // namespace qx::runtime
