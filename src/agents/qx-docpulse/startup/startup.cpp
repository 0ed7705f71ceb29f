#include "agents/qx-docpulse/startup/startup.h"

#include <optional>

#include "agents/afd/tracker/alerts.h"
#include "agents/afd/tracker/tracker.h"
#include "agents/checkin/checkin.h"
#include "agents/common/exit/exit.h"
#include "agents/common/sendstuff/sendstuff.h"
#include "agents/dbagent/options/options.h"
#include "agents/dbagent/samples/samplestats.h"
#include "agents/dbagent/tags/processtags.h"
#include "agents/eventreporter/eventreporter.h"
#include "agents/features/features.h"
#include "agents/metricagent/intake/sampleintake.h"
#include "agents/metricagent/options/options.h"
#include "agents/metricagent/startup/startup.h"
#include "agents/metricagent/upload/sampleupload.h"
#include "agents/mongo/faults/faults.h"
#include "agents/mongo/processlist/processlist.h"
#include "agents/mongo/samples/handler.h"
#include "agents/mongo/size/size.h"
#include "agents/queries/digestqueue.h"
#include "agents/qx-docpulse/config-server/balancer.h"
#include "agents/qx-docpulse/db/dbstartup.h"
#include "agents/qx-docpulse/options/options.h"
#include "agents/qx-docpulse/replset/replset.h"
#include "agents/qx-docpulse/router/connpool.h"
#include "agents/qx-docpulse/serverinfo/serverinfo.h"
#include "agents/qx-docpulse/statements/profiler/poller/poller.h"
#include "agents/qx-docpulse/statements/slowlog/slowlog.h"
#include "agents/qx-docpulse/statements/top/top.h"
#include "agents/qx-docpulse/status/statuspoll.h"
#include "agents/qx-docpulse/variables/variables.h"
#include "agents/signals/signals.h"
#include "agents/sys/apitraffic.h"
#include "agents/sys/missedticks.h"
#include "api-client/apiclient.h"
#include "config/config.h"
#include "core/runtime/mutex.h"
#include "core/runtime/oneshot.h"
#include "core/runtime/taskgroup.h"
#include "core/uptime/uptime.h"
#include "log/log.h"

namespace qx::docpulse {
namespace {

using Samples = runtime::Chan<telemetry::Sample>;
using metricagent::CheckIn;
using metricagent::ProgramClock;  // given to every component wired here
using metricagent::Start;
using metricagent::Subscription;
using metricagent::Task;
using metricagent::TaskEnv;

// A value that exists only once the main task has made it; the cleanup may look before and
// then finds the empty value (no queue, or a null pointer).
template <class V>
class Cell {
 public:
  void Fill(V v) {
    runtime::MutexLock l(mu_);
    v_ = std::move(v);
  }
  V Get() {
    runtime::MutexLock l(mu_);
    return v_;
  }

 private:
  runtime::Mutex mu_;
  V v_ QX_GUARDED_BY(mu_);
};

// The current-operations collector's view of the digest queue.
class ProcesslistDigests final : public processlist::DigestQueue {
 public:
  explicit ProcesslistDigests(std::shared_ptr<queries::DigestQueue> q) : q_(std::move(q)) {}
  int QueueQueryDigest(const apiclient::Query& query) override {
    return q_->QueueQueryDigest(query);
  }

