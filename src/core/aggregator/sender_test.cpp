/*
 * Drives the packed and the text sender with hand-made samples and checks the datagrams, counters
 * and log lines that come out. The sender tests call the event methods directly on a manual clock,
 * so a pacing decision depends on the exact nanosecond a test picks. The loop tests run the real
 * loop on a second thread and step the same kind of clock until a condition holds, because that
 * thread waits on the clock and not on real time. The last tests go through the public entry
 * points and check when the completion value is put and when it is withheld. Expected sizes and
 * sample counts are worked out by hand from the packing and pacing rules, so a change to either
 * shows up here as changed numbers.
 */
#include "core/aggregator/sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/runtime/task.h"
#include "robustly/robustly.h"
#include "support/aggregator_testing.h"
#include "support/wait_until.h"

namespace qx::aggregator {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using telemetry::Sample;

constexpr uint32_t kSec = 1700000000;
// The count point's name for agent "qx-docpulse": the dash becomes an underscore. It is 37 bytes
// long, so the point takes 47 bytes in a packed datagram.
const std::string kCountName = "agents.qx_docpulse.metrics_sent.count";

// Pads the name with 'x' to exactly `len` bytes, so that datagram sizes can be computed by hand; a
// name already longer is kept whole, since cutting it could make two indexes collide. Names for
// different `i` stay distinct because the digits end where the padding starts.
std::string PointName(size_t i, size_t len = 20) {
  std::string name = "m." + std::to_string(i);
  name.resize(std::max(len, name.size()), 'x');
  return name;
}

// A sample of `points` points named by `name_len`-byte names; its host tells it apart.
Sample MakeSample(uint64_t host, uint32_t second, size_t points, size_t name_len = 20) {
  Sample s{host, ts::Ts(second), std::make_shared<telemetry::PointMap>()};
  for (size_t i = 0; i < points; ++i) {
    s.Set({PointName(i, name_len), static_cast<double>(i), 'g'});
  }
  // Copies of the returned sample share its point map, which is why a test can pass a copy to a
  // sender and then look up the count point in its own.
  return s;
}

// Holds one packed sender wired to a manual clock, a recording client and a capturing logger.
// Tests set the time with At, feed samples, then read what left through Sent or Datagrams. Both of
// these empty the client's record, so a given write can be inspected through one of them only.
class PacketSenderTest : public ::testing::Test {
 protected:
  // Replaces the sender, which starts again with zero counters, nothing held and an average of 100
  // points per second. Clock, client and logger carry on, so a second Make in one test keeps the
  // current time. With the default empty agent name no count point is added, which keeps the point
  // arithmetic of the pacing tests simple.
  void Make(const std::string& agent = "") {
    sender_ = std::make_unique<internal::PacketSender>(client_, internal::CountPointName(agent),
                                                       logger_, clock_);
  }
  // Sets the wall clock to `ns` nanoseconds into `second`. The clock is advanced and not set back,
  // so a test must name its moments in ascending order.
  void At(uint32_t second, int64_t ns) {
    clock_.AdvanceTo(runtime::Time(seconds(second)) + nanoseconds(ns));
  }
  // A tick when the given share of the 725 ms window has passed.
  void TickAtShare(uint32_t second, double share) {
    // The share is measured from the end of the quiet first 29 ms, not from the start of the
    // second: a share of 0.5 is 29 + 362.5 = 391.5 ms. Shares above 0.96 would land beyond 725 ms,
    // where a tick flushes the list and no longer paces it.
    At(second, internal::kTickNs + static_cast<int64_t>(share * internal::kWindowNs));
    sender_->OnTick();
  }
  // Stamps the samples with the clock's current second, which is what makes the sender keep them.
  // Call it early in the second: after 725 ms such samples would leave at once. Hosts are numbered
  // upwards from `first_host`, so the order of sending can be read from Sent.
  void Hold(uint64_t first_host, int n, size_t points) {
    for (int i = 0; i < n; ++i) {
      sender_->OnSample(MakeSample(first_host + i, ts::Now(clock_).seconds(), points));
    }
  }
  // The hosts of the datagrams written since the last call, in order.
  std::vector<uint64_t> Sent() {
    std::vector<uint64_t> hosts;
    for (const auto& w : client_.Take()) hosts.push_back(testing::DecodePacked(w).Host);
    return hosts;
  }
  std::vector<testing::Decoded> Datagrams() {
    std::vector<testing::Decoded> out;
    for (const auto& w : client_.Take()) {
      out.push_back(testing::DecodePacked(w));
      EXPECT_TRUE(out.back().Ok);
      // The decoded length has to match the bytes actually written, and the size limit is checked
      // here for every datagram, so tests that use this helper need not repeat either check.
      EXPECT_EQ(out.back().Length, w.size());
      EXPECT_LE(w.size(), kMaxDatagramSize);
    }
    return out;
  }

  // The sender keeps references to the client, logger and clock, so it is declared last and
  // destroyed first.
  runtime::ManualClock clock_{runtime::Time(seconds(kSec))};
  testing::RecordingClient client_;
  testing::CapturingLogger logger_;
  std::unique_ptr<internal::PacketSender> sender_;
};

using Hosts = std::vector<uint64_t>;

// ---- packing ----

TEST_F(PacketSenderTest, OneDatagramAndTheCountPoint) {
  Make();
  At(kSec, 0);
  sender_->OnSample(MakeSample(5, kSec - 1, 3));
  auto d = Datagrams();
  ASSERT_EQ(d.size(), 1u);
  // A datagram is 16 bytes plus, for each point, its name and 10 bytes more. Three points with
  // 20-byte names give 16 + 3 * 30 = 106.
  EXPECT_EQ(d[0].Length, 106u);
  EXPECT_EQ(d[0].Count, 3u);
  EXPECT_EQ(d[0].Host, 5u);
  EXPECT_EQ(d[0].Ts, kSec - 1);

  Make("qx-docpulse");
  Sample s = MakeSample(5, kSec - 1, 3);
  sender_->OnSample(s);
  d = Datagrams();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Count, 4u);
  EXPECT_EQ(d[0].Length, 106u + 10 + kCountName.size());
  int found = 0;
  for (const auto& p : d[0].Points) {
    if (p.Name != kCountName) continue;
    ++found;
    EXPECT_EQ(p.Value, 3);
    EXPECT_EQ(p.Type, 'c');
  }
  EXPECT_EQ(found, 1);
  EXPECT_NE(s.Find(kCountName), nullptr);  // set in the sample's shared map
}

