#include "core/signals/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>

#include "core/runtime/task.h"

namespace qx::signals {
namespace {

// Signal numbers on Linux are 1 to 64; the pipe carries one byte per signal.
constexpr int kSlots = 65;

std::atomic<bool> g_installed{false};
// The pipe's write end, published to the signal handler (lock-free, so safe to read there).
std::atomic<int> g_write_fd{-1};
std::atomic<int> g_read_fd{-1};
// Per signal: the arrivals not yet handed on, and whether a byte for it is in the pipe. One
// byte per signal at most, so that a flood of signals can never fill the pipe, whose write
// would then block whichever thread the signal interrupted.
std::array<std::atomic<uint32_t>, kSlots> g_arrivals{};
std::array<std::atomic<bool>, kSlots> g_queued{};
static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handler may use lock-free atomics only");

// Async-signal-safe: counts the arrival and wakes the dispatcher task through the pipe.
void OnSignal(int sig) {
  if (sig <= 0 || sig >= kSlots) return;
  const int saved = errno;
  g_arrivals[sig].fetch_add(1);
  if (!g_queued[sig].exchange(true)) {
    unsigned char b = static_cast<unsigned char>(sig);
    const int fd = g_write_fd.load(std::memory_order_acquire);
    if (fd >= 0) (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

void OpenPipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) runtime::Panic("signals: cannot create pipe");
    // The handler never waits: a full pipe would mean a byte already queued for every signal.
    (void)::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    g_read_fd.store(fds[0], std::memory_order_release);
    g_write_fd.store(fds[1], std::memory_order_release);
    // Arrivals counted before there was a pipe get their byte now. One that the handler has
    // written meanwhile as well only makes the dispatcher find nothing left to hand on.
    for (int sig = 1; sig < kSlots; ++sig) {
      unsigned char b = static_cast<unsigned char>(sig);
      if (g_queued[sig].load()) (void)!::write(fds[1], &b, 1);
    }
  });
}

void Catch(int sig) {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(sig, &sa, nullptr);
}

bool IsTermination(int sig) { return sig == SIGINT || sig == SIGTERM; }

bool HasDefaultAction(int sig) {
  struct sigaction old {};
  if (::sigaction(sig, nullptr, &old) != 0) return false;
  return (old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_DFL;
}

// Allocates nothing: it also runs before the libraries' constructors.
template <class F>
void ForEachUnusedSignal(F f) {
  for (int sig : {SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGIO, SIGPWR, SIGSTKFLT}) f(sig);
  // From SIGRTMIN on: the two below it are the C library's own.
  for (int sig = SIGRTMIN; sig <= SIGRTMAX && sig < kSlots; ++sig) f(sig);
}

// The processor profiler's switch signal, which it takes in its constructor and refuses to
// take when it has a handler already; 0 when none is asked for.
int ProfilerSwitchSignal() {
  const char* text = std::getenv("CPUPROFILESIGNAL");
  if (text == nullptr) return 0;
  const long sig = std::strtol(text, nullptr, 10);
  return sig >= 1 && sig < kSlots ? static_cast<int>(sig) : 0;
}

}  // namespace

std::string Signal::String() const {
  switch (number) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGALRM:
      return "alarm clock";
    case SIGSTKFLT:
      return "stack fault";
    case SIGVTALRM:
      return "virtual timer expired";
    case SIGIO:
      return "I/O possible";
    case SIGPWR:
      return "power failure";
    default:
      return "signal " + std::to_string(number);
  }
}

std::vector<int> UnusedSignals() {
  std::vector<int> out;
  ForEachUnusedSignal([&out](int sig) { out.push_back(sig); });
  return out;
}

void CatchStandardSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    OpenPipe();
    Catch(SIGINT);
    Catch(SIGTERM);
  });
}

void CatchUnusedSignalsBeforeLibraries() {
  const int profiler_switch = ProfilerSwitchSignal();
  ForEachUnusedSignal([profiler_switch](int sig) {
    if (sig != profiler_switch && HasDefaultAction(sig)) Catch(sig);
  });
}

void CatchUnusedSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    OpenPipe();
    ForEachUnusedSignal([](int sig) {
      if (HasDefaultAction(sig)) Catch(sig);
    });
  });
}

void HandleStandardSignals(const std::function<void(Signal)>& handler,
                           const std::function<void(Signal, uint64_t)>& ignored) {
  if (g_installed.exchange(true)) runtime::Panic("HandleStandardSignals called twice");
  CatchStandardSignals();
  const int fd = g_read_fd.load(std::memory_order_acquire);
  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(fd, &b, 1);
    if (n == 1 && b > 0 && b < kSlots) {
      // Cleared before the count is taken: an arrival after this point queues a new byte.
      g_queued[b].store(false);
      const uint32_t arrivals = g_arrivals[b].exchange(0);
      if (arrivals == 0) continue;  // counted with the byte before
      if (IsTermination(b)) {
        handler(Signal{b});
      } else if (ignored) {
        ignored(Signal{b}, arrivals);
      }
    } else if (n < 0 && errno != EINTR) {
      runtime::Panic("signals: read failed");
    }
  }
}

}  // namespace qx::signals
