#include "agents/qx-docpulse/startup/startup.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>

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
#include "agents/qx-docpulse/hostvars/hostvars.h"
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

// The process's services, each read once from its accessor (ReadServices) and handed to every
// component made here: a component is given what it uses and looks nothing up itself. Read
// once configInit has returned, when the options are final and the shared start-up has made
// the cloud client and the main ticker.
struct Services {
  runtime::Clock& clock;
  std::function<int32_t()> uptime;     // seconds since start
  const Options& opts;                 // this program's options
  const metricagent::Options& shared;  // the options shared with the other agents
  const dbagent::Options& query;       // the query-processing options
  uint64_t host;                       // host-id
  std::string program;                 // the program's name
  std::shared_ptr<apiclient::Client> api;
  std::shared_ptr<polytick::Ticker> main;  // the main ticker
  runtime::WorkQueue& worker;              // the shared tick worker
  // State that components share over the process's life.
  sendstuff::Cache& host_vars;
  samples::ExplainLatch& explain_latch;
  samples::RejectedDatabases& rejected_databases;
  ClusterNameIDCache& clusters;
  hostvars::ProfilerRefusal& profiler_refusal;
  hostvars::NameResolver& resolver;
  profilerpoller::WindowStore& profiler_windows;
  std::shared_ptr<processlist::ConnectionTable> connections;  // the server log's table
};

Services ReadServices(runtime::Clock& clock, config::Config& registry) {
  const dbagent::Options& query = dbagent::Opts();
  return Services{.clock = clock,
                  .uptime = uptime::Get,
                  .opts = Opts(),
                  .shared = metricagent::Opts(),
                  .query = query,
                  .host = query.host_id,
                  .program = registry.Name,
                  .api = metricagent::APIClient(),
                  .main = metricagent::MainTicker(),
                  .worker = runtime::SharedWorker(),
                  .host_vars = sendstuff::HostVars(),
                  .explain_latch = samples::GlobalExplainLatch(),
                  .rejected_databases = samples::GlobalRejectedDatabases(),
                  .clusters = ClusterNames(),
                  .profiler_refusal = hostvars::ProcessProfilerRefusal(),
                  .resolver = hostvars::SystemResolver(),
                  .profiler_windows = profilerpoller::ProcessWindows(),
                  .connections = slowlog::ProcesslistConnections()};
}

// A host variable of the cache, for the pollers' configuration checks.
std::function<std::pair<std::string, bool>(const std::string&)> HostVarOf(const Services& s) {
  return [&cache = s.host_vars](const std::string& name) { return cache.Get(name); };
}

// What the main task makes for the tasks it wires: the queues between them, the slow tickers and
// the features. Made once, before the cleanup is published, and never destroyed: the signal
// path's cleanup and the tasks hold it for the process's life.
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
  // Made by initFeatures.
  std::shared_ptr<features::Feature> explain_feature, query_feature, processlist_feature;
  std::shared_ptr<features::Feature> db_feature, query_samples_feature;  // the shared ones
  // Samples past the explainer, to the uploader; closed when the uploader has ended.
  metricagent::QuerySampleQueue explained_samples{256};
  runtime::Chan<runtime::Unit> uploader_done{0};
  Cell<std::shared_ptr<queries::DigestQueue>> digests;  // producers that start before see none
};

// The fault stage's record: between the inbound and the outbound sample queues. Its end is the
// task's completion in the group, which the cleanup awaits.
faults::StageConfig FaultStage(const Services& s, const Wiring& w, const Samples& in,
                               const Samples& out) {
  faults::StageConfig c{in,
                        out,
                        w.events,
                        w.faultsToSend,
                        "mongo.status.opcounters.total",
                        {"mongo.status.inflight_ops.total", "mongo.connpool.totals.inuse"},
                        "mongo.status.pellucor_faults",
                        "MongoDB Server",
                        {}};
  c.disable_pileup_detector = s.opts.disable_pileup_detector;
  c.send_faults = s.opts.send_faults;
  c.clock = &s.clock;
  c.uptime = s.uptime;
  return c;
}

