/*
 * Reads new entries of each database's system.profile collection and turns them into query events
 * for a metrics task and a sample task. A feeder thread sends permitted database names to the
 * polling loop, which queues them for a pool of reader threads; each reader claims a time window,
 * queries it and batches the events into two channels. WindowStore remembers where the last read
 * of a database ended, so successive reads cover adjoining ranges. Shutdown runs in the direction
 * of the data: ticks end, the feeder closes the names, the readers stop, then the event queues
 * close and their tasks drain them.
 */
#include "agents/qx-docpulse/statements/profiler/poller/poller.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "agents/checkin/checkin.h"
#include "agents/dbconnectors/mongo-connector/connector.h"
#include "agents/mongo/size/size.h"
#include "agents/qx-docpulse/statements/profiler/entries/entries.h"
#include "agents/qx-docpulse/statements/queryevent/queryevent.h"
#include "core/gofmt/gofmt.h"
#include "core/heap/heap.h"
#include "core/polytick/polytick.h"
#include "core/runtime/require.h"
#include "core/runtime/scope_exit.h"
#include "log/log.h"

namespace qx::profilerpoller {

// ---- which databases ----

ProfilerGateKeeper NewAllowBlockProfilerGateKeeper(const std::vector<std::string>& allow,
                                                   const std::vector<std::string>& block) {
  if (allow.empty() && block.empty()) return [](const std::string&) { return true; };
  // A non-empty allow list decides alone: with allow {a} and block {a}, database a is still
  // monitored. Names match exactly, and the returned function holds its own copy of the set.
  if (!allow.empty()) {
    log::Printf("will attempt profile monitoring of only DBs {}", gofmt::V(allow));
    std::set<std::string> only(allow.begin(), allow.end());
    return [only](const std::string& db) { return only.count(db) > 0; };
  }
  log::Printf("will attempt profile monitoring of all DBs not in {}", gofmt::V(block));
  std::set<std::string> blocked(block.begin(), block.end());
  return [blocked](const std::string& db) { return blocked.count(db) == 0; };
}

// Starts the thread that produces names and returns its channel with it. The caller has to keep
// receiving until the channel closes, and only then join the thread. A null gate lets every
// database through.
std::pair<runtime::Chan<std::string>, runtime::Thread> getDatabaseNames(Ticks ticks,
                                                                        ProfilerGateKeeper allowed,
                                                                        DatabaseList list) {
  runtime::Chan<std::string> names(kNamesQueueSize);
  if (!allowed) allowed = [](const std::string&) { return true; };
  runtime::Thread feeder("profilerNames", [names, ticks, allowed, list] {
    // The databases the size collector leaves out of its list.
    for (const auto& db : size::ignoredDatabases()) {
      // These names are sent once, before the first tick. A failed send means the channel was
      // closed, so the rest are not tried.
      if (!db.empty() && allowed(db) && !names.Send(db)) break;
    }
    // No list carries generation -1, so the first one is sent even if its generation is 0. Later
    // ticks send names only when the generation has changed, not once a second.
    int64_t generation = -1;
    while (ticks.Recv()) {
      auto [gen, dbs] = list();
      if (static_cast<int64_t>(gen) == generation) continue;
      generation = static_cast<int64_t>(gen);
      if (!dbs) continue;
      for (const auto& db : *dbs) {
        if (allowed(db)) (void)names.Send(db);
      }
    }
    // Closing the channel is what ends the receiving loop in GetProfilerQueryMetrics once the
    // ticks have ended.
    names.Close();
  });
  return {names, std::move(feeder)};
}

// ---- the server's profiler settings ----

std::string profilingLevel::String() const {
  if (v == "0") return "off";
  if (v == "1") return "slowOp";
  if (v == "2") return "all";
  return "?\?\?(" + v + ")";
}

// Waits until both settings are known, looking after each of the first five ticks. The sixth tick
// ends the wait without a look, so a server that never reports them delays the poller by six ticks
// at most. It also returns when the ticks end.
void waitForConfigVars(const Ticks& ticks, const HostVarReader& vars) {
  for (int i = 1; i <= 6; ++i) {
    if (!ticks.Recv()) return;
    if (i == 6) return;
    if (vars("profiler_sample_rate").second && vars("opts_parsed_config").second) return;
  }
}

void checkProfilerConfig(const Ticks& ticks, const HostVarReader& vars) {
  waitForConfigVars(ticks, vars);
  // An unknown variable takes the fallback. With none known the values are 0, 1 and 100, which
  // leads to the warning.
  auto get = [&vars](const std::string& name, std::string fallback) {
    auto [v, known] = vars(name);
    return known ? v : fallback;
  };
  const std::string level = get("profiler_level", "0");
  const std::string rate = get("profiler_sample_rate", "1");
  const std::string slow = get("profiler_slow_query_ms", "100");
  // Values are compared as text. Level 2 with rate 1 passes whatever the threshold is; level 1
  // with rate 1 passes with threshold 0 but warns with 100. The outcome only affects the log:
  // polling goes on either way.
  if (level >= "1" && rate == "1" && (slow == "0" || level >= "2")) return;
  const std::string mode = profilingLevel{level}.String();
  log::Warnf("{}", "GetProfilerQueryMetrics: MISCONFIGURED, profiler requires one of-");
  log::Warnf(
      "  operationProfiling:  mode=\"{}\" (expected \"all\") ; slowOpSampleRate={} (expected 1)",
      mode, rate);
  log::Warnf(
      "  operationProfiling:  mode=\"{}\" (expected \"slowOp\") ; slowOpSampleRate={} (expected "
      "1) ; slowOpThresholdMs={} (expected 0)",
      mode, rate, slow);
}

// ---- one read ----

namespace {

// The events of one read go to the receivers in batches, which wake each of them once: a
// batch goes when it is full, once its first event has waited kMaxEventWait (checked before
// each row is read, so that a slow reply holds back none for long) and at the end of the read.
// The receivers are never left waiting for a wake-up while the reader waits for the server.
class EventBatch {
 public:
  static constexpr size_t kMaxEvents = 64;
  static constexpr runtime::Duration kMaxEventWait = std::chrono::milliseconds(10);

