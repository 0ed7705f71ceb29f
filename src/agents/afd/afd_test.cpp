/*
 * Feeds the fault registry hand-made seconds of throughput and concurrency and checks the events
 * it lists, then checks how events are forwarded into small queues. The registry tests that use
 * pile-up detectors first call Prime to bring them to the edge of reporting, so the very next
 * observation opens a fault. The forwarding tests run on a manual clock: time moves only when a
 * test advances it, so waits are exact. Where forwarding has to wait for room, it runs on a second
 * thread while the test thread moves the clock or frees a slot.
 */
#include "agents/afd/afd.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <future>
#include <set>

#include "afd/detector/pile_up/pile_up.h"
#include "afd/detector/stall/stall.h"
#include "support/captured_log.h"
#include "support/wait_until.h"

namespace qx::agentafd {
namespace {

using namespace std::chrono_literals;

// Uppercase digits and dashes fail, so a UUID in the usual dashed form would not pass.
bool IsHex32(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Observations 1..59 at concurrency 150: the pile-up detector reports from the next one on.
void Prime(FaultDetector& r, uint32_t& second) {
  // `second` is advanced for the caller: from 1000 it is left at 1059, the second of the first
  // faulty observation. A failed assertion returns from this helper only, not from the test that
  // called it.
  for (int i = 0; i < 59; ++i) ASSERT_FALSE(r.AddObservation(second++, 0, 150));
}

TEST(Registry, OneEventPerFaultExtendedWhileItLasts) {
  FaultDetector r;
  ASSERT_TRUE(r.Register({"pile-up"}).ok());
  uint32_t t = 1000;
  Prime(r, t);
  const uint32_t start = t;
  ASSERT_TRUE(r.AddObservation(t++, 0, 150));  // severity 15
  ASSERT_EQ(r.NewEvents().size(), 1u);
  // A copy, so the later comparison with the finished event does not depend on what the list holds
  // by then.
  const Event opened = r.NewEvents()[0];
  EXPECT_EQ(opened.Start, start);
  EXPECT_TRUE(IsHex32(opened.UUID)) << opened.UUID;
  EXPECT_EQ(opened.Duration, 1);
  EXPECT_EQ(opened.Score, 15);
  EXPECT_EQ(opened.Category, "pile-up");

  ASSERT_TRUE(r.AddObservation(t++, 0, 200));  // severity 20
  // Still a fault, but at a lower concurrency than the 200 before it: the duration grows to 3
  // while the score stays at the peak of 20.
  ASSERT_TRUE(r.AddObservation(t++, 0, 170));
  EXPECT_EQ(r.NewEvents().size(), 1u);
  EXPECT_EQ(r.NewEvents()[0].Duration, 1);  // the listed copy keeps what it was at opening
  ASSERT_NE(r.OpenEvent("pile-up"), nullptr);
  EXPECT_EQ(r.OpenEvent("pile-up")->Duration, 3);
  EXPECT_EQ(r.OpenEvent("pile-up")->Score, 20);
  EXPECT_TRUE(r.FinishedEvents().empty());

  // The observation that ends the fault is not counted, so the finished event has duration 3, not
  // 4.
  EXPECT_FALSE(r.AddObservation(t++, 0, 50));
  EXPECT_EQ(r.OpenEvent("pile-up"), nullptr);
  auto finished = r.TakeFinishedEvents();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].UUID, opened.UUID);
  EXPECT_EQ(finished[0].Start, start);
  EXPECT_EQ(finished[0].Duration, 3);
  EXPECT_EQ(finished[0].Score, 20);
  EXPECT_TRUE(r.FinishedEvents().empty());
  EXPECT_EQ(r.TakeNewEvents().size(), 1u);
  EXPECT_TRUE(r.NewEvents().empty());
}

TEST(Registry, TwoDetectorsAtOneObservationOpenTwoEvents) {
  FaultDetector r;
  // Two registered names of the same detector kind, so both report at the same observation. Each
  // event's category is the full registered name, which is what tells them apart.
  ASSERT_TRUE(r.Register({"pile-up", "pile-up:again"}).ok());
  uint32_t t = 1;
  Prime(r, t);
  ASSERT_TRUE(r.AddObservation(t, 0, 150));
  auto events = r.TakeNewEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0].UUID, events[1].UUID);
  // Compared as a set, so the test does not depend on the order in which the two events were
  // listed.
  std::set<std::string> categories{events[0].Category, events[1].Category};
  EXPECT_EQ(categories, (std::set<std::string>{"pile-up", "pile-up:again"}));
}

