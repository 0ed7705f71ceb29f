/*
 * Checks the names and the choice of signals directly, and the catching and dispatching in
 * death-test children, since these change process-wide state and end the process. A child sends
 * signals to itself, the dispatcher's callbacks print to stderr, and the parent matches that
 * output and the exit status. Where SIGTERM is handled and printed, its callback ends the child
 * with code 0; code 3 is the fallback when the expected end does not come within the last sleep.
 */
#include "core/signals/signals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>

#include "core/runtime/oneshot.h"
#include "core/runtime/task.h"

namespace qx::signals {
namespace {

using namespace std::chrono_literals;

TEST(SignalsTest, Names) {
  // A null name marks a signal that has none of its own and must come out as "signal N".
  const std::pair<int, const char*> cases[] = {
      {SIGINT, "interrupt"},
      {SIGTERM, "terminated"},
      {SIGHUP, "hangup"},
      {SIGUSR1, "user defined signal 1"},
      {SIGUSR2, "user defined signal 2"},
      {SIGALRM, "alarm clock"},
      {SIGVTALRM, "virtual timer expired"},
      {SIGIO, "I/O possible"},
      {SIGPWR, "power failure"},
      {SIGSTKFLT, "stack fault"},
      {SIGRTMIN, nullptr},
  };
  for (const auto& [sig, name] : cases) {
    EXPECT_EQ(Signal{sig}.String(), name ? name : "signal " + std::to_string(sig)) << sig;
  }
}

TEST(SignalsTest, UnusedSignalsLeaveAloneWhatTheAgentAndItsLibrariesUse) {
  const std::vector<int> unused = UnusedSignals();
  // SIGRTMIN and SIGRTMAX stand for the whole real-time range by its two ends.
  for (int sig :
       {SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGIO, SIGPWR, SIGRTMIN, SIGRTMAX}) {
    EXPECT_NE(std::find(unused.begin(), unused.end(), sig), unused.end()) << sig;
  }
  // The two below SIGRTMIN are the C library's own (thread cancellation, set-id calls).
  for (int sig :
       {SIGINT,   SIGTERM, SIGPROF, SIGSEGV, SIGBUS,  SIGFPE,       SIGILL,      SIGABRT, SIGTRAP,
        SIGSYS,   SIGQUIT, SIGKILL, SIGSTOP, SIGXCPU, SIGXFSZ,      SIGPIPE,     SIGCHLD, SIGURG,
        SIGWINCH, SIGCONT, SIGTSTP, SIGTTIN, SIGTTOU, SIGRTMIN - 2, SIGRTMIN - 1}) {
    // Catching one of these would take it from its user or hide a real fault, so the list must not
    // contain it.
    EXPECT_EQ(std::find(unused.begin(), unused.end(), sig), unused.end()) << sig;
  }
}

// Unused signals, before the dispatcher runs and while it runs, end nothing: each kind is
// handed on with its arrivals; a signal a library claimed first keeps its own handler; the
// termination signals still reach the handler.
TEST(SignalsDeathTest, UnusedSignalsAreCountedAndHandedOnNotTheEnd) {
  // This style runs the test binary afresh for the child instead of only forking, so the child
  // starts with no signal caught and no locks held by other threads of the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static std::atomic<int> claimed{0};
        struct sigaction own {};
        own.sa_handler = [](int) { claimed.fetch_add(1); };
        sigemptyset(&own.sa_mask);
        ::sigaction(SIGUSR2, &own, nullptr);
        CatchUnusedSignals();
        CatchUnusedSignals();  // a second call changes nothing
        // More arrivals than the pipe holds bytes: none waits, each is counted.
        for (int i = 0; i < 70000; ++i) ::kill(::getpid(), SIGHUP);
        ::kill(::getpid(), SIGRTMIN);
        ::kill(::getpid(), SIGUSR2);
        runtime::Go("dispatcher", [] {
          // Nothing has read the pipe so far. It holds one byte for SIGHUP and then one for
          // SIGRTMIN, while the other 69999 hangups only raised the counter. The first read
          // therefore hands on 70000 at once, and the second hands on 1. SIGUSR2 kept its own
          // handler and never shows up here.
          HandleStandardSignals(
              [](Signal s) {
                // Printing is allowed here because the callback runs on the dispatcher's task, not
                // inside the signal handler.
                std::fprintf(stderr, "got %s\n", s.String().c_str());
                // The dispatcher never returns, so the callback has to end the child. _exit does
                // so at once, without running exit handlers or static destructors.
                if (s.number == SIGTERM) _exit(0);
              },
              [](Signal s, uint64_t n) {
                // The cast fits the argument to %llu, as the type behind uint64_t differs between
                // platforms.
                std::fprintf(stderr, "ignored %s %llu\n", s.String().c_str(),
                             static_cast<unsigned long long>(n));
              });
        });
        usleep(200000);
        ::kill(::getpid(), SIGUSR1);
        usleep(200000);
        std::fprintf(stderr, "claimed %d\n", claimed.load());
        ::kill(::getpid(), SIGTERM);
        usleep(5000000);
        _exit(3);
      },
      ::testing::ExitedWithCode(0),
      "ignored hangup 70000\nignored signal [0-9]+ 1\nignored user defined signal 1 1\n"
      "claimed 1\ngot terminated");
}