  // Keeps references to the channels and the clock, so they must outlive the batch. There is no
  // flush on destruction: the reader has to call Flush after its last Add.
  EventBatch(const runtime::Chan<EventPtr>& metrics, const runtime::Chan<EventPtr>& samples,
             runtime::Clock& clock)
      : metrics_(metrics), samples_(samples), clock_(clock) {
    events_.reserve(kMaxEvents);
  }

  void Add(EventPtr ev) {
    // The wait is timed from the oldest event in the batch, so later additions do not postpone the
    // flush.
    if (events_.empty()) first_ = clock_.Monotonic();
    events_.push_back(std::move(ev));
    if (events_.size() == kMaxEvents) Flush();
  }
  void FlushIfWaited() {
    if (!events_.empty() && clock_.Monotonic() - first_ >= kMaxEventWait) Flush();
  }
  // Metrics use Send, which can wait for room in the queue; samples use TrySend, which does not,
  // so a slow sample task loses events instead of holding up the reader. Both receivers share the
  // same event object.
  void Flush() {
    runtime::DeferWakeups defer;  // each receiver wakes once, after the last send
    for (const EventPtr& ev : events_) {
      (void)metrics_.Send(ev);
      (void)samples_.TrySend(ev);
    }
    events_.clear();
  }

 private:
  const runtime::Chan<EventPtr>& metrics_;
  const runtime::Chan<EventPtr>& samples_;
  runtime::Clock& clock_;
  std::vector<EventPtr> events_;
  // Has a meaning only while events_ is not empty; Add sets it again for each new batch.
  runtime::SteadyTime first_;
};

class ConnectorCursor final : public RowCursor {
 public:
  explicit ConnectorCursor(mongoconnector::Cursor c) : c_(std::move(c)) {}
  // Skipped entries are reported before the result is looked at, so they are logged even when this
  // step ends in an error or at the end of the data.
  runtime::Result<std::optional<std::string_view>> Next() override {
    auto r = c_.NextView();
    ReportSkipped();
    if (!r.ok()) return runtime::Error(r.error().message(), r.error().code());
    return *r;
  }
  size_t BytesRead() const override { return c_.bytes(); }

