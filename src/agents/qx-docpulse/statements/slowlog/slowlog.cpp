#include "agents/qx-docpulse/statements/slowlog/slowlog.h"

#include <cmath>
#include <string_view>

#include "agents/checkin/checkin.h"
#include "agents/common/currenterror/currenterror.h"
#include "agents/dbconnectors/mongo-connector/connector.h"
#include "agents/mongo/processlist/processlist.h"
#include "agents/proto/mongo/mongodigest/mongodigest.h"
#include "agents/qx-docpulse/statements/connection/connection.h"
#include "agents/qx-docpulse/statements/queryevent/queryevent.h"
#include "agents/qx-docpulse/statements/slowlog_common/slowlog_common.h"
#include "agents/qx-docpulse/statements/slowlog_json/slowlog_json.h"
#include "agents/qx-docpulse/statements/slowlog_text/slowlog_text.h"
#include "core/gofmt/gofmt.h"
#include "core/runtime/oneshot.h"
#include "core/runtime/require.h"
#include "core/runtime/task.h"
#include "core/ts/ts.h"
#include "log/log.h"

namespace qx::slowlog {
namespace {

using namespace std::chrono_literals;

constexpr runtime::Duration kErrorPause = 10s;
constexpr int kMaxConfigTicks = 6;
constexpr size_t kShownLineBytes = 80;
constexpr runtime::Duration kUnreadableTimesInterval = 5min;
constexpr runtime::Duration kMissedLinesInterval = 5min;

// The server appends its count as the smallest number type that holds it; any other value
// counts as none.
std::optional<uint64_t> LinesWritten(const bsondoc::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (const auto* i = v->get_if<int32_t>(); i != nullptr && *i >= 0) return *i;
  if (const auto* l = v->get_if<int64_t>(); l != nullptr && *l >= 0) return *l;
  if (const auto* d = v->get_if<double>();
      d != nullptr && *d >= 0 && *d < 0x1p53 && *d == std::floor(*d)) {
    return static_cast<uint64_t>(*d);
  }
  return std::nullopt;
}

class ConnectorSource final : public LogSource {
 public:
  explicit ConnectorSource(std::shared_ptr<mongoconnector::MongoDBConnector> conn)
      : conn_(std::move(conn)) {}

  runtime::Result<LogReply> GetLog() override {
    // A line that is not UTF-8 would otherwise fail every poll for as long as the server
    // keeps it among its recent lines: it is left out, and the rest read.
    uint64_t dropped = 0;
    auto reply = conn_->RunCommandDefaultDB({{"getLog", "global"}}, "log", &dropped);
    if (dropped > 0) log::Debugf("getLog: lines that are not UTF-8 skipped: {}", dropped);
    if (!reply.ok()) return runtime::Error(reply.error().message());
    auto doc = reply->Decode();
    if (!doc.ok()) return runtime::Error(doc.error().message());
    LogReply out;
    out.left_out = dropped;
    out.lines_written = LinesWritten(doc->Get("totalLinesWritten"));
    const bsondoc::Value* log = doc->Get("log");
    if (log == nullptr) return out;  // a reply without lines holds none
    const auto* arr = log->get_if<bsondoc::Array>();
    if (arr == nullptr) return runtime::Error("the reply's \"log\" is not an array");
    out.lines.reserve(arr->size());
    for (const auto& v : *arr) {
      const auto* s = v.get_if<std::string>();
      if (s == nullptr) return runtime::Error("a line of the reply's \"log\" is not a string");
      out.lines.push_back(*s);
    }
    return out;
  }