// Caught from the program's pre-initialisation hook: arrivals before there is a pipe are
// handed on once it is opened; the profiler's switch signal and the signals that keep their
// default effect are left alone.
TEST(SignalsDeathTest, SignalsCaughtBeforeTheLibrariesStartAreHandedOnLater) {
  // The order inside the child matters. The variable is set before the hook, which reads it: 12 is
  // SIGUSR2 on the usual Linux platforms. The defaults are checked before CatchUnusedSignals,
  // which makes no exception for the profiler's signal and would catch SIGUSR2 too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("CPUPROFILESIGNAL", "12", 1);
        CatchUnusedSignalsBeforeLibraries();
        auto is_default = [](int sig) {
          // With a null new action, sigaction only reports the current one and changes nothing.
          struct sigaction sa {};
          ::sigaction(sig, nullptr, &sa);
          // The flag is tested first because sa_handler may share its storage with sa_sigaction
          // and means something only without SA_SIGINFO.
          return (sa.sa_flags & SA_SIGINFO) == 0 && sa.sa_handler == SIG_DFL;
        };
        const bool left = is_default(SIGUSR2) && is_default(SIGXCPU) && is_default(SIGRTMIN - 2) &&
                          is_default(SIGRTMIN - 1);
        std::fprintf(stderr, "left alone %d\n", left ? 1 : 0);
        std::fprintf(stderr, "caught %d\n", !is_default(SIGHUP) && !is_default(SIGRTMAX));
        ::kill(::getpid(), SIGHUP);
        ::kill(::getpid(), SIGHUP);
        ::kill(::getpid(), SIGRTMIN);
        CatchUnusedSignals();
        runtime::Go("dispatcher", [] {
          // The three signals came while there was no pipe, so the handler only counted them and
          // marked them as queued. Opening the pipe then wrote one byte per marked signal in
          // ascending number, which puts hangup, with its count of 2, before the real-time signal.
          HandleStandardSignals(
              [](Signal s) {
                std::fprintf(stderr, "got %s\n", s.String().c_str());
                // SIGTERM is caught only by HandleStandardSignals in this child. The sleep before
                // the kill gives the dispatcher time to get there; sooner, the signal would have
                // its default effect.
                if (s.number == SIGTERM) _exit(0);
              },
              [](Signal s, uint64_t n) {
                std::fprintf(stderr, "ignored %s %llu\n", s.String().c_str(),
                             static_cast<unsigned long long>(n));
              });
        });
        usleep(200000);
        ::kill(::getpid(), SIGTERM);
        usleep(5000000);
        _exit(3);
      },
      ::testing::ExitedWithCode(0),
      "left alone 1\ncaught 1\nignored hangup 2\nignored signal [0-9]+ 1\ngot terminated");
}

TEST(SignalsDeathTest, HandlerRunsOnTheDispatcherOneSignalAtATime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        runtime::Go("dispatcher", [] {
          // Without an `ignored` callback, only termination signals are reported. The first sleep
          // lets this call catch them before SIGINT is sent, and the second lets SIGINT be handled
          // before SIGTERM follows.
          HandleStandardSignals([](Signal s) {
            std::fprintf(stderr, "got %s\n", s.String().c_str());
            if (s.number == SIGTERM) _exit(0);
          });
        });
        usleep(200000);
        ::kill(::getpid(), SIGINT);
        usleep(200000);
        ::kill(::getpid(), SIGTERM);
        usleep(5000000);
        _exit(3);
      },
      ::testing::ExitedWithCode(0), "got interrupt\ngot terminated");
}

// A signal caught before the dispatcher runs waits for it instead of ending the process.
TEST(SignalsDeathTest, SignalsCaughtBeforeTheDispatcherRunsWaitForIt) {
  // The catching is done once per process, so the test needs a child in which it has not happened
  // yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        CatchStandardSignals();
        CatchStandardSignals();  // a second call changes nothing
        ::kill(::getpid(), SIGINT);
        ::kill(::getpid(), SIGTERM);
        runtime::Go("dispatcher", [] {
          // Both signals are in the pipe before this task starts, one byte each in the order sent.
          // SIGINT is therefore printed before SIGTERM ends the child.
          HandleStandardSignals([](Signal s) {
            std::fprintf(stderr, "got %s\n", s.String().c_str());
            if (s.number == SIGTERM) _exit(0);
          });
        });
        usleep(5000000);
        _exit(3);
      },
      ::testing::ExitedWithCode(0), "got interrupt\ngot terminated");
}

TEST(SignalsDeathTest, DefaultEffectBeforeInstallationAndSecondInstallPanics) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Nothing is caught in this child, so SIGTERM kills it. The next check gets a child of its own.
  EXPECT_EXIT(::kill(::getpid(), SIGTERM), ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_EXIT(
      {
        runtime::Go("dispatcher", [] { HandleStandardSignals([](Signal) {}); });
        usleep(200000);
        try {
          // After the sleep the dispatcher task is expected to hold the installation, so this call
          // panics before it reads the pipe. If it came first, it would block here for ever.
          HandleStandardSignals([](Signal) {});
        } catch (const runtime::PanicError& e) {
          // The message goes to stderr so that the parent can match its text as well as the exit
          // code.
          std::fprintf(stderr, "%s\n", e.what());
          _exit(0);
        }
        _exit(3);
      },
      ::testing::ExitedWithCode(0), "HandleStandardSignals called twice");
}

}  // namespace
}  // namespace qx::signals
