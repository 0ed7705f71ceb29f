// The replica-set tracker over decoded replies: state changes and their events, the initial
// sync, the lag gauges, the hand-over of the state, the publication and the back-off.
#include "agents/qx-docpulse/replset/replset.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/ts/ts.h"
#include "support/wait_until.h"

namespace qx::replset {
namespace {

using namespace std::chrono_literals;

// Feeds hand-built replies straight into replSetStatusTracker::Tick, so time is just an argument
// and no server is needed. The fixture builds the tracker on first use from its settings and
// queues, and the callbacks in those settings lead back to the fixture's window, warnings and
// publication queue. Samples, events and offered states can be read as soon as Tick returns;
// publications happen on another task and have to be waited for. StatePublisher, the text form and
// the filters are tested on their own, without the fixture.
const runtime::Time kT0 = ts::Ts(1700000000).Time();
// Far from kT0 on purpose: lag compares two members' optimes, so one measured against the tick's
// time would be off by 10000000 s.
const runtime::Time kOptime = ts::Ts(1690000000).Time();

// By default a member is healthy and shares one optime with the others, which means no lag. State
// stays 0, so whatever the tracker concludes from these members comes from StateStr.
ReplSetMemberStatus Member(std::string state, bool self = false, int64_t health = 1,
                           std::optional<runtime::Time> optime = kOptime) {
  ReplSetMemberStatus m;
  m.Self = self;
  m.StateStr = std::move(state);
  m.Health = health;
  m.OptimeDate = optime;
  m.Name = "db:27017";
  return m;
}

// A reply with "ok" 1; tests of a refused reply build the struct themselves.
ReplSetStatusResponse Reply(std::vector<ReplSetMemberStatus> members) {
  return ReplSetStatusResponse{1, std::move(members)};
}

// The points of a sample by name.
std::map<std::string, double> Points(const telemetry::Sample& s) {
  std::map<std::string, double> out;
  // A sample without points may hold a null pointer here and gives an empty map.
  if (s.Points) {
    for (const auto& [name, p] : *s.Points) {
      EXPECT_EQ(p.Type, 'g') << name;
      out[name] = p.Value;
    }
  }
  return out;
}

class Tracker : public ::testing::Test {
 protected:
  Tracker() {
    s_.host_id = 77;
    // Reads window_ at each call, so a test can change it after the tracker has been built. A
    // negative value stands for a window that cannot be read.
    s_.oplog_window = [this]() -> runtime::Result<int64_t> {
      if (window_ < 0) return runtime::Error("oplog window not available");
      return window_;
    };
    // Runs on the publishing task. It captures its own queue handle rather than the fixture, which
    // that task might outlive.
    s_.publish = [q = published_](const std::string& state) { (void)q.Send(state); };
    s_.warn = [this](const std::string& prefix, const std::string& e) {
      warnings_.push_back(prefix + " " + e);
    };
  }
  // Built on first use, so a test can still adjust s_ before it. Resetting t_ makes the next call
  // start with an empty state.
  replSetStatusTracker& T() {
    if (!t_) t_.emplace(samples_, events_, changes_, s_);
    return *t_;
  }
  std::optional<telemetry::Sample> Sample() { return samples_.TryRecv(); }
  std::vector<apiclient::Event> Events() {
    std::vector<apiclient::Event> out;
    while (auto e = events_.TryRecv()) out.push_back(*e);
    return out;
  }