TEST(Registry, ListsKeepTheNewestFifteen) {
  FaultDetector r;
  ASSERT_TRUE(r.Register({"pile-up"}).ok());
  uint32_t t = 1;
  std::vector<uint32_t> starts;
  // One fault more than the lists hold. Each round takes 61 observations (59 quiet, one faulty,
  // one that ends the fault), so the faults start at seconds 60, 121, 182 and so on.
  for (int fault = 0; fault < 16; ++fault) {
    Prime(r, t);
    starts.push_back(t);
    ASSERT_TRUE(r.AddObservation(t++, 0, 150));
    // Zero concurrency ends the fault, which moves its event to the finished list; the next Prime
    // then expects another 59 observations without a report.
    ASSERT_FALSE(r.AddObservation(t++, 0, 0));
  }
  for (const auto* list : {&r.NewEvents(), &r.FinishedEvents()}) {
    ASSERT_EQ(list->size(), kMaxEvents);
    // The first fault, at second 60, was pushed out, so entry 0 is the second fault, at 121, and
    // entry 14 is the sixteenth.
    for (size_t i = 0; i < kMaxEvents; ++i) EXPECT_EQ((*list)[i].Start, starts[i + 1]);
  }
}

TEST(Registry, NonFiniteSeverityBecomesTheLargestFiniteScore) {
  FaultDetector r;
  ASSERT_TRUE(r.Register({"stall"}).ok());
  // A hundred identical observations leave the series without any spread for a deviation to be
  // measured against.
  for (uint32_t t = 1; t <= 100; ++t) ASSERT_FALSE(r.AddObservation(t, 1000, 50));
  ASSERT_TRUE(r.AddObservation(101, 0, 500));  // against a flat series: infinite severity
  ASSERT_TRUE(r.AddObservation(102, 0, 500));
  ASSERT_FALSE(r.AddObservation(103, 1000, 50));
  auto finished = r.TakeFinishedEvents();
  ASSERT_EQ(finished.size(), 1u);
  // JSON has no infinity, so the score has to be finite for the encoding below to succeed.
  EXPECT_EQ(finished[0].Score, DBL_MAX);
  EXPECT_EQ(finished[0].Duration, 2);
  auto json = apiclient::EncodeJson(finished[0]);
  ASSERT_TRUE(json.ok()) << json.error().message();
  EXPECT_NE(json->find("\"score\":1.7976931348623157e+308"), std::string::npos) << *json;
}

TEST(Registry, SplitsDetectorAndConfigurationNames) {
  struct Case {
    const char* in;
    const char* detector;
    const char* config;
  };
  // Only exactly one colon splits, even when a side is empty: ":" gives two empty parts, while the
  // two colons of "stall:disk:x" leave the name whole.
  for (const Case& c : {Case{"stall:disk", "stall", "disk"}, Case{"stall", "stall", ""},
                        Case{":", "", ""}, Case{":disk", "", "disk"}, Case{"stall:", "stall", ""},
                        Case{"stall:disk:x", "stall:disk:x", ""}, Case{"", "", ""}}) {
    auto [d, k] = splitDetectorAndConfigNames(c.in);
    EXPECT_EQ(d, c.detector) << c.in;
    EXPECT_EQ(k, c.config) << c.in;
  }
}

TEST(Registry, CreatesDetectorsByName) {
  struct Case {
    const char* name;
    size_t stall_grid;  // 0: a pile-up detector
  };
  // A stall detector is told by the number of models in each optimizer. An unknown configuration
  // name falls back to the plain grid of 25, and a pile-up detector accepts a configuration name
  // without a change of type.
  for (const Case& c : {Case{"stall", 25}, Case{"stall:disk", 40}, Case{"stall:other", 25},
                        Case{"pile-up", 0}, Case{"pile-up:disk", 0}}) {
    auto d = createDetector(c.name);
    ASSERT_TRUE(d.ok()) << c.name;
    if (c.stall_grid == 0) {
      EXPECT_NE(dynamic_cast<afd::pile_up::Detector*>(d->get()), nullptr) << c.name;
      continue;
    }
    auto* s = dynamic_cast<afd::stall::Detector*>(d->get());
    ASSERT_NE(s, nullptr) << c.name;
    EXPECT_EQ(s->ThroughputOptimizer().Models().size(), c.stall_grid) << c.name;
    EXPECT_EQ(s->ConcurrencyOptimizer().Models().size(), c.stall_grid) << c.name;
  }
  // "stall:disk:x" is refused because it stays whole and no detector has that name, not because of
  // its configuration part.
  for (const char* bad : {"stal", "Stall", "stall:disk:x", "pileup", ""}) {
    auto d = createDetector(bad);
    ASSERT_FALSE(d.ok()) << bad;
    EXPECT_EQ(d.error().message(), std::string("afd: unknown detector \"") + bad + "\"");
  }
}

