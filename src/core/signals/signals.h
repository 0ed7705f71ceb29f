// The process-wide dispatcher of the termination signals (interrupt and terminate), and of the
// signals the agent has no use for, which it ignores.
//
// Until `CatchStandardSignals` or `HandleStandardSignals` is called, the termination signals
// keep their default effect (the process ends). From then on each signal received is handed to
// the handler, one after the other, on the dispatcher's own task; while the handler runs, later
// signals wait. A signal that arrives again while it still waits is handed on once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qx::signals {

struct Signal {
  int number = 0;
  // The platform's name: "interrupt", "terminated", "hangup", ...; "signal N" when it has none.
  std::string String() const;
};

// Catches the signals from now on: each one received waits, in order, for the dispatcher.
// Start-up calls it before it starts the dispatcher's task, so that a signal that comes before
// that task first runs is handled, not the end of the process. Once per process; later calls
// do nothing.
void CatchStandardSignals();

// The signals sent from outside that the agent has no use for and whose default effect ends the
// process: hangup, the two user signals, the alarm, virtual-timer, I/O-possible, power-failure
// and stack-fault signals, and the real-time signals. Not among them: the profiling timer (the
// processor profiler's), the faults a thread raises itself (segmentation, bus, arithmetic,
// illegal instruction, abort, trap, bad system call), quit, the resource-limit signals, and
// those whose default effect is not the end.
std::vector<int> UnusedSignals();

// Catches the unused signals that still have their default effect, so that none of them ends
// the process from now on; each arrival is counted, and the dispatcher hands the count to its
// `ignored` callback. A signal that a library has claimed already (the processor profiler's
// switch or its real-time timer) is left to it. Call it first thing in `main`, after the
// libraries' constructors. Once per process; later calls do nothing.
void CatchUnusedSignals();

// The same, for the program's pre-initialisation hook, before any library's constructor runs:
// it opens nothing and allocates nothing. Arrivals from then on are counted, and handed on
// once `CatchUnusedSignals` has run. The processor profiler's switch signal (named by
// CPUPROFILESIGNAL) is not caught here: the profiler refuses one that has a handler. A library
// that claims a signal in its constructor replaces the handler, and keeps the signal.
void CatchUnusedSignalsBeforeLibraries();

// Installs the dispatcher (catching the termination signals first, if not yet) and blocks the
// calling task for ever. Each unused signal caught is handed to `ignored` (when given) with the
// number of its arrivals since the last call for it. Once per process: a second call raises
// "HandleStandardSignals called twice".
[[noreturn]] void HandleStandardSignals(
    const std::function<void(Signal)>& handler,
    const std::function<void(Signal, uint64_t arrivals)>& ignored = {});

}  // namespace qx::signals