  Settings s_;
  int64_t window_ = -1;
  std::vector<std::string> warnings_;
  // Tick waits while this queue is full and the test itself is the reader, so a test must drain it
  // before 64 samples gather.
  runtime::Chan<telemetry::Sample> samples_{64};
  runtime::Chan<apiclient::Event> events_{64};
  // One slot, as the tracker's real reader has, so that a refused offer can be tested.
  runtime::Chan<std::string> changes_{1};
  runtime::Chan<std::string> published_{16};
  // Declared last, so it is destroyed first, while the queues and values its callbacks use still
  // exist.
  std::optional<replSetStatusTracker> t_;
};

TEST_F(Tracker, InitialSyncIsTimedFromStartup2ToSecondary) {
  T().Tick(kT0, Reply({Member("STARTUP2", true), Member("PRIMARY")}));
  T().Tick(kT0 + 1s, Reply({Member("STARTUP2", true), Member("PRIMARY")}));
  T().Tick(kT0 + 95500ms, Reply({Member("SECONDARY", true), Member("PRIMARY")}));
  T().Tick(kT0 + 96500ms, Reply({Member("SECONDARY", true), Member("PRIMARY")}));

  std::vector<double> sync;
  while (auto s = Sample()) sync.push_back(Points(*s).at("mongo.repl.sync_s"));
  // The duration appears only in the sample of the tick that completes the sync, and is measured
  // from the first STARTUP2 tick, not the second. The samples before and after it carry 0.
  EXPECT_EQ(sync, (std::vector<double>{0, 0, 95.5, 0}));

  auto ev = Events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].Type, "Replica Sync Started");
  EXPECT_EQ(ev[0].Message, "Replica is syncing with the primary");
  EXPECT_EQ(ev[0].Metric, "");
  EXPECT_EQ(ev[0].Start, ts::FromTime(kT0).seconds());
  EXPECT_EQ(ev[1].Type, "Replica Sync Completed");
  EXPECT_EQ(ev[1].Message, "Replica has finished its initial sync in 95 seconds");
  EXPECT_EQ(ev[1].Metric, "mongo.repl.sync_s");
  // The event's time is in whole seconds, so a tick at 95.5 s compares equal to 95 s.
  EXPECT_EQ(ev[1].Start, ts::FromTime(kT0 + 95s).seconds());
  EXPECT_EQ(ev[2].Type, "Replica Set State Change");
  EXPECT_EQ(ev[2].Message, "State changed from STARTUP2 to SECONDARY");
  for (const auto& e : ev) {
    EXPECT_EQ(e.Host, 77u);
    EXPECT_EQ(e.Level, "info");
    EXPECT_EQ(e.UUID.size(), 32u);
  }
  EXPECT_NE(ev[0].UUID, ev[1].UUID);
}

// RECOVERING at 5 s drops the start time, so SECONDARY at 9 s is an ordinary change and no
// duration of 9 s or 4 s is reported.
TEST_F(Tracker, ASyncInterruptedByAnotherStateIsNotReportedAsCompleted) {
  T().Tick(kT0, Reply({Member("STARTUP2", true)}));
  T().Tick(kT0 + 5s, Reply({Member("RECOVERING", true)}));
  T().Tick(kT0 + 9s, Reply({Member("SECONDARY", true)}));
  std::vector<std::string> types;
  for (const auto& e : Events()) types.push_back(e.Type + ": " + e.Message);
  EXPECT_EQ(types, (std::vector<std::string>{
                       "Replica Sync Started: Replica is syncing with the primary",
                       "Replica Set State Change: State changed from STARTUP2 to RECOVERING",
                       "Replica Set State Change: State changed from RECOVERING to SECONDARY",
                   }));
  while (auto s = Sample()) EXPECT_EQ(Points(*s).at("mongo.repl.sync_s"), 0);
}