 private:
  std::shared_ptr<mongoconnector::MongoDBConnector> conn_;
};

class Connections final : public processlist::ConnectionTable {
 public:
  void AddConnectionMetaFromProcesslist(int64_t id, std::string_view client,
                                        std::string_view user) override {
    if (id <= 0 || client.empty()) return;
    connection::AddConnectionMetaFromProcesslist(id, std::string(client), std::string(user));
  }
};

slowlog_common::LineResult parseLogLine(std::string_view line, slowlog_common::Newness& newness) {
  if (line.empty()) return {};
  if (line.front() == '{') return slowlog_json::ParseLogLine(line, newness);
  return slowlog_text::ParseLogLine(line, newness);
}

// What a warning shows of a server's log line: at most kShownLineBytes, and nothing past the end
// of its context ("]"), since the message after it may hold what clients sent.
std::string LineHead(std::string_view line) {
  std::string_view head = line.substr(0, kShownLineBytes);
  if (const size_t end = head.find(']'); end != std::string_view::npos) {
    head = head.substr(0, end + 1);
  }
  return std::string(head);
}

// The metrics aggregator reads no text or plan, so the copy carries no renderers; the event
// itself keeps them for sample selection.
EventPtr MetricsCopy(const queryevent::QueryEvent& e) {
  auto c = std::make_shared<queryevent::QueryEvent>();
  c->Qid = e.Qid;
  c->Qdatabase = mongodigest::DigestString(e.Qdatabase);
  c->Qorigin = e.Qorigin;
  c->Quser = e.Quser;
  c->QconnID = e.QconnID;
  c->Qaction = e.Qaction;
  c->Qverb = e.Qverb;
  c->Qtext = e.Qtext;
  c->Qdigest = e.Qdigest;
  c->Qtags = e.Qtags;
  c->QrowsAffected = e.QrowsAffected;
  c->QrowsExamined = e.QrowsExamined;
  c->QrowsSent = e.QrowsSent;
  c->QbytesSent = e.QbytesSent;
  c->Qduration = e.Qduration;
  c->QlockTime = e.QlockTime;
  c->Qtimestamp = e.Qtimestamp;
  c->QisCursorOp = e.QisCursorOp;
  c->QdigestTrunc = e.QdigestTrunc;
  c->QnoIndex = e.QnoIndex;
  c->QappName = e.QappName;
  c->Qplan = e.Qplan;
  return c;
}

// Waits `d` on `clock`, taking and dropping the ticks that arrive meanwhile. False when the
// tick queue closed first: shutdown is never held up by a pause.
bool PauseUnlessClosed(runtime::Clock& clock, runtime::Duration d,
                       const runtime::Chan<runtime::Time>& ticks) {
  const runtime::SteadyTime deadline = runtime::AddSaturating(clock.Monotonic(), d);
  for (;;) {
    std::optional<runtime::Time> t;
    const int r = runtime::Select().Recv(ticks, &t).WaitUntil(deadline, clock);
    if (r < 0) return true;  // the pause is over
    if (!t) return false;    // closed
  }
}

// Sends `ev`, waiting for room; false when `ticks` closed first. Ticks meanwhile are dropped.
bool SendUnlessClosed(const runtime::Chan<EventPtr>& ch, EventPtr ev,
                      const runtime::Chan<runtime::Time>& ticks) {
  for (;;) {
    std::optional<runtime::Time> t;
    const int r = runtime::Select().Send(ch, ev).Recv(ticks, &t).Wait();
    if (r == 0) return true;  // sent, or the queue is closed: nothing more to wait for
    if (!t) return false;
  }
}

// The exit of a run, on every way out: the event queues close, the helper tasks end and are
// awaited in order, and the own subscription goes last.
class RunExit {
 public:
  RunExit(std::shared_ptr<polytick::Subscriber> own) : own_(std::move(own)) {}
  RunExit(const RunExit&) = delete;
  RunExit& operator=(const RunExit&) = delete;

  void Arm(runtime::Chan<EventPtr> metrics, runtime::Chan<EventPtr> samples,
           runtime::OneShot metrics_done, runtime::OneShot samples_done,
           runtime::OneShot gauges_done, runtime::OneShot stop,
           std::shared_ptr<polytick::Subscriber> metrics_sub) {
    metrics_ = std::move(metrics);
    samples_ = std::move(samples);
    metrics_done_ = std::move(metrics_done);
    samples_done_ = std::move(samples_done);
    gauges_done_ = std::move(gauges_done);
    stop_ = std::move(stop);
    metrics_sub_ = std::move(metrics_sub);
    armed_ = true;
  }

