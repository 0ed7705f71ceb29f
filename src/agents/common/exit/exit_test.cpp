/*
 * Checks the exit code and the last log line of each way to end the process: a fatal message, a
 * blocked log, an exception from the main body and one from a task. Each ending runs in a child
 * process, so the test process survives and its log level and failure handler stay as they were.
 */
#include "agents/common/exit/exit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/runtime/task.h"

namespace qx::common {
namespace {

TEST(ExitDeathTest, FatallnLogsThePidFormAndExitsWithTheCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Fatalln(kExitNoAPIToken, "api-token flag required."), ::testing::ExitedWithCode(3),
              "\\[FATAL\\] pid\\[[0-9]+\\] api-token flag required.");
  // The pid form is used whatever the configured level.
  EXPECT_EXIT(
      {
        log::SetLevel(log::WARN);
        Fatalf(kExitBadProxy, "bad proxy: {}", "nope");
      },
      ::testing::ExitedWithCode(4), "\\[FATAL\\] pid\\[[0-9]+\\] bad proxy: nope");
  // DISABLED silences even the FATAL line, but the code still reaches the parent.
  EXPECT_EXIT(
      {
        log::SetLevel(log::DISABLED);
        Fatalf(kExitNoConfig, "quiet");
      },
      ::testing::ExitedWithCode(7), "^$");
}

TEST(ExitDeathTest, WatchdogEndsTheProcessWhenLoggingBlocks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Once the full pipe stands in for stderr, logging never returns. The test therefore takes about
  // the watchdog's 5 s, and the empty pattern accepts whatever stderr holds.
  EXPECT_EXIT(
      {
        int p[2];
        if (pipe(p) != 0) _exit(99);
        fcntl(p[1], F_SETFL, O_NONBLOCK);
        std::string chunk(4096, 'x');
        while (write(p[1], chunk.data(), chunk.size()) > 0) {
        }
        fcntl(p[1], F_SETFL, 0);  // blocking again, and full
        dup2(p[1], STDERR_FILENO);
        Fatalln(kExitNoAPIToken, "blocked");
      },
      ::testing::ExitedWithCode(3), "");
}

TEST(ExitDeathTest, CatchPanicLogsPanicWithStackAndExits125) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern wants qx::runtime::Panic after the message, so the logged stack must show where
  // the exception was raised.
  EXPECT_EXIT(CatchPanic([] { runtime::Panic("main broke"); }), ::testing::ExitedWithCode(125),
              "\\[FATAL\\] pid\\[[0-9]+\\] PANIC: main broke .*qx::runtime::Panic");
  CatchPanic([] {});  // a normal return returns
}

TEST(ExitDeathTest, TaskFailureLogsPanicAndEndsAbnormally) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        InstallTaskFailureHandler();
        runtime::Thread t("doomed", [] { runtime::Panic("task broke"); });
        t.Join();
      },
      ::testing::ExitedWithCode(2), "PANIC: task doomed: task broke");
}

}  // namespace
}  // namespace qx::common
