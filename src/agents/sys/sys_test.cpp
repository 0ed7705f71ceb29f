/*
 * Drives the dropped-tick counting with a manual clock and tickers whose counts the test sets.
 * Each step changes the fakes, advances the clock by one second and waits for the sample that the
 * worker puts in the queue. The fixture starts the counting before each test and, after it, stops
 * all the tickers and waits for the end signal.
 */
#include <gtest/gtest.h>

#include "agents/sys/missedticks.h"
#include "core/runtime/taskgroup.h"
#include "support/wait_until.h"

namespace qx::sys {
namespace {

using namespace std::chrono_literals;

// A ticker whose counts the test sets.
class FakeTicker final : public polytick::Ticker {
 public:
  // Both values change under one lock, but the counter reads them in separate calls. Tests
  // therefore set them before advancing the clock, while no tick is being handled.
  void Set(int64_t total, std::map<std::string, int64_t> details) {
    runtime::MutexLock l(mu_);
    total_ = total;
    details_ = std::move(details);
  }
  void StopNow() {
    runtime::MutexLock l(mu_);
    stopped_ = true;
  }
  int64_t Dropped() override {
    runtime::MutexLock l(mu_);
    return total_;
  }
  std::map<std::string, int64_t> DroppedDetails() override {
    runtime::MutexLock l(mu_);
    auto d = details_;
    // Adds the total under "ticker", an entry the counter has to leave out of its gauges.
    d["ticker"] = total_;
    return d;
  }
  bool Stopped() override {
    runtime::MutexLock l(mu_);
    return stopped_;
  }
  // MissedTicks::Tick calls just Dropped, DroppedDetails and Stopped, so the rest of the interface
  // returns empty values.
  std::shared_ptr<polytick::Subscriber> DrySubscribe(const std::string&) override {
    return nullptr;
  }
  runtime::OneShot FinishCh() override { return {}; }
  bool IsSubscribed(const std::string&) override { return false; }
  void Stop() override { StopNow(); }
  runtime::OneShot StopCh() override { return {}; }
  std::shared_ptr<polytick::Subscriber> Subscribe(const std::string&) override { return nullptr; }
  std::shared_ptr<polytick::Ticker> WithContext(const runtime::Context&) override {
    return nullptr;
  }

 private:
  runtime::Mutex mu_;
  int64_t total_ QX_GUARDED_BY(mu_) = 0;
  std::map<std::string, int64_t> details_ QX_GUARDED_BY(mu_);
  bool stopped_ QX_GUARDED_BY(mu_) = false;
};

// The counting runs on a worker of its own; the clock starts inside a second, so that each
// step of a second passes one tick of the timer (just past the whole second).
class MissedTicksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& t : tickers_) t = std::make_shared<FakeTicker>();
    GetMissedMultiticksOnWorker(out_, 42, "qx-docpulse", {tickers_[0], tickers_[1], tickers_[2]},
                                clock_, worker_, [this](std::exception_ptr) { done_.Raise(); });
    // The timer must be waiting before a test advances the clock, or the first second would pass
    // unnoticed.
    ASSERT_EQ(clock_.Pending(), 1u) << "the timer's first wait";
  }
  void TearDown() override {
    // With every ticker stopped, the next tick ends the counting, so the handler is finished
    // before the fixture's members go away.
    for (auto& t : tickers_) t->StopNow();
    clock_.Advance(1s);
    EXPECT_TRUE(testsupport::RaisedWithin(done_, "the end of the counting"));
  }
  telemetry::Sample Next() {
    clock_.Advance(1s);
    auto s = testsupport::RecvWithin(out_, "the second's sample");
    EXPECT_TRUE(s.has_value());
    return s ? *s : telemetry::Sample{};
  }
  // Counts here are not negative, so -1 tells a missing name from a count of 0.
  static double Value(const telemetry::Sample& s, const std::string& name) {
    const auto* p = s.Find(name);
    return p ? p->Value : -1;
  }

  // Starting at .4 puts the first tick 0.600001 seconds ahead; each one-second step then ends at
  // .4 again and crosses exactly one tick.
  const runtime::Time start_ = runtime::Time(std::chrono::seconds(1700000000) + 400ms);
  runtime::ManualClock clock_{start_};
  runtime::Chan<telemetry::Sample> out_{10};
  std::shared_ptr<FakeTicker> tickers_[3];
  runtime::OneShot done_;
  // Declared last and so destroyed first, ahead of the clock, the queue and the end signal that
  // its handler uses.
  runtime::WorkQueue worker_{"missed", 1, 4};
};

TEST_F(MissedTicksTest, SumsTotalsAndReportsSubscribersWhoseTickerChanged) {
  auto s = Next();
  EXPECT_EQ(s.Host, 42u);
  EXPECT_EQ(s.Timestamp.seconds(), 1700000001u) << "the second after the start";
  EXPECT_EQ(s.Size(), 1u);
  EXPECT_EQ(Value(s, "agents.qx_docpulse.dropped_ticks"), 0);
  EXPECT_EQ(s.Find("agents.qx_docpulse.dropped_ticks")->Type, 'c');

  // The details add up to 8 while the total is 3: the sum must come from the total. Of the four
  // names "quiet" has no drops and "--" reduces to nothing, which leaves two gauges beside the
  // sum.
  tickers_[0]->Set(3, {{"getStatus", 2}, {"SendLoop", 1}, {"quiet", 0}, {"--", 5}});
  s = Next();
  EXPECT_EQ(Value(s, "agents.qx_docpulse.dropped_ticks"), 3);
  EXPECT_EQ(Value(s, "agents.qx_docpulse.getstatus.dropped_ticks"), 2);
  EXPECT_EQ(s.Find("agents.qx_docpulse.getstatus.dropped_ticks")->Type, 'g');
  EXPECT_EQ(Value(s, "agents.qx_docpulse.sendloop.dropped_ticks"), 1);
  EXPECT_EQ(s.Size(), 3u) << "no zero counts, no \"ticker\", no name that reduces to nothing";

  s = Next();
  EXPECT_EQ(s.Size(), 1u) << "gauges only in seconds in which the total changed";
  EXPECT_EQ(Value(s, "agents.qx_docpulse.dropped_ticks"), 3);
}

TEST_F(MissedTicksTest, KeepsCountingStoppedTickersAndEndsWhenAllStop) {
  tickers_[1]->Set(4, {});  // only counted under "ticker": no gauge
  // The stop and the new total are seen in the same tick; the 4 is still counted, and two tickers
  // are left running.
  tickers_[1]->StopNow();
  auto s = Next();
  EXPECT_EQ(Value(s, "agents.qx_docpulse.dropped_ticks"), 4);
  EXPECT_EQ(s.Size(), 1u);
  tickers_[0]->StopNow();
  s = Next();
  EXPECT_EQ(Value(s, "agents.qx_docpulse.dropped_ticks"), 4);
  // The running count goes from 1 to 0, and Tick returns before it sends anything.
  tickers_[2]->StopNow();
  clock_.Advance(1s);
  ASSERT_TRUE(testsupport::RaisedWithin(done_, "the end once all three stopped"));
  EXPECT_EQ(clock_.Pending(), 0u) << "the timer is stopped";
  // The end signal comes after the last Tick has returned, so an empty queue here is conclusive.
  EXPECT_EQ(out_.TryRecv(), std::nullopt) << "no sample for the second the last one stopped";
}

}  // namespace
}  // namespace qx::sys