  ~RunExit() {
    if (armed_) {
      const bool failing = std::uncaught_exceptions() > uncaught_;
      metrics_.Close();
      samples_.Close();
      // The gauge task would otherwise run until the ticker stops.
      stop_.Raise();
      // In dry-run the metrics loop outlives its event queue; after a failure it must end too.
      if (failing && metrics_sub_) metrics_sub_->Nuke();
      metrics_done_.Wait();
      samples_done_.Wait();
      gauges_done_.Wait();
      log::Println("GetSlowlogQueryMetrics exiting");
    }
    own_->Unsubscribe();
  }

 private:
  std::shared_ptr<polytick::Subscriber> own_;
  int uncaught_ = std::uncaught_exceptions();
  bool armed_ = false;
  runtime::Chan<EventPtr> metrics_, samples_;
  runtime::OneShot metrics_done_, samples_done_, gauges_done_, stop_;
  std::shared_ptr<polytick::Subscriber> metrics_sub_;
};

// Lines the server wrote that no poll read: warned of at most once per interval, those of the
// polls in between counted into the next warning.
class MissedLines {
 public:
  explicit MissedLines(runtime::Clock& clock) : clock_(clock) {}

  void Add(uint64_t n) {
    pending_ += n;
    if (pending_ == 0) return;
    const runtime::SteadyTime now = clock_.Monotonic();
    if (warned_ && now - last_ < kMissedLinesInterval) return;
    log::Warnf(
        "GetSlowlogQueryMetrics: {} lines of the server's log were never read, so the queries "
        "among them are lost: the server wrote more lines between two polls than getLog returns",
        pending_);
    pending_ = 0;
    last_ = now;
    warned_ = true;
  }

 private:
  runtime::Clock& clock_;
  uint64_t pending_ = 0;
  runtime::SteadyTime last_{};
  bool warned_ = false;
};

void GaugeTask(std::shared_ptr<polytick::Subscriber> sub, runtime::OneShot stop,
               runtime::Chan<telemetry::Sample> out, uint64_t host_id, std::string agent_name) {
  auto ticks = sub->C();
  for (;;) {
    std::optional<runtime::Time> t;
    const int r = runtime::Select().Recv(ticks, &t).Recv(stop.C()).Wait();
    if (r != 0 || !t) break;
    if (auto s = TakeGauges(*t, host_id, agent_name)) {
      if (!out.Send(std::move(*s))) break;  // shutdown closed the queue
    }
  }
  sub->Unsubscribe();
}

}  // namespace

std::shared_ptr<LogSource> FromConnector(std::shared_ptr<mongoconnector::MongoDBConnector> conn) {
  return std::make_shared<ConnectorSource>(std::move(conn));
}

std::shared_ptr<processlist::ConnectionTable> ProcesslistConnections() {
  return std::make_shared<Connections>();
}

PollCounters& GetPollCounters() {
  static PollCounters* c = new PollCounters();
  return *c;
}

runtime::Duration PollPause(uint64_t fetched, uint64_t fresh) {
  if (fetched == 0) return 250ms;
  const double cut = 210'000'000.0 * static_cast<double>(fresh) / static_cast<double>(fetched);
  return runtime::Duration(250'000'000 - static_cast<int64_t>(cut));
}

runtime::Result<FetchResult> fetchLogLines(LogSource& source,
                                           const runtime::Chan<EventPtr>& metrics,
                                           const runtime::Chan<EventPtr>& samples,
                                           const runtime::Chan<runtime::Time>& ticks) {
  auto reply = source.GetLog();
  if (!reply.ok()) return runtime::Error("getLog failed: " + reply.error().message());
  const std::vector<std::string>& lines = reply->lines;
  FetchResult r;
  r.fetched = lines.size();
  bool counting = false;
  slowlog_common::Newness newness;
  r.missed = newness.Count(reply->lines_written, lines.size() + reply->left_out,
                           /*whole=*/reply->left_out == 0);
  slowlog_common::Watermark newest;
  bool stopping = false;
  bool time_read = false;
  const std::string* unreadable = nullptr;  // the first line whose time could not be read
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    newness.Line(i);
    slowlog_common::LineResult lr = parseLogLine(line, newness);
    if (lr.time_read == slowlog_common::TimeRead::kRead) time_read = true;
    if (lr.time_read == slowlog_common::TimeRead::kFailed && unreadable == nullptr) {
      unreadable = &line;
    }
    if (lr.is_new) counting = true;
    if (counting) ++r.fresh;
    // Instants, not texts: fractions of varying width sort differently as bytes.
    if (!lr.ts.empty() && (!newest.set || newest.instant < lr.instant)) {
      newest = {lr.ts, lr.instant, true};
    }
    if (lr.event) {
      EventPtr ev(std::move(lr.event));
      if (!stopping) {
        stopping = !SendUnlessClosed(
            metrics, MetricsCopy(static_cast<const queryevent::QueryEvent&>(*ev)), ticks);
      }
      (void)samples.TrySend(std::move(ev));  // full: lost for sampling only
      ++r.events;
    }
  }
  newness.Commit(std::move(newest));
  if (!time_read && unreadable != nullptr) r.unreadable_times = LineHead(*unreadable);
  r.pause = PollPause(r.fetched, r.fresh);
  return r;
}