 private:
  // Entries the cursor passed over (a text that is not UTF-8) are bad rows like others.
  void ReportSkipped() {
    for (; skipped_ < c_.Skipped(); ++skipped_) {
      log::Debugf("Error during decode of profiler row: {}\n",
                  "entry skipped: a text that is not UTF-8, or nested too deep");
    }
  }

  mongoconnector::Cursor c_;
  // How many skipped entries were already logged. The cursor's count is a running total, so if it
  // goes from 2 to 5, three lines are written.
  uint64_t skipped_ = 0;
};

// The next entry of `cursor` decoded into `row`: false at the end. A decoding fault is logged
// and leaves the fields before it set.
runtime::Result<bool> NextRow(RowCursor& cursor, profiler::profilerRow& row) {
  auto next = cursor.Next();
  if (!next.ok()) return next.error();
  if (!*next) return false;
  // A decoding fault still returns true, so one bad row does not end the read and the caller goes
  // on with the fields that were set.
  const runtime::Status st = profiler::DecodeRowBson(**next, row);
  if (!st.ok()) log::Debugf("Error during decode of profiler row: {}\n", st.error().message());
  return true;
}

class ConnectorServer final : public ProfileServer {
 public:
  explicit ConnectorServer(std::shared_ptr<mongoconnector::MongoDBConnector> c)
      : conn_(std::move(c)) {}
  runtime::Result<std::vector<std::string>> CollectionNames(const std::string& db) override {
    auto r = conn_->client()->ListCollectionNames(db);
    if (!r.ok()) return runtime::Error(r.error().message(), r.error().code());
    return std::move(*r);
  }
  runtime::Result<std::unique_ptr<RowCursor>> FindProfile(
      const std::string& db, const bsondoc::Document& filter,
      const bsondoc::Document& projection) override {
    mongoconnector::FindOptions o;
    o.filter = filter;
    o.projection = projection;
    o.skip_invalid_texts = true;  // one bad entry must not cost the rest of the batch
    o.batch_size = kProfileBatchSize;
    auto r = conn_->client()->Find(db, "system.profile", o);
    if (!r.ok()) return runtime::Error(r.error().message(), r.error().code());
    return std::unique_ptr<RowCursor>(std::make_unique<ConnectorCursor>(std::move(*r)));
  }