TEST_F(PacketSenderTest, AnExistingCountPointIsReplaced) {
  Make("qx-docpulse");
  At(kSec, 0);
  // The sample is kept in a variable so that its map can be examined after sending.
  Sample s = MakeSample(5, kSec - 1, 2);
  s.Set({kCountName, 99, 'g'});
  sender_->OnSample(s);
  auto d = Datagrams();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Count, 3u);
  ASSERT_NE(s.Find(kCountName), nullptr);
  // The value is the number of points in the map before the count point is set, and the stale one
  // is among them: 2 + 1 = 3. The datagram also carries 3 points, because setting the name again
  // replaces the entry instead of adding one.
  EXPECT_EQ(s.Find(kCountName)->Value, 3);
  EXPECT_EQ(s.Find(kCountName)->Type, 'c');
}

TEST_F(PacketSenderTest, SplitsAt508Bytes) {
  Make();
  At(kSec, 0);
  // Sixteen points fill 16 + 16 * 30 = 496 bytes; a seventeenth would make 526, over the limit of
  // 508, so it starts a datagram of its own with 16 + 30 = 46 bytes. Both datagrams repeat the
  // host and the second, and the byte counter ends at 496 + 46 = 542.
  sender_->OnSample(MakeSample(5, kSec - 1, 17));
  auto d = Datagrams();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].Count, 16u);
  EXPECT_EQ(d[0].Length, 496u);
  EXPECT_EQ(d[1].Count, 1u);
  EXPECT_EQ(d[1].Length, 46u);
  std::set<std::string> names;
  for (const auto& dg : d) {
    EXPECT_EQ(dg.Host, 5u);
    EXPECT_EQ(dg.Ts, kSec - 1);
    for (const auto& p : dg.Points) names.insert(p.Name);
  }
  EXPECT_EQ(names.size(), 17u);
  EXPECT_EQ(sender_->counters().metrics, 17);
  EXPECT_EQ(sender_->counters().writes, 2);
  EXPECT_EQ(sender_->counters().bytes, 542);
}

TEST_F(PacketSenderTest, EmptySamplesSendNothing) {
  Make("qx-docpulse");
  At(kSec, 0);
  // Two ways of having no points: no map at all, and a map with nothing in it. The first must not
  // be dereferenced, the second must not gain a count point that would then be sent alone.
  Sample bare{5, ts::Ts(kSec - 1), nullptr};
  Sample empty{6, ts::Ts(kSec - 1), std::make_shared<telemetry::PointMap>()};
  sender_->OnSample(bare);
  sender_->OnSample(empty);
  EXPECT_TRUE(client_.Writes().empty());
  EXPECT_EQ(empty.Size(), 0u);  // no count point either
  EXPECT_EQ(sender_->counters().writes, 0);
}

// Hands what it is given to a recording client, and keeps the size of each batch.
class BatchCounter final : public Client {
 public:
  explicit BatchCounter(testing::RecordingClient& inner) : inner_(inner) {}
  std::string Addr() const override { return inner_.Addr(); }
  runtime::Status Close() override { return inner_.Close(); }
  bool IsPacketOriented() const override { return true; }
  void Reset() override { inner_.Reset(); }
  // A single write is recorded as a batch of one, so a sender that bypassed WriteBatch would show
  // up as many batches and fail the tests on their number.
  runtime::Result<size_t> Write(std::string_view bytes) override {
    batches.push_back(1);
    return inner_.Write(bytes);
  }
  // Reports each datagram's own result through `done`, in order, and goes on after a failure. The
  // sender relies on this to count errors per datagram and not per batch.
  void WriteBatch(std::span<const std::string_view> datagrams, const WriteDone& done) override {
    batches.push_back(datagrams.size());
    for (size_t i = 0; i < datagrams.size(); ++i) done(i, inner_.Write(datagrams[i]));
  }
  std::vector<size_t> batches;

 private:
  testing::RecordingClient& inner_;
};

// The datagrams that leave at one wake-up reach the client in one batch (bounded in size),
// with the bytes, order and error handling of one write each.
TEST_F(PacketSenderTest, TheDatagramsOfOneWakeUpLeaveInOneBatch) {
  BatchCounter counter(client_);
  // A sender of its own, since the fixture's is tied to the plain recording client. The counter
  // forwards to that client, so Sent and Datagrams still see what was written.
  internal::PacketSender sender(counter, kCountName, logger_, clock_);
  At(kSec, 100'000'000);
  sender.OnSample(MakeSample(1, kSec - 1, 100));  // an earlier second: at once
  EXPECT_EQ(counter.batches.size(), 1u);
  auto d = Datagrams();
  ASSERT_GT(d.size(), 3u);
  const size_t first = d.size();
  EXPECT_EQ(counter.batches.back(), first);
  size_t points = 0;
  for (const auto& g : d) points += g.Points.size();
  EXPECT_EQ(points, 101u) << "every point and the count point";

  // Held samples flushed by one tick at the end of the window: one batch for them all.
  counter.batches.clear();
  // Each sample has 30 points of 30 bytes and a count point of 47, too much for one datagram, so
  // each host is expected twice below. All ten datagrams still fit in one batch of 64.
  for (uint64_t h = 10; h < 15; ++h) sender.OnSample(MakeSample(h, kSec, 30));
  EXPECT_TRUE(counter.batches.empty()) << "held back";
  // That is 726 ms: the flush needs a time strictly above 725 ms.
  At(kSec, internal::kWindowNs + 1'000'000);
  sender.OnTick();
  ASSERT_EQ(counter.batches.size(), 1u);
  EXPECT_EQ(Sent(), (std::vector<uint64_t>{10, 10, 11, 11, 12, 12, 13, 13, 14, 14}));

  // Many datagrams at once: batches of a bounded size, in order; a failed write is counted
  // and does not stop the ones after it.
  counter.batches.clear();
  client_.FailNext(1);
  // At most 16 such points fit in a datagram, so 2000 of them need at least 125 datagrams, about
  // twice what one batch holds.
  sender.OnSample(MakeSample(20, kSec - 1, 2000));
  ASSERT_GT(counter.batches.size(), 1u);
  size_t total = 0;
  for (size_t b : counter.batches) {
    EXPECT_LE(b, 64u);
    total += b;
  }
  d = Datagrams();
  EXPECT_EQ(d.size(), total);
  EXPECT_EQ(sender.counters().write_errors, 1);
  // Writes are counted for each datagram and include the failed one: those of the first sample,
  // the ten flushed by the tick, and all of the last sample's.
  EXPECT_EQ(sender.counters().writes, static_cast<int64_t>(first + 10 + total));
}

