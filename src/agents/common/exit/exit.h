// Fatal exits with an exit code, and the main task's last-resort handler.
//
//   common::Fatalln(common::kExitNoAPIToken, "api-token flag required.");
//
// The line is logged at FATAL, always in the "[FATAL] pid[N] text" form, unless the log level is
// DISABLED; the process then ends with the code. A watchdog ends it with the same code after
// 5 s should logging block.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <type_traits>

#include "core/gofmt/gofmt.h"
#include "log/log.h"

namespace qx::common {

enum ExitCode : int {
  kExitOK = 0,
  kExitFatal = 1,
  kExitNoDatabase = 2,
  kExitNoAPIToken = 3,
  kExitBadProxy = 4,
  kExitLocked = 5,
  kExitNoConfig = 7,
  kExitServerRestart = 31,
  kExitPanic = 125,
};

namespace internal {
struct CodeLoc {
  int code;
  log::Loc loc;
  CodeLoc(int c, const char* file = __builtin_FILE(), int line = __builtin_LINE())
      : code(c), loc{file, line} {}
};
[[noreturn]] void FatalExit(int code, const std::string& message, log::Loc loc);
}  // namespace internal

// Values joined by blanks, ending with a newline.
template <class... A>
[[noreturn]] void Fatalln(internal::CodeLoc code, const A&... values) {
  internal::FatalExit(code.code, gofmt::Sprintln(values...), code.loc);
}

template <class... A>
[[noreturn]] void Fatalf(internal::CodeLoc code, fmt::format_string<std::type_identity_t<A>...> f,
                         A&&... values) {
  internal::FatalExit(code.code, fmt::format(f, std::forward<A>(values)...), code.loc);
}

// Runs the main task's body. An exception escaping it is logged as "PANIC:", the failure and
// the stack of where it was raised, and the process ends with 125 (a watchdog forces it after
// 5 s). A normal return returns.
void CatchPanic(const std::function<void()>& main_body);

// Makes an exception that escapes any other task log "PANIC:" with the task, the failure and
// its stack at FATAL, and end the process abnormally (status 2).
void InstallTaskFailureHandler();

}  // namespace qx::common