 private:
  std::shared_ptr<mongoconnector::MongoDBConnector> conn_;
};

// Rounds down to the millisecond that BSON dates hold. The end of one window and the start of the
// next are the same instant and round alike, so no gap or overlap appears between them.
bsondoc::DateTime Millis(runtime::Time t) {
  return {std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count()};
}

bool Contains(const std::string& s, std::string_view part) {
  return s.find(part) != std::string::npos;
}

}  // namespace

std::shared_ptr<ProfileServer> FromConnector(
    std::shared_ptr<mongoconnector::MongoDBConnector> conn) {
  return std::make_shared<ConnectorServer>(std::move(conn));
}

// Hands out the range from the last committed end to now and marks the database as held; while it
// is held, other claims get nothing. Each successful claim must be followed by Commit or Release.
// A first claim at 12:00:00 covers 11:59:00 to 12:00:00; after its commit, a claim at 12:00:30
// covers 12:00:00 to 12:00:30.
std::optional<WindowStore::Window> WindowStore::Claim(const std::string& db, runtime::Time now) {
  runtime::MutexLock l(mu_);
  Entry& e = dbs_[db];
  if (e.held) return std::nullopt;
  e.held = true;
  if (!e.start) e.start = now - std::chrono::seconds(60);
  return Window{*e.start, now};
}

void WindowStore::Commit(const std::string& db, runtime::Time end) {
  runtime::MutexLock l(mu_);
  Entry& e = dbs_[db];
  e.held = false;
  // The start only moves forward: if the clock was set back and the end lies before it, the later
  // start stays and no range is read twice.
  if (!e.start || *e.start < end) e.start = end;
}

// Gives up the hold but keeps the start, so the next claim covers the failed range again, up to
// its own now.
void WindowStore::Release(const std::string& db) {
  runtime::MutexLock l(mu_);
  dbs_[db].held = false;
}

WindowStore& ProcessWindows() {
  // Allocated once and never deleted, so threads still running during process exit can use it. All
  // callers share the same windows.
  static WindowStore* w = new WindowStore();
  return *w;
}

// The start is excluded and the end included, so an entry stamped exactly at a boundary belongs to
// the earlier window only.
bsondoc::Document ProfileFilter(runtime::Time start, runtime::Time end) {
  return bsondoc::Document{
      {"op", bsondoc::Document{{"$ne", "getmore"}}},
      {"ts", bsondoc::Document{{"$gt", Millis(start)}, {"$lte", Millis(end)}}}};
}

bsondoc::Document ProfileProjection() {
  bsondoc::Document p;
  for (auto k : profiler::ProfileProjectionKeys()) p.Append(std::string(k), 1);
  return p;
}

// Reads one window of one database. The result steers the retry in Run::Work: true lets the
// database be read again at the next offer, false holds it back for a while.
bool getProfilerQueryMetrics(const std::string& db, ProfileServer& server, WindowStore& windows,
                             const runtime::Chan<EventPtr>& metrics,
                             const runtime::Chan<EventPtr>& samples, runtime::Clock& clock) {
  const std::string q = gofmt::Quote(db);
  log::Debugf("monitoring {}", q);
  auto names = server.CollectionNames(db);
  if (!names.ok()) {
    log::Debugf("LisCollections failed: {}\n", names.error().message());
    return false;
  }
  if (std::find(names->begin(), names->end(), "system.profile") == names->end()) {
    log::Debugf("{} profile failed: collection does not exist", q);
    return false;
  }
  // Taken after the collection check, so the early returns above have no window to release.
  const runtime::Time now = clock.Now();
  auto window = windows.Claim(db, now);
  if (!window) {
    log::Debugf("{} profile read already in progress", q);
    return false;
  }
  auto cursor =
      server.FindProfile(db, ProfileFilter(window->start, window->end), ProfileProjection());
  if (!cursor.ok()) {
    windows.Release(db);
    log::Warnf("{} profile : {}\n", q, cursor.error().message());
    return false;
  }
  // Committed once the query is accepted, before any row is read. A failure during the iteration
  // therefore does not reopen the range, and events already sent are not sent again by a later
  // read.
  windows.Commit(db, window->end);

  uint64_t count = 0;
  // Kept until after the loop, so that the flush and the cleanup also run for a read that broke
  // off.
  std::optional<runtime::Error> failure;
  EventBatch batch(metrics, samples, clock);
  while (true) {
    batch.FlushIfWaited();
    profiler::profilerRow row;
    auto more = NextRow(**cursor, row);
    if (!more.ok()) {
      failure = more.error();
      break;
    }
    if (!*more) break;
    if (auto ev = profiler::parseRow(row)) batch.Add(std::move(ev));
    // Counts rows, not events: a row that parseRow turns into nothing still makes the read a
    // success.
    ++count;
  }
  batch.Flush();
  // The byte count has to be taken before the cursor is destroyed on the next line.
  const size_t bytes = (*cursor)->BytesRead();
  cursor->reset();
  // The read's entries are gone: their pages go back rather than stay with the allocator.
  heap::ReleaseAfter(bytes);
  if (!failure) {
    if (count > 0) return true;
    log::Debugf("{} profile iteration for 0 records", q);
    return false;
  }
  const std::string& text = failure->message();
  // These outcomes are told apart by the error text. An explicit close counts as a finished read,
  // a dropped database is held back, and other failures are logged as warnings but return true, so
  // the next offer tries again.
  if (Contains(text, "Closed explicitly")) {
    log::Debugf("{} profile finished", q);
    return true;
  }
  if (Contains(text, "database dropped")) {
    log::Debugf("{} database dropped", q);
    return false;
  }
  log::Warnf("{} profile iteration failed: {}", q, text);
  return true;
}

// ---- the poller ----

namespace {

class Run {
 public:
  Run(const Poller& p, runtime::Clock& clock, WindowStore& windows)
      : p_(p), clock_(clock), windows_(windows), jobs_(std::max<size_t>(p.workers, 1)) {}
  ~Run() { Stop(); }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Registers a name unless it is held back or already waiting or being read; the worker that
  // takes it from the jobs queue reads it.
  void Offer(const std::string& db) {
    {
      // The lock covers the bookkeeping only. The send after this block can wait for a free
      // worker, and a worker needs this mutex to finish its read.
      runtime::MutexLock l(mux_);
      auto it = monitoredDB_.find(db);
      if (it != monitoredDB_.end() && it->second && *it->second > clock_.Now()) return;
      if (!busy_.insert(db).second) return;
      monitoredDB_[db] = std::nullopt;
      if (!pollingActive_) {
        pollingActive_ = true;
        log::Printf("GetProfilerQueryMetrics active");
      }
    }
    (void)jobs_.Send(db);
  }