TEST_F(PacketSenderTest, PointsThatCannotBePackedAreSkippedAlone) {
  Make("qx-docpulse");
  At(kSec, 0);
  Sample s = MakeSample(5, kSec - 1, 2);
  s.Set({std::string(300, 'l'), 1, 'g'});  // longer than the length byte allows
  s.Set({std::string(483, 'h'), 2, 'g'});  // larger than any datagram
  s.Set({std::string(255, 'k'), 3, 'g'});  // the longest name that fits
  sender_->OnSample(s);
  std::set<std::string> names;
  for (const auto& dg : Datagrams()) {
    for (const auto& p : dg.Points) names.insert(p.Name);
  }
  EXPECT_EQ(names,
            (std::set<std::string>{PointName(0), PointName(1), std::string(255, 'k'), kCountName}));
  // The count point is set before packing, so it counts all 5 points of the sample, including the
  // two that then fail to pack. The metrics counter instead has what was really packed: two short
  // names, the 255-byte one and the count point, which makes 4. Each skipped point adds one write
  // error although no write took place for it.
  EXPECT_EQ(s.Find(kCountName)->Value, 5);
  const auto& c = sender_->counters();
  EXPECT_EQ(c.metrics, 4);
  EXPECT_EQ(c.write_errors, 2);
  ASSERT_TRUE(c.last_error);
  EXPECT_EQ(c.last_error->message(), "encodeObservationsBinbuf returned 0");
}

TEST_F(PacketSenderTest, WriteErrorsAreCountedAndTheRestIsStillSent) {
  Make();
  At(kSec, 0);
  client_.FailNext(1);
  sender_->OnSample(MakeSample(5, kSec - 1, 17));
  // The recording client keeps failed attempts as well, so both datagrams of the 17 points appear
  // here. What matters is that the second is still attempted after the first fails.
  EXPECT_EQ(client_.Take().size(), 2u);
  EXPECT_EQ(sender_->counters().write_errors, 1);
  EXPECT_EQ(sender_->counters().last_error->message(), "write udp: connection refused");
  EXPECT_EQ(client_.Resets(), 1);

  client_.ShortNext(1);
  // A short write is an error too: the client takes 53 of the 106 bytes. As after an outright
  // failure, the packed sender resets the client, hence the second reset.
  sender_->OnSample(MakeSample(6, kSec - 1, 3));
  EXPECT_EQ(sender_->counters().write_errors, 2);
  EXPECT_EQ(sender_->counters().last_error->message(),
            "error sending gob (3 obs 106 bytes) to aggregator: sent 53 bytes");
  EXPECT_EQ(client_.Resets(), 2);
  EXPECT_EQ(sender_->counters().writes, 3);  // attempts, failed or not
}

TEST_F(PacketSenderTest, CounterLines) {
  Make();
  At(kSec, 0);
  sender_->OnSample(MakeSample(5, kSec - 1, 3));
  sender_->OnCounterTick();
  sender_->OnCounterTick();  // the counters were cleared
  client_.FailNext(1);
  // The failed write still adds its 1 point and 46 bytes to the exit line below: the counters hold
  // what was attempted, and failures are visible in the error count alone.
  sender_->OnSample(MakeSample(5, kSec - 1, 1));
  sender_->OnClose();
  EXPECT_EQ(logger_.Lines(),
            (std::vector<std::string>{
                "sendGobsToAggregatorPacket(rec:1): cntMetrics=3  cntBytes=106  cntWrites=1  "
                "cntWriteErrors=0 (last error: <nil>)",
                "sendGobsToAggregatorPacket(rec:1): cntMetrics=0  cntBytes=0  cntWrites=0  "
                "cntWriteErrors=0 (last error: <nil>)",
                "sendGobsToAggregatorPacket(rec:1) (exiting): cntMetrics=1  cntBytes=46  "
                "cntWrites=1  cntWriteErrors=1 (last error: write udp: connection refused)",
            }));
}

// ---- pacing ----

