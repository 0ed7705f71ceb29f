/*
 * Tests the shared agent helpers: fatal exits, an atomic flag, path templates, the memory for
 * repeated errors, value printing, origin tags and the name resolver. The exit tests run their
 * statement in a child process and judge its exit code and stderr. The error-memory tests share a
 * fixture that captures stderr and moves time by hand, so log lines can be counted without
 * waiting. The resolver tests start its background task, queue names, then stop it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "agents/common/atomicbool.h"
#include "agents/common/currenterror.h"
#include "agents/common/exit.h"
#include "agents/common/origin.h"
#include "agents/common/paths.h"
#include "agents/common/prettyprint.h"
#include "agents/common/resolver.h"
#include "core/runtime/task.h"

namespace qx::common {
namespace {

using namespace std::chrono_literals;

TEST(ExitDeathTest, FatallnLogsThePidFormAndExitsWithTheCode) {
  // The threadsafe style runs the test binary anew for the child instead of carrying on from a
  // bare fork.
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
  // With logging off the exit code must still be 7 while stderr stays empty, which the pattern ^$
  // checks.
  EXPECT_EXIT(
      {
        log::SetLevel(log::DISABLED);
        Fatalf(kExitNoConfig, "quiet");
      },
      ::testing::ExitedWithCode(7), "^$");
}

TEST(ExitDeathTest, WatchdogEndsTheProcessWhenLoggingBlocks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pipe is filled in non-blocking mode until a write fails, then set back to blocking and put
  // in place of stderr. Nobody reads from it, so the log line hangs and exit code 3 has to come
  // from the watchdog.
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
  EXPECT_EXIT(CatchPanic([] { runtime::Panic("main broke"); }), ::testing::ExitedWithCode(125),
              "\\[FATAL\\] pid\\[[0-9]+\\] PANIC: main broke .*qx::runtime::Panic");
  CatchPanic([] {});  // a normal return returns
}

TEST(ExitDeathTest, TaskFailureLogsPanicAndEndsAbnormally) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The handler is installed inside the child's statement, so the test process itself is left
  // unchanged.
  EXPECT_EXIT(
      {
        InstallTaskFailureHandler();
        runtime::Thread t("doomed", [] { runtime::Panic("task broke"); });
        t.Join();
      },
      ::testing::ExitedWithCode(2), "PANIC: task doomed: task broke");
}

TEST(AtomicBoolTest, SetReturnsPrevious) {
  AtomicBool b;
  EXPECT_FALSE(b.Get());
  // The three Set calls hand back the value before them: false, then true, then true.
  EXPECT_FALSE(b.Set(true));
  EXPECT_TRUE(b.Set(true));
  EXPECT_TRUE(b.Get());
  EXPECT_TRUE(b.Set(false));
}

TEST(PathsTest, ReplacePathPart) {
  // Covers the cleaning of the result too: a trailing slash on the replacement gives no double
  // slash, /a/y/../b/./c/ becomes /a/b/c, an empty part changes nothing, and an empty result stays
  // empty.
  struct Case {
    std::string path, part, repl, want;
  } cases[] = {
      {"{RUNDIR}/ipc", "{RUNDIR}", "/var/run/pellucor", "/var/run/pellucor/ipc"},
      {"{RUNDIR}/ipc", "{RUNDIR}", "/var/run/pellucor/", "/var/run/pellucor/ipc"},
      {"/etc/x.conf", "{RUNDIR}", "/run", "/etc/x.conf"},
      {"{RUNDIR}/a", "", "/run", "{RUNDIR}/a"},
      {"/a/{X}/../b/./c/", "{X}", "y", "/a/b/c"},
      {"{X}", "{X}", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplacePathPart(c.path, c.part, c.repl), c.want) << c.path;
  EXPECT_EQ(ReplacePathPartSlice(std::nullopt, "{X}", "y"), std::nullopt);
  EXPECT_EQ(*ReplacePathPartSlice(std::vector<std::string>{"{X}/a", "b"}, "{X}", "/y"),
            (std::vector<std::string>{"/y/a", "b"}));
}

class CurrentErrorTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::internal::CaptureStderr(); }
  // Ends the capture, so a test calls it once, after its last logging step.
  std::string Out() { return testing::internal::GetCapturedStderr(); }
  static int Count(const std::string& s, const std::string& what) {
    int n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
  }
  runtime::ManualClock clock_;
};

TEST_F(CurrentErrorTest, StickyMemoryLogsTheSameErrorOncePerInterval) {
  // Updates come at 0, 2, 4 and 10 minutes. The repeat at 4 is silent; the one at 10 is logged
  // because a full interval has passed, yet Update returns false as the error is not new.
  CurrentError mem("ConnectToDB: ", 10min, true, clock_);
  runtime::Error e("connection refused", "ECONNREFUSED");
  EXPECT_TRUE(mem.Update(e));
  clock_.Advance(2min);
  EXPECT_FALSE(mem.Update(std::nullopt)) << "a success";
  clock_.Advance(2min);
  EXPECT_FALSE(mem.Update(runtime::Error("connection refused again", "ECONNREFUSED")))
      << "same code, 4 minutes later: remembered despite the success";
  clock_.Advance(6min);
  EXPECT_FALSE(mem.Update(e));
  std::string out = Out();
  EXPECT_EQ(Count(out, "[WARN]"), 2) << out;
  EXPECT_EQ(Count(out, "ConnectToDB: connection refused"), 2);
}

TEST_F(CurrentErrorTest, ComparesByTextWithoutCodeAndForgetsWhenNotSticky) {
  // The warnings come from a, b and the b after the success; the second a falls within the hour.
  CurrentError mem("x: ", 1h, false, clock_);
  EXPECT_TRUE(mem.Update(runtime::Error("a")));
  EXPECT_FALSE(mem.Update(runtime::Error("a")));
  EXPECT_TRUE(mem.Update(runtime::Error("b")));
  EXPECT_FALSE(mem.Update(std::nullopt));
  EXPECT_TRUE(mem.Update(runtime::Error("b"))) << "forgotten after a success";
  EXPECT_EQ(Count(Out(), "[WARN]"), 3);
}

TEST_F(CurrentErrorTest, ZeroIntervalLogsRepeatsAtDebug) {
  // The level is process-wide, so it is lowered to let debug lines through and put back to INFO
  // below for later tests.
  log::SetLevel(log::DEBUG);
  CurrentError mem("p: ", 0s, true, clock_);
  EXPECT_TRUE(mem.Update(runtime::Error("e")));
  EXPECT_FALSE(mem.Update(runtime::Error("e")));
  EXPECT_FALSE(mem.Update(runtime::Error("e")));
  log::SetLevel(log::INFO);
  std::string out = Out();
  EXPECT_EQ(Count(out, "[WARN]"), 1);
  EXPECT_EQ(Count(out, "[DEBUG]"), 2);
}

TEST(PrettyPrintTest, MapsRecordsListsAndReferences) {
  using PV = PrettyValue;
  // The entry b goes in before a, yet a is printed first: keys come out sorted.
  auto m = PV::MakeMap("map[string]int", std::vector<std::pair<std::string, PV>>{
                                             {"b", PV::Int(2)}, {"a", PV::Int(1)}});
  EXPECT_EQ(PrettyPrint(false, false, "", m), "map[string]int{\"a\": 1, \"b\": 2}");
  EXPECT_EQ(PrettyPrint(true, false, "", m), "map[string]int{\n  \"a\": 1,\n  \"b\": 2}");
  EXPECT_EQ(PrettyPrint(false, false, "", PV::MakeMap("map[string]int", std::nullopt)),
            "map[string]int(nil)");
  auto rec = PV::MakeRecord(
      "mongo.Priv", {{"Name", true, PV::String("x")},
                     {"count", false, PV::Int(3)},
                     {"Tags", true, PV::MakeList("[]string", std::vector<PV>{PV::String("t")})},
                     {"Next", true, PV::MakeRef(std::nullopt)}});
  EXPECT_EQ(PrettyPrint(false, false, "", rec),
            "mongo.Priv{Name: \"x\", count: 3, Tags: []string{\"t\"}, Next: nil}");
  EXPECT_EQ(PrettyPrint(false, false, "", PV::MakeRef(rec)).substr(0, 12), "&mongo.Priv{");
  auto own = PV::MakeRecord("x.T", {}, std::string("line1\nline2"));
  // The record's own text is quoted in both forms, but its line break becomes a blank on one line
  // and an escaped \n in the indented form.
  EXPECT_EQ(PrettyPrint(false, true, "", own), "x.T{\"line1 line2\"}");
  EXPECT_EQ(PrettyPrint(true, true, "", own), "x.T{\n  \"line1\\nline2\"}");
}

TEST(OriginTest, ScrubOriginTag) {
  // Port and brackets go, letters are lowered and other characters become underscores, with runs
  // merged and leading ones dropped: ::1 gives 1, and fe80::1%eth0 gives fe80_1_eth0. A missing
  // closing bracket is accepted.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"[::1]:27017", "1"},
      {"[fe80::1%eth0]:1", "fe80_1_eth0"},
      {"[]:5", ""},
      {"[::1", "1"},
      {"10.0.0.7:51234", "10_0_0_7"},
      {"App-Host.example", "app_host_example"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScrubOriginTag(c.in), c.want) << c.in;
}

TEST(ResolverTest, ResolvesLoopbackAndCachesFailures) {
  Resolver r;
  r.Start(runtime::RealClock());
  EXPECT_TRUE(r.Queue("localhost"));
  EXPECT_TRUE(r.Queue(""));  // fails at once, without a name server
  // Polls for about 5 s at most, 500 rounds of 10 ms, because the answers come from the background
  // task.
  for (int i = 0; i < 500 && !(r.Lookup("localhost") && r.Lookup("")); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // Lookup has two layers: the outer is empty while there is no answer, the inner is empty when
  // the answer is a failure.
  auto local = r.Lookup("localhost");
  ASSERT_TRUE(local.has_value());
  ASSERT_TRUE(local->has_value());
  // localhost may resolve to an IPv6 address, so the value is compared only when it has four
  // bytes.
  if ((*local)->size() == 4) {
    EXPECT_EQ(**local, (Resolver::Address{127, 0, 0, 1}));
  }
  auto bad = r.Lookup("");
  ASSERT_TRUE(bad.has_value());
  EXPECT_FALSE(bad->has_value());
  EXPECT_FALSE(r.Lookup("never-asked").has_value());
  r.Stop();
}

// CONCURRENCY: the resolver's task uses the resolver and its clock until Stop.
TEST(ResolverTest, StopEndsTheTaskAfterWhatWasQueued) {
  // Declared before the resolver and so destroyed after it.
  runtime::ManualClock clock;
  Resolver r;
  r.Start(clock);
  EXPECT_TRUE(r.Queue(""));
  r.Stop();  // the task drains the queue, then ends; the clock and the resolver may go
  auto bad = r.Lookup("");
  ASSERT_TRUE(bad.has_value());
  EXPECT_FALSE(bad->has_value());
  EXPECT_EQ(clock.Pending(), 0u) << "the flush timer went with the task";
}

}  // namespace
}  // namespace qx::common
