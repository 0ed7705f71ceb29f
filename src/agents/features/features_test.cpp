/*
 * Drives features through their setters or a mirrored check-in and compares what Inspect reports
 * with tables of expected states, severities, texts and counts. Cases that depend on time run on a
 * ManualClock started at kT0, so the expected timestamps are exact offsets; the others pass the
 * real clock. Two tests need no feature: one checks the texts of the enums, the other the Go-style
 * rendering of feature records. The last test changes four features from four threads while a
 * Publisher ticks, and counts the snapshots that reach its client.
 */
#include "agents/features/features.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "agents/checkin/checkin.h"
#include "api-client/apiclient.h"
#include "core/runtime/task.h"
#include "log/log.h"
#include "support/captured_log.h"
#include "support/stub_state.h"

namespace qx::features {
namespace {

using namespace std::chrono_literals;
using S = ServiceState;
using V = ServiceStateSeverity;

constexpr uint32_t kT0 = 1700000000;

runtime::Time At(uint32_t second) { return runtime::Time(std::chrono::seconds(second)); }
// Casts from plain numbers let the tests pass values outside the named states and severities, such
// as 0, 10 or 255.
S St(int v) { return static_cast<S>(v); }
V Sev(int v) { return static_cast<V>(v); }

TEST(FeatureTexts, StatesAndSeverities) {
  // Indexed by the numeric value of the state: 1 to 9 have texts, and the "?" at each end covers
  // the neighbours 0 and 10, which have none.
  const char* states[] = {"?",
                          "Uninitialized",
                          "Unsupported",
                          "Disabled",
                          "Initializing",
                          "Cancelled",
                          "Ok",
                          "SetupRequired",
                          "TemporaryFailure",
                          "Failed",
                          "?"};
  for (int v = 0; v <= 10; ++v) EXPECT_EQ(String(St(v)), states[v]) << v;
  EXPECT_EQ(String(St(255)), "?");
  const char* sev[] = {"?", "info", "warn", "error", "?"};
  for (int v = 0; v <= 4; ++v) EXPECT_EQ(String(Sev(v)), sev[v]) << v;
  // Also indexed by state number: 1 to 6 default to info, 7 and 8 to warn, 9 to error, and the
  // numbers without a state give kDefault back.
  const V defaults[] = {V::kDefault, V::kInfo, V::kInfo, V::kInfo,  V::kInfo,   V::kInfo,
                        V::kInfo,    V::kWarn, V::kWarn, V::kError, V::kDefault};
  for (int v = 0; v <= 10; ++v) EXPECT_EQ(DefaultSeverity(St(v)), defaults[v]) << v;
}

TEST(FeatureStates, ReportingRules) {
  struct Case {
    const char* name;
    // Receives the clock too, so that a case can let time pass between two reports and tell the
    // start of a state from its latest report.
    std::function<void(Feature&, runtime::ManualClock&)> ops;
    S state;
    V severity;
    std::string extra;
    // Moves only when a report changes the state or the severity; a repeated report leaves it
    // alone.
    uint32_t starting;  // seconds after kT0
    // Moves with each accepted report, including one that changes nothing.
    uint32_t last;
    uint32_t reports;
  };
  // Registration is not a report: the first row expects a count of 0 and kDefault as severity,
  // although DefaultSeverity gives info for Uninitialized.
  std::vector<Case> cases = {
      {"registered", [](Feature&, runtime::ManualClock&) {}, S::kUninitialized, V::kDefault, "", 0,
       0, 0},
      {"default severity of SetupRequired",
       [](Feature& f, runtime::ManualClock&) { f.SetState(S::kSetupRequired); }, S::kSetupRequired,
       V::kWarn, "", 0, 0, 1},
      {"severity alone is a change",
       [](Feature& f, runtime::ManualClock& c) {
         // Takes the default severity, warn. The same state with info 5 s later is a change, so
         // the start moves to 5 and the new text is accepted.
         f.SetState(S::kSetupRequired);
         c.Advance(5s);
         f.SetStateExtra(S::kSetupRequired, V::kInfo, "now info");
       },
       S::kSetupRequired, V::kInfo, "now info", 5, 5, 2},
      {"a new text alone is not taken",
       [](Feature& f, runtime::ManualClock& c) {
         // The first report comes at second 1 and the second at 8. State and severity are equal,
         // so the start stays 1 and the text stays "first", while the last time becomes 8 and the
         // count 2.
         c.Advance(1s);
         f.SetStateExtra(S::kTemporaryFailure, V::kDefault, "first");
         c.Advance(7s);
         f.SetStateExtra(S::kTemporaryFailure, V::kDefault, "second");
       },
       S::kTemporaryFailure, V::kWarn, "first", 1, 8, 2},
      {"explicit default severity equals the default",
       [](Feature& f, runtime::ManualClock& c) {
         // kDefault is resolved before the comparison: for Failed it becomes error, which equals
         // the explicit kError, so the second call changes nothing and "x" stays.
         f.SetStateExtra(S::kFailed, V::kError, "x");
         c.Advance(2s);
         f.SetStateExtra(S::kFailed, V::kDefault, "y");
       },
       S::kFailed, V::kError, "x", 0, 2, 2},
      {"Ok never keeps a text",
       [](Feature& f, runtime::ManualClock&) { f.SetStateExtra(S::kOk, V::kDefault, "text"); },
       S::kOk, V::kInfo, "", 0, 0, 1},
      {"Ok replaced by Initializing",
       [](Feature& f, runtime::ManualClock&) {
         // The replacement must be set before Ok is reported. Setting it is not a report, so the
         // count ends at 1, and its kDefault resolves by the replacing state, giving info.
         f.OverrideOkState(S::kInitializing, V::kDefault, "");
         f.SetState(S::kOk);
       },
       S::kInitializing, V::kInfo, "", 0, 0, 1},
      {"Ok replaced with severity and text",
       [](Feature& f, runtime::ManualClock&) {
         // Severity and text come from the replacement as well; the text passed along with Ok is
         // dropped.
         f.OverrideOkState(S::kTemporaryFailure, V::kError, "read-only");
         f.SetStateExtra(S::kOk, V::kDefault, "ignored");
       },
       S::kTemporaryFailure, V::kError, "read-only", 0, 0, 1},
      {"override leaves the current state",
       [](Feature& f, runtime::ManualClock&) {
         // Reversed order: a replacement acts on later Ok reports only, so the state already
         // reported stays Ok and the count stays 1.
         f.SetState(S::kOk);
         f.OverrideOkState(S::kDisabled, V::kDefault, "");
       },
       S::kOk, V::kInfo, "", 0, 0, 1},
      {"Uninitialized removes the replacement",
       [](Feature& f, runtime::ManualClock&) {
         // Here Uninitialized means "no replacement". The same value is refused when given to
         // SetState as a state.
         f.OverrideOkState(S::kDisabled, V::kDefault, "");
         f.OverrideOkState(S::kUninitialized, V::kDefault, "");
         f.SetState(S::kOk);
       },
       S::kOk, V::kInfo, "", 0, 0, 1},
      {"other states are not replaced",
       [](Feature& f, runtime::ManualClock&) {
         f.OverrideOkState(S::kDisabled, V::kDefault, "");
         f.SetState(S::kCancelled);
       },
       S::kCancelled, V::kInfo, "", 0, 0, 1},
      {"SetStateIf matching",
       [](Feature& f, runtime::ManualClock&) {
         f.SetState(S::kInitializing);
         f.SetStateIf(S::kInitializing, S::kFailed, V::kDefault, "boom");
       },
       S::kFailed, V::kError, "boom", 0, 0, 2},
      {"SetStateIf not matching is no report",
       [](Feature& f, runtime::ManualClock& c) {
         // A failed condition leaves no trace: the clock stands at 3, yet the last time stays 0
         // and the count 1.
         f.SetState(S::kInitializing);
         c.Advance(3s);
         f.SetStateIf(S::kOk, S::kFailed, V::kDefault, "boom");
       },
       S::kInitializing, V::kInfo, "", 0, 0, 1},
      {"SetStateIfNot matching",
       [](Feature& f, runtime::ManualClock&) {
         f.SetState(S::kInitializing);
         f.SetStateIfNot(S::kInitializing, S::kFailed, V::kDefault, "");
       },
       S::kInitializing, V::kInfo, "", 0, 0, 1},
      {"SetStateIfNot differing",
       [](Feature& f, runtime::ManualClock&) {
         // A new feature is Uninitialized, which differs from Ok, so the change goes through; the
         // explicit warn wins over the info that Disabled would get by default.
         f.SetStateIfNot(S::kOk, S::kDisabled, V::kWarn, "off");
       },
       S::kDisabled, V::kWarn, "off", 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::ManualClock clock(At(kT0));
    auto f = Register(std::string("rules ") + c.name, "d", clock);
    c.ops(*f, clock);
    Details d = Inspect(*f);
    EXPECT_EQ(d.State, c.state);
    EXPECT_EQ(d.Severity, c.severity);
    EXPECT_EQ(d.StateExtra, c.extra);
    EXPECT_EQ(d.StateStartingTs.seconds(), kT0 + c.starting);
    EXPECT_EQ(d.StateLastTs.seconds(), kT0 + c.last);
    EXPECT_EQ(d.TotalReports, c.reports);
  }
}

TEST(FeatureStates, ProgrammingErrorsPanic) {
  auto f = Register("panics", "d", runtime::RealClock());
  // Gives a known baseline of one report, so that a refused call that still had an effect would
  // show in the state or the count below.
  f->SetState(S::kOk);
  // The SetStateIf row uses a condition that does not hold (the state is Ok, not Failed) and still
  // expects a panic: the arguments are checked whether or not the change would apply.
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* what;
  } cases[] = {
      {"state 1", [&] { f->SetState(S::kUninitialized); }, "invalid state"},
      {"state 0", [&] { f->SetState(St(0)); }, "invalid state"},
      {"state 10", [&] { f->SetState(St(10)); }, "invalid state"},
      {"severity 4", [&] { f->SetStateExtra(S::kUnsupported, Sev(4), ""); }, "invalid state"},
      {"SetStateIf without a match", [&] { f->SetStateIf(S::kFailed, St(12), V::kDefault, ""); },
       "invalid state"},
      {"SetStateIfNot", [&] { f->SetStateIfNot(S::kFailed, St(1), V::kDefault, ""); },
       "invalid state"},
      {"override state 0", [&] { f->OverrideOkState(St(0), V::kDefault, ""); }, "invalid state"},
      {"override state 10", [&] { f->OverrideOkState(St(10), V::kDefault, ""); }, "invalid state"},
      {"override severity 4", [&] { f->OverrideOkState(S::kOk, Sev(4), ""); }, "invalid state"},
      {"blank attribute", [&] { f->SetAttribute("", "v"); }, "blank attributes not allowed"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      // Reached only when the call returned normally, which would otherwise let the case pass
      // unnoticed.
      ADD_FAILURE() << c.name << ": no panic";
    } catch (const runtime::PanicError& e) {
      EXPECT_STREQ(e.what(), c.what) << c.name;
    }
  }
  Details d = Inspect(*f);
  EXPECT_EQ(d.State, S::kOk);
  EXPECT_EQ(d.TotalReports, 1u) << "a refused report is not counted";
  // The blank name was refused before the attribute map was made.
  EXPECT_FALSE(d.Attributes);
  f->SetState(S::kFailed);  // the lock was released
  EXPECT_EQ(Inspect(*f).State, S::kFailed);
}

TEST(FeatureStates, Attributes) {
  runtime::ManualClock clock(At(kT0));
  auto f = Register("attrs", "d", clock);
  using M = std::map<std::string, std::string>;

  // The clock moves one second before each SetAttribute, so StateLastTs shows which calls counted:
  // those at 1 and 3 do, those at 2 and 4 do not.
  clock.Advance(1s);
  f->SetAttribute("mode", "");  // the first one makes the map, even with an empty value
  Details d = Inspect(*f);
  ASSERT_TRUE(d.Attributes);
  EXPECT_EQ(*d.Attributes, (M{{"mode", ""}}));
  EXPECT_EQ(d.StateLastTs.seconds(), kT0 + 1);

  clock.Advance(1s);
  f->SetAttribute("other", "");  // missing counts as empty: no change
  d = Inspect(*f);
  EXPECT_EQ(*d.Attributes, (M{{"mode", ""}}));
  EXPECT_EQ(d.StateLastTs.seconds(), kT0 + 1);

  clock.Advance(1s);
  f->SetAttribute("mode", "replica");
  clock.Advance(1s);
  f->SetAttribute("mode", "replica");  // unchanged
  d = Inspect(*f);
  EXPECT_EQ(*d.Attributes, (M{{"mode", "replica"}}));
  EXPECT_EQ(d.StateLastTs.seconds(), kT0 + 3);
  EXPECT_EQ(d.TotalReports, 0u) << "attributes are not state reports";
  EXPECT_EQ(d.State, S::kUninitialized);
}

// A check-in handle whose callback the test fires by hand (statuses a real handle cannot
// produce here: "Started", "Timeout", unknown ones).
class FakeHandle final : public testsupport::StubState {
 public:
  FakeHandle() : StubState("fake") {}
  // Holds a single callback, so a second subscription replaces the first.
  void Subscribe(std::function<void(const std::string&)> cb) override { cb_ = std::move(cb); }
  // Needs a Subscribe first; calling an empty std::function throws.
  void Fire(const std::string& status) { cb_(status); }