 private:
  std::shared_ptr<queries::DigestQueue> q_;
};

struct Wiring {
  // The queues of the tasks this build has; the others are made with their tasks.
  runtime::Chan<apiclient::Event> events{40};
  // Records for the capture agent (the profiler threshold, from the server-info sender started
  // once the database is connected), and the samples it sends.
  runtime::Chan<common::MetricAgentData> serverInfo{512};
  metricagent::QuerySampleQueue querySamples{256};
  Cell<std::optional<common::LinkQueues>> connectToSnifferCloser;  // once the link is made
  runtime::Chan<apiclient::Event> faultsToSend{5};
  runtime::Chan<apiclient::Event> faultsReceived{5};
  runtime::Chan<sendstuff::Variables> variables{10};  // host variables, collector to sender
  Cell<std::optional<Samples>> inSamples, outSamples;
  std::shared_ptr<polytick::Ticker> genDatabasesTicker, genTablesTicker;
  runtime::Chan<runtime::Unit> cancelConnectToDB{0};
  runtime::Chan<runtime::Unit> exitedConnectToDB{0};
  std::shared_ptr<features::Feature> explainFeature, queryFeature, processlistFeature;
  // Samples past the explainer, to the uploader; closed when the uploader has ended.
  metricagent::QuerySampleQueue explainedSamples{256};
  runtime::Chan<runtime::Unit> uploaderDone{0};
  Cell<std::shared_ptr<queries::DigestQueue>> digests;  // producers that start before see none
};

Wiring& W() {
  static Wiring* w = new Wiring();  // shared with the signal handler's cleanup
  return *w;
}

uint64_t Host() { return dbagent::Opts().host_id; }
const std::string& Program() { return config::Global().Name; }

// The fault stage's record: between the inbound and the outbound sample queues. Its end is the
// task's completion in the group, which the cleanup awaits.
faults::StageConfig FaultStage(const Samples& in, const Samples& out) {
  faults::StageConfig c{in,
                        out,
                        W().events,
                        W().faultsToSend,
                        "mongo.status.opcounters.total",
                        {"mongo.status.inflight_ops.total", "mongo.connpool.totals.inuse"},
                        "mongo.status.pellucor_faults",
                        "MongoDB Server",
                        {}};
  c.DisablePileUpDetector = Opts().disable_pileup_detector;
  c.SendFaults = Opts().send_faults;
  c.clock = &ProgramClock();
  c.Uptime = uptime::Get;
  return c;
}

// The fault files shared with the other agents in the log directory; the tracker's two loops
// end when the main ticker stops.
void StartFaultTracker() {
  auto t = std::make_shared<tracker::Tracker>();
  t->NotifyDir = metricagent::Opts().log_dir;
  t->Interlude = metricagent::Opts().fault_interlude;
  t->FaultFileName = Program() + "-%s.fault";
  t->Host = Host();
  t->AgentName = Program();
  checkin::Update("faultTracker.Start", checkin::kStarted, "", ProgramClock());
  auto main = metricagent::MainTicker();
  auto first = main->Subscribe("faultTracker1");
  auto second = main->Subscribe("faultTracker2");
  t->Start(first, second, W().faultsToSend, W().faultsReceived, ProgramClock());
}

// The sample path: with explaining on, the explainer sits between the query samples and the
// uploader (and starts first); otherwise the uploader reads the query samples itself.
// Explaining waits for the process-wide decision, made after connecting (or at once when
// explains are off). The uploader's check-in drives the feature "Query Samples".
std::vector<Task> SampleRows(const Samples& out) {
  const bool explain = !Opts().enable_explains.Is("false");
  if (!explain) samples::GlobalExplainLatch().Decide(false);
  auto upload_from = explain ? W().explainedSamples : W().querySamples;
  auto done = W().uploaderDone;
  auto feature = metricagent::QuerySamplesFeature();
  Task uploader{"sendQuerySamplesToAPI", Start::kRunner, CheckIn::State("sendQuerySamplesToAPI"),
                Subscription::Ticks("sendQuerySamplesToAPI"),
                [upload_from, done, feature](TaskEnv& e) {
                  if (feature) feature->MirrorCheckin(*e.state);
                  metricagent::SendQuerySamplesToAPI(upload_from, *e.sub, *e.state,
                                                     metricagent::UploadConfigFromOptions());
                  done.Close();
                }};
  if (!explain) return {uploader};
  samples::HandleConfig c;
  c.querySamples = W().querySamples;
  c.explained = W().explainedSamples;
  c.uploaderDone = done;
  c.outSamples = out;
  c.feature = W().explainFeature;
  c.target = []() -> std::shared_ptr<samples::ExplainTarget> {
    auto conn = mongoconnector::GetConnector();
    if (!conn) return nullptr;
    return std::make_shared<samples::ConnectorTarget>(conn);
  };
  const auto& m = metricagent::Opts();
  c.withhold = m.disable_sampling_text || !m.query_comment_pattern.empty();
  c.maxSampleSlots = dbagent::Opts().max_sample_slots;
  c.host = Host();
  c.clock = &ProgramClock();
  return {{"handleSamples", Start::kRunner, CheckIn::Update("handleSamples"), Subscription::None(),
           [c](TaskEnv&) { samples::Handle(c); }},
          uploader};
}

// The one digest queue: its sender uploads on the main ticker's "DigestQueue" ticks and ends
// when they stop. The options were checked at start-up (CheckDigestQueueOptions).
void StartDigestQueue() {
  auto sub = metricagent::MainTicker()->Subscribe("DigestQueue");
  auto q = queries::NewDigestQueue(
      2000, metricagent::Opts().max_query_slots, metricagent::Opts().query_obfuscation,
      queries::FromAPIClient(metricagent::APIClient()), sub->C(), [sub] { sub->Unsubscribe(); },
      ProgramClock(), [sub](bool on) { sub->SetPeriod(on ? 1 : 0, 0); });
  if (!q.ok()) common::Fatalln(common::kExitFatal, "digest queue:", q.error().message());
  W().digests.Fill(*q);
}

// The long-running tasks, in starting order.
//
// To add a task, add a row: its name, how it starts (kRunner: restarted after a failure;
// kPlain: a failure ends the process; kOwn: a component that starts its own tasks), its
// check-in, its main-ticker subscription and what it runs, for example
//
//   {"getStatus", Start::kRunner, CheckIn::Update("getStatus"), Subscription::Ticks("getStatus"),
//    [in, events](TaskEnv& e) { ...poll(in, events, e.ticks)... }},
//
// A task driven by ticks needs nothing more: stopping the tickers at shutdown ends it. A task
// that drains a queue also gets its two steps in CleanupPlan() below, at its place in the data
// flow: close its input, await the task. Tasks that can start only once the server's role is
// known are rows too, started with metricagent::StartTask from their hook (DatabaseHooks).
std::vector<Task> TaskTable(const Samples& in, const Samples& out) {
  const std::string token = metricagent::Opts().api_token;
  auto main = metricagent::MainTicker();
  auto dbs = W().genDatabasesTicker, tables = W().genTablesTicker;
  auto events = W().events;
  auto received = W().faultsReceived;
  auto event_client = eventreporter::FromAPIClient(metricagent::APIClient());
  auto api = metricagent::APIClient();
  auto variables = W().variables;
  std::vector<Task> rows = {
      {"SendLoop", Start::kRunner, CheckIn::None(), Subscription::Ticks("SendLoop"),
       [token](TaskEnv& e) {
         checkin::SendLoop(token, Host(), e.ticks, ProgramClock(),
                           [sub = e.sub](int64_t n) { sub->SetPeriod(n, 0); });
       }},
      {"GetMissedMultiticks", Start::kRunner, CheckIn::Update("sys.GetMissedMultiticks"),
       Subscription::Dry("GetMissedMultiticks"),
       [out, main, dbs, tables](TaskEnv& e) {
         sys::GetMissedMultiticksOnWorker(out, Host(), Program(), {main, dbs, tables},
                                          ProgramClock(), runtime::SharedWorker(), e.end);
       },
       /*on_worker=*/true},
      {"GetApiTraffic", Start::kRunner, CheckIn::State("GetApiTraffic"),
       Subscription::Ticks("GetApiTraffic"),
       [out](TaskEnv& e) {
         sys::GetApiTrafficOnWorker(out, Host(), Program(), e.sub, e.state, runtime::SharedWorker(),
                                    e.end);
       },
       /*on_worker=*/true},
      metricagent::SendToAggregator(Program(), out),
      {"sendEvents", Start::kRunner, CheckIn::Update("sendEvents"),
       Subscription::Ticks("sendEvents"),
       [events, event_client](TaskEnv& e) {
         eventreporter::RegisterThrottle("Database Connection Error");
         eventreporter::ReportEvents(*event_client, events, e.ticks,
                                     metricagent::Opts().event_resend_period, {},
                                     [sub = e.sub](bool on) { sub->SetPeriod(on ? 1 : 0, 0); });
       }},
      {"DigestQueue", Start::kOwn, CheckIn::None(), Subscription::None(),
       [](TaskEnv&) { StartDigestQueue(); }},
      {"sendFaults", Start::kPlain, CheckIn::State("sendFaults"), Subscription::Ticks("sendFaults"),
       [received](TaskEnv& e) {
         tracker::FaultAlertsOnWorker(received, e.sub, e.state, metricagent::Opts().fault_duration,
                                      ProgramClock(), runtime::SharedWorker(), e.end);
       },
       /*on_worker=*/true},
      {"faultTracker", Start::kOwn, CheckIn::None(), Subscription::None(),
       [](TaskEnv&) { StartFaultTracker(); }},
      {"detectFaults", Start::kPlain, CheckIn::State("detectFaults"), Subscription::None(),
       [stage = FaultStage(in, out)](TaskEnv&) { faults::DetectFaults(stage); }},
  };
  // Capture-agent mode: the link sends server settings and takes in query samples.
  if (Opts().enable_offhost.Is("false")) {
    auto records = W().serverInfo;
    auto samples = W().querySamples;
    rows.push_back({"connectToSniffer", Start::kOwn, CheckIn::None(), Subscription::None(),
                    [records, samples](TaskEnv&) {
                      W().connectToSnifferCloser.Fill(metricagent::ConnectToSniffer(
                          {common::GetMetricAgentDataSenderFunc(records),
                           metricagent::SampleHandler(samples, ProgramClock())},
                          ProgramClock()));
                    }});
  }
  for (auto& row : SampleRows(out)) rows.push_back(std::move(row));
  // Its own check-in and subscription: it arms its ticks only while changes are pending.
  rows.push_back({"SendVarsToAPI", Start::kRunner, CheckIn::None(), Subscription::None(),
                  [variables, api, main](TaskEnv&) {
                    sendstuff::SendVarsToAPI(variables, *api, Host(), *main,
                                             /*changed_only=*/true, ProgramClock());
                  }});
  return rows;
}

// The server-status poll, a row started once the database connection stands.
Task StatusPollTask(std::shared_ptr<mongoconnector::MongoDBConnector> conn, const Samples& in) {
  auto events = W().events;
  return {"getStatus", Start::kRunner, CheckIn::Update("getStatus"),
          Subscription::Ticks("getStatus"), [conn, in, events](TaskEnv& e) {
            StatusPollSettings s = StatusPollSettings::FromOptions();
            s.clock = &ProgramClock();
            getStatus(*conn, in, events, e.ticks, s);
          }};
}

// The rows of the role's trackers, started once the role is known: the balancer trackers on a
// config server, the connection-pool collector on a router.
std::vector<Task> RoleTrackerTasks(const RoleWiring& r, const Samples& in) {
  auto conn = r.conn;
  auto events = W().events;
  if (r.role == ClusterRole::kConfigServer) {
    auto changes = r.repl_status_changes;
    return {
        {"TrackBalancerConfig", Start::kRunner, CheckIn::Update("TrackBalancerConfig"),
         Subscription::Ticks("TrackBalancerConfig"),
         [conn, in, events](TaskEnv& e) {
           configserver::TrackBalancerConfig(*conn, in, events, e.ticks, {.host_id = Host()});
         }},
        {"TrackBalancerStatus", Start::kRunner, CheckIn::Update("TrackBalancerStatus"),
         Subscription::Ticks("TrackBalancerStatus"),
         [conn, in, events, changes](TaskEnv& e) {
           configserver::TrackBalancerStatus(*conn, in, events, e.ticks, changes,
                                             {.host_id = Host()});
         }},
    };
  }
  if (r.role == ClusterRole::kMongos) {
    return {{"getConnPoolStats", Start::kRunner, CheckIn::State("getConnPoolStats"),
             Subscription::Ticks("getConnPoolStats"), [conn, in](TaskEnv& e) {
               router::GetConnPoolStats(*conn, *e.state, e.ticks, in, {.host_id = Host()});
             }}};
  }
  return {};
}

// The replica-set tracker's row (roles 1 and 2, with enable-replset).
Task ReplSetTask(const RoleWiring& r, const Samples& in) {
  auto conn = r.conn;
  auto events = W().events;
  auto changes = r.repl_status_changes;
  replset::Settings s;
  s.host_id = Host();
  s.oplog_window = replset::OplogWindowReader(conn);
  s.publish = replset::CloudPublisher(metricagent::APIClient(), Host());
  return {"TrackReplSetStatus", Start::kRunner, CheckIn::Update("TrackReplSetStatus"),
          Subscription::Ticks("TrackReplSetStatus"), [conn, in, events, changes, s](TaskEnv& e) {
            replset::TrackReplSetStatus(*conn, in, events, e.ticks, changes, s);
          }};
}

// The host-variables collector, once the role is known.
void StartVariables(const RoleWiring& w) {
  variables::Settings s;
  s.period = variables::Period(Opts().update_variables);
  s.enable_replset = Opts().enable_replset;
  s.clock = &ProgramClock();
  auto api = metricagent::APIClient();
  s.api = api.get();
  auto out = W().variables;
  metricagent::StartTask({"getVariables", Start::kRunner, CheckIn::Update("getVariables"),
                          Subscription::Ticks("getVariables"), [w, s, api, out](TaskEnv& e) {
                            variables::getVariables(out, e.ticks,
                                                    variables::MongoSources(w.conn, w.role), s);
                          }});
}

// The rows of the collectors that need the connected server, started from their hooks.
Task ProcesslistRow(const Samples& out, std::shared_ptr<mongoconnector::MongoDBConnector> conn) {
  processlist::Collector c;
  c.out = out;
  c.events = W().events;
  if (auto q = W().digests.Get()) c.digests = std::make_shared<ProcesslistDigests>(q);
  c.connections = slowlog::ProcesslistConnections();
  c.track_connections = Opts().enable_offhost.Is("slow-log");
  c.long_running_threshold = Opts().long_running_event_threshold;
  c.conn = processlist::FromConnector(std::move(conn));
  c.host_id = Host();
  c.clock = &ProgramClock();
  auto feature = W().processlistFeature;
  return {"getProcesslist", Start::kRunner, CheckIn::State("getProcesslist"),
          Subscription::Ticks("getProcesslist"), [c, feature](TaskEnv& e) mutable {
            if (feature) feature->MirrorCheckin(*e.state);
            c.ticks = e.ticks;
            c.state = e.state;
            processlist::GetProcesslist(c);
          }};
}

// A component row: GetTableData starts its three tasks under the runner itself.
Task SizesRow(const Samples& out, std::shared_ptr<mongoconnector::MongoDBConnector> conn) {
  size::Settings s;
  s.tables_per_int = Opts().get_tables_per_int;
  s.table_data_per_int = Opts().get_table_data_per_int;
  s.top_table_limit = metricagent::Opts().top_table_limit;
  s.top_schema_limit = metricagent::Opts().top_schema_limit;
  s.time_size_abort = Opts().time_size_abort;
  s.host_id = Host();
  s.api = metricagent::APIClient();
  s.clock = &ProgramClock();
  const bool force = Opts().enable_tablesize.Is("true");
  auto server = size::FromConnector(std::move(conn));
  auto dbs = W().genDatabasesTicker, tables = W().genTablesTicker;
  return {"GetTableData", Start::kOwn, CheckIn::None(), Subscription::None(),
          [out, force, dbs, tables, server, s](TaskEnv&) {
            size::GetTableData(out, force, dbs, tables, metricagent::MainTicker(), server, s);
          }};
}

// The pollers' sample task: their events through sample selection into the digest queue and
// the query samples.
std::function<void(dbagent::EventQueue)> SampleTask(bool digestTruncationCounts) {
  return [digestTruncationCounts](dbagent::EventQueue events) {
    dbagent::SampleStats(events, W().digests.Get(), W().querySamples, digestTruncationCounts,
                         ProgramClock());
  };
}

// The query-tag sender (role 1, a polling mode other than "top", enable-query-tags).
Task TagSenderRow(runtime::Chan<queries::QueryTag> tags, const Samples& out) {
  return {"ProcessTags", Start::kPlain, CheckIn::State("ProcessTags"),
          Subscription::Ticks("ProcessTags"), [tags, out](TaskEnv& e) {
            dbagent::ResultLogger results;
            dbagent::ProcessTags(tags, e.ticks, metricagent::APIClient(), results, Program(), out,
                                 dbagent::TagSettings::FromOptions(), ProgramClock());
          }};
}

// The server-log poller's row (role 1, enable-offhost "slow-log"). Its own subscription under
// the same name replaces the wrapper's.
Task SlowlogPollerRow(const Samples& out, std::shared_ptr<mongoconnector::MongoDBConnector> conn,
                      runtime::Chan<queries::QueryTag> tags) {
  slowlog::Poller p;
  p.query_tags = tags;
  p.sample_task = SampleTask(true);
  p.out_metrics = out;
  p.one_sec = metricagent::MainTicker();
  p.source = slowlog::FromConnector(std::move(conn));
  p.client = eventreporter::FromAPIClient(metricagent::APIClient());
  p.metrics = queries::Settings::FromOptions();
  p.clock = &ProgramClock();
  auto feature = W().queryFeature;
  return {"GetSlowlogQueryMetrics", Start::kRunner, CheckIn::State("GetSlowlogQueryMetrics"),
          Subscription::Ticks("GetSlowlogQueryMetrics"), [p, feature](TaskEnv& e) mutable {
            if (feature) feature->MirrorCheckin(*e.state);
            p.state = e.state;
            slowlog::GetSlowlogQueryMetrics(p);
          }};
}

// The off-host query pollers of the modes "profiler" and "top", started on a data server.
Task ProfilerRow(const Samples& out, std::shared_ptr<mongoconnector::MongoDBConnector> conn,
                 runtime::Chan<queries::QueryTag> tags) {
  auto feature = W().queryFeature;
  auto server = profiler::FromConnector(std::move(conn));
  return {"GetProfilerQueryMetrics", Start::kRunner, CheckIn::State("GetProfilerQueryMetrics"),
          Subscription::Dry("GetProfilerQueryMetrics"), [out, feature, server, tags](TaskEnv& e) {
            if (feature) feature->MirrorCheckin(*e.state);
            profiler::Poller p;
            p.outMetrics = out;
            p.oneSec = metricagent::MainTicker();
            p.checkinState = e.state;
            p.allowed = profiler::NewAllowBlockProfilerGateKeeper(
                Opts().profiler_allow_dbs.Items(), Opts().profiler_block_dbs.Items());
            p.server = server;
            p.client = eventreporter::FromAPIClient(metricagent::APIClient());
            p.metrics = queries::Settings::FromOptions();
            p.queryTags = tags;
            p.sampleTask = SampleTask(false);
            p.clock = &ProgramClock();
            profiler::GetProfilerQueryMetrics(p);
          }};
}

Task TopRow(const Samples& out, std::shared_ptr<mongoconnector::MongoDBConnector> conn) {
  auto feature = W().queryFeature;
  top::Settings s{Host(), top::FromConnector(std::move(conn))};
  return {"GetTopQueryMetrics", Start::kRunner, CheckIn::State("GetTopQueryMetrics"),
          Subscription::Ticks("GetTopQueryMetrics"), [out, feature, s](TaskEnv& e) {
            if (feature) feature->MirrorCheckin(*e.state);
            top::GetTopQueryMetrics(out, e.ticks, *e.state, s);
          }};
}

DatabaseHooks Hooks(const Samples& out) {
  DatabaseHooks h;
  h.processlist = [out](const RoleWiring& rw) {
    metricagent::StartTask(ProcesslistRow(out, rw.conn));
  };
  h.sizes = [out](const RoleWiring& rw) { metricagent::StartTask(SizesRow(out, rw.conn)); };
  h.query_poller = [out](const RoleWiring& rw) {
    const auto& mode = Opts().enable_offhost;
    if (mode.Is("top")) {
      metricagent::StartTask(TopRow(out, rw.conn));
      return;
    }
    runtime::Chan<queries::QueryTag> tags;  // none: query tags are off
    if (dbagent::Opts().enable_query_tags) {
      tags = runtime::Chan<queries::QueryTag>(queries::kQueryTagQueueSize);
      metricagent::StartTask(TagSenderRow(tags, out));
      log::Println("Query Tags enabled");
    }
    if (mode.Is("profiler")) {
      metricagent::StartTask(ProfilerRow(out, rw.conn, tags));
    } else {
      metricagent::StartTask(SlowlogPollerRow(out, rw.conn, tags));
    }
  };
  return h;
}

// The ordered shutdown: stop the tickers and wait until every tick-driven task has withdrawn
// its subscription, then close the sample queues in the order data flows, each followed by
// the wait for the task that drains it. A part not made yet is passed over; a task never
// started counts as ended.
runtime::ShutdownPlan CleanupPlan() {
  Wiring& w = W();
  auto main = metricagent::MainTicker();
  auto dbs = w.genDatabasesTicker, tables = w.genTablesTicker;
  auto finished = [](const std::shared_ptr<polytick::Ticker>& t) {
    return [t] {
      return t ? runtime::Chan<runtime::Unit>(t->FinishCh().C()) : runtime::Chan<runtime::Unit>();
    };
  };
  runtime::ShutdownPlan plan;
  plan.Stage("main ticker (interval 1s, offset 1s)")
      // The capture-agent link is asked to stop first and awaited once the aggregator is done.
      .Do([&w] {
        if (auto link = w.connectToSnifferCloser.Get()) link->exitRequest.Close();
      })
      .Do([main, dbs, tables, cancel = w.cancelConnectToDB] {
        for (const auto& t : {main, dbs, tables}) {
          if (t) t->Stop();
        }
        cancel.Close();
      })
      .Await(finished(dbs))
      .Await(finished(tables))
      .Await(finished(main))
      .Do([&w] {
        if (auto in = w.inSamples.Get()) in->Close();
      })
      .AwaitTask("detectFaults")
      .Do([&w] {
        if (auto out = w.outSamples.Get()) out->Close();
        if (auto q = w.digests.Get()) q->Close();  // its producers have ended with the ticks
      })
      .Stage("sendToAggrExited")
      .AwaitTask("aggregator")
      .Stage("connectionSevered")
      .Await([&w] {
        auto link = w.connectToSnifferCloser.Get();  // it may have been made since
        if (!link) return runtime::Chan<runtime::Unit>();
        link->exitRequest.Close();
        return link->exitCompleted;
      })
      .Do([samples = w.querySamples] { samples.Close(); })
      .Stage("handleSamples")
      .AwaitTask("handleSamples")
      .Do([explained = w.explainedSamples] { explained.Close(); })
      .Stage("exitedConnectToDB")
      .Await([exited = w.exitedConnectToDB] { return exited; });
  return plan;
}

agentsignals::CleanupResult Cleanup(const signals::Signal&, agentsignals::StageCell& stage) {
  runtime::ShutdownResult r =
      metricagent::Tasks().Shutdown(CleanupPlan(), agentsignals::kShutdownLimit, ProgramClock(),
                                    [&stage](const std::string& s) { stage.Set(s); });
  if (!r.completed) return agentsignals::CleanupResult::TimedOut();
  return true;
}

// The digest queue remembers at least one query id.
void CheckDigestQueueOptions() {
  const int64_t slots = metricagent::Opts().max_query_slots;
  if (slots < 1) {
    common::Fatalf(common::kExitFatal,
                   "invalid value {} for flag -max-query-slots: must be at least 1", slots);
  }
}

void configInit() {
  config::Config& registry = config::Global();
  ApplyIdentity(registry);
  registry.Init();
  RegisterOptions(registry);
  metricagent::ConfigInit();
  CheckDigestQueueOptions();
  DeriveSettings();
}

}  // namespace

void initFeatures(const std::shared_ptr<polytick::Ticker>& ticker) {
  using features::ServiceState;
  metricagent::InitFeatures(ticker);
  const Options& o = Opts();
  W().queryFeature = features::Register("Query Metrics", "Off-host query metrics", ProgramClock());
  W().queryFeature->SetState(o.enable_offhost.Is("false") ? ServiceState::kDisabled
                                                          : ServiceState::kInitializing);
  W().explainFeature =
      features::Register("Explain Query Samples", "Explain query samples", ProgramClock());
  W().explainFeature->SetState(o.enable_explains.Is("false") ? ServiceState::kDisabled
                                                             : ServiceState::kInitializing);
  W().processlistFeature = features::Register("DB Processlist", "Processlist", ProgramClock());
  W().processlistFeature->SetState(o.enable_processlist ? ServiceState::kInitializing
                                                        : ServiceState::kDisabled);
}

void Main() {
  common::CatchPanic([] {
    common::InstallTaskFailureHandler();
    uptime::Start(ProgramClock());  // the connection bootstrap reads it
    Wiring& w = W();
    // Made before the options are read: get-databases-int and get-tables-int change nothing.
    w.genDatabasesTicker =
        polytick::New(std::chrono::seconds(47), std::chrono::seconds(1), ProgramClock());
    w.genTablesTicker =
        polytick::New(std::chrono::seconds(53), std::chrono::seconds(1), ProgramClock());
    metricagent::SetCleanup(Cleanup);
    configInit();
    const size_t n = static_cast<size_t>(Opts().sample_queue_size);
    Samples in(n), out(n);
    w.inSamples.Fill(in);
    w.outSamples.Fill(out);
    initFeatures(metricagent::MainTicker());
    for (auto& row : TaskTable(in, out)) metricagent::StartTask(std::move(row));
    // The database half: connect, check, learn the role and start its collectors (their
    // hooks fill in as they are built). Without a database (shutdown cancelled the attempt)
    // the main task idles until the exit.
    DatabaseSettings db = DatabaseSettings::FromOptions();
    db.explain_feature = w.explainFeature;
    db.query_feature = w.queryFeature;
    db.clock = &ProgramClock();
    db.uptime = uptime::Get;
    DatabaseHooks hooks = Hooks(out);
    hooks.status_poll = [in](const RoleWiring& r) {
      metricagent::StartTask(StatusPollTask(r.conn, in));
    };
    hooks.role_trackers = [in](const RoleWiring& r) {
      for (auto& row : RoleTrackerTasks(r, in)) metricagent::StartTask(std::move(row));
    };
    hooks.replset_tracker = [in](const RoleWiring& r) {
      metricagent::StartTask(ReplSetTask(r, in));
    };
    hooks.variables = StartVariables;
    // The explainer's go-ahead exists only when explaining is on.
    if (!Opts().enable_explains.Is("false")) {
      hooks.explain = [](bool supported) { samples::GlobalExplainLatch().Decide(supported); };
    }
    hooks.server_info = [&w](const RoleWiring& r) {
      (void)metricagent::StartTask(ServerInfoTask(w.serverInfo, NewConnectorProfileReader(r.conn)));
    };
    (void)StartDatabase(w.cancelConnectToDB, w.exitedConnectToDB, hooks, db);
    runtime::OneShot().Wait();
  });
  ::_exit(0);  // not reached
}

}  // namespace qx::docpulse
