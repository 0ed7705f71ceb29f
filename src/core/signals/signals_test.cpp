#include "core/signals/signals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include "core/runtime/oneshot.h"
#include "core/runtime/task.h"

namespace qx::signals {
namespace {

using namespace std::chrono_literals;

TEST(SignalsTest, Names) {
  EXPECT_EQ(Signal{SIGINT}.String(), "interrupt");
  EXPECT_EQ(Signal{SIGTERM}.String(), "terminated");
}

TEST(SignalsDeathTest, HandlerRunsOnTheDispatcherOneSignalAtATime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        runtime::Go("dispatcher", [] {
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
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        CatchStandardSignals();
        CatchStandardSignals();  // a second call changes nothing
        ::kill(::getpid(), SIGINT);
        ::kill(::getpid(), SIGTERM);
        runtime::Go("dispatcher", [] {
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
  EXPECT_EXIT(::kill(::getpid(), SIGTERM), ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_EXIT(
      {
        runtime::Go("dispatcher", [] { HandleStandardSignals([](Signal) {}); });
        usleep(200000);
        try {
          HandleStandardSignals([](Signal) {});
        } catch (const runtime::PanicError& e) {
          std::fprintf(stderr, "%s\n", e.what());
          _exit(0);
        }
        _exit(3);
      },
      ::testing::ExitedWithCode(0), "HandleStandardSignals called twice");
}

}  // namespace
}  // namespace qx::signals