  void StartWorkers(const runtime::Chan<EventPtr>& metrics,
                    const runtime::Chan<EventPtr>& samples) {
    for (size_t i = 0; i < std::max<size_t>(p_.workers, 1); ++i) {
      workers_.emplace_back("profilerReader", [this, metrics, samples] { Work(metrics, samples); });
    }
  }

  // Drops the names still waiting and waits for the reads in progress.
  void Stop() {
    // The flag is set before the queue closes, so workers discard names still queued instead of
    // reading them. A second call, such as the one from the destructor, finds no workers left to
    // join.
    stopping_.store(true);
    jobs_.Close();
    for (auto& w : workers_) w.Join();
    workers_.clear();
  }

 private:
  void Work(const runtime::Chan<EventPtr>& metrics, const runtime::Chan<EventPtr>& samples) {
    while (auto db = jobs_.Recv()) {
      if (stopping_.load()) {
        runtime::MutexLock l(mux_);
        busy_.erase(*db);
        monitoredDB_.erase(*db);
        continue;
      }
      const bool ok = getProfilerQueryMetrics(*db, *p_.server, windows_, metrics, samples, clock_);
      {
        // Both records change under one lock, so Offer cannot see a database that is no longer
        // busy but whose retry time is not yet set.
        runtime::MutexLock l(mux_);
        busy_.erase(*db);
        if (ok) {
          monitoredDB_.erase(*db);
        } else {
          monitoredDB_[*db] = clock_.Now() + kRetryAfter;
        }
      }
      // Called without the lock and on the worker's thread, so with several workers calls can
      // overlap.
      if (p_.on_read) p_.on_read(*db, ok);
    }
  }

