#include "agents/qx-docpulse/startup.h"

#include <optional>

#include "agents/checkin/checkin.h"
#include "agents/common/exit.h"
#include "agents/dbagent/options.h"
#include "agents/eventreporter/eventreporter.h"
#include "agents/features/features.h"
#include "agents/metricagent/options.h"
#include "agents/metricagent/startup.h"
#include "agents/qx-docpulse/dbstartup.h"
#include "agents/qx-docpulse/options.h"
#include "agents/signals/signals.h"
#include "agents/sys/apitraffic.h"
#include "agents/sys/missedticks.h"
#include "api-client/apiclient.h"
#include "config/config.h"
#include "core/runtime/mutex.h"
#include "core/runtime/oneshot.h"
#include "core/runtime/task.h"
#include "log/log.h"

namespace qx::docpulse {
namespace {

using Samples = runtime::Chan<telemetry::Sample>;
using Token = runtime::Chan<runtime::Unit>;

// A queue that exists only once the main task has made it; the cleanup may look before.
class SampleCell {
 public:
  void Fill(Samples q) {
    runtime::MutexLock l(mu_);
    q_ = std::move(q);
  }
  std::optional<Samples> Get() {
    runtime::MutexLock l(mu_);
    return q_;
  }

 private:
  runtime::Mutex mu_;
  std::optional<Samples> q_ QX_GUARDED_BY(mu_);
};

// A completion queue of one slot holding one token: a task never started counts as ended.
Token NewCompletion() {
  Token t(1);
  t.TrySend(runtime::Unit{});
  return t;
}

struct Wiring {
  // The queues of the tasks this build has; the others are made with their tasks.
  runtime::Chan<apiclient::Event> events{40};
  runtime::Chan<apiclient::Event> faultsReceived{5};
  SampleCell inSamples, outSamples;
  std::shared_ptr<polytick::Ticker> genDatabasesTicker, genTablesTicker;
  Token sendToAggrExited = NewCompletion();
  Token handleSamplesExited = NewCompletion();
  Token detectFaultsExited = NewCompletion();
  Token cancelConnectToDB{0};
  Token exitedConnectToDB{0};
  std::shared_ptr<features::Feature> explainFeature, queryFeature;
};

Wiring& W() {
  static Wiring* w = new Wiring();  // shared with the signal handler's cleanup
  return *w;
}

uint64_t Host() { return dbagent::Opts().host_id; }
const std::string& Program() { return config::Global().Name; }

// Runs `body` with a subscription of the main ticker under `name`, withdrawn on every way out.
void WithSubscription(const std::string& name,
                      const std::function<void(const runtime::Chan<runtime::Time>&)>& body) {
  auto sub = metricagent::MainTicker()->Subscribe(name);
  struct Withdraw {
    std::shared_ptr<polytick::Subscriber> s;
    ~Withdraw() { s->Unsubscribe(); }
  } withdraw{sub};
  body(sub->C());
}

// The ordered shutdown: stop the tickers, wait until every tick-driven task has ended, then
// drain the sample pipeline in the order data flows.
bool Cleanup(const signals::Signal&, agentsignals::StageCell& stage) {
  Wiring& w = W();
  Token severed(0);
  severed.Close();  // no capture-agent link to stop in this build
  auto main = metricagent::MainTicker();
  stage.Set("main ticker (interval 1s, offset 1s)");
  if (main) main->Stop();
  if (w.genDatabasesTicker) w.genDatabasesTicker->Stop();
  if (w.genTablesTicker) w.genTablesTicker->Stop();
  w.cancelConnectToDB.Close();
  if (w.genDatabasesTicker) w.genDatabasesTicker->FinishCh().Wait();
  if (w.genTablesTicker) w.genTablesTicker->FinishCh().Wait();
  if (main) main->FinishCh().Wait();
  if (auto in = w.inSamples.Get()) in->Close();
  (void)w.detectFaultsExited.Recv();
  if (auto out = w.outSamples.Get()) out->Close();
  stage.Set("sendToAggrExited");
  (void)w.sendToAggrExited.Recv();
  stage.Set("connectionSevered");
  (void)severed.Recv();
  stage.Set("handleSamples");
  (void)w.handleSamplesExited.Recv();
  stage.Set("exitedConnectToDB");
  (void)w.exitedConnectToDB.Recv();
  return true;
}

void configInit() {
  config::Config& registry = config::Global();
  ApplyIdentity(registry);
  registry.Init();
  RegisterOptions(registry);
  metricagent::ConfigInit();
  DeriveSettings();
}

// The fault stage's place until fault detection exists: every sample passes unchanged.
void StartPassThrough(Samples in, Samples out) {
  (void)W().detectFaultsExited.TryRecv();  // take the token out before the task starts
  Token exited = W().detectFaultsExited;
  runtime::Go("detectFaults", [in, out, exited] {
    auto state = checkin::StartWithTimeout("detectFaults", std::chrono::seconds(0));
    checkin::ExitOnScopeEnd exit_state(state);
    while (auto s = in.Recv()) {
      if (!out.Send(std::move(*s))) break;
    }
    exited.Close();
  });
}

// Logs "fault high-alert period ended" once, at the first tick more than `fault-duration`
// after the last fault announced by another agent.
void StartFaultAlerts(const runtime::Chan<apiclient::Event>& received) {
  runtime::Go("sendFaults", [received] {
    auto state = checkin::StartWithTimeout("sendFaults", std::chrono::seconds(0));
    checkin::ExitOnScopeEnd exit_state(state);
    WithSubscription("sendFaults", [&](const runtime::Chan<runtime::Time>& ticks) {
      runtime::Time last_tick = runtime::RealClock().Now();
      std::optional<runtime::Time> last_fault;
      bool alert = false;
      const auto limit = metricagent::Opts().fault_duration;
      for (;;) {
        std::optional<runtime::Time> tick;
        std::optional<apiclient::Event> fault;
        int k = runtime::Select().Recv(received, &fault).Recv(ticks, &tick).Wait();
        if (k == 0) {
          if (fault) last_fault = last_tick;
          continue;
        }
        if (!tick) return;
        last_tick = *tick;
        const auto since = last_fault ? *tick - *last_fault : runtime::Duration::max();
        if (since > limit && alert) log::Println("fault high-alert period ended");
        state->Ok();
        alert = since <= limit;
      }
    });
  });
}

void StartTasks(Samples in, Samples out) {
  auto api = metricagent::APIClient();
  const std::string token = metricagent::Opts().api_token;
  metricagent::GoRobust("SendLoop", [token] {
    WithSubscription("SendLoop",
                     [&](const auto& ticks) { checkin::SendLoop(token, Host(), ticks); });
  });
  auto main = metricagent::MainTicker();
  auto dbs = W().genDatabasesTicker, tables = W().genTablesTicker;
  metricagent::GoRobust("GetMissedMultiticks", [out, main, dbs, tables] {
    checkin::Update("sys.GetMissedMultiticks", checkin::kStarted, "");
    auto dry = main->DrySubscribe("GetMissedMultiticks");
    struct End {
      std::shared_ptr<polytick::Subscriber> s;
      ~End() {
        s->Unsubscribe();
        checkin::Update("sys.GetMissedMultiticks", checkin::kExited, "");
      }
    } end{dry};
    sys::GetMissedMultiticks(out, Host(), Program(), {main, dbs, tables});
  });
  metricagent::GoRobust("GetApiTraffic", [out] {
    auto state = checkin::StartWithTimeout("GetApiTraffic", std::chrono::seconds(0));
    checkin::ExitOnScopeEnd exit_state(state);
    WithSubscription("GetApiTraffic", [&](const auto& ticks) {
      sys::GetApiTraffic(out, Host(), Program(), ticks, *state);
    });
  });
  (void)W().sendToAggrExited.TryRecv();
  metricagent::SendToAggregator(Program(), out, W().sendToAggrExited);
  auto events = W().events;
  auto event_client = eventreporter::FromAPIClient(api);
  metricagent::GoRobust("sendEvents", [events, event_client] {
    checkin::Update("sendEvents", checkin::kStarted, "");
    struct End {
      ~End() { checkin::Update("sendEvents", checkin::kExited, ""); }
    } end;
    eventreporter::RegisterThrottle("Database Connection Error");
    WithSubscription("sendEvents", [&](const auto& ticks) {
      eventreporter::ReportEvents(*event_client, events, ticks,
                                  metricagent::Opts().event_resend_period);
    });
  });
  StartFaultAlerts(W().faultsReceived);
  checkin::Update("faultTracker.Start", checkin::kStarted, "");
  StartPassThrough(in, out);
}

}  // namespace

void initFeatures(const std::shared_ptr<polytick::Ticker>& ticker) {
  using features::ServiceState;
  metricagent::InitFeatures(ticker);
  const Options& o = Opts();
  W().queryFeature = features::Register("Query Metrics", "Off-host query metrics");
  W().queryFeature->SetState(o.enable_offhost.Is("false") ? ServiceState::kDisabled
                                                          : ServiceState::kInitializing);
  W().explainFeature = features::Register("Explain Query Samples", "Explain query samples");
  W().explainFeature->SetState(o.enable_explains.Is("false") ? ServiceState::kDisabled
                                                             : ServiceState::kInitializing);
  features::Register("DB Processlist", "Processlist")
      ->SetState(o.enable_processlist ? ServiceState::kInitializing : ServiceState::kDisabled);
}

void Main() {
  common::CatchPanic([] {
    common::InstallTaskFailureHandler();
    Wiring& w = W();
    // Made before the options are read: get-databases-int and get-tables-int change nothing.
    w.genDatabasesTicker = polytick::New(std::chrono::seconds(47), std::chrono::seconds(1));
    w.genTablesTicker = polytick::New(std::chrono::seconds(53), std::chrono::seconds(1));
    metricagent::SetCleanup(Cleanup);
    configInit();
    const size_t n = static_cast<size_t>(Opts().sample_queue_size);
    Samples in(n), out(n);
    w.inSamples.Fill(in);
    w.outSamples.Fill(out);
    initFeatures(metricagent::MainTicker());
    StartTasks(in, out);
    // The database half: connect, check, learn the role and start its collectors (their
    // hooks fill in as they are built). Without a database the main task idles until a signal.
    DatabaseSettings db = DatabaseSettings::FromOptions();
    db.explain_feature = w.explainFeature;
    db.query_feature = w.queryFeature;
    (void)StartDatabase(w.cancelConnectToDB, w.exitedConnectToDB, DatabaseHooks{}, db);
    runtime::OneShot().Wait();
  });
  ::_exit(0);  // not reached
}

}  // namespace qx::docpulse