TEST_F(PacketSenderTest, EarlierSecondsLeaveAtOnceTheCurrentOneWaits) {
  Make();
  // Samples of an earlier second are not paced at any moment: at the very start, inside the
  // window, one nanosecond before its end, and after it.
  for (int64_t ns : {0ll, 100'000'000ll, 724'999'999ll, 900'000'000ll}) {
    At(kSec, ns);
    sender_->OnSample(MakeSample(1, kSec - 1, 1));
    EXPECT_EQ(Sent(), Hosts{1}) << ns;
  }
  At(kSec + 1, 5'000'000);
  // A timestamp far in the past is treated like that of the previous second.
  sender_->OnSample(MakeSample(2, 0, 1));
  EXPECT_EQ(Sent(), Hosts{2});
  sender_->OnSample(MakeSample(3, kSec + 1, 1));  // the current second
  sender_->OnSample(MakeSample(4, kSec + 9, 1));  // a later one
  EXPECT_EQ(Sent(), Hosts{});
  At(kSec + 1, 10'000'000);
  sender_->OnTick();  // within the first 29 ms: nothing
  // At exactly 29 ms a tick still sends nothing; pacing starts strictly after it. The two held
  // samples would otherwise start to leave here, since even a drain with no share left sends one.
  At(kSec + 1, internal::kTickNs);
  sender_->OnTick();
  EXPECT_EQ(Sent(), Hosts{});
}

TEST_F(PacketSenderTest, CapIsAFiftiethOfThreeTimesTheAverage) {
  Make();
  At(kSec, 1'000'000);
  Hold(1, 10, 2);
  TickAtShare(kSec, 0.5);  // lag 50, cap (300 + 25) / 50 = 6 points
  EXPECT_EQ(Sent(), (Hosts{1, 2, 3}));
  // The clock has not moved, but 6 points are now counted as sent, so the lag is 50 - 6 = 44. The
  // cap of 6 still decides, and three more samples of 2 points leave.
  TickAtShare(kSec, 0.5);
  EXPECT_EQ(Sent(), (Hosts{4, 5, 6}));
}

TEST_F(PacketSenderTest, TheLastSampleOfADrainMayPassTheCap) {
  Make();
  At(kSec, 1'000'000);
  Hold(1, 4, 5);
  TickAtShare(kSec, 0.5);  // 5 points, below 6: one more sample
  EXPECT_EQ(Sent(), (Hosts{1, 2}));
}

TEST_F(PacketSenderTest, AheadOfTheShareStillOneSamplePerDrain) {
  Make();
  At(kSec, 1'000'000);
  Hold(1, 5, 1);
  // One nanosecond into the window the share is practically zero, so the lag is 0 on the first
  // tick and negative on the next ones. A drain sends one sample regardless, which keeps the list
  // moving even when the sender is ahead of its pace.
  At(kSec, internal::kTickNs + 1);
  sender_->OnTick();
  EXPECT_EQ(Sent(), Hosts{1});
  for (uint64_t h = 2; h <= 4; ++h) {
    sender_->OnTick();
    EXPECT_EQ(Sent(), Hosts{h});
  }
}

TEST_F(PacketSenderTest, EverythingHeldAt725msLeavesWithTheNextTick) {
  Make();
  At(kSec, 1'000'000);
  Hold(1, 20, 3);
  TickAtShare(kSec, 0.1);  // lag 10 -> 6 points: 2 samples
  EXPECT_EQ(Sent(), (Hosts{1, 2}));
  // At this moment the share is (725 - 29) / 725 = 0.96, so the lag is about 96 - 6 = 90 points
  // and the cap of 6 limits the tick to two samples of 3 points.
  At(kSec, internal::kWindowNs);  // not above 725 ms: still paced
  sender_->OnTick();
  EXPECT_EQ(Sent(), (Hosts{3, 4}));
  At(kSec, internal::kWindowNs + 29'000'000);
  sender_->OnTick();
  Hosts rest;
  for (uint64_t h = 5; h <= 20; ++h) rest.push_back(h);
  EXPECT_EQ(Sent(), rest);
}

TEST_F(PacketSenderTest, ALateSampleFlushesTheListFirst) {
  Make();
  At(kSec, 1'000'000);
  Hold(1, 3, 1);
  At(kSec, 800'000'000);
  // A sample of the current second that arrives after 725 ms is not held, but those already
  // waiting are older and have to go first, so the list is flushed ahead of it.
  sender_->OnSample(MakeSample(9, kSec, 1));
  EXPECT_EQ(Sent(), (Hosts{1, 2, 3, 9}));
}

TEST_F(PacketSenderTest, TheAverageFollowsTheHeldPoints) {
  Make();
  At(kSec, 1'000'000);
  Hold(1, 100, 10);  // 1000 points held this second
  At(kSec, 800'000'000);
  sender_->OnSample(MakeSample(500, kSec, 1));  // average (1000 + 14 * 100) / 15 = 160
  // The 100 held samples and the late one.
  EXPECT_EQ(Sent().size(), 101u);
  At(kSec + 1, 1'000'000);
  Hold(1000, 30, 1);
  // The lag is 0.5 * 160 = 80 points, so the cap decides. With the initial average it would have
  // been 6, so ten samples show that the average has moved.
  TickAtShare(kSec + 1, 0.5);  // cap (480 + 25) / 50 = 10
  EXPECT_EQ(Sent().size(), 10u);
}

TEST_F(PacketSenderTest, TheSentCountCarriesOverWhenTheListRunsEmpty) {
  Make();
  At(kSec, 1'000'000);
  Hold(1, 6, 1);
  // The lag is 50 and the cap 6, which is exactly the whole list. The list is thus emptied by
  // pacing and not by a flush, the case in which the sent count is kept.
  TickAtShare(kSec, 0.5);
  EXPECT_EQ(Sent().size(), 6u);  // sent count 6, list empty, no flush
  At(kSec, 800'000'000);
  sender_->OnTick();  // past 725 ms with an empty list: the count stays

  At(kSec + 1, 1'000'000);
  Hold(10, 10, 1);
  TickAtShare(kSec + 1, 1.0 / 32);  // lag int(3.125 - 6) < 0
  EXPECT_EQ(Sent(), Hosts{10});
  TickAtShare(kSec + 1, 1.0 / 16);  // lag int(6.25 - 7) = 0
  EXPECT_EQ(Sent(), Hosts{11});
  TickAtShare(kSec + 1, 1.0 / 8);  // lag int(12.5 - 8) = 4
  EXPECT_EQ(Sent(), (Hosts{12, 13, 14, 15}));

  // Without a carried count the same first tick sends three.
  Make();
  At(kSec + 2, 1'000'000);
  Hold(20, 10, 1);
  TickAtShare(kSec + 2, 1.0 / 32);
  EXPECT_EQ(Sent(), (Hosts{20, 21, 22}));
}

