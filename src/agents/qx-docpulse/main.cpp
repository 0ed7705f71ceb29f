// The qx-docpulse program.
#include <csignal>
#include <string>
#include <vector>

#include "agents/dbconnectors/mongo-connector/mongo_client.h"
#include "agents/qx-docpulse/startup/startup.h"
#include "config/config.h"
#include "core/heap/heap.h"
#include "core/signals/signals.h"

namespace {
// The allocator's caches of all threads together: its default (32 MB) is more than the
// agent's whole heap in use.
constexpr size_t kThreadCaches = size_t{4} << 20;
}  // namespace

namespace {

// Runs before every library's constructor (the driver's makes its shared-memory counters
// there, which takes a while). A write past the file-size limit then fails as a full disk does
// instead of ending the process, and a write to a closed pipe (standard error whose reader is
// gone, a peer that went away) fails with EPIPE and is dropped by the writer. A hangup sent
// while the libraries start is counted, not the end of the agent. A counters file that a
// killed process of this pid left would make the driver's constructor warn on stderr.
void SetSignalsBeforeLibraries(int /*argc*/, char** /*argv*/, char** /*envp*/) {
  ::signal(SIGXFSZ, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  qx::signals::CatchUnusedSignalsBeforeLibraries();
  qx::mongoconnector::RemoveDriverCountersName();
}

using PreinitHook = void (*)(int, char**, char**);
__attribute__((section(".preinit_array"), used)) const PreinitHook kSetSignalsBeforeLibraries =
    &SetSignalsBeforeLibraries;

}  // namespace

int main(int argc, char** argv) {
  // Before anything that can take time: the arrivals counted since the hook are handed on, and
  // a signal no library took after all is caught.
  qx::signals::CatchUnusedSignals();
  // The driver's counters file, made by its library constructor, is not left behind by an end
  // through _exit or a signal.
  qx::mongoconnector::ForgetDriverCounters();
  qx::heap::LimitThreadCaches(kThreadCaches);
  qx::config::Global().SetCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  qx::docpulse::Main();
}
