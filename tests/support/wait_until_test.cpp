// The bounded waits end on what they wait for, and otherwise fail the test with a message naming
// it, rather than pass or hang.
#include "support/wait_until.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "core/runtime/task.h"

namespace qx::testsupport {
namespace {

using namespace std::chrono_literals;

TEST(RecvWithin, TakesWhatArrivesThenReportsTheClose) {
  // With room for two values, the first TrySend succeeds though nobody is receiving yet.
  runtime::Chan<int> ch(2);
  ASSERT_TRUE(ch.TrySend(1));
  EXPECT_EQ(RecvWithin(ch, "the buffered value"), 1);
  runtime::Thread producer("producer", [ch] {
    (void)ch.Send(2);
    (void)ch.Send(3);
    ch.Close();
  });
  // Values sent before the close are still delivered, so 2 and 3 come out in order before nullopt.
  EXPECT_EQ(RecvWithin(ch, "the second value"), 2);
  EXPECT_EQ(RecvWithin(ch, "the third value"), 3);
  EXPECT_EQ(RecvWithin(ch, "the close"), std::nullopt) << "closed and drained, as Recv says";
}

TEST(RecvWithin, NothingInTimeFailsNamingWhatWasAwaited) {
  runtime::Chan<std::string> ch(1);
  // Starts with a value, so the nullopt checked below can only come from the call.
  std::optional<std::string> got = "untouched";
  // The macro swallows the expected failure and matches the text as a substring; it yields no
  // value, so the result is assigned inside the statement.
  EXPECT_NONFATAL_FAILURE(got = RecvWithin(ch, "the second tag upload", 10ms),
                          "the second tag upload did not arrive within 10 ms");
  EXPECT_EQ(got, std::nullopt);
  // The given-up wait took nothing: a value that comes later is still there.
  ASSERT_TRUE(ch.TrySend("late"));
  EXPECT_EQ(ch.TryRecv(), "late");
}

TEST(SelectWithin, ReturnsTheCaseThatFiredOrFails) {
  runtime::Chan<int> a(1), b(1);
  ASSERT_TRUE(b.TrySend(7));
  std::optional<int> got;
  // Cases are numbered in the order added: a is 0 and stays empty, b is 1 and holds the 7.
  EXPECT_EQ(SelectWithin(runtime::Select().Recv(a).Recv(b, &got), "a value on a or b"), 1);
  EXPECT_EQ(got, 7);
  int k = 0;
  // The first select already took the 7, so both channels are empty and the 10 ms run out.
  EXPECT_NONFATAL_FAILURE(
      k = SelectWithin(runtime::Select().Recv(a).Recv(b), "a value on a or b", 10ms),
      "a value on a or b did not happen within 10 ms");
  EXPECT_EQ(k, runtime::kSelectTimeout);
}

TEST(RaisedWithin, TrueOnceRaisedOtherwiseAFailure) {
  runtime::OneShot raised, never;
  // The raise may come before or during the wait; both must give true.
  runtime::Thread raiser("raiser", [raised] { raised.Raise(); });
  EXPECT_TRUE(RaisedWithin(raised, "the raise"));
  bool result = true;
  EXPECT_NONFATAL_FAILURE(result = RaisedWithin(never, "the sender's end", 10ms),
                          "the sender's end did not happen within 10 ms");
  EXPECT_FALSE(result);
}

TEST(PendingWithin, TrueOnceATaskWaitsOnTheClockOtherwiseAFailure) {
  runtime::ManualClock clock;
  bool result = true;
  // Nothing sleeps on the clock yet, so the count is 0; the expected text stops before the
  // message's closing words.
  EXPECT_NONFATAL_FAILURE(result = PendingWithin(clock, 1, "the sleeper", 10ms),
                          "the sleeper did not start waiting on the clock within 10 ms (0 of 1");
  EXPECT_FALSE(result);
  // The clock moves only by Advance, so the sleeper's timer stays armed and Pending holds at 1
  // until then.
  runtime::Thread sleeper("sleeper", [&clock] { runtime::SleepFor(clock, 1s); });
  EXPECT_TRUE(PendingWithin(clock, 1, "the sleeper"));
  EXPECT_EQ(clock.Pending(), 1u);
  clock.Advance(1s);  // lets the sleeper end
}

TEST(GetWithin, TheResultOrAFailure) {
  // The promise left without a value must outlive the wait: destroying it would make its future
  // ready with a broken_promise error instead of timing out.
  std::promise<int> kept, broken;
  kept.set_value(5);
  auto ready = kept.get_future();
  EXPECT_EQ(GetWithin(ready, "the result"), 5);
  auto never = broken.get_future();
  std::optional<int> got = 0;
  EXPECT_NONFATAL_FAILURE(got = GetWithin(never, "the forwarding's end", 10ms),
                          "the forwarding's end did not come within 10 ms");
  EXPECT_EQ(got, std::nullopt);
}

}  // namespace
}  // namespace qx::testsupport