TEST_F(PacketSenderTest, AFlushResetsTheSentCount) {
  Make();
  At(kSec, 1'000'000);
  Hold(1, 10, 1);
  TickAtShare(kSec, 0.5);
  EXPECT_EQ(Sent().size(), 6u);
  At(kSec, 760'000'000);
  sender_->OnTick();
  EXPECT_EQ(Sent().size(), 4u);
  At(kSec + 1, 1'000'000);
  Hold(20, 10, 1);
  // A count carried over from the previous second would exceed the roughly 3 points due at this
  // share, and a single sample would leave. Three samples show that the flush set the count back
  // to zero.
  TickAtShare(kSec + 1, 1.0 / 32);
  EXPECT_EQ(Sent(), (Hosts{20, 21, 22}));
}

TEST_F(PacketSenderTest, CloseFlushesInOrder) {
  Make();
  At(kSec, 1'000'000);
  Hold(1, 3, 2);
  // No tick is needed, and the second's window does not matter: a close sends the whole list. Each
  // sample makes a datagram of 16 + 2 * 30 = 76 bytes, 228 in all, and they are already included
  // in the exit line because the flush comes before it.
  sender_->OnClose();
  EXPECT_EQ(Sent(), (Hosts{1, 2, 3}));
  ASSERT_EQ(logger_.Lines().size(), 1u);
  EXPECT_EQ(logger_.Lines()[0],
            "sendGobsToAggregatorPacket(rec:1) (exiting): cntMetrics=6  cntBytes=228  "
            "cntWrites=3  cntWriteErrors=0 (last error: <nil>)");
}

// ---- text form ----

class TextSenderTest : public ::testing::Test {
 protected:
  void Make(const std::string& agent = "") {
    sender_ =
        std::make_unique<internal::TextSender>(client_, internal::CountPointName(agent), logger_);
  }
  testing::RecordingClient client_;
  testing::CapturingLogger logger_;
  std::unique_ptr<internal::TextSender> sender_;
};

