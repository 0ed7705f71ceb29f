/*
 * Runs HandleSignal with small lambdas as sender and cleanup and compares the whole final line,
 * for cleanups that end in different ways and for the time limit. The limit test holds both tasks
 * and moves a manual clock. A death test sends a real SIGTERM to a child process, and a table of
 * timed steps drives IgnoredSignals.
 */
#include "agents/signals/signals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

#include "core/runtime/oneshot.h"
#include "core/runtime/task.h"
#include "support/wait_until.h"

namespace qx::agentsignals {
namespace {

using namespace std::chrono_literals;

const signals::Signal kInt{SIGINT};

struct Hang {
  // Holds a task until the test's scope ends. The destructor lets it go, since at the time limit
  // HandleSignal returns while the task still waits.
  runtime::OneShot release;
  ~Hang() { release.Raise(); }
};

TEST(TerminationTest, CleanStop) {
  // Can be read without a lock afterwards, because [event:sent] is reported only once the sender
  // has returned.
  std::string sent;
  auto line = HandleSignal(
      kInt, [&](const std::string& m) { sent = m; }, "qx-docpulse", "1.8.438",
      [](const signals::Signal&, StageCell&) { return true; }, runtime::RealClock());
  EXPECT_EQ(line, "qx-docpulse version 1.8.438 exiting on interrupt [event:sent] [extra:clean]");
  EXPECT_EQ(sent, "qx-docpulse 1.8.438 stopped: signal received (interrupt)");
}

TEST(TerminationTest, CleanupOutcomes) {
  struct Case {
    Cleanup cleanup;
    std::string want;
  } cases[] = {
      {[](const signals::Signal&, StageCell&) { return false; }, "[extra:dirty]"},
      {[](const signals::Signal&, StageCell&) -> bool { throw std::runtime_error("broken"); },
       "[extra:panic]"},
      {nullptr, ""},
      {[](const signals::Signal&, StageCell& cell) {
         cell.Set("sendToAggrExited");
         return CleanupResult::TimedOut();
       },
       "[extra:timeout:sendToAggrExited]"},
  };
  for (const auto& c : cases) {
    auto line = HandleSignal(
        signals::Signal{SIGTERM}, [](const std::string&) {}, "p", "v", c.cleanup,
        runtime::RealClock());
    // Without a cleanup the wanted part is empty, and the line still ends in the space after
    // [event:sent].
    EXPECT_EQ(line, "p version v exiting on terminated [event:sent] " + c.want);
  }
}

TEST(TerminationTest, TimeLimitNamesTheStageAndTheUnsentEvent) {
  runtime::ManualClock clock;
  Hang event_hang, cleanup_hang;
  runtime::OneShot stage_set, finished;
  std::string line;
  runtime::Thread t("handler", [&] {
    line = HandleSignal(
        kInt, [&](const std::string&) { event_hang.release.Wait(); }, "p", "v",
        [&](const signals::Signal&, StageCell& cell) {
          cell.Set("handleSamples");
          stage_set.Raise();
          cleanup_hang.release.Wait();
          return true;
        },
        clock);
    finished.Raise();
  });
  // The timer is set before the tasks start, so once the stage is named the clock may move: 5499
  // ms leaves the handler waiting, 1 ms more reaches the 5500 ms limit.
  ASSERT_TRUE(stage_set.WaitFor(5s, runtime::RealClock()));
  EXPECT_TRUE(testsupport::PendingWithin(clock, 1, "the handler's time limit"));
  clock.Advance(5499ms);
  EXPECT_FALSE(finished.WaitFor(50ms, runtime::RealClock())) << "still within the limit";
  clock.Advance(1ms);
  t.Join();
  EXPECT_EQ(line, "p version v exiting on interrupt [event:timeout] [extra:timeout:handleSamples]");
}

TEST(TerminationDeathTest, SignalEndsTheProcessWithStatusZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first sleep gives the dispatcher time to install itself, and status 3 shows that the
  // signal did not end the process. The pattern is matched against the child's stderr.
  EXPECT_EXIT(
      {
        runtime::Go("signals", [] {
          HandleStandardSignals([](const std::string&) {}, "qx-docpulse", "1.8.438",
                                [](const signals::Signal&, StageCell&) { return true; },
                                runtime::RealClock());
        });
        usleep(200000);
        ::kill(::getpid(), SIGTERM);
        usleep(5000000);
        _exit(3);
      },
      ::testing::ExitedWithCode(0),
      "qx-docpulse version 1.8.438 exiting on terminated \\[event:sent\\] \\[extra:clean\\]");
}

// One line per arrival, at most one per signal a minute; the arrivals left unlogged are
// counted into the next line of that signal.
TEST(IgnoredSignalsTest, OneLineAMinutePerSignal) {
  runtime::ManualClock clock;
  IgnoredSignals ignored(clock);
  const signals::Signal hup{SIGHUP}, usr1{SIGUSR1}, rt{SIGRTMIN};
  struct Step {
    // Added before the arrival, so the steps fall at 0, 10, 10, 59, 60, 60, 180, 180 and 180 s.
    // SIGUSR1 logs at 10 s, is held back at 60 s and reports both arrivals at 180 s.
    runtime::Duration advance;
    signals::Signal sig;
    uint64_t arrivals;
    std::optional<std::string> line;
  } steps[] = {
      {0s, hup, 1, "ignoring signal: hangup"},
      {10s, hup, 1, std::nullopt},
      {0s, usr1, 1, "ignoring signal: user defined signal 1"},
      {49s, hup, 4, std::nullopt},
      {1s, hup, 1, "ignoring signal: hangup (6 times)"},
      {0s, usr1, 1, std::nullopt},
      {2min, hup, 1, "ignoring signal: hangup"},
      {0s, rt, 2, "ignoring signal: signal " + std::to_string(SIGRTMIN) + " (2 times)"},
      {0s, usr1, 1, "ignoring signal: user defined signal 1 (2 times)"},
  };
  int i = 0;
  for (const auto& s : steps) {
    clock.Advance(s.advance);
    EXPECT_EQ(ignored.Note(s.sig, s.arrivals), s.line) << "step " << i;
    ++i;
  }
}

}  // namespace
}  // namespace qx::agentsignals