TEST(Registry, FailedRegistrationLeavesTheRegistryAsItWas) {
  FaultDetector r;
  ASSERT_TRUE(r.Register({"pile-up"}).ok());
  // The valid "stall" comes before the bad name, so a registry that stored detectors as it made
  // them would now hold two.
  auto st = r.Register({"stall", "bogus", "stall:disk"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "afd: unknown detector \"bogus\"");
  EXPECT_EQ(r.DetectorCount(), 1u);
  EXPECT_NE(r.Find("pile-up"), nullptr);
  ASSERT_TRUE(r.Register({"stall", "stall:disk"}).ok());
  EXPECT_EQ(r.DetectorCount(), 2u);
  EXPECT_EQ(r.Find("pile-up"), nullptr);
}

std::vector<Event> Events(int n) {
  std::vector<Event> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)].UUID = "id" + std::to_string(i);
  return v;
}

// Level is empty in the events made above, so "warn" shows that the completion ran.
const Completion kMark = [](Event& e) { e.Level = "warn"; };

TEST(Forward, EmptyListAndRoomForAll) {
  runtime::ManualClock clock;
  runtime::Chan<Event> q(5);
  std::vector<Event> none;
  EXPECT_TRUE(ForwardFaults(none, q, "tracker", kMark, clock));
  auto events = Events(3);
  EXPECT_TRUE(ForwardFaults(events, q, "tracker", kMark, clock));
  ASSERT_EQ(q.Len(), 3u);
  for (int i = 0; i < 3; ++i) {
    auto e = q.TryRecv();
    EXPECT_EQ(e->UUID, "id" + std::to_string(i));
    EXPECT_EQ(e->Level, "warn");  // completed before it was sent
  }
  EXPECT_EQ(events[2].Level, "warn");  // and in place
}

// Four events, room for two: the other two wait 500 ms / 4 each, are logged and lost.
TEST(Forward, EventsWithoutRoomWaitTheirShareOfTheBudget) {
  testsupport::CapturedLog log;
  runtime::ManualClock clock;
  runtime::Chan<Event> q(2);
  auto events = Events(4);
  // Forwarding blocks until the clock moves, so it cannot run on the thread that moves it. The
  // lambda refers to locals of the test, which the future must not outlive.
  auto done = std::async(std::launch::async,
                         [&] { return ForwardFaults(events, q, "tracker", kMark, clock); });
  // Starts at 2 because id0 and id1 fill the queue without waiting.
  for (int waiting = 2; waiting < 4; ++waiting) {
    ASSERT_TRUE(testsupport::PendingWithin(
        clock, 1, "the wait for room of event " + std::to_string(waiting)));
    // Each share is 500 / 4 = 125 ms: after 124 ms the timer must still be pending, and one more
    // millisecond ends the wait.
    clock.Advance(124ms);
    EXPECT_EQ(clock.Pending(), 1u) << "gave up early";
    clock.Advance(1ms);
  }
  EXPECT_EQ(testsupport::GetWithin(done, "the forwarding's end"), std::optional<bool>(false));
  EXPECT_EQ(q.Len(), 2u);
  EXPECT_EQ(q.TryRecv()->UUID, "id0");
  EXPECT_EQ(q.TryRecv()->UUID, "id1");
  EXPECT_TRUE(log.Has("[WARN] unable to send fault event id2 to tracker"));
  EXPECT_TRUE(log.Has("[WARN] unable to send fault event id3 to tracker"));
  // An event is completed even when it then finds no room.
  EXPECT_EQ(events[3].Level, "warn");
}

TEST(Forward, RoomThatFreesUpWithinTheBudgetIsTaken) {
  runtime::ManualClock clock;
  runtime::Chan<Event> q(1);
  // Fills the only slot, so that id0 has to wait.
  ASSERT_TRUE(q.TrySend(Event{}));
  auto events = Events(1);
  auto done =
      std::async(std::launch::async, [&] { return ForwardFaults(events, q, "API", kMark, clock); });
  // it waits for room
  ASSERT_TRUE(testsupport::PendingWithin(clock, 1, "the forwarding's wait for room"));
  // Removes the filler. The clock never moves in this test, so the wait can only end through the
  // freed slot.
  ASSERT_TRUE(q.Recv());
  EXPECT_EQ(testsupport::GetWithin(done, "the forwarding's end"), std::optional<bool>(true));
  EXPECT_EQ(q.TryRecv()->UUID, "id0");
}

TEST(Forward, ClosedQueueLosesTheEventsAtOnce) {
  testsupport::CapturedLog log;
  runtime::ManualClock clock;
  runtime::Chan<Event> q(1);
  q.Close();
  auto events = Events(2);
  // Called on the test's own thread with a clock nobody advances: if a closed queue were waited
  // on, this call would not return.
  EXPECT_FALSE(ForwardFaults(events, q, "API", kMark, clock));
  EXPECT_TRUE(log.Has("[WARN] unable to send fault event id0 to API"));
  EXPECT_TRUE(log.Has("[WARN] unable to send fault event id1 to API"));
}

}  // namespace
}  // namespace qx::agentafd