TEST_F(Tracker, LagWindowAndHeadroom) {
  using P = std::map<std::string, double>;
  struct Case {
    const char* name;
    std::vector<ReplSetMemberStatus> members;
    int64_t window;  // -1: not available
    P want;
  };
  const auto behind = kOptime - 3s;
  // The expected maps are complete: a point missing from one must be missing from the sample too.
  // With a window of 2 s and a lag of 3 s the headroom would be -1, so it is left out. In the
  // unreadable-window case the secondary is 1.5 s ahead of the primary, yet the delay is positive:
  // the lag is the absolute difference.
  const Case cases[] = {
      {"secondary 3 s behind, a day of oplog",
       {Member("PRIMARY"), Member("SECONDARY", true, 1, behind)},
       86400,
       P{{"mongo.repl.delay_us", 3000000},
         {"mongo.repl.oplog_window_s", 86400},
         {"mongo.repl.headroom_s", 86397},
         {"mongo.repl.in_error", 0},
         {"mongo.repl.sync_s", 0}}},
      {"a window no larger than the lag gives no headroom",
       {Member("SECONDARY", true, 1, behind), Member("PRIMARY")},
       2,
       P{{"mongo.repl.delay_us", 3000000},
         {"mongo.repl.oplog_window_s", 2},
         {"mongo.repl.in_error", 0},
         {"mongo.repl.sync_s", 0}}},
      {"an unreadable window",
       {Member("SECONDARY", true, 1, kOptime + 1500ms), Member("PRIMARY")},
       -1,
       P{{"mongo.repl.delay_us", 1500000}, {"mongo.repl.in_error", 0}, {"mongo.repl.sync_s", 0}}},
      {"a primary reports no lag",
       {Member("PRIMARY", true), Member("SECONDARY", false, 1, behind)},
       86400,
       P{{"mongo.repl.in_error", 0}, {"mongo.repl.sync_s", 0}}},
      {"no primary listed",
       {Member("SECONDARY", true, 1, behind), Member("SECONDARY")},
       86400,
       P{{"mongo.repl.in_error", 0}, {"mongo.repl.sync_s", 0}}},
      {"a primary without optime",
       {Member("SECONDARY", true, 1, behind), Member("PRIMARY", false, 1, std::nullopt)},
       86400,
       P{{"mongo.repl.in_error", 0}, {"mongo.repl.sync_s", 0}}},
      {"a secondary without optime",
       {Member("SECONDARY", true, 1, std::nullopt), Member("PRIMARY")},
       86400,
       P{{"mongo.repl.in_error", 0}, {"mongo.repl.sync_s", 0}}},
      {"one of three members down",
       {Member("PRIMARY", true), Member("SECONDARY", false, 0), Member("SECONDARY")},
       86400,
       P{{"mongo.repl.in_error", 1}, {"mongo.repl.sync_s", 0}}},
  };
  for (const auto& c : cases) {
    // A new tracker for each case, so that no state or sync start carries over from the one
    // before.
    t_.reset();
    window_ = c.window;
    T().Tick(kT0, Reply(c.members));
    auto s = Sample();
    ASSERT_TRUE(s.has_value()) << c.name;
    EXPECT_EQ(Points(*s), c.want) << c.name;
    EXPECT_EQ(s->Host, 77u);
    EXPECT_EQ(s->Timestamp, ts::FromTime(kT0));
  }
  // A missing optime, primary or window only leaves points out; it is not logged.
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(Tracker, ChangesAreHandedOverOfferedOnceAndPublished) {
  T().Tick(kT0, Reply({Member("SECONDARY", true), Member("PRIMARY")}));
  T().Tick(kT0 + 1s, Reply({Member("SECONDARY", true), Member("PRIMARY")}));
  EXPECT_EQ(changes_.TryRecv(), std::optional<std::string>("SECONDARY"));
  EXPECT_EQ(changes_.TryRecv(), std::nullopt) << "an unchanged state is not offered again";
  EXPECT_TRUE(Events().empty()) << "the first state raises no change event";
  EXPECT_EQ(testsupport::RecvWithin(published_, "the publication of SECONDARY"),
            std::optional<std::string>("SECONDARY"));

  // Nobody reads the slot: the first change is kept, the next is refused.
  T().Tick(kT0 + 2s, Reply({Member("PRIMARY", true)}));
  T().Tick(kT0 + 3s, Reply({Member("SECONDARY", true), Member("PRIMARY")}));
  // PRIMARY filled the slot at 2 s and was not replaced by SECONDARY at 3 s.
  EXPECT_EQ(changes_.TryRecv(), std::optional<std::string>("PRIMARY"));
  EXPECT_EQ(changes_.TryRecv(), std::nullopt);
  // Both changes raise an event, although the second one found the slot taken.
  EXPECT_EQ(Events().size(), 2u);

  // The tracker moves on even when the offer is refused, so a refused state is not offered again
  // at the next tick.
  EXPECT_EQ(T().lastState(), "SECONDARY");
}

TEST(StatePublisher, PublishesOneAtATimeAndTheLatestLast) {
  runtime::Chan<std::string> calls(8);
  // Holds the first publication open until the gate is closed; receiving from a closed queue
  // returns at once.
  runtime::Chan<runtime::Unit> gate(0);
  StatePublisher p([calls, gate](const std::string& state) {
    (void)calls.Send(state);
    if (state == "PRIMARY") (void)gate.Recv();  // a slow cloud
  });
  p.Offer("PRIMARY");
  // Waits until the publication of PRIMARY is under way. Without this, the next offer could
  // replace PRIMARY before it was taken.
  EXPECT_EQ(testsupport::RecvWithin(calls, "the publication of PRIMARY"),
            std::optional<std::string>("PRIMARY"));
  p.Offer("SECONDARY");   // waits behind the slow publication
  p.Offer("RECOVERING");  // replaces it
  gate.Close();
  EXPECT_EQ(testsupport::RecvWithin(calls, "the publication of RECOVERING"),
            std::optional<std::string>("RECOVERING"));
  p.Offer("SECONDARY");  // the task may have ended or be ending: published either way
  EXPECT_EQ(testsupport::RecvWithin(calls, "the second publication of SECONDARY"),
            std::optional<std::string>("SECONDARY"));
  // SECONDARY was published once, for the last offer; the earlier one was replaced while it
  // waited.
  EXPECT_EQ(calls.TryRecv(), std::nullopt);
}

TEST_F(Tracker, RepliesWithoutSelfOrNotOkAreWarnedAtEveryTick) {
  // Four ticks in a row give four warnings; under the back-off those at seconds 1 and 2 would be
  // silent.
  for (int i = 0; i < 4; ++i) {
    T().Tick(kT0 + std::chrono::seconds(i), Reply({Member("PRIMARY"), Member("SECONDARY")}));
  }
  // The member list is good and has a self member, so the warning comes from "ok" alone. It is
  // checked before the members are used, and the last state stays empty.
  T().Tick(kT0 + 4s, ReplSetStatusResponse{0, {Member("PRIMARY", true)}});
  T().Tick(kT0 + 5s, ReplSetStatusResponse{0, {Member("PRIMARY", true)}});
  const std::string no_self =
      "TrackReplSetStatus: processStatus: no self returned among replication members";
  const std::string not_ok = "TrackReplSetStatus: replSetGetStatus response not Ok";
  EXPECT_EQ(warnings_,
            (std::vector<std::string>{no_self, no_self, no_self, no_self, not_ok, not_ok}));
  EXPECT_FALSE(Sample().has_value());
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(T().lastState(), "");
}

TEST_F(Tracker, CommandFailuresBackOffAndAGoodReplyResets) {
  std::vector<int> at;
  for (int i = 0; i <= 40; ++i) {
    // Comparing the count around the call tells at which tick a line was written.
    const size_t before = warnings_.size();
    T().Tick(kT0 + std::chrono::seconds(i), runtime::Error("connection refused"));
    if (warnings_.size() != before) at.push_back(i);
  }
  // The gaps grow: 3, 5, 9 and 17 seconds.
  EXPECT_EQ(at, (std::vector<int>{0, 3, 8, 17, 34}));
  EXPECT_EQ(warnings_[0], "TrackReplSetStatus: connection refused");
  EXPECT_FALSE(Sample().has_value());

  T().Tick(kT0 + 41s, Reply({Member("PRIMARY", true)}));
  EXPECT_TRUE(Sample().has_value());
  // Without the reset this tick would be silent: the last line was written at 34 and the last gap
  // was already 17 s.
  T().Tick(kT0 + 42s, runtime::Error("connection refused"));
  EXPECT_EQ(warnings_.size(), at.size() + 1) << "written at once after a good reply";
}

TEST(MemberStatus, TextFormAndFilters) {
  ReplSetMemberStatus m;
  m.Name = "db1:27017";
  m.StateStr = "SECONDARY";
  m.State = 2;
  m.Uptime = 31;
  m.Self = true;
  m.Health = 1;
  m.PingMs = 4;
  m.SyncingTo = "db0:27017";
  const std::string s = m.String();
  // Searching backwards from position 0 makes this a prefix test. The absent optime is printed as
  // the zero time, year 1.
  EXPECT_EQ(s.rfind("db1:27017:SECONDARY(2) up 31s self=true health=1 optimeDate=0001-01-01 ", 0),
            0u)
      << s;
  EXPECT_NE(s.find(" pingMs=4 syncingTo=db0:27017"), std::string::npos) << s;

  std::vector<ReplSetMemberStatus> ms = {Member("SECONDARY"), Member("PRIMARY", true),
                                         Member("PRIMARY")};
  EXPECT_EQ(filter(ms, selectSelf), &ms[1]);
  // Two members are primary; the first in list order wins. The result points into the vector, so
  // it is valid only as long as that is.
  EXPECT_EQ(filter(ms, selectPrimary), &ms[1]);
  EXPECT_EQ(filter({Member("primary")}, selectPrimary), nullptr) << "the name must match exactly";
}

}  // namespace
}  // namespace qx::replset