  const Poller& p_;
  runtime::Clock& clock_;
  WindowStore& windows_;
  runtime::Chan<std::string> jobs_;
  std::atomic<bool> stopping_{false};
  std::vector<runtime::Thread> workers_;
  runtime::Mutex mux_;
  // Per database: the time before which it is not read again; none while it is being read.
  std::map<std::string, std::optional<runtime::Time>> monitoredDB_ QX_GUARDED_BY(mux_);
  std::set<std::string> busy_ QX_GUARDED_BY(mux_);  // waiting for a worker or being read
  bool pollingActive_ QX_GUARDED_BY(mux_) = false;
};

}  // namespace

void GetProfilerQueryMetrics(const Poller& p) {
  runtime::Clock& clock = runtime::RequireClock(p.clock, "profilerpoller::Poller");
  WindowStore& windows = *runtime::Require(p.windows, "profilerpoller::Poller", "windows");
  const HostVarReader& host_var =
      runtime::Require(p.host_var, "profilerpoller::Poller", "host_var");
  (void)runtime::Require(p.database_names, "profilerpoller::Poller", "database_names");
  const std::string name = p.state ? p.state->Name() : p.name;
  log::Printf("GetProfilerQueryMetrics started");
  auto sub = p.one_sec->Subscribe(name + "_d");
  // On an exception: an unwinding poller leaves no task waiting on a queue nobody will close.
  const runtime::ScopeExit unsubscribe([&sub](bool unwinding) {
    if (unwinding) sub->Unsubscribe();
  });
  const Ticks ticks = sub->C();
  // Runs before any thread starts and takes its ticks from the channel that later drives the
  // feeder, so no names are sent until the settings check is over.
  checkProfilerConfig(ticks, host_var);

  runtime::Chan<EventPtr> queryEventsMetrics(queries::kEventQueueSize);
  runtime::Chan<EventPtr> queryEventsSamples(queries::kEventQueueSize);
  // The metrics task: after SampleMetrics it keeps draining, so that no reader waits on a queue
  // nobody reads any more (its ticks end at shutdown before the readers do).
  runtime::Thread metrics_task("profilerMetrics", [&p, &clock, name, queryEventsMetrics] {
    // A subscription of its own, so this task and the feeder do not take ticks from each other.
    auto msub = p.one_sec->Subscribe(name + "_m");
    runtime::PeriodicTimer minute(clock, std::chrono::seconds(60));
    queries::SampleMetrics(queryEventsMetrics, p.out_metrics, msub->C(), minute.C(), p.query_tags,
                           p.client, p.state, p.metrics, clock);
    msub->Unsubscribe();
    while (queryEventsMetrics.Recv()) {
    }
  });
  runtime::Thread sample_task("profilerSamples", [&p, queryEventsSamples] {
    // Without a sample task the events are just drained. The loop below also empties the queue
    // when the task returns early.
    if (p.sample_task) p.sample_task(queryEventsSamples);
    while (queryEventsSamples.Recv()) {
    }
  });

  // Declared after the two threads, so on an exception it runs before their destructors and ends
  // their draining loops.
  const runtime::ScopeExit close_queues([queryEventsMetrics, queryEventsSamples](bool unwinding) {
    if (!unwinding) return;
    queryEventsMetrics.Close();
    queryEventsSamples.Close();
  });
  {
    // Lives in an inner scope so that the readers, which send to the event queues, are gone before
    // those queues are closed.
    Run run(p, clock, windows);
    run.StartWorkers(queryEventsMetrics, queryEventsSamples);
    auto fed = getDatabaseNames(ticks, p.allowed, p.database_names);
    const runtime::Chan<std::string> names = fed.first;
    runtime::Thread& feeder = fed.second;
    const runtime::ScopeExit stop_feeding([&sub, names](bool unwinding) {
      if (!unwinding) return;
      names.Close();
      sub->Unsubscribe();
    });
    while (auto db = names.Recv()) run.Offer(*db);
    // The names channel is closed by now, so the feeder is at its end and this join is short. Stop
    // then drops waiting names and waits for reads in progress.
    feeder.Join();
    run.Stop();
  }
  // No sender is left at this point. Closing lets both tasks take what remains and finish, so the
  // joins below return.
  queryEventsMetrics.Close();
  queryEventsSamples.Close();
  metrics_task.Join();
  sample_task.Join();
  log::Printf("GetProfilerQueryMetrics exiting");
  sub->Unsubscribe();
}

}  // namespace qx::profilerpoller
