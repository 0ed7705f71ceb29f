// The process-wide dispatcher of the termination signals (interrupt and terminate).
//
// Until `CatchStandardSignals` or `HandleStandardSignals` is called, the signals keep their
// default effect (the process ends). From then on each signal received is handed to the handler,
// one after the other, on the dispatcher's own task; while the handler runs, later signals wait.
#pragma once

#include <functional>
#include <string>

namespace qx::signals {

struct Signal {
  int number = 0;
  // The platform's name: "interrupt", "terminated".
  std::string String() const;
};

// Catches the signals from now on: each one received waits, in order, for the dispatcher.
// Start-up calls it before it starts the dispatcher's task, so that a signal that comes before
// that task first runs is handled, not the end of the process. Once per process; later calls
// do nothing.
void CatchStandardSignals();

// Installs the dispatcher (catching the signals first, if not yet) and blocks the calling task for
// ever. Once per process: a second call raises "HandleStandardSignals called twice".
[[noreturn]] void HandleStandardSignals(const std::function<void(Signal)>& handler);

}  // namespace qx::signals