// The fault files shared with the other agents in the log directory; the tracker's two loops
// end when the main ticker stops.
void StartFaultTracker(const Services& s, const Wiring& w) {
  auto t = std::make_shared<tracker::Tracker>();
  t->NotifyDir = s.shared.log_dir;
  t->Interlude = s.shared.fault_interlude;
  t->FaultFileName = s.program + "-%s.fault";
  t->Host = s.host;
  t->AgentName = s.program;
  checkin::Update("faultTracker.Start", checkin::kStarted, "", s.clock);
  auto first = s.main->Subscribe("faultTracker1");
  auto second = s.main->Subscribe("faultTracker2");
  t->Start(first, second, w.faultsToSend, w.faultsReceived, s.clock, s.worker);
}

// The sample path: with explaining on, the explainer sits between the query samples and the
// uploader (and starts first); otherwise the uploader reads the query samples itself.
// Explaining waits for the process-wide decision, made after connecting (or at once when
// explains are off). The uploader's check-in drives the feature "Query Samples".
std::vector<Task> SampleRows(const Services& s, const Wiring& w, const Samples& out) {
  const bool explain = !s.opts.enable_explains.Is("false");
  if (!explain) s.explain_latch.Decide(false);
  auto upload_from = explain ? w.explained_samples : w.querySamples;
  auto done = w.uploader_done;
  auto feature = w.query_samples_feature;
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
  c.query_samples = w.querySamples;
  c.explained = w.explained_samples;
  c.uploader_done = done;
  c.out_samples = out;
  c.feature = w.explain_feature;
  c.target = []() -> std::shared_ptr<samples::ExplainTarget> {
    auto conn = mongoconnector::GetConnector();  // published once connected
    if (!conn) return nullptr;
    return std::make_shared<samples::ConnectorTarget>(conn);
  };
  c.withhold = s.shared.disable_sampling_text || !s.shared.query_comment_pattern.empty();
  c.max_sample_slots = s.query.max_sample_slots;
  c.host = s.host;
  c.latch = &s.explain_latch;
  c.rejected_databases = &s.rejected_databases;
  c.clock = &s.clock;
  return {{"handleSamples", Start::kRunner, CheckIn::Update("handleSamples"), Subscription::None(),
           [c](TaskEnv&) { samples::Handle(c); }},
          uploader};
}