 private:
  std::function<void(const std::string&)> cb_;
};

TEST(FeatureStates, MirrorCheckinMapsEveryStatus) {
  struct Case {
    const char* status;
    S state;
    const char* extra;
  } cases[] = {
      {"Started", S::kInitializing, ""},
      {"OK", S::kOk, ""},
      {"Warn", S::kTemporaryFailure, ""},
      {"Error", S::kTemporaryFailure, ""},
      {"Unfinished", S::kTemporaryFailure, "incorrect or missing db credentials"},
      {"Timeout", S::kTemporaryFailure, "timeout"},
      {"ExitedOK", S::kCancelled, ""},
      {"ExitedWarn", S::kFailed, ""},
      {"Exited", S::kFailed, ""},
  };
  for (const auto& c : cases) {
    // A new feature for each status, so that no result depends on the state left by the status
    // before it.
    auto f = Register(std::string("mirror ") + c.status, "d", runtime::RealClock());
    FakeHandle h;
    f->MirrorCheckin(h);
    h.Fire(c.status);
    Details d = Inspect(*f);
    EXPECT_EQ(d.State, c.state) << c.status;
    EXPECT_EQ(d.Severity, DefaultSeverity(c.state)) << c.status;
    EXPECT_EQ(d.StateExtra, c.extra) << c.status;
  }

  // Must exist before the unknown status is fired, since the warning is searched for in what it
  // captured.
  testsupport::CapturedLog log;
  auto f = Register("mirror unknown", "d", runtime::RealClock());
  FakeHandle h;
  f->MirrorCheckin(h);
  h.Fire("Sleeping");
  EXPECT_EQ(Inspect(*f).TotalReports, 0u);
  const std::string text = log.Text();
  const size_t at = text.find("MirrorCheckin: unknown checkin state Sleeping\n");
  ASSERT_NE(at, std::string::npos) << text;
  // Finds the start of the line that holds the message, or 0 when it is the first line. Only the
  // part from there to the message is searched for the level, so a warning on another line cannot
  // satisfy the check.
  const size_t line = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
  EXPECT_NE(text.substr(line, at - line).find(" [WARN] "), std::string::npos) << text;
}

TEST(FeatureStates, MirrorCheckinFollowsARealHandle) {
  auto state = checkin::StartWithTimeout("features-mirrored", 0s, runtime::RealClock());
  // Set before mirroring starts: the feature must ignore it and follow only the changes that come
  // after the subscription.
  state->Warn("slow");
  auto f = Register("mirror real", "d", runtime::RealClock());
  f->MirrorCheckin(*state);
  EXPECT_EQ(Inspect(*f).State, S::kUninitialized) << "the current status is not applied";
  state->Ok();
  EXPECT_EQ(Inspect(*f).State, S::kOk);
  state->Exit();
  EXPECT_EQ(state->Get(), checkin::kExitedOK);
  EXPECT_EQ(Inspect(*f).State, S::kCancelled);
}

TEST(FeatureRecords, GoSyntax) {
  // The rows pin down the edge cases: no records give empty braces, no attributes give a nil map,
  // keys come out sorted ("b" before "z"), and Ts is hexadecimal without padding, so 255 becomes
  // 0xff.
  struct Case {
    std::vector<apiclient::AgentFeature> records;
    const char* want;
  } cases[] = {
      {{}, "[]api.AgentFeature{}"},
      {{{"DB Connection", "the \"db\"", "Uninitialized", "?", "", {}, 0}},
       R"([]api.AgentFeature{api.AgentFeature{Name:"DB Connection", Description:"the \"db\"", )"
       R"(State:"Uninitialized", Severity:"?", StateExtra:"", )"
       R"(Attributes:map[string]string(nil), Ts:0x0}})"},
      {{{"a", "", "Ok", "info", "", {{"z", "1"}, {"b", "\n"}}, 1700000000},
        {"b", "", "Failed", "error", "x", {}, 255}},
       R"([]api.AgentFeature{api.AgentFeature{Name:"a", Description:"", State:"Ok", )"
       R"(Severity:"info", StateExtra:"", Attributes:map[string]string{"b":"\n", "z":"1"}, )"
       R"(Ts:0x6553f100}, api.AgentFeature{Name:"b", Description:"", State:"Failed", )"
       R"(Severity:"error", StateExtra:"x", Attributes:map[string]string(nil), Ts:0xff}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(GoSyntax(c.records), c.want);
}

// CONCURRENCY: features changed from many tasks while a publisher takes snapshots.
TEST(FeatureStates, ConcurrentReportsAndSnapshots) {
  class Counting final : public ApiClient {
   public:
    apiclient::Reply PublishFeatures(uint64_t, std::string_view,
                                     const std::vector<apiclient::AgentFeature>& f) override {
      // Adds 1 for a non-empty list and 0 for an empty one. The reply is made on the spot, so no
      // network is involved.
      n += f.size() > 0;
      return apiclient::Reply(runtime::OkStatus(), apiclient::ApiResponse{200, "200 OK", {}, 0});
    }
    std::atomic<int> n{0};
  };
  log::SetLevel(log::WARN);  // the publications' INFO lines
  std::vector<std::shared_ptr<Feature>> fs;
  for (int i = 0; i < 4; ++i)
    fs.push_back(Register("busy " + std::to_string(i), "d", runtime::RealClock()));
  auto client = std::make_shared<Counting>();
  std::atomic<bool> stop{false};
  std::vector<runtime::Thread> workers;
  for (int w = 0; w < 4; ++w) {
    // Captures w by value because the loop goes on changing it; the rest is captured by reference
    // and stays alive until the threads are joined.
    workers.emplace_back("feature-worker", [&, w] {
      auto state =
          checkin::StartWithTimeout("features-busy-" + std::to_string(w), 0s, runtime::RealClock());
      fs[w]->MirrorCheckin(*state);
      for (int i = 0; !stop.load(); ++i) {
        // Each worker walks over all four features, worker 1 taking 1, 2, 3, 0 and so on, so that
        // they meet on the same ones. The state alternates, and the attribute cycles through 0, 1
        // and 2, to keep real changes coming.
        fs[(w + i) % 4]->SetStateExtra(i % 2 ? S::kOk : S::kFailed, V::kDefault, "");
        fs[w]->SetAttribute("i", std::to_string(i % 3));
        if (i % 2)
          state->Ok();
        else
          state->Warn("w");
      }
    });
  }
  Publisher p("qx-docpulse", 7, client, ts::Ts(0));
  // 2000 ticks of simulated time, seconds 15 to 2014, run without sleeping while the workers are
  // busy.
  for (uint32_t s = 15; s < 15 + 2000; ++s) p.Tick(ts::Ts(s));
  // Must come before the joins, because the workers loop until they see it.
  stop = true;
  for (auto& w : workers) w.Join();
  log::SetLevel(log::INFO);
  EXPECT_GT(client->n.load(), 0);
}

}  // namespace
}  // namespace qx::features
