// The agent's termination handler: on the first interrupt or terminate it sends the shutdown
// event and runs the ordered cleanup at the same time, both bounded by 5.5 s together, logs
// one final line ("<program> version <v> exiting on <signal> [event:...] [extra:...]") and
// ends the process with status 0. Later signals are never handled. Until then, a signal the
// agent has no use for is ignored with the line "ignoring signal: <signal>".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/runtime/clock.h"
#include "core/runtime/mutex.h"
#include "core/signals/signals.h"

namespace qx::agentsignals {

// What the cleanup is waiting for, printed when the time limit passes. Written by the cleanup
// task, read by the handler: lock-guarded.
class StageCell {
 public:
  void Set(std::string stage) {
    runtime::MutexLock l(mu_);
    stage_ = std::move(stage);
  }
  std::string Get() {
    runtime::MutexLock l(mu_);
    return stage_;
  }

 private:
  runtime::Mutex mu_;
  std::string stage_ QX_GUARDED_BY(mu_);
};

// What a cleanup reports: clean or not (a plain yes/no converts), or that it gave up waiting
// at its own time limit; the stage cell then names what it was waiting for.
class CleanupResult {
 public:
  CleanupResult(bool clean) : clean_(clean) {}  // NOLINT(google-explicit-constructor)
  static CleanupResult TimedOut() {
    CleanupResult r(false);
    r.timed_out_ = true;
    return r;
  }
  bool clean() const { return clean_; }
  bool timed_out() const { return timed_out_; }

 private:
  bool clean_;
  bool timed_out_ = false;
};

using Cleanup = std::function<CleanupResult(const signals::Signal&, StageCell&)>;
// Sends the shutdown event with the given message; returns when the attempt has ended.
using EventSender = std::function<void(const std::string& message)>;

inline constexpr auto kShutdownLimit = std::chrono::milliseconds(5500);

// The handling of one signal, up to and including the final line, which it logs and returns.
// `cleanup` may be empty.
std::string HandleSignal(const signals::Signal& sig, const EventSender& send_event,
                         const std::string& program, const std::string& version,
                         const Cleanup& cleanup, runtime::Clock& clock);

// The lines for ignored signals: one per arrival, but at most one per signal a minute, so that
// a flood of signals cannot flood the log; the arrivals in between are counted into the next
// line of that signal ("ignoring signal: hangup (3 times)"). Used by the dispatcher's task only.
class IgnoredSignals {
 public:
  explicit IgnoredSignals(runtime::Clock& clock) : clock_(clock) {}
  // The line for `arrivals` more of `sig`, or none while its last line is less than a minute old.
  std::optional<std::string> Note(const signals::Signal& sig, uint64_t arrivals);

 private:
  struct Kind {
    runtime::SteadyTime last_line;
    uint64_t unlogged = 0;
  };
  runtime::Clock& clock_;
  std::map<int, Kind> kinds_;
};

inline constexpr auto kIgnoredSignalLineEvery = std::chrono::minutes(1);

// Installs the dispatcher with the handling above (exit status 0 after the final line), timed
// on `clock`. Blocks the calling task for ever; run it on a task of its own.
[[noreturn]] void HandleStandardSignals(EventSender send_event, std::string program,
                                        std::string version, Cleanup cleanup,
                                        runtime::Clock& clock);

}  // namespace qx::agentsignals
