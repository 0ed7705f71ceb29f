/*
 * Ends the process with a chosen code after a last log line, for plain fatal errors and for
 * escaped exceptions. Both ways start a watchdog thread before they log, so a blocked log cannot
 * keep the process alive. They leave through _exit, which skips atexit handlers and static
 * destructors.
 */
#include "agents/common/exit/exit.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/runtime/task.h"

namespace qx::common {
namespace {

constexpr auto kWatchdog = std::chrono::seconds(5);

void StartWatchdog(int code) {
  runtime::Go("exit-watchdog", [code] {
    std::this_thread::sleep_for(kWatchdog);  // real time: the clock thread may be stuck too
    ::_exit(code);
  });
}

[[noreturn]] void PanicExit(int code, const std::string& what, const std::string& stack,
                            log::Loc loc) {
  StartWatchdog(code);
  if (log::GetLevel() != log::DISABLED) {
    log::internal::OutputWithStack(log::FATAL, "PANIC: " + what + " ", stack, loc, true);
  }
  ::_exit(code);
}

void OnTaskFailure(const std::string& task, const std::string& what, const std::string& stack) {
  // The location logged is this line; where the task failed is told by the stack.
  PanicExit(2, "task " + task + ": " + what, stack, log::Loc{__FILE__, __LINE__});
}

}  // namespace

namespace internal {

void FatalExit(int code, const std::string& message, log::Loc loc) {
  // Nothing is logged at this level, so nothing can block and no watchdog is needed.
  if (log::GetLevel() == log::DISABLED) ::_exit(code);
  StartWatchdog(code);
  log::internal::Output(log::FATAL, message, loc, true);
  ::_exit(code);
}

}  // namespace internal

void CatchPanic(const std::function<void()>& main_body) {
  try {
    main_body();
  } catch (...) {
    std::string stack;
    // Has to run inside the catch block, while the exception is still current.
    std::string what = runtime::DescribeCurrentException(&stack);
    PanicExit(kExitPanic, what, stack, log::Loc{__FILE__, __LINE__});
  }
}

void InstallTaskFailureHandler() { runtime::SetTaskFailureHandler(&OnTaskFailure); }

}  // namespace qx::common
