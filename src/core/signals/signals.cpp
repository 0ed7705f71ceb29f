#include "core/signals/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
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
  std::vector<int> out = {SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGIO, SIGPWR, SIGSTKFLT};
  for (int sig = SIGRTMIN; sig <= SIGRTMAX && sig < kSlots; ++sig) out.push_back(sig);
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

void CatchUnusedSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    OpenPipe();
    for (int sig : UnusedSignals()) {
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) != 0) continue;
      if ((old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_DFL) Catch(sig);
    }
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