void waitForConfigVars(const runtime::Chan<runtime::Time>& ticks, const HostVarLookup& get) {
  for (int n = 1; n <= kMaxConfigTicks; ++n) {
    if (!ticks.Recv()) return;
    if (n == kMaxConfigTicks) return;
    if (get("profiler_sample_rate").second && get("opts_parsed_config").second) return;
  }
}

std::vector<std::string> SlowlogConfigProblems(const HostVarLookup& get) {
  struct Component {
    const char* name;
    const char* var;
    const char* required;
  };
  static constexpr Component kComponents[] = {
      {"command", "opts_parsed_systemLog_component_command_verbosity", "1"},
      {"network", "opts_parsed_systemLog_component_network_verbosity", "2"},
      {"accessControl", "opts_parsed_systemLog_component_accessControl_verbosity", "1"},
      {"write", "opts_parsed_systemLog_component_write_verbosity", "1"},
  };
  auto [global, has_global] = get("opts_parsed_systemLog_verbosity");
  if (!has_global) global = "0";
  std::vector<std::string> problems;
  for (const auto& c : kComponents) {
    auto [v, held] = get(c.var);
    if (!held) v = global;
    if (v < std::string_view(c.required)) {
      problems.push_back(std::string(c.name) + " verbosity is " + gofmt::Quote(v) +
                         ", slowlog requires " + gofmt::Quote(c.required));
    }
  }
  if (problems.empty()) return {};
  const auto [rate, has_rate] = get("profiler_sample_rate");
  const auto [slow, has_slow] = get("profiler_slow_query_ms");
  if (has_rate && rate == "1" && has_slow && slow == "0") return {};
  std::vector<std::string> lines = {
      "GetSlowlogQueryMetrics: MISCONFIGURED, slow log requires one of-",
      "  operationProfiling:  slowOpThresholdMs=" + slow +
          " (expected 0) ; slowOpSampleRate=" + rate + " (expected 1)"};
  for (const auto& p : problems) lines.push_back("  systemLog:  " + p);
  return lines;
}

void checkSlowlogConfig(const runtime::Chan<runtime::Time>& ticks, const HostVarLookup& host_var) {
  waitForConfigVars(ticks, host_var);
  for (const auto& line : SlowlogConfigProblems(host_var)) log::Warn(line);
}

std::optional<telemetry::Sample> TakeGauges(runtime::Time tick, uint64_t host_id,
                                            const std::string& agent_name) {
  PollCounters& pc = GetPollCounters();
  slowlog_common::Counters& lc = slowlog_common::GetCounters();
  const uint64_t fetched = pc.fetchedLines.exchange(0);
  if (fetched == 0) return std::nullopt;
  // Separate exchanges: a count added in between shows in the next sample.
  const uint64_t fresh = pc.newLines.exchange(0);
  const uint64_t digests = lc.truncatedDigests.exchange(0);
  const uint64_t durations = lc.truncatedDurations.exchange(0);
  const uint64_t tokens = lc.tokenDurations.exchange(0);
  const uint64_t parsed = pc.parsedQueries.exchange(0);
  const std::string p = "agents." + agent_name + ".slowlog.";
  telemetry::Sample s{host_id, ts::FromTime(tick), std::make_shared<telemetry::PointMap>()};
  s.Set({p + "fetched_lines.tput", static_cast<double>(fetched), 'g'});
  s.Set({p + "new_lines.tput", static_cast<double>(fresh), 'g'});
  s.Set({p + "truncated_digests.tput", static_cast<double>(digests), 'g'});
  s.Set({p + "truncated_durations.tput", static_cast<double>(durations), 'g'});
  s.Set({p + "token_durations.tput", static_cast<double>(tokens), 'g'});
  s.Set({p + "parsed_queries.tput", static_cast<double>(parsed), 'g'});
  return s;
}