// The one digest queue: its sender uploads on the main ticker's "DigestQueue" ticks and ends
// when they stop. The options were checked at start-up (CheckDigestQueueOptions).
void StartDigestQueue(const Services& s, Wiring& w) {
  auto sub = s.main->Subscribe("DigestQueue");
  auto q = queries::NewDigestQueue(
      2000, s.shared.max_query_slots, s.shared.query_obfuscation, queries::FromAPIClient(s.api),
      sub->C(), [sub] { sub->Unsubscribe(); }, s.clock, polytick::SwitchOf(sub));
  if (!q.ok()) common::Fatalln(common::kExitFatal, "digest queue:", q.error().message());
  w.digests.Fill(*q);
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
std::vector<Task> TaskTable(const Services& s, Wiring& w, const Samples& in, const Samples& out) {
  const std::string token = s.shared.api_token;
  auto dbs = w.genDatabasesTicker, tables = w.genTablesTicker;
  auto events = w.events;
  auto received = w.faultsReceived;
  auto event_client = eventreporter::FromAPIClient(s.api);
  auto variables = w.variables;
  std::vector<Task> rows = {
      {"SendLoop", Start::kRunner, CheckIn::None(), Subscription::Ticks("SendLoop"),
       [token, &s](TaskEnv& e) {
         checkin::SendLoop(token, s.host, e.ticks, s.clock, polytick::PaceOf(e.sub));
       }},
      {"GetMissedMultiticks", Start::kRunner, CheckIn::Update("sys.GetMissedMultiticks"),
       Subscription::Dry("GetMissedMultiticks"),
       [out, dbs, tables, &s](TaskEnv& e) {
         sys::GetMissedMultiticksOnWorker(out, s.host, s.program, {s.main, dbs, tables}, s.clock,
                                          s.worker, e.end);
       },
       /*on_worker=*/true},
      {"GetApiTraffic", Start::kRunner, CheckIn::State("GetApiTraffic"),
       Subscription::Ticks("GetApiTraffic"),
       [out, &s](TaskEnv& e) {
         sys::GetApiTrafficOnWorker(out, s.host, s.program, e.sub, e.state, s.worker, e.end);
       },
       /*on_worker=*/true},
      metricagent::SendToAggregator(s.program, out),
      {"sendEvents", Start::kRunner, CheckIn::Update("sendEvents"),
       Subscription::Ticks("sendEvents"),
       [events, event_client, &s](TaskEnv& e) {
         eventreporter::RegisterThrottle("Database Connection Error");
         eventreporter::ReportEvents(*event_client, events, e.ticks, s.shared.event_resend_period,
                                     {}, polytick::SwitchOf(e.sub));
       }},
      {"DigestQueue", Start::kOwn, CheckIn::None(), Subscription::None(),
       [&s, &w](TaskEnv&) { StartDigestQueue(s, w); }},
      {"sendFaults", Start::kPlain, CheckIn::State("sendFaults"), Subscription::Ticks("sendFaults"),
       [received, &s](TaskEnv& e) {
         tracker::FaultAlertsOnWorker(received, e.sub, e.state, s.shared.fault_duration, s.clock,
                                      s.worker, e.end);
       },
       /*on_worker=*/true},
      {"faultTracker", Start::kOwn, CheckIn::None(), Subscription::None(),
       [&s, &w](TaskEnv&) { StartFaultTracker(s, w); }},
      {"detectFaults", Start::kPlain, CheckIn::State("detectFaults"), Subscription::None(),
       [stage = FaultStage(s, w, in, out)](TaskEnv&) { faults::DetectFaults(stage); }},
  };
  // Capture-agent mode: the link sends server settings and takes in query samples.
  if (s.opts.enable_offhost.Is("false")) {
    auto records = w.serverInfo;
    auto samples = w.querySamples;
    rows.push_back({"connectToSniffer", Start::kOwn, CheckIn::None(), Subscription::None(),
                    [records, samples, &s, &w](TaskEnv&) {
                      w.connectToSnifferCloser.Fill(metricagent::ConnectToSniffer(
                          {common::GetMetricAgentDataSenderFunc(records),
                           metricagent::SampleHandler(samples, s.clock)},
                          s.clock));
                    }});
  }
  for (auto& row : SampleRows(s, w, out)) rows.push_back(std::move(row));
  // Its own check-in and subscription: it arms its ticks only while changes are pending.
  rows.push_back({"SendVarsToAPI", Start::kRunner, CheckIn::None(), Subscription::None(),
                  [variables, &s](TaskEnv&) {
                    sendstuff::SendVarsToAPI(
                        variables, *s.api, s.host, *s.main, /*changed_only=*/true, s.clock,
                        {.cache = &s.host_vars, .intn = sendstuff::RandomIntn});
                  }});
  return rows;
}

// The server-status poll, a row started once the database connection stands.
Task StatusPollTask(const Services& s, const Wiring& w,
                    std::shared_ptr<mongoconnector::MongoDBConnector> conn, const Samples& in) {
  auto events = w.events;
  return {"getStatus", Start::kRunner, CheckIn::Update("getStatus"),
          Subscription::Ticks("getStatus"), [conn, in, events, &s](TaskEnv& e) {
            StatusPollSettings settings = StatusPollSettings::FromOptions();
            settings.clock = &s.clock;
            getStatus(*conn, in, events, e.ticks, settings);
          }};
}

// The rows of the role's trackers, started once the role is known: the balancer trackers on a
// config server, the connection-pool collector on a router.
std::vector<Task> RoleTrackerTasks(const Services& s, const Wiring& w, const RoleWiring& r,
                                   const Samples& in) {
  auto conn = r.conn;
  auto events = w.events;
  const uint64_t host = s.host;
  if (r.role == ClusterRole::kConfigServer) {
    auto changes = r.repl_status_changes;
    return {
        {"TrackBalancerConfig", Start::kRunner, CheckIn::Update("TrackBalancerConfig"),
         Subscription::Ticks("TrackBalancerConfig"),
         [conn, in, events, host](TaskEnv& e) {
           configserver::TrackBalancerConfig(*conn, in, events, e.ticks, {.host_id = host});
         }},
        {"TrackBalancerStatus", Start::kRunner, CheckIn::Update("TrackBalancerStatus"),
         Subscription::Ticks("TrackBalancerStatus"),
         [conn, in, events, changes, host](TaskEnv& e) {
           configserver::TrackBalancerStatus(*conn, in, events, e.ticks, changes,
                                             {.host_id = host});
         }},
    };
  }
  if (r.role == ClusterRole::kMongos) {
    return {{"getConnPoolStats", Start::kRunner, CheckIn::State("getConnPoolStats"),
             Subscription::Ticks("getConnPoolStats"), [conn, in, host](TaskEnv& e) {
               router::GetConnPoolStats(*conn, *e.state, e.ticks, in, {.host_id = host});
             }}};
  }
  return {};
}

// The replica-set tracker's row (roles 1 and 2, with enable-replset).
Task ReplSetTask(const Services& s, const Wiring& w, const RoleWiring& r, const Samples& in) {
  auto conn = r.conn;
  auto events = w.events;
  auto changes = r.repl_status_changes;
  replset::Settings settings;
  settings.host_id = s.host;
  settings.oplog_window = replset::OplogWindowReader(conn);
  settings.publish = replset::CloudPublisher(s.api, s.host);
  return {"TrackReplSetStatus", Start::kRunner, CheckIn::Update("TrackReplSetStatus"),
          Subscription::Ticks("TrackReplSetStatus"),
          [conn, in, events, changes, settings](TaskEnv& e) {
            replset::TrackReplSetStatus(*conn, in, events, e.ticks, changes, settings);
          }};
}

// The host-variables collector, once the role is known.
void StartVariables(const Services& s, const Wiring& w, const RoleWiring& r) {
  variables::Settings settings;
  settings.period = variables::Period(s.opts.update_variables);
  settings.enable_replset = s.opts.enable_replset;
  settings.api = s.api.get();
  settings.clusters = &s.clusters;
  settings.clock = &s.clock;
  auto out = w.variables;
  metricagent::StartTask(
      {"getVariables", Start::kRunner, CheckIn::Update("getVariables"),
       Subscription::Ticks("getVariables"), [r, settings, out, &s](TaskEnv& e) {
         variables::Settings run = settings;
         run.pace = polytick::PaceOf(e.sub);
         variables::getVariables(
             out, e.ticks, variables::MongoSources(r.conn, r.role, s.profiler_refusal, s.resolver),
             run);
       }});
}

// The rows of the collectors that need the connected server, started from their hooks.
Task ProcesslistRow(const Services& s, Wiring& w, const Samples& out,
                    std::shared_ptr<mongoconnector::MongoDBConnector> conn) {
  processlist::Collector c;
  c.out = out;
  c.events = w.events;
  if (auto q = w.digests.Get()) c.digests = std::make_shared<ProcesslistDigests>(q);
  c.connections = s.connections;
  c.track_connections = s.opts.enable_offhost.Is("slow-log");
  c.long_running_threshold = s.opts.long_running_event_threshold;
  c.conn = processlist::FromConnector(std::move(conn));
  c.host_id = s.host;
  c.clock = &s.clock;
  auto feature = w.processlist_feature;
  return {"getProcesslist", Start::kRunner, CheckIn::State("getProcesslist"),
          Subscription::Ticks("getProcesslist"), [c, feature](TaskEnv& e) mutable {
            if (feature) feature->MirrorCheckin(*e.state);
            c.ticks = e.ticks;
            c.state = e.state;
            processlist::GetProcesslist(c);
          }};
}

// A component row: GetTableData starts its three tasks under the runner itself.
Task SizesRow(const Services& s, const Wiring& w, const Samples& out,
              std::shared_ptr<mongoconnector::MongoDBConnector> conn) {
  size::Settings settings;
  settings.tables_per_int = s.opts.get_tables_per_int;
  settings.table_data_per_int = s.opts.get_table_data_per_int;
  settings.top_table_limit = s.shared.top_table_limit;
  settings.top_schema_limit = s.shared.top_schema_limit;
  settings.time_size_abort = s.opts.time_size_abort;
  settings.host_id = s.host;
  settings.api = s.api;
  settings.clock = &s.clock;
  settings.go = metricagent::GoRobust;
  const bool force = s.opts.enable_tablesize.Is("true");
  auto server = size::FromConnector(std::move(conn));
  auto dbs = w.genDatabasesTicker, tables = w.genTablesTicker;
  return {"GetTableData", Start::kOwn, CheckIn::None(), Subscription::None(),
          [out, force, dbs, tables, main = s.main, server, settings](TaskEnv&) {
            size::GetTableData(out, force, dbs, tables, main, server, settings);
          }};
}

// The pollers' sample task: their events through sample selection into the digest queue and
// the query samples.
std::function<void(dbagent::EventQueue)> SampleTask(const Services& s, Wiring& w,
                                                    bool digestTruncationCounts) {
  return [&s, &w, digestTruncationCounts](dbagent::EventQueue events) {
    dbagent::SampleStats(events, w.digests.Get(), w.querySamples, digestTruncationCounts, s.clock);
  };
}

// The query-tag sender (role 1, a polling mode other than "top", enable-query-tags).
Task TagSenderRow(const Services& s, runtime::Chan<queries::QueryTag> tags, const Samples& out) {
  return {"ProcessTags", Start::kPlain, CheckIn::State("ProcessTags"),
          Subscription::Ticks("ProcessTags"), [tags, out, &s](TaskEnv& e) {
            dbagent::ResultLogger results;
            dbagent::ProcessTags(tags, e.ticks, s.api, results, s.program, out,
                                 dbagent::TagSettings::FromOptions(), s.clock);
          }};
}

// The server-log poller's row (role 1, enable-offhost "slow-log"). Its own subscription under
// the same name replaces the wrapper's.
Task SlowlogPollerRow(const Services& s, Wiring& w, const Samples& out,
                      std::shared_ptr<mongoconnector::MongoDBConnector> conn,
                      runtime::Chan<queries::QueryTag> tags) {
  slowlog::Poller p;
  p.query_tags = tags;
  p.sample_task = SampleTask(s, w, true);
  p.out_metrics = out;
  p.one_sec = s.main;
  p.source = slowlog::FromConnector(std::move(conn));
  p.client = eventreporter::FromAPIClient(s.api);
  p.metrics = queries::Settings::FromOptions();
  p.host_var = HostVarOf(s);
  p.clock = &s.clock;
  auto feature = w.query_feature;
  return {"GetSlowlogQueryMetrics", Start::kRunner, CheckIn::State("GetSlowlogQueryMetrics"),
          Subscription::Ticks("GetSlowlogQueryMetrics"), [p, feature](TaskEnv& e) mutable {
            if (feature) feature->MirrorCheckin(*e.state);
            p.state = e.state;
            slowlog::GetSlowlogQueryMetrics(p);
          }};
}

// The off-host query pollers of the modes "profiler" and "top", started on a data server.
Task ProfilerRow(const Services& s, Wiring& w, const Samples& out,
                 std::shared_ptr<mongoconnector::MongoDBConnector> conn,
                 runtime::Chan<queries::QueryTag> tags) {
  auto feature = w.query_feature;
  auto server = profilerpoller::FromConnector(std::move(conn));
  return {"GetProfilerQueryMetrics", Start::kRunner, CheckIn::State("GetProfilerQueryMetrics"),
          Subscription::Dry("GetProfilerQueryMetrics"),
          [out, feature, server, tags, &s, &w](TaskEnv& e) {
            if (feature) feature->MirrorCheckin(*e.state);
            profilerpoller::Poller p;
            p.out_metrics = out;
            p.one_sec = s.main;
            p.state = e.state;
            p.allowed = profilerpoller::NewAllowBlockProfilerGateKeeper(
                s.opts.profiler_allow_dbs.Items(), s.opts.profiler_block_dbs.Items());
            p.server = server;
            p.client = eventreporter::FromAPIClient(s.api);
            p.metrics = queries::Settings::FromOptions();
            p.query_tags = tags;
            p.sample_task = SampleTask(s, w, false);
            p.database_names = size::GetDatabaseNames;
            p.host_var = HostVarOf(s);
            p.windows = &s.profiler_windows;
            p.clock = &s.clock;
            profilerpoller::GetProfilerQueryMetrics(p);
          }};
}

Task TopRow(const Services& s, const Wiring& w, const Samples& out,
            std::shared_ptr<mongoconnector::MongoDBConnector> conn) {
  auto feature = w.query_feature;
  top::Settings settings{s.host, top::FromConnector(std::move(conn))};
  return {"GetTopQueryMetrics", Start::kRunner, CheckIn::State("GetTopQueryMetrics"),
          Subscription::Ticks("GetTopQueryMetrics"), [out, feature, settings](TaskEnv& e) {
            if (feature) feature->MirrorCheckin(*e.state);
            top::GetTopQueryMetrics(out, e.ticks, *e.state, settings);
          }};
}

DatabaseHooks Hooks(const Services& s, Wiring& w, const Samples& in, const Samples& out) {
  DatabaseHooks h;
  h.processlist = [&s, &w, out](const RoleWiring& r) {
    metricagent::StartTask(ProcesslistRow(s, w, out, r.conn));
  };
  h.sizes = [&s, &w, out](const RoleWiring& r) {
    metricagent::StartTask(SizesRow(s, w, out, r.conn));
  };
  h.query_poller = [&s, &w, out](const RoleWiring& r) {
    const auto& mode = s.opts.enable_offhost;
    if (mode.Is("top")) {
      metricagent::StartTask(TopRow(s, w, out, r.conn));
      return;
    }
    runtime::Chan<queries::QueryTag> tags;  // none: query tags are off
    if (s.query.enable_query_tags) {
      tags = runtime::Chan<queries::QueryTag>(queries::kQueryTagQueueSize);
      metricagent::StartTask(TagSenderRow(s, tags, out));
      log::Println("Query Tags enabled");
    }
    if (mode.Is("profiler")) {
      metricagent::StartTask(ProfilerRow(s, w, out, r.conn, tags));
    } else {
      metricagent::StartTask(SlowlogPollerRow(s, w, out, r.conn, tags));
    }
  };
  h.status_poll = [&s, &w, in](const RoleWiring& r) {
    metricagent::StartTask(StatusPollTask(s, w, r.conn, in));
  };
  h.role_trackers = [&s, &w, in](const RoleWiring& r) {
    for (auto& row : RoleTrackerTasks(s, w, r, in)) metricagent::StartTask(std::move(row));
  };
  h.replset_tracker = [&s, &w, in](const RoleWiring& r) {
    metricagent::StartTask(ReplSetTask(s, w, r, in));
  };
  h.variables = [&s, &w](const RoleWiring& r) { StartVariables(s, w, r); };
  // The explainer's go-ahead exists only when explaining is on.
  if (!s.opts.enable_explains.Is("false")) {
    h.explain = [&latch = s.explain_latch](bool supported) { latch.Decide(supported); };
  }
  h.server_info = [&w](const RoleWiring& r) {
    (void)metricagent::StartTask(ServerInfoTask(w.serverInfo, NewConnectorProfileReader(r.conn)));
  };
  return h;
}

// The database half's settings: from the options, and what the start-up hands over.
DatabaseSettings DatabaseSettingsOf(const Services& s, const Wiring& w) {
  DatabaseSettings db = DatabaseSettings::FromOptions();
  db.api = s.api;
  db.db_feature = w.db_feature;
  db.explain_feature = w.explain_feature;
  db.query_feature = w.query_feature;
  db.clock = &s.clock;
  db.uptime = s.uptime;
  db.clusters = &s.clusters;
  return db;
}

// The ordered shutdown: stop the tickers and wait until every tick-driven task has withdrawn
// its subscription, then close the sample queues in the order data flows, each followed by
// the wait for the task that drains it. A part not made yet is passed over; a task never
// started counts as ended.
runtime::ShutdownPlan CleanupPlan(Wiring& w) {
  // The cleanup may run before the shared start-up has made the main ticker.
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
      .Do([explained = w.explained_samples] { explained.Close(); })
      .Stage("exitedConnectToDB")
      .Await([exited = w.exitedConnectToDB] { return exited; });
  return plan;
}

agentsignals::CleanupResult Cleanup(Wiring& w, runtime::TaskGroup& tasks, runtime::Clock& clock,
                                    agentsignals::StageCell& stage) {
  runtime::ShutdownResult r = tasks.Shutdown(CleanupPlan(w), agentsignals::kShutdownLimit, clock,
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

// Fills the registry with this program's identity and options, runs the shared start-up and
// derives the program's settings; the options are final once it returns.
void configInit(config::Config& registry) {
  ApplyIdentity(registry);
  registry.Init();
  RegisterOptions(registry);
  metricagent::ConfigInit();
  CheckDigestQueueOptions();
  DeriveSettings();
}

// Registers the features this program adds to the shared ones, and starts the feature
// publisher on the main ticker.
void initFeatures(const Services& s, Wiring& w) {
  using features::ServiceState;
  metricagent::InitFeatures(s.main);
  w.db_feature = metricagent::DBConnectionFeature();
  w.query_samples_feature = metricagent::QuerySamplesFeature();
  const Options& o = s.opts;
  w.query_feature = features::Register("Query Metrics", "Off-host query metrics", s.clock);
  w.query_feature->SetState(o.enable_offhost.Is("false") ? ServiceState::kDisabled
                                                         : ServiceState::kInitializing);
  w.explain_feature = features::Register("Explain Query Samples", "Explain query samples", s.clock);
  w.explain_feature->SetState(o.enable_explains.Is("false") ? ServiceState::kDisabled
                                                            : ServiceState::kInitializing);
  w.processlist_feature = features::Register("DB Processlist", "Processlist", s.clock);
  w.processlist_feature->SetState(o.enable_processlist ? ServiceState::kInitializing
                                                       : ServiceState::kDisabled);
}

}  // namespace

void Main() {
  common::CatchPanic([] {
    common::InstallTaskFailureHandler();
    runtime::Clock& clock = metricagent::ProgramClock();  // given to every component wired here
    runtime::TaskGroup& tasks = metricagent::Tasks();
    uptime::Start(clock);  // the connection bootstrap reads it
    // Shared with the signal handler's cleanup and the tasks for the process's life.
    Wiring& w = *new Wiring();
    // Made before the options are read: get-databases-int and get-tables-int change nothing.
    w.genDatabasesTicker = polytick::New(std::chrono::seconds(47), std::chrono::seconds(1), clock);
    w.genTablesTicker = polytick::New(std::chrono::seconds(53), std::chrono::seconds(1), clock);
    metricagent::SetCleanup(
        [&w, &tasks, &clock](const signals::Signal&, agentsignals::StageCell& stage) {
          return Cleanup(w, tasks, clock, stage);
        });
    config::Config& registry = config::Global();
    configInit(registry);
    const Services& s = *new Services(ReadServices(clock, registry));
    const size_t n = static_cast<size_t>(s.opts.sample_queue_size);
    Samples in(n), out(n);
    w.inSamples.Fill(in);
    w.outSamples.Fill(out);
    initFeatures(s, w);
    for (auto& row : TaskTable(s, w, in, out)) metricagent::StartTask(std::move(row));
    // The database half: connect, check, learn the role and start its collectors (their
    // hooks fill in as they are built). Without a database (shutdown cancelled the attempt)
    // the main task idles until the exit.
    (void)StartDatabase(w.cancelConnectToDB, w.exitedConnectToDB, Hooks(s, w, in, out),
                        DatabaseSettingsOf(s, w));
    runtime::OneShot().Wait();
  });
  ::_exit(0);  // not reached
}

}  // namespace qx::docpulse
