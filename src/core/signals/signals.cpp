#include "core/signals/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>

#include "core/runtime/task.h"

namespace qx::signals {
namespace {

std::atomic<bool> g_installed{false};
// The pipe's write end, published to the signal handler (lock-free, so safe to read there).
std::atomic<int> g_write_fd{-1};
std::atomic<int> g_read_fd{-1};

// Async-signal-safe: hands the signal number to the dispatcher task through the pipe.
void OnSignal(int sig) {
  const int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  const int fd = g_write_fd.load(std::memory_order_acquire);
  if (fd >= 0) (void)!::write(fd, &b, 1);
  errno = saved;
}

}  // namespace

std::string Signal::String() const {
  switch (number) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(number);
  }
}

void CatchStandardSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) runtime::Panic("signals: cannot create pipe");
    g_read_fd.store(fds[0], std::memory_order_release);
    g_write_fd.store(fds[1], std::memory_order_release);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  });
}

void HandleStandardSignals(const std::function<void(Signal)>& handler) {
  if (g_installed.exchange(true)) runtime::Panic("HandleStandardSignals called twice");
  CatchStandardSignals();
  const int fd = g_read_fd.load(std::memory_order_acquire);
  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(fd, &b, 1);
    if (n == 1) {
      handler(Signal{b});
    } else if (n < 0 && errno != EINTR) {
      runtime::Panic("signals: read failed");
    }
  }
}

}  // namespace qx::signals
