/*
 * Checks which address SendToAggregator settles on and how much time the unusable ones cost. Most
 * tests go through ManualRun, which runs the choice on its own thread against a manual clock; the
 * logger hook stamps lines with that clock's time, Drive moves the clock until a condition holds,
 * and LoggedAfter turns a stamp into a delay since the start. The loopback and death tests call
 * the function directly on the real clock.
 */
#include "agents/common/aggregator/aggregator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agents/checkin/checkin.h"
#include "core/runtime/task.h"
#include "support/aggregator_testing.h"

namespace qx::commonaggregator {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using telemetry::Sample;
namespace at = aggregator::testing;

Sample OnePoint(uint64_t host, uint32_t second) {
  Sample s{host, ts::Ts(second), nullptr};
  s.Set({"mongo.x", 2, 'g'});
  return s;
}

// Runs the address choice on its own task against a manual clock.
class ManualRun {
 public:
  // The hook is installed before the thread starts, so that even the first line logged gets a time
  // stamp.
  explicit ManualRun(std::vector<std::string> uris, bool bin = true) {
    logger.OnInfo([this](const std::string& line) {
      std::lock_guard<std::mutex> l(mu_);
      times_.emplace_back(line, clock.Now());
    });
    // The addresses and the form are captured by value because the task outlives the constructor's
    // parameters; the members are reached through this, so the object must stay in place until the
    // join.
    task_ = runtime::Thread("agg-choice", [this, uris, bin] {
      SendToAggregator(uris, bin, "qx-docpulse", in, done, logger, clock);
      ended_ = true;
    });
  }
  // Closing the queue lets the chosen sender end, driving the clock releases the task from waits
  // on it, and the join comes last so that the task no longer uses the members when they are
  // destroyed.
  ~ManualRun() {
    in.Close();
    Drive([&] { return ended_.load(); });
    task_.Join();
  }
  // Advances the clock while the task waits on it, until `finished` (bounded real time).
  bool Drive(const std::function<bool()>& finished) {
    return at::Drive(clock, finished, milliseconds(300));
  }
  bool Logged(const std::string& line) {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [t, when] : times_) {
      if (t == line) return true;
    }
    return false;
  }
  // How long after the start a line was logged.
  runtime::Duration LoggedAfter(const std::string& line) {
    // The first matching line counts. A line that was not logged gives -1, which equals none of
    // the expected delays, as these are zero or more.
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [t, when] : times_) {
      if (t == line) return when - start;
    }
    return runtime::Duration(-1);
  }

  // Declared before the clock because members are initialised in declaration order and the clock
  // starts from this value.
  const runtime::Time start{seconds(1700000000)};
  runtime::ManualClock clock{start};
  at::CapturingLogger logger;
  runtime::Chan<Sample> in{8};
  runtime::Chan<runtime::Unit> done{1};

 private:
  // Guards times_, which the logging task fills while the test thread searches it.
  std::mutex mu_;
  std::vector<std::pair<std::string, runtime::Time>> times_;
  std::atomic<bool> ended_{false};
  runtime::Thread task_;
};

TEST(AddressChoice, AnUnusableAddressCostsTheFourSecondBudget) {
  ManualRun run({"127.0.0.1", "STA_test_dummy"});
  ASSERT_TRUE(run.Drive([&] { return run.Logged("Using aggregator URI STA_test_dummy"); }));
  // Attempts at 0, 0.3, ..., 3.9 s are retried; the one at 4.2 s is past the budget.
  EXPECT_EQ(run.LoggedAfter("Ignoring aggregator URI 127.0.0.1: address 127.0.0.1: missing port "
                            "in address"),
            milliseconds(4200));
  EXPECT_EQ(run.LoggedAfter("Using aggregator URI STA_test_dummy"), milliseconds(4200));
}

TEST(AddressChoice, TheBudgetIsSharedByAllAddresses) {
  // The first address uses up the budget at 4.2 s, so the malformed second one is dropped at that
  // same moment instead of costing another four seconds.
  ManualRun run({"127.0.0.1", "[::1", "STA_test_dummy"});
  ASSERT_TRUE(run.Drive([&] { return run.Logged("Using aggregator URI STA_test_dummy"); }));
  // The second address gets a single attempt.
  EXPECT_EQ(run.LoggedAfter("Ignoring aggregator URI [::1: address [::1: missing ']' in address"),
            milliseconds(4200));
}

