/*
 * Runs functions on named threads, keeps a list of those still running, and ends the process when
 * an exception escapes one. Go and Thread capture the creator's stack and hand it to RunTask on
 * the new thread, which leases a thread name, registers the task, runs the body and undoes both.
 * Creation stacks stay raw addresses until RunningTasks turns them into text. The registry and the
 * set of held names each have their own mutex.
 */
#include "core/runtime/task.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "core/runtime/mutex.h"

namespace qx::runtime {
namespace {

constexpr int kMaxFrames = 64;

struct RawStack {
  void* frames[kMaxFrames];
  int n = 0;
};

// Not inlined, so that it has a frame of its own to drop along with the skip frames. The 8 spare
// slots let up to 8 frames be dropped from a deep stack with 64 still kept: skip 1 starts at index
// 2.
__attribute__((noinline)) RawStack Capture(int skip) {
  RawStack s;
  void* buf[kMaxFrames + 8];
  int n = backtrace(buf, kMaxFrames + 8);
  int from = skip + 1;  // our own frame
  for (int i = from; i < n && s.n < kMaxFrames; ++i) s.frames[s.n++] = buf[i];
  return s;
}

// "binary(mangled+0x12) [0x...]" -> "demangled+0x12 (binary)"
std::string Symbolize(const RawStack& s) {
  std::string out;
  // One malloc'd block holds the array and its strings, so a single free releases it. On null each
  // frame prints as "?".
  char** syms = backtrace_symbols(s.frames, s.n);
  for (int i = 0; i < s.n; ++i) {
    std::string line = syms ? syms[i] : "?";
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    auto close = line.find(')', open == std::string::npos ? 0 : open);
    // Needs a non-empty name between "(" and "+". "app(_Z1fv+0x12) [0x40]" becomes "f()+0x12
    // (app)", while "app(+0x12) [0x40]" stays as it is.
    if (open != std::string::npos && plus != std::string::npos && close != std::string::npos &&
        plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* dem = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && dem != nullptr) {
        line =
            std::string(dem) + line.substr(plus, close - plus) + " (" + line.substr(0, open) + ")";
      }
      std::free(dem);
    }
    out += "\t";
    out += line;
    out += "\n";
  }
  std::free(syms);
  return out;
}

[[noreturn]] void DefaultFailure(const std::string& task, const std::string& what,
                                 const std::string& stack) {
  std::string msg = "panic in task " + task + ": " + what + "\n" + stack;
  (void)!write(STDERR_FILENO, msg.data(), msg.size());
  // Skips exit handlers and static destructors, which could pull objects away from tasks that are
  // still running.
  _exit(2);
}

std::atomic<TaskFailureHandler> g_failure{nullptr};

struct Registry {
  Mutex mu;
  std::map<uint64_t, TaskInfo> tasks QX_GUARDED_BY(mu);
  std::atomic<uint64_t> next{1};
};
Registry& registry() {
  static Registry* r = new Registry();  // outlives detached tasks at exit
  return *r;
}

// The threads' own names: unique among the running tasks, at most kThreadNameMax bytes.
struct ThreadNames {
  Mutex mu;
  std::multiset<std::string> held QX_GUARDED_BY(mu);
};
ThreadNames& thread_names() {
  static ThreadNames* n = new ThreadNames();  // outlives detached tasks at exit
  return *n;
}

// Names the calling thread after its task; gives the name back when the task ends.
class ThreadNameLease {
 public:
  explicit ThreadNameLease(const std::string& task) {
    ThreadNames& n = thread_names();
    {
      MutexLock l(n.mu);
      name_ = FitThreadName(task);
      // The suffix takes its room from the name, so the total stays within 15 bytes: "-2" leaves
      // 13, "-10" leaves 12. Search and insert share one lock, or two tasks could pick the same
      // name.
      for (int i = 2; n.held.contains(name_); ++i) {
        const std::string suffix = "-" + std::to_string(i);
        name_ = FitThreadName(task, kThreadNameMax - suffix.size()) + suffix;
      }
      n.held.insert(name_);
    }
    pthread_setname_np(pthread_self(), name_.c_str());
  }
  ~ThreadNameLease() {
    ThreadNames& n = thread_names();
    MutexLock l(n.mu);
    n.held.erase(n.held.find(name_));
  }
  ThreadNameLease(const ThreadNameLease&) = delete;
  ThreadNameLease& operator=(const ThreadNameLease&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// Runs a task body with registration and failure reporting.
void RunTask(const std::string& name, const std::function<void()>& fn, const RawStack& created_by) {
  // Declared before the unregister guard and so destroyed after it: the registry entry is gone
  // before its thread name can be given to another task.
  const ThreadNameLease thread_name(name);
  Registry& r = registry();
  uint64_t id = r.next.fetch_add(1);
  {
    MutexLock l(r.mu);
    // Filled in on the new thread, because gettid reports the calling thread. The text of the
    // creation stack stays empty here.
    TaskInfo info{id, name, thread_name.name(), gettid(), std::chrono::system_clock::now(), {}, {}};
    info.created_pcs.assign(reinterpret_cast<const uintptr_t*>(created_by.frames),
                            reinterpret_cast<const uintptr_t*>(created_by.frames) + created_by.n);
    r.tasks[id] = std::move(info);
  }
  // Lives outside the try block, so a failing task is still listed while the failure handler runs.
  struct Unregister {
    Registry& r;
    uint64_t id;
    ~Unregister() {
      MutexLock l(r.mu);
      r.tasks.erase(id);
    }
  } unregister{r, id};
  try {
    fn();
  } catch (...) {
    std::string stack;
    std::string what = DescribeCurrentException(&stack);
    ReportTaskFailure(name, what, stack);
  }
}

}  // namespace

std::string FitThreadName(const std::string& name, size_t max) {
  if (name.size() <= max) return name;
  // Below 3 bytes there is no room for two ends and the "~".
  if (max < 3) return name.substr(0, max);
  // Both ends: long task names of one family differ at either end ("...Closer", "Get...").
  const size_t tail = (max - 1) / 2;
  // The head gets the odd byte: max 15 splits 7 + 1 + 7, max 14 splits 7 + 1 + 6.
  const size_t head = max - 1 - tail;
  return name.substr(0, head) + "~" + name.substr(name.size() - tail);
}

PanicError::PanicError(const std::string& what)
    : std::runtime_error(what), stack_(Symbolize(Capture(1))) {}

void Panic(const std::string& text) { throw PanicError(text); }

std::string CurrentStack(int skip) { return Symbolize(Capture(skip + 1)); }

std::string DescribeCurrentException(std::string* stack) {
  try {
    // Rethrows the exception being handled so that its type can be matched; with none active this
    // would terminate the process. PanicError must be caught before its base std::exception, or
    // its own stack would be lost.
    throw;
  } catch (const PanicError& e) {
    if (stack) *stack = e.stack();
    return e.what();
  } catch (const std::exception& e) {
    // The throwing frames are already unwound, so the stack starts at this function's caller.
    if (stack) *stack = CurrentStack(1);
    return e.what();
  } catch (...) {
    if (stack) *stack = CurrentStack(1);
    return "unknown exception";
  }
}

void SetTaskFailureHandler(TaskFailureHandler handler) { g_failure.store(handler); }

void ReportTaskFailure(const std::string& task, const std::string& what, const std::string& stack) {
  TaskFailureHandler h = g_failure.load();
  if (h != nullptr) h(task, what, stack);
  // Reached when no handler is set or the handler returned, which keeps the promise not to return.
  DefaultFailure(task, what, stack);
}

void Go(std::string name, std::function<void()> fn) {
  // Taken on the calling thread, since the new thread's stack does not show who started it.
  const RawStack created_by = Capture(1);  // symbolized only when asked for
  std::thread([name = std::move(name), fn = std::move(fn), created_by]() mutable {
    RunTask(name, fn, created_by);
  }).detach();
}

Thread::Thread(std::string name, std::function<void()> fn) {
  const RawStack created_by = Capture(1);
  t_ = std::thread([name = std::move(name), fn = std::move(fn), created_by]() mutable {
    RunTask(name, fn, created_by);
  });
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // Assigning over a joinable std::thread terminates the process, so this waits for the old task
    // first and may block.
    Join();
    t_ = std::move(other.t_);
  }
  return *this;
}

Thread::~Thread() { Join(); }

void Thread::Join() {
  if (t_.joinable()) t_.join();
}

std::vector<TaskInfo> RunningTasks() {
  Registry& r = registry();
  std::vector<TaskInfo> out;
  {
    // Copies under the lock and symbolizes after it, so that slow symbol lookup does not hold up
    // tasks that start or end.
    MutexLock l(r.mu);
    out.reserve(r.tasks.size());
    for (const auto& [id, t] : r.tasks) out.push_back(t);
  }
  for (auto& t : out) {
    RawStack s;
    for (uintptr_t pc : t.created_pcs) {
      if (s.n < kMaxFrames) s.frames[s.n++] = reinterpret_cast<void*>(pc);
    }
    t.created_by = Symbolize(s);
  }
  return out;
}

// Ids start at 1, so after three tasks next is 4 and the result 3. RunTask takes the id, so a task
// counts once its thread has got that far.
uint64_t TasksStarted() { return registry().next.load() - 1; }

}  // namespace qx::runtime