void GetSlowlogQueryMetrics(const Poller& p) {
  runtime::Clock& clock = runtime::RequireClock(p.clock, "slowlog::Poller");
  (void)runtime::Require(p.host_var, "slowlog::Poller", "host_var");
  const std::string name = p.state->Name();
  log::Println("GetSlowlogQueryMetrics started");
  // Under the handle's name, this replaces the starting wrapper's subscription.
  auto own = p.one_sec->Subscribe(name);
  RunExit exit(own);
  const runtime::Chan<runtime::Time> ticks = own->C();
  checkSlowlogConfig(ticks, p.host_var);

  runtime::Chan<EventPtr> metrics(queries::kEventQueueSize), samples(queries::kEventQueueSize);
  runtime::OneShot metrics_done, samples_done, gauges_done, stop;
  auto metrics_sub = p.one_sec->Subscribe(name + "_m");
  auto gauge_sub = p.one_sec->Subscribe(name + "_t");
  exit.Arm(metrics, samples, metrics_done, samples_done, gauges_done, stop, metrics_sub);

  runtime::Go(name + "_m", [p, metrics, metrics_sub, metrics_done, &clock] {
    {
      // Gone before the exit is signalled: the clock may not outlive the run.
      runtime::PeriodicTimer minute(clock, 60s);
      queries::SampleMetrics(metrics, p.out_metrics, metrics_sub->C(), minute.C(), p.query_tags,
                             p.client, p.state, p.metrics, clock);
    }
    metrics_sub->Unsubscribe();
    metrics_done.Raise();
  });
  runtime::Go(name + "_s", [task = p.sample_task, samples, samples_done] {
    if (task) {
      task(samples);
    } else {
      while (samples.Recv()) {
      }
    }
    samples_done.Raise();
  });
  runtime::Go(name + "_t", [gauge_sub, stop, out = p.out_metrics, host = p.metrics.host_id,
                            agent = p.metrics.agent_name, gauges_done] {
    GaugeTask(gauge_sub, stop, out, host, agent);
    gauges_done.Raise();
  });

  PollCounters& counters = GetPollCounters();
  // Sticky: a good poll in between does not bring the warning back sooner.
  common::CurrentError unreadable_times("GetSlowlogQueryMetrics: ", kUnreadableTimesInterval,
                                        /*sticky=*/true, clock);
  MissedLines missed(clock);
  for (;;) {
    runtime::Time t;
    const runtime::RecvStatus st = ticks.TryRecv(t);
    if (st == runtime::RecvStatus::kClosed) break;
    if (st == runtime::RecvStatus::kValue) continue;  // ticks only say the poller is wanted
    auto r = fetchLogLines(*p.source, metrics, samples, ticks);
    if (!r.ok()) {
      p.state->Error("");
      log::Warn(r.error().message());
      if (!PauseUnlessClosed(clock, kErrorPause, ticks)) break;
      continue;
    }
    p.state->Ok();
    missed.Add(r->missed);
    if (!r->unreadable_times.empty()) {
      // One code for every such poll: the line shown does not make the warning new.
      unreadable_times.Update(runtime::Error(
          "the timestamps of the server's log lines cannot be read, so no query is taken from "
          "its log: the server's timeStampFormat must be iso8601-local or iso8601-utc; a line "
          "begins " +
              gofmt::Quote(r->unreadable_times),
          "unreadable log timestamps"));
    }
    if (r->fetched != 0) {
      counters.fetchedLines.fetch_add(r->fetched);
      counters.newLines.fetch_add(r->fresh);
      counters.parsedQueries.fetch_add(r->events);
    }
    if (!PauseUnlessClosed(clock, r->pause, ticks)) break;
  }
}

}  // namespace qx::slowlog