TEST(AddressChoice, LocalSocketAddressesAreGivenUpAtOnce) {
  ManualRun run({"/run/qx/qx-aggregator/ipc.gob", "STA_test_dummy"});
  ASSERT_TRUE(run.Drive([&] { return run.Logged("Using aggregator URI STA_test_dummy"); }));
  EXPECT_EQ(
      run.LoggedAfter("Ignoring aggregator URI /run/qx/qx-aggregator/ipc.gob: socket type not "
                      "supported by OS"),
      milliseconds(0));
  // A delay of zero shows that no retry wait came before the switch to the next address.
  EXPECT_EQ(run.LoggedAfter("Using aggregator URI STA_test_dummy"), milliseconds(0));
}

TEST(AddressChoice, TheTextFormThroughTheDummyClient) {
  {
    ManualRun run({"STA_test_dummy"}, false);
    ASSERT_TRUE(run.in.Send(OnePoint(0, 5)));
    // Once the point has reached the dummy client the sender is running, so the check-in state can
    // be read as started.
    ASSERT_TRUE(run.Drive(
        [&] { return aggregator::DummyContents().find("mongo.x") != std::string::npos; }));
    EXPECT_EQ(checkin::Lookup("aggregator.SendToAggregator"), checkin::kStarted);
  }
  // Leaving the block ran ManualRun's destructor, so the sender has ended and the contents can no
  // longer change under these checks.
  std::string c = aggregator::DummyContents();
  EXPECT_NE(c.find("mongo.x 2 g"), std::string::npos) << c;
  EXPECT_NE(c.find("agents.qx_docpulse.metrics_sent.count 1 c"), std::string::npos) << c;
  // rfind with position 0 is a prefix test: the state must begin with "Exited", whatever text
  // follows.
  EXPECT_EQ(checkin::Lookup("aggregator.SendToAggregator").rfind("Exited", 0), 0u);
}

TEST(AddressChoice, SendsToTheFirstUsableAddressOverLoopback) {
  at::UdpListener peer;
  runtime::Chan<Sample> in(8);
  runtime::Chan<runtime::Unit> done(1);
  ASSERT_TRUE(in.Send(OnePoint(31, ts::Now(runtime::RealClock()).seconds() - 1)));
  // The call below runs on this thread and returns only when the queue is closed, so the sample is
  // queued and the channel closed beforehand.
  in.Close();
  at::CapturingLogger logger;
  SendToAggregator({"/nonexistent/ipc.gob", peer.address()}, true, "qx-docpulse", in, done, logger,
                   runtime::RealClock());
  // The channel's capacity of one lets the sender leave its final value although nobody is
  // receiving.
  EXPECT_EQ(done.Len(), 1u);
  auto lines = logger.Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "Ignoring aggregator URI /nonexistent/ipc.gob: socket type not supported by OS");
  EXPECT_EQ(lines[1], "Using aggregator URI " + peer.address());
  auto recs = peer.Records(2);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["form"], "empty");  // the probe
  EXPECT_EQ(recs[1]["form"], "packed");
  EXPECT_EQ(recs[1]["host"], 31);
  EXPECT_EQ(recs[1]["points"].size(), 2u);
}

TEST(AddressChoiceDeathTest, NoUsableAddressIsFatal) {
  // This style runs the test binary anew for the child process instead of only forking, which
  // matters when threads may already exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  runtime::Chan<Sample> in(1);
  runtime::Chan<runtime::Unit> done(1);
  // Both addresses are local sockets and are given up without retries, so the real clock adds no
  // four-second wait.
  EXPECT_EXIT(SendToAggregator({"/a/ipc.gob", "/b/ipc.gob"}, true, "qx-docpulse", in, done,
                               runtime::RealClock()),
              ::testing::ExitedWithCode(1), "\\[FATAL\\] pid\\[[0-9]+\\] No valid aggregator URIs");
}

}  // namespace
}  // namespace qx::commonaggregator
