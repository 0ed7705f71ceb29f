// Preloaded into the agent by the start-up test: its constructor runs among the libraries'
// initialisers, after the program's pre-initialisation hook and before `main`, and sends the
// process a hangup and a real-time signal there, where an operator's signal may land too.
#include <signal.h>
#include <unistd.h>

namespace {

__attribute__((constructor)) void SignalWhileTheLibrariesStart() {
  ::kill(::getpid(), SIGHUP);
  ::kill(::getpid(), SIGRTMIN);
}

}  // namespace
