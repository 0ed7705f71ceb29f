/*
 * Exercises tasks on real threads: registration, thread names, panic stacks and the end of the
 * process on an escaped exception. OneShot gates hold tasks at a known point while the test
 * inspects them from outside, then let them finish. The name-fitting table needs no threads, and
 * the fatal case runs in a child process.
 */
#include "core/runtime/task.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "core/runtime/oneshot.h"

namespace qx::runtime {

// Outside the anonymous namespace so that its name is in the dynamic symbol table.
[[noreturn]] __attribute__((noinline)) void PanicTestRaiser() { Panic("boom"); }

namespace {

using namespace std::chrono_literals;

TEST(TaskTest, GoRunsAndRegistersTheTask) {
  OneShot started, release, done;
  Go("probe-task", [&] {
    started.Raise();
    // Keeps the task alive, and so registered, until the test has looked through RunningTasks.
    release.Wait();
    done.Raise();
  });
  ASSERT_TRUE(started.WaitFor(5s, RealClock()));
  bool found = false;
  for (const auto& t : RunningTasks()) {
    if (t.name == "probe-task") {
      found = true;
      EXPECT_GT(t.tid, 0);
      EXPECT_FALSE(t.created_by.empty());
    }
  }
  EXPECT_TRUE(found);
  release.Raise();
  ASSERT_TRUE(done.WaitFor(5s, RealClock()));
}

TEST(TaskTest, FitThreadNameKeepsBothEndsOfALongName) {
  struct Case {
    std::string name;
    size_t max;
    std::string want;
  };
  // Covers a name that fits, one of exactly 15 bytes, and one of 16 that trades "To" for "~". With
  // max 13 each end keeps 6 bytes; max 2 is too short for a "~".
  const std::vector<Case> cases = {
      {"getStatus", 15, "getStatus"},
      {"exactly15bytes!", 15, "exactly15bytes!"},
      {"connectToSniffer", 15, "connect~Sniffer"},
      {"connectToSnifferCloser", 15, "connect~rCloser"},
      {"connectToSnifferHandler", 15, "connect~Handler"},
      {"GetProfilerQueryMetrics", 13, "GetPro~etrics"},
      {"abcdef", 2, "ab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FitThreadName(c.name, c.max), c.want) << c.name << " " << c.max;
  }
}

// Tasks of one name, or of long names alike at their start, each get a thread name of their own
// that the system takes whole; a name comes free again when its task ends.
TEST(TaskTest, RunningTasksNeverShareAThreadName) {
  const std::vector<std::string> names = {"connectToSniffer",
                                          "connectToSnifferCloser",
                                          "connectToSnifferHandler",
                                          "twin",
                                          "twin",
                                          "twin"};
  OneShot release;
  // Sized before any thread starts, so each task writes to its own element and nothing is
  // reallocated under it.
  std::vector<OneShot> named(names.size());
  std::vector<std::string> seen(names.size());
  std::vector<Thread> threads;
  for (size_t i = 0; i < names.size(); ++i) {
    threads.emplace_back(names[i], [&, i] {
      char buf[64] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      // Stored before the gate is raised, so the main thread reads it after the write.
      seen[i] = buf;
      named[i].Raise();
      release.Wait();
    });
  }
  // All six must hold their names at once, or an early finisher would free its name for a later
  // one.
  for (auto& n : named) ASSERT_TRUE(n.WaitFor(5s, RealClock()));
  std::set<std::string> distinct(seen.begin(), seen.end());
  EXPECT_EQ(distinct.size(), names.size());
  for (const auto& s : seen) EXPECT_LE(s.size(), kThreadNameMax) << s;
  EXPECT_TRUE(distinct.contains("twin"));
  // Which twin gets which suffix depends on scheduling, so the test looks at the set of names, not
  // at their positions.
  EXPECT_TRUE(distinct.contains("twin-2"));
  EXPECT_TRUE(distinct.contains("twin-3"));
  std::set<std::string> listed;
  for (const auto& t : RunningTasks()) {
    // Other tasks may be running in this process, so names from outside this test are passed over.
    if (distinct.contains(t.thread_name)) listed.insert(t.thread_name);
  }
  EXPECT_EQ(listed, distinct);
  release.Raise();
  // A lease ends on the task's own thread, so after the joins "twin" is free for the task below.
  for (auto& t : threads) t.Join();

  OneShot again;
  std::string name;
  Thread t("twin", [&] {
    char buf[64] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    again.Raise();
  });
  ASSERT_TRUE(again.WaitFor(5s, RealClock()));
  t.Join();
  EXPECT_EQ(name, "twin");
}

TEST(TaskTest, PanicCarriesMessageAndStackOfTheThrowSite) {
  try {
    PanicTestRaiser();
  } catch (...) {
    std::string stack;
    EXPECT_EQ(DescribeCurrentException(&stack), "boom");
    // Finding the raiser's name shows that the stack was taken at the throw, since that frame is
    // already unwound in this handler.
    EXPECT_NE(stack.find("PanicTestRaiser"), std::string::npos) << stack;
  }
}

TEST(TaskTest, EscapingExceptionEndsTheProcessThroughTheHandler) {
  // The threadsafe style runs the test binary anew for the child instead of continuing from a bare
  // fork, which suits a statement that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Join keeps the child's main thread waiting while the failing task writes its report and exits
  // with status 2. The pattern need match just part of standard error, so the stack that follows
  // does not matter.
  EXPECT_EXIT(
      {
        Thread t("failing", [] { Panic("task failed"); });
        t.Join();
      },
      ::testing::ExitedWithCode(2), "panic in task failing: task failed");
}

}  // namespace
}  // namespace qx::runtime