// Splits a text datagram into its lines. A newline at the end adds no empty entry, so datagrams
// with and without one compare alike. A multiset ignores the order in which the points were
// written but still notices a line sent twice.
std::multiset<std::string> Lines(const std::string& d) {
  std::multiset<std::string> out;
  size_t start = 0;
  while (start < d.size()) {
    size_t nl = d.find('\n', start);
    if (nl == std::string::npos) nl = d.size();
    out.insert(d.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

TEST_F(TextSenderTest, LinesWithAndWithoutHost) {
  Make();
  // Host 0 means no host: the line starts with the point's name. With host 42 below, each line is
  // prefixed by it, the count point's too.
  Sample s{0, ts::Ts(kSec), nullptr};
  s.Set({"a.b", 0.25, 'g'});
  sender_->OnSample(s);
  EXPECT_EQ(client_.Take(), std::vector<std::string>{"a.b 0.25 g\n"});

  Make("qx-docpulse");
  Sample t{42, ts::Ts(kSec), nullptr};
  // A value of type 't' is written as a duration, here 1500 ns as 1.5us, where a 'g' value is
  // written as a plain number.
  t.Set({"m.t", 1500, 't'});
  sender_->OnSample(t);
  auto w = client_.Take();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].back(), '\n');
  EXPECT_EQ(Lines(w[0]), (std::multiset<std::string>{
                             "42 m.t 1.5us t", "42 agents.qx_docpulse.metrics_sent.count 1 c"}));
}

TEST_F(TextSenderTest, ADatagramLeavesOnceItReaches508Bytes) {
  Make();
  // Lines of 50 bytes: ten of them with nine newlines make 509.
  Sample s = MakeSample(0, kSec, 21, 46);
  // One-digit values keep the lines equal in length: 46 bytes of name and 4 for " 1 g".
  // MakeSample's values run up to 20 and would make some lines a byte longer.
  for (auto& [k, p] : *s.Points) p.Value = 1;
  sender_->OnSample(s);
  auto w = client_.Take();
  ASSERT_EQ(w.size(), 3u);
  // Nine lines make 9 * 50 + 8 = 458 bytes, still under 508; the tenth brings 509 and the text
  // leaves at once, so unlike a packed datagram it can pass the limit. The remaining single line
  // leaves at the end of the sample, closed by a newline: 51 bytes. The total is 509 + 509 + 51 =
  // 1069.
  EXPECT_EQ(w[0].size(), 509u);
  EXPECT_EQ(w[1].size(), 509u);
  EXPECT_EQ(w[2].size(), 51u);
  EXPECT_NE(w[0].back(), '\n');
  EXPECT_NE(w[1].back(), '\n');
  EXPECT_EQ(w[2].back(), '\n');
  EXPECT_EQ(Lines(w[0]).size() + Lines(w[1]).size() + Lines(w[2]).size(), 21u);
  EXPECT_EQ(sender_->counters().metrics, 21);
  EXPECT_EQ(sender_->counters().writes, 3);
  EXPECT_EQ(sender_->counters().bytes, 1069);

  // A sample without points must not send a lone newline.
  sender_->OnSample(Sample{0, ts::Ts(kSec), nullptr});
  sender_->OnSample(Sample{0, ts::Ts(kSec), std::make_shared<telemetry::PointMap>()});
  EXPECT_TRUE(client_.Take().empty());
}

TEST_F(TextSenderTest, WriteErrorsAndCounterLines) {
  Make();
  Sample s{0, ts::Ts(kSec), nullptr};
  s.Set({"a.b", 0.25, 'g'});
  client_.FailNext(1);
  sender_->OnSample(s);
  sender_->OnCounterTick();
  client_.ShortNext(1);
  sender_->OnSample(s);
  sender_->OnClose();
  // The text sender does not reset its client after a failed or short write, unlike the packed
  // one.
  EXPECT_EQ(client_.Resets(), 0);
  EXPECT_EQ(logger_.Lines(),
            (std::vector<std::string>{
                "SendToAggregator(rec:1): cntMetrics=1  cntBytes=11  cntWrites=1  "
                "cntWriteErrors=1 (last error: write udp: connection refused)",
                "SendToAggregator(rec:1) (exiting): cntMetrics=1  cntBytes=11  cntWrites=1  "
                "cntWriteErrors=1 (last error: error sending packet (11 bytes) to aggregator: "
                "sent 5 bytes)",
            }));
}

// ---- the loops, on their own task ----

// Advances the clock in steps while a task waits on it, until `finished` (bounded real time).
bool Drive(runtime::ManualClock& clock, const std::function<bool()>& finished) {
  // Steps of one pacing period, so that the clock moves on at about the rate at which ticks fall
  // due and does not leap over a sender's whole window.
  return testing::Drive(clock, finished, milliseconds(29));
}

TEST(PacketLoopTest, PacesOnTheClockAndStopsItsTicksWhenTheQueueCloses) {
  runtime::ManualClock clock{runtime::Time(seconds(kSec))};
  testing::RecordingClient client;
  testing::CapturingLogger logger;
  runtime::Chan<Sample> in(16);
  runtime::Thread t("agg-test", [&] { internal::PacketLoop(client, in, "", logger, clock); });

  // Wait until the loop is asleep on the clock before acting; otherwise the clock could be stepped
  // before the loop has set up its waits. The same guard opens the other loop tests.
  ASSERT_TRUE(testsupport::PendingWithin(clock, 2, "the counter tick and the first random wait"));
  ASSERT_TRUE(in.Send(MakeSample(1, kSec - 1, 1)));
  ASSERT_TRUE(Drive(clock, [&] { return client.Writes().size() == 1; }));

  // A sample of the current second waits for the ticks.
  ASSERT_TRUE(in.Send(MakeSample(2, ts::Now(clock).seconds(), 1)));
  ASSERT_TRUE(Drive(clock, [&] { return client.Writes().size() == 2; }));
  EXPECT_EQ(testing::DecodePacked(client.Writes()[1]).Host, 2u);

  in.Close();
  t.Join();
  EXPECT_EQ(clock.Pending(), 0u);  // both ticks stopped
  ASSERT_FALSE(logger.Lines().empty());
  EXPECT_EQ(logger.Lines().back(),
            "sendGobsToAggregatorPacket(rec:1) (exiting): cntMetrics=2  cntBytes=92  "
            "cntWrites=2  cntWriteErrors=0 (last error: <nil>)");
}

TEST(PacketLoopTest, NoPacingTickWhileNothingIsHeldBack) {
  runtime::ManualClock clock{runtime::Time(seconds(kSec))};
  testing::RecordingClient client;
  testing::CapturingLogger logger;
  runtime::Chan<Sample> in(16);
  runtime::Thread t("agg-test", [&] { internal::PacketLoop(client, in, "", logger, clock); });

  ASSERT_TRUE(testsupport::PendingWithin(clock, 2, "the counter tick and the first random wait"));
  ASSERT_TRUE(in.Send(MakeSample(1, kSec - 1, 1)));  // an earlier second leaves at once
  ASSERT_TRUE(Drive(clock, [&] { return client.Writes().size() == 1; }));
  // Pending counts the waits on the clock, the loop's own included, so it shows from outside
  // whether a pacing tick is armed: 2 with one, 1 without.
  EXPECT_EQ(clock.Pending(), 1u) << "only the counter tick: an idle sender sleeps";

  ASSERT_TRUE(in.Send(MakeSample(2, ts::Now(clock).seconds(), 1)));  // held back
  ASSERT_TRUE(testsupport::PendingWithin(clock, 2, "the pacing tick"));
  ASSERT_TRUE(Drive(clock, [&] { return client.Writes().size() == 2; }));
  EXPECT_EQ(clock.Pending(), 2u) << "the list ran empty at a tick: the next second's is armed";
  ASSERT_TRUE(Drive(clock, [&] { return clock.Pending() == 1; }))
      << "a tick that finds nothing arms no other";
  // The idle tick was the one armed for the next second, so the clock has to be in that second by
  // now.
  EXPECT_EQ(ts::Now(clock).seconds(), kSec + 1);

  in.Close();
  t.Join();
  EXPECT_EQ(clock.Pending(), 0u);
}

// Once a tick has sent the last of a second's list, the next second's samples wait in the
// queue for that second's first tick, which is the one they would have armed; a sample of the
// second still running wakes the sender and gets a tick within its second.
TEST(PacketLoopTest, TheNextSecondsSamplesWaitForItsFirstTick) {
  runtime::ManualClock clock{runtime::Time(seconds(kSec))};
  testing::RecordingClient client;
  testing::CapturingLogger logger;
  runtime::Chan<Sample> in(16);
  runtime::Thread t("agg-test", [&] { internal::PacketLoop(client, in, "", logger, clock); });

  ASSERT_TRUE(testsupport::PendingWithin(clock, 2, "the counter tick and the first random wait"));
  clock.Advance(milliseconds(29));  // past the random first wait
  ASSERT_TRUE(in.Send(MakeSample(1, kSec, 1)));
  ASSERT_TRUE(Drive(clock, [&] { return client.Writes().size() == 1; }));
  ASSERT_TRUE(testsupport::PendingWithin(clock, 2, "the next second's first tick"));

  ASSERT_TRUE(in.Send(MakeSample(2, kSec, 1)));  // this second's: a tick of its own
  ASSERT_TRUE(Drive(clock, [&] { return client.Writes().size() == 2; }));
  // Had the sender slept on until the tick armed for the next second, this sample would have left
  // a second late; it has to replace that tick by an earlier one.
  EXPECT_EQ(ts::Now(clock).seconds(), kSec);

  clock.AdvanceTo(runtime::Time(seconds(kSec + 1)));
  ASSERT_TRUE(in.Send(MakeSample(3, kSec + 1, 1)));
  ASSERT_TRUE(in.Send(MakeSample(4, kSec + 1, 1)));
  // The samples are still in the queue, so the loop is still asleep. It wakes at the first grid
  // point past the second's quiet 29 ms and then takes both, in order.
  EXPECT_EQ(in.Len(), 2u) << "the next second's samples woke the sender";
  ASSERT_TRUE(Drive(clock, [&] { return client.Writes().size() == 4; }));
  EXPECT_EQ(testing::DecodePacked(client.Writes()[2]).Host, 3u);
  EXPECT_EQ(testing::DecodePacked(client.Writes()[3]).Host, 4u);
  EXPECT_EQ(ts::Now(clock).seconds(), kSec + 1) << "within the window of their second";
  in.Close();
  t.Join();
}

// While the sender sleeps until its pacing tick in the first 725 ms of a second, a sample of
// that second waits in the queue (it would only join the list): the tick takes it, in order.
// A sample of an earlier second still wakes the sender and leaves at once.
TEST(PacketLoopTest, SamplesOfTheHeldSecondWaitInTheQueueForTheTick) {
  runtime::ManualClock clock{runtime::Time(seconds(kSec))};
  testing::RecordingClient client;
  testing::CapturingLogger logger;
  runtime::Chan<Sample> in(16);
  runtime::Thread t("agg-test", [&] { internal::PacketLoop(client, in, "", logger, clock); });

  ASSERT_TRUE(testsupport::PendingWithin(clock, 2, "the counter tick and the first random wait"));
  clock.Advance(milliseconds(29));  // past the random first wait
  ASSERT_TRUE(in.Send(MakeSample(1, kSec, 1)));
  ASSERT_TRUE(testsupport::PendingWithin(clock, 2, "the pacing tick"));

  ASSERT_TRUE(in.Send(MakeSample(2, kSec, 1)));
  EXPECT_EQ(in.Len(), 1u) << "a sample of the held second woke the sender";
  ASSERT_TRUE(in.Send(MakeSample(3, kSec - 1, 1)));
  // The clock stands still during this wait, so no tick can be what sends the sample: its arrival
  // alone woke the loop.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return client.Writes().size() == 1; }));
  EXPECT_EQ(testing::DecodePacked(client.Writes()[0]).Host, 3u);

  ASSERT_TRUE(Drive(clock, [&] { return client.Writes().size() == 3; }));
  // Host 2 was ahead of host 3 in the queue, so that wake-up had to take it too; it joined the
  // list behind host 1 and both left by pacing.
  EXPECT_EQ(testing::DecodePacked(client.Writes()[1]).Host, 1u);
  EXPECT_EQ(testing::DecodePacked(client.Writes()[2]).Host, 2u);
  EXPECT_LT(ts::Now(clock).seconds(), kSec + 1);  // both within the window of their second
  in.Close();
  t.Join();
}

TEST(PaceTicksTest, TicksFallOnTheGridFromTheStart) {
  runtime::ManualClock clock{runtime::Time(seconds(kSec))};
  internal::PaceTicks ticks(clock, milliseconds(29));
  // The wall-clock time at which the armed tick is due.
  auto due_at = [&]() -> std::optional<runtime::Time> {
    if (!ticks.Due()) return std::nullopt;
    // Due is on the monotonic clock, while the grid is described in wall-clock time. Adding the
    // time still left to the present wall time converts one into the other, whenever it is asked.
    return clock.Now() + (*ticks.Due() - clock.Monotonic());
  };
  EXPECT_FALSE(ticks.Due().has_value()) << "nothing armed at first";
  clock.Advance(milliseconds(40));
  ticks.Arm();
  const auto first = ticks.Due();
  ticks.Arm();  // already armed: still the same tick
  EXPECT_EQ(ticks.Due(), first);
  EXPECT_EQ(clock.Pending(), 0u) << "no timer: the sender's own wait ends at the due time";
  // The grid counts from the creation of `ticks` at 0 ms, not from the call to Arm: armed at 40
  // ms, the tick is due at 2 * 29 = 58 ms and not at 69.
  clock.Advance(milliseconds(17));  // 57 ms: not yet the 58 ms point
  EXPECT_EQ(due_at(), runtime::Time(seconds(kSec)) + milliseconds(58));
  ticks.Taken();
  EXPECT_FALSE(ticks.Due().has_value());

  clock.Advance(milliseconds(100));  // 157 ms: the next point is 174 ms
  ticks.Arm();
  EXPECT_EQ(due_at(), runtime::Time(seconds(kSec)) + milliseconds(174));
  ticks.Disarm();
  EXPECT_FALSE(ticks.Due().has_value()) << "a disarmed tick never comes";
  clock.Advance(milliseconds(21));  // 178 ms
  ticks.Arm();
  EXPECT_EQ(due_at(), runtime::Time(seconds(kSec)) + milliseconds(203));
  ticks.Taken();

  // A point within the quiet start of a second is passed over: after 990 ms comes 1015 ms,
  // 15 ms into the next second, and then 1044 ms.
  clock.AdvanceTo(runtime::Time(seconds(kSec)) + milliseconds(990));
  ticks.Arm(internal::kTickNs);
  EXPECT_EQ(due_at(), runtime::Time(seconds(kSec + 1)) + milliseconds(44));
  EXPECT_EQ(internal::QuietSecond(ticks, clock.Now()), kSec + 1) << "that tick's second";
  ticks.Taken();

  // The next second's first point past its quiet start, from anywhere in this one: 2001 ms is
  // within it, 2030 ms is not.
  clock.AdvanceTo(runtime::Time(seconds(kSec + 1)) + milliseconds(500));
  ticks.ArmInNextSecond(internal::kTickNs);
  EXPECT_EQ(due_at(), runtime::Time(seconds(kSec + 2)) + milliseconds(30));
  EXPECT_EQ(internal::QuietSecond(ticks, clock.Now()), kSec + 2);
}

// Runs the same completion tests on both public entry points: true selects the packed sender,
// false the text one.
class CompletionTest : public ::testing::TestWithParam<bool> {
 protected:
  void Run(Logger& logger) {
    if (GetParam()) {
      SendGobsToAggregator(in_, done_, "STA_test_dummy", "qx-docpulse", logger, clock_);
    } else {
      SendToAggregator(in_, done_, "STA_test_dummy", "qx-docpulse", logger, clock_);
    }
  }
  void SetUp() override {
    Sample s{0, ts::Ts(kSec - 1), nullptr};
    // The one sample is queued and the queue closed before the sender starts, so it drains the
    // sample and ends by itself. Its second is already past, so the packed sender does not hold it
    // back.
    s.Set({"a.b", 0.25, 'g'});
    ASSERT_TRUE(in_.Send(s));
    in_.Close();
  }
  runtime::ManualClock clock_{runtime::Time(seconds(kSec))};
  runtime::Chan<Sample> in_{4};
  // Room for one value, so the sender can put it without anyone receiving.
  runtime::Chan<runtime::Unit> done_{1};
};

TEST_P(CompletionTest, OneValueWhenTheQueueIsClosed) {
  testing::CapturingLogger logger;
  std::atomic<bool> ended{false};
  runtime::Thread t("agg-test", [&] {
    Run(logger);
    ended = true;
  });
  // The clock has to be driven even though the queue is already closed, since a loop may still be
  // waiting on it, as the packed one does at first.
  ASSERT_TRUE(Drive(clock_, [&] { return ended.load(); }));
  t.Join();
  EXPECT_EQ(done_.Len(), 1u);
  EXPECT_EQ(clock_.Pending(), 0u);
  const std::string exiting = GetParam() ? "sendGobsToAggregatorPacket(dummy) (exiting): "
                                         : "SendToAggregator(dummy) (exiting): ";
  ASSERT_FALSE(logger.Lines().empty());
  // Two metrics: the sample's own point and the count point.
  EXPECT_EQ(logger.Lines().back().rfind(exiting + "cntMetrics=2  ", 0), 0u)
      << logger.Lines().back();
  if (!GetParam()) {
    const std::string c = DummyContents();
    EXPECT_EQ(Lines(c), (std::multiset<std::string>{"a.b 0.25 g",
                                                    "agents.qx_docpulse.metrics_sent.count 1 c"}));
  } else {
    EXPECT_FALSE(DummyContents().empty());
  }
}

TEST_P(CompletionTest, NoValueWhenTheSenderEndsThroughAFailure) {
  testing::CapturingLogger logger;
  logger.OnInfo([](const std::string& line) {
    // The exit line is logged after the queue has drained but before the completion value is put.
    // Throwing here therefore hits the last moment at which a run can still fail, and the value
    // must then stay out.
    if (line.find("(exiting)") != std::string::npos) throw std::runtime_error("boom");
  });
  std::atomic<bool> ended{false};
  runtime::Thread t("agg-test", [&] {
    try {
      Run(logger);
    } catch (const std::runtime_error&) {
    }
    ended = true;
  });
  ASSERT_TRUE(Drive(clock_, [&] { return ended.load(); }));
  t.Join();
  EXPECT_EQ(done_.Len(), 0u);
}

TEST_P(CompletionTest, ARestartedSenderPutsItsValueOnceAtTheRealEnd) {
  testing::CapturingLogger logger;
  std::atomic<int> exits{0};
  logger.OnInfo([&](const std::string& line) {
    // The counter is increased for exit lines alone, and just the first of them throws, so the
    // second run can finish.
    if (line.find("(exiting)") != std::string::npos && exits++ == 0) {
      throw std::runtime_error("first run fails");
    }
  });
  std::atomic<bool> ended{false};
  // Starts at -1 so that a Run that did not return cannot be mistaken for one without failures. It
  // is read after the join, so it need not be atomic.
  int64_t failures = -1;
  runtime::Thread t("agg-test", [&] {
    robustly::RunOptions opts;
    opts.Logger = [](const std::string&) {};
    // The second run finds the queue closed and already empty, logs its exit line and puts the
    // value. Hence one failure, two exit lines and a single value.
    failures = robustly::Run([&] { Run(logger); }, &opts, runtime::RealClock());
    ended = true;
  });
  ASSERT_TRUE(Drive(clock_, [&] { return ended.load(); }));
  t.Join();
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(exits.load(), 2);
  EXPECT_EQ(done_.Len(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Senders, CompletionTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Packed" : "Text"; });

TEST(SenderTest, AClientThatCannotBeMadeIsFatal) {
  runtime::Chan<Sample> in(1);
  runtime::Chan<runtime::Unit> done(1);
  testing::CapturingLogger logger;
  // The capturing logger turns a fatal line into an exception, so the test survives it. No client
  // is made, so the loop is not reached: the real clock costs no waiting, and the completion
  // channel stays empty.
  EXPECT_THROW(SendGobsToAggregator(in, done, "127.0.0.1", "x", logger, runtime::RealClock()),
               testing::FatalLine);
  EXPECT_THROW(SendToAggregator(in, done, "/run/x.gob", "x", logger, runtime::RealClock()),
               testing::FatalLine);
  EXPECT_EQ(logger.Lines(),
            (std::vector<std::string>{
                "FATAL unable to create client for 127.0.0.1 : address 127.0.0.1: missing port "
                "in address",
                "FATAL unable to create client for /run/x.gob : socket type not supported by OS",
            }));
  EXPECT_EQ(done.Len(), 0u);
}

}  // namespace
}  // namespace qx::aggregator
