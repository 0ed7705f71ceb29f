// Tasks: named threads, the registry of running tasks, unhandled failures and stack traces.
//
// `Go(name, fn)` starts a detached task: nobody joins it, and it ends when `fn` returns. An
// exception that escapes a task is a bug: the task failure handler reports it (task name, text,
// stack) and ends the process. `Thread` is the joinable form for tasks that an owner waits for.
//
// `Panic(text)` raises the unhandled failure of the system (a `PanicError`); its exception
// carries the stack of the place that raised it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/clock.h"

namespace qx::runtime {

class PanicError : public std::runtime_error {
 public:
  explicit PanicError(const std::string& what);
  // The stack where the failure was raised.
  const std::string& stack() const { return stack_; }

 private:
  std::string stack_;
};

[[noreturn]] void Panic(const std::string& text);

// The calling thread's stack, one frame per line, innermost first, without the `skip`
// innermost frames (this function's own frame is never shown).
std::string CurrentStack(int skip = 0);

// Inside a catch block: the text of the exception being handled, and in `*stack` the stack
// where it was raised (a PanicError) or else the stack of the caller.
std::string DescribeCurrentException(std::string* stack);

// Called when a task started by Go or Thread ends through an exception. It must not return
// normally; the default writes to standard error and ends the process with status 2.
using TaskFailureHandler = void (*)(const std::string& task, const std::string& what,
                                    const std::string& stack);
void SetTaskFailureHandler(TaskFailureHandler handler);
// Reports a task failure through the installed handler; never returns.
[[noreturn]] void ReportTaskFailure(const std::string& task, const std::string& what,
                                    const std::string& stack);

// A task's thread is named after it (pthread_setname_np, at most kThreadNameMax bytes): a
// longer name keeps its two ends around a "~" (FitThreadName), and a name some running task's
// thread already holds gets "-2", "-3"... so that no two threads share a name.
inline constexpr size_t kThreadNameMax = 15;
std::string FitThreadName(const std::string& name, size_t max = kThreadNameMax);

// Starts `fn` on a new detached task named `name`.
void Go(std::string name, std::function<void()> fn);

// A joinable task; the destructor joins.
class Thread {
 public:
  Thread() = default;
  Thread(std::string name, std::function<void()> fn);
  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&& other) noexcept;
  ~Thread();

  bool joinable() const { return t_.joinable(); }
  void Join();

 private:
  std::thread t_;
};

// The tasks running now, for diagnostics and profiles.
struct TaskInfo {
  uint64_t id = 0;
  std::string name;
  std::string thread_name;  // the thread's own name, unique among running tasks
  pid_t tid = 0;
  Time started;
  // The stack of the code that started the task: code addresses, innermost first, and their
  // text (one frame per line).
  std::vector<uintptr_t> created_pcs;
  std::string created_by;
};
std::vector<TaskInfo> RunningTasks();
// Number of tasks started since the process began.
uint64_t TasksStarted();

}  // namespace qx::runtime
