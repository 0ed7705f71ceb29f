#include "agents/afd/tracker/alerts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <memory>

#include "core/runtime/task.h"
#include "support/captured_log.h"
#include "support/queue_subscriber.h"
#include "support/stub_state.h"
#include "support/wait_until.h"

namespace qx::tracker {
namespace {

using namespace std::chrono_literals;

// A check-in handle that reports each Ok() on a queue, so that the test knows a tick was taken.
class Probe final : public testsupport::StubState {
 public:
  Probe() : StubState("sendFaults") {}
  void Ok() override { (void)ok_signals.TrySend(runtime::Unit{}); }

  runtime::Chan<runtime::Unit> ok_signals{1000};
};

class AlertsTest : public ::testing::Test {
 protected:
  void Run() {
    FaultAlertsOnWorker(received, sub, probe, 15s, clock, runtime::SharedWorker(),
                        [this](std::exception_ptr) { ended.Raise(); });
  }
  // Hands the loop the tick `s` seconds after the clock's start and waits until it was taken.
  void Tick(int s) {
    ASSERT_TRUE(ticks.Send(clock.Now() + std::chrono::seconds(s)));
    ASSERT_TRUE(testsupport::RecvWithin(
        probe->ok_signals, "the check-in for the tick at " + std::to_string(s) + " s"));
  }
  int Ended() const {
    const auto lines = log.Lines();
    return static_cast<int>(
        std::count(lines.begin(), lines.end(), "[INFO] fault high-alert period ended"));
  }
  void TearDown() override {
    ticks.Close();
    EXPECT_TRUE(testsupport::RaisedWithin(ended, "the loop's end"));
  }

  testsupport::CapturedLog log;
  runtime::ManualClock clock;
  // Unbuffered, so that a fault handed over has been taken: the loop takes whichever of its
  // inputs is ready, in no fixed order.
  runtime::Chan<apiclient::Event> received{0};
  runtime::Chan<runtime::Time> ticks{0};
  std::shared_ptr<testsupport::QueueSubscriber> sub =
      std::make_shared<testsupport::QueueSubscriber>("sendFaults", ticks);
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  runtime::OneShot ended;
};

TEST_F(AlertsTest, PeriodEndsOnceAtTheFirstTickPastTheDuration) {
  Run();
  ASSERT_TRUE(received.Send(apiclient::Event{}));  // announced before the first tick
  ASSERT_TRUE(received.Send(apiclient::Event{}));
  for (int s = 1; s <= 15; ++s) Tick(s);
  EXPECT_EQ(Ended(), 0);
  Tick(16);
  EXPECT_EQ(Ended(), 1);
  for (int s = 17; s <= 40; ++s) Tick(s);
  EXPECT_EQ(Ended(), 1);
}

TEST_F(AlertsTest, NothingWithoutAFaultOrWithoutATickInThePeriod) {
  Run();
  for (int s = 1; s <= 40; ++s) Tick(s);
  EXPECT_EQ(Ended(), 0);
}

TEST_F(AlertsTest, FirstTickAlreadyPastTheDurationLogsNothing) {
  Run();
  ASSERT_TRUE(received.Send(apiclient::Event{}));
  for (int s = 16; s <= 30; ++s) Tick(s);
  EXPECT_EQ(Ended(), 0);
}

TEST_F(AlertsTest, ClosedFaultQueueLeavesTheTicks) {
  Run();
  ASSERT_TRUE(received.Send(apiclient::Event{}));
  received.Close();
  for (int s = 1; s <= 16; ++s) Tick(s);
  EXPECT_EQ(Ended(), 1);
}

}  // namespace
}  // namespace qx::tracker
