// What the main task hands each component it wires: every dependency a component shares with
// the rest of the process (a cache, a store, a latch, a task starter) comes in its record, and
// a record given without one is refused before the component does anything, naming the record
// and the dependency. Each case gives the component all the rest, with inputs that end a run at
// once, so that a component that went on without the dependency returns (or fails) instead.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/common/sendstuff/sendstuff.h"
#include "agents/mongo/samples/handler.h"
#include "agents/mongo/size/size.h"
#include "agents/qx-docpulse/statements/profiler/poller/poller.h"
#include "agents/qx-docpulse/statements/slowlog/slowlog.h"
#include "agents/qx-docpulse/variables/variables.h"
#include "api-client/apiclient.h"
#include "core/polytick/polytick.h"
#include "core/runtime/clock.h"
#include "core/runtime/task.h"

namespace qx::docpulse {
namespace {

using namespace std::chrono_literals;

std::pair<std::string, bool> NoVar(const std::string&) { return {"", false}; }

// A resolver that finds every name as itself.
class Names final : public hostvars::NameResolver {
 public:
  runtime::Result<std::string> LookupCNAME(const std::string& host) override { return host; }
  runtime::Result<std::vector<std::string>> LookupAddr(const std::string&) override {
    return std::vector<std::string>{};
  }
};

class MainWiring : public ::testing::Test {
 protected:
  MainWiring() { ticker_->Stop(); }

  slowlog::Poller Slowlog() {
    slowlog::Poller p;
    p.one_sec = ticker_;
    p.state = checkin::StartWithTimeout("wiringSlowlog", 0s, clock_);
    p.host_var = NoVar;
    p.clock = &clock_;
    return p;
  }
  profilerpoller::Poller Profiler() {
    profilerpoller::Poller p;
    p.one_sec = ticker_;
    p.database_names = [] { return std::make_pair(uint64_t{0}, nullptr); };
    p.host_var = NoVar;
    p.windows = &windows_;
    p.clock = &clock_;
    return p;
  }
  sendstuff::SenderDeps Sender() {
    return {.cache = &cache_, .intn = [](int64_t) { return 0; }};
  }
  void RunSender(const sendstuff::SenderDeps& deps) {
    runtime::Chan<sendstuff::Variables> vars(1);
    vars.Close();
    sendstuff::SendVarsToAPI(vars, *api_, 7, *ticker_, true, clock_, deps);
  }
  variables::Settings Variables() {
    variables::Settings s;
    s.clusters = &clusters_;
    s.clock = &clock_;
    return s;
  }
  variables::Sources Sources() {
    variables::Sources s;
    s.resolver = &names_;
    return s;
  }
  void RunVariables(const variables::Sources& sources, const variables::Settings& s) {
    runtime::Chan<variables::Variables> out(1);
    runtime::Chan<runtime::Time> ticks(1);
    ticks.Close();
    variables::getVariables(out, ticks, sources, s);
  }
  samples::HandleConfig Handler() {
    samples::HandleConfig c;
    c.query_samples = metricagent::QuerySampleQueue(1);
    c.query_samples.Close();
    c.latch = &latch_;
    c.rejected_databases = &rejected_;
    c.clock = &clock_;
    return c;
  }
  size::Settings Sizes() {
    size::Settings s;
    s.go = [](const std::string&, const std::function<void()>&) {};
    s.clock = &clock_;
    return s;
  }
  void RunSizes(const size::Settings& s) {
    size::GetTableData({}, false, ticker_, ticker_, ticker_, nullptr, s);
  }

  runtime::ManualClock clock_;
  std::shared_ptr<polytick::Ticker> ticker_ = polytick::New(1s, 0s, clock_);
  std::shared_ptr<apiclient::Client> api_ = apiclient::NewClient("tok");
  profilerpoller::WindowStore windows_;
  sendstuff::Cache cache_;
  docpulse::ClusterNameIDCache clusters_;
  Names names_;
  samples::ExplainLatch latch_;
  samples::RejectedDatabases rejected_;
};

TEST_F(MainWiring, AMissingDependencyIsRefused) {
  const struct {
    const char* panic;
    std::function<void()> run;
  } cases[] = {
      {"slowlog::Poller: no host_var given",
       [&] {
         auto p = Slowlog();
         p.host_var = nullptr;
         slowlog::GetSlowlogQueryMetrics(p);
       }},
      {"profilerpoller::Poller: no windows given",
       [&] {
         auto p = Profiler();
         p.windows = nullptr;
         profilerpoller::GetProfilerQueryMetrics(p);
       }},
      {"profilerpoller::Poller: no host_var given",
       [&] {
         auto p = Profiler();
         p.host_var = nullptr;
         profilerpoller::GetProfilerQueryMetrics(p);
       }},
      {"profilerpoller::Poller: no database_names given",
       [&] {
         auto p = Profiler();
         p.database_names = nullptr;
         profilerpoller::GetProfilerQueryMetrics(p);
       }},
      {"sendstuff::SenderDeps: no cache given",
       [&] {
         auto d = Sender();
         d.cache = nullptr;
         RunSender(d);
       }},
      {"sendstuff::SenderDeps: no intn given",
       [&] {
         auto d = Sender();
         d.intn = nullptr;
         RunSender(d);
       }},
      {"variables::Settings: no clusters given",
       [&] {
         auto s = Variables();
         s.clusters = nullptr;
         RunVariables(Sources(), s);
       }},
      {"variables::Sources: no resolver given",
       [&] {
         auto src = Sources();
         src.resolver = nullptr;
         RunVariables(src, Variables());
       }},
      {"samples::HandleConfig: no latch given",
       [&] {
         auto c = Handler();
         c.latch = nullptr;
         samples::Handle(c);
       }},
      {"samples::HandleConfig: no rejected_databases given",
       [&] {
         auto c = Handler();
         c.rejected_databases = nullptr;
         samples::Handle(c);
       }},
      {"size::Settings: no go given",
       [&] {
         auto s = Sizes();
         s.go = nullptr;
         RunSizes(s);
       }},
  };
  for (const auto& tc : cases) {
    try {
      tc.run();
      ADD_FAILURE() << "taken without: " << tc.panic;
    } catch (const runtime::PanicError& e) {
      EXPECT_STREQ(e.what(), tc.panic);
    }
  }
}

// The records as the main task fills them are taken: each component above, given everything,
// runs and ends with its inputs.
TEST_F(MainWiring, ACompleteRecordIsTaken) {
  RunSender(Sender());
  RunVariables(Sources(), Variables());
  samples::Handle(Handler());
  RunSizes(Sizes());
}

}  // namespace
}  // namespace qx::docpulse
