/*
 * Moves each query sample from the input queue to the uploader's queue, with a detour through a
 * single worker for those worth explaining. Handle filters on the calling thread and offers
 * candidates to a bounded queue; ExplainSamples takes them on its own task, has ExplainOne attach
 * a plan, and forwards them. A sample belongs to one side at a time: once queued, only the worker
 * forwards it. The two sides share the query sketches, which carry their own lock, while the latch
 * and the rejected databases outlive a single Handle call.
 */
#include "agents/mongo/samples/handler.h"

#include <fmt/format.h>

#include "agents/mongo/samples/plan.h"
#include "core/ident/ident.h"
#include "core/runtime/require.h"
#include "core/runtime/task.h"
#include "core/ts/ts.h"
#include "log/log.h"

namespace qx::samples {

using SampleRef = std::shared_ptr<apiclient::QuerySample>;

namespace {

// Relaxed order is enough, as the count publishes no other data.
std::atomic<uint64_t> g_dropped{0};

constexpr int64_t kRejectedDatabaseKeys = 2000;
constexpr uint32_t kDatabaseRejection = 3600;  // seconds
// When this many samples wait, Handle forwards further candidates unexplained, so a slow server
// never holds up the input.
constexpr size_t kExplainQueueSize = 5;

template <class T>
T MustSketch(runtime::Result<T> r) {
  if (!r.ok()) runtime::Panic("sketch: " + r.error().message());
  return std::move(*r);
}

// Waits for room on the uploader's queue, or drops the sample once the uploader has ended.
void Forward(const HandleConfig& c, SampleRef s) {
  bool sent = false;
  std::optional<runtime::Unit> done;
  // Case 0 is the send, case 1 the closed uploader_done. When both are ready either may win, so a
  // sample can be dropped although the queue has room.
  int fired =
      runtime::Select().Send(c.explained, std::move(s), &sent).Recv(c.uploader_done, &done).Wait();
  if (fired != 0 || !sent) g_dropped.fetch_add(1, std::memory_order_relaxed);
}

// An empty name passes here; ExplainOne turns it away later.
bool UsableDatabaseName(std::string_view db) {
  return db.find_first_of("`'\"\\.; ") == std::string_view::npos;
}

uint32_t UnixNow(runtime::Clock& clock) { return ts::FromTime(clock.Now()).seconds(); }

void ExplainOne(const HandleConfig& c, ExplainTarget& target, QuerySketches& sketches,
                apiclient::QuerySample& s) {
  const std::string& db = s.Database;
  if (db.empty() || db == "unknown_database" || db == "null_database") {
    log::Debugf("Can't EXPLAIN query for unknown database");
    return;
  }
  const uint32_t now = UnixNow(*c.clock);
  if (c.rejected_databases->RecentlyRejected(db, now)) return;
  // A missing key reads as empty, so the "find" flag below is false for an absent entry and for an
  // empty one.
  auto entry = [&s](const char* name) -> std::string {
    auto it = s.Internal.find(name);
    return it == s.Internal.end() ? std::string() : it->second;
  };
  std::string collection = entry("collection");
  {
    constexpr std::string_view ws = " \t\n\r\v\f";
    size_t b = collection.find_first_not_of(ws);
    // For " c " both searches give 1 and the result is "c". All blanks give npos, which must not
    // reach substr, as it would throw.
    collection = b == std::string::npos
                     ? std::string()
                     : collection.substr(b, collection.find_last_not_of(ws) - b + 1);
  }
  const std::string raw = entry("bson");
  ExplainRequest req{s.Query, s.Text, raw, db, !entry("find").empty(), collection, c.withhold};
  // The callback lets ExplainQuery reject an id itself, besides the errors handled below.
  auto r = ExplainQuery(target, req, [&sketches](uint64_t id) { sketches.Reject(id); });
  if (!r.ok()) {
    // Missing rights concern the whole database, so it is skipped for an hour; a blacklisted query
    // blocks only its own id for this handler. The last branch records no rejection.
    if (IsNotAuthorized(r.error())) {
      log::Debugf("Rejected by Db blacklist {}", db);
      c.rejected_databases->Reject(db, now);
    } else if (IsBlacklisted(r.error())) {
      log::Debugf("Rejected by Query blacklist {} / {:016x}", db, s.Query);
      sketches.Reject(s.Query);
    } else {
      log::Printf("Can't EXPLAIN query {} / {:016x} ({} bytes): {}", db, s.Query, s.Text.size(),
                  r.error().message());
      s.ExplainError.reset();
    }
    return;
  }
  // The plan travels as text, as a selected sample's does (empty when withheld).
  s.Plan = apiclient::RawJson::Text(r->plan);
  auto points = PlanInsightsMetrics(r->no_index, s.Query);
  if (!points.empty()) {
    telemetry::Sample m;
    m.Host = c.host;
    m.Timestamp = ts::FromTime(c.clock->Now());
    m.Points = std::make_shared<telemetry::PointMap>();
    for (auto& p : points) {
      std::string name = p.Name;
      m.Points->emplace(std::move(name), std::move(p));
    }
    c.out_samples.Send(std::move(m));
  }
  // Reached only after a successful explain; every failure has returned above.
  if (c.feature) c.feature->SetState(features::ServiceState::kOk);
}

// The worker: waits for the decision, then explains what the handler offers. Whatever it
// cannot explain (explaining off, or the handler stopping first) it forwards as it is.
void ExplainSamples(const HandleConfig& c, const runtime::Chan<SampleRef>& queue,
                    const runtime::Chan<runtime::Unit>& stop, QuerySketches& sketches) {
  int fired = runtime::Select().Recv(c.latch->Decided()).Recv(stop).Wait();
  bool enabled = fired == 0 && c.latch->Get() == ExplainLatch::State::kEnabled;
  std::shared_ptr<ExplainTarget> target = enabled && c.target ? c.target() : nullptr;
  if (fired == 0 && !target) log::Println("Explains disabled, exit explainSamples");
  // Runs even without a target: Handle may have queued samples before the decision, and only this
  // loop can still forward them. It ends once the queue is closed and drained.
  while (auto s = queue.Recv()) {
    if (target && *s) ExplainOne(c, *target, sketches, **s);
    Forward(c, std::move(*s));
  }
}

}  // namespace

void ExplainLatch::Decide(bool enabled) {
  runtime::MutexLock l(mu_);
  if (state_ != State::kUnknown) return;
  state_ = enabled ? State::kEnabled : State::kDisabled;
  // Closed after the state is set, so a worker woken by it reads the final state. The check above
  // also keeps it from closing twice.
  decided_.Close();
}

ExplainLatch::State ExplainLatch::Get() const {
  runtime::MutexLock l(mu_);
  return state_;
}

ExplainLatch& GlobalExplainLatch() {
  static ExplainLatch* latch = new ExplainLatch();
  return *latch;
}

RejectedDatabases::RejectedDatabases()
    : sketch_(MustSketch(lastseen32p::NewSketch(kRejectedDatabaseKeys))) {}

bool RejectedDatabases::RecentlyRejected(std::string_view db, uint32_t now) {
  runtime::MutexLock l(mu_);
  auto seen = sketch_.Lookup(ident::IDFromString(db));
  // With a refusal at 10000, second 13599 still skips (10000 > 9999) and 13600 does not (10000 >
  // 10000).
  return seen.result == set::kDefinitelySeen && seen.value > now - kDatabaseRejection;
}

void RejectedDatabases::Reject(std::string_view db, uint32_t now) {
  runtime::MutexLock l(mu_);
  sketch_.Update(ident::IDFromString(db), now);
}

RejectedDatabases& GlobalRejectedDatabases() {
  static RejectedDatabases* dbs = new RejectedDatabases();
  return *dbs;
}

QuerySketches::QuerySketches(int64_t slots)
    : seen_(MustSketch(set::NewSketch(slots))), rejected_(MustSketch(set::NewSketch(slots))) {}

bool QuerySketches::CanExplain(std::string_view text, uint64_t id) {
  if (id == 0) return false;
  runtime::MutexLock l(mu_);
  if (rejected_.Lookup(id) == set::kDefinitelySeen) {
    rejected_.Update(id);
    return false;
  }
  // The text matters only on first sight: an id already accepted stays a candidate whatever its
  // later texts hold.
  if (seen_.Lookup(id) != set::kDefinitelySeen && text.find("explain") != std::string_view::npos) {
    rejected_.Update(id);
    return false;
  }
  seen_.Update(id);
  return true;
}

void QuerySketches::Reject(uint64_t id) {
  runtime::MutexLock l(mu_);
  rejected_.Update(id);
}

uint64_t DroppedSamples() { return g_dropped.load(std::memory_order_relaxed); }

void Handle(const HandleConfig& c) {
  (void)runtime::RequireClock(c.clock, "samples::HandleConfig");
  (void)runtime::Require(c.latch, "samples::HandleConfig", "latch");
  (void)runtime::Require(c.rejected_databases, "samples::HandleConfig", "rejected_databases");
  QuerySketches sketches(c.max_sample_slots);
  runtime::Chan<SampleRef> queue(kExplainQueueSize);
  runtime::Chan<runtime::Unit> stop(0), done(0);
  runtime::Go("explainSamples", [c, queue, stop, done, &sketches] {
    ExplainSamples(c, queue, stop, sketches);
    done.Close();
  });
  // The worker is awaited on every way out: it uses the sketches of this call.
  struct Join {
    runtime::Chan<SampleRef> queue;
    runtime::Chan<runtime::Unit> stop, done;
    ~Join() {
      // The order matters: stop frees a worker still waiting for the decision, closing the queue
      // ends its loop, and only then can done arrive.
      stop.Close();
      queue.Close();
      done.Recv();
    }
  } join{queue, stop, done};
  while (auto s = c.query_samples.Recv()) {
    SampleRef sample = std::move(*s);
    // An undecided latch still lets samples queue. The sketch test comes last because it marks the
    // id as seen, which a sample failing the other tests must not cause.
    bool candidate = sample && c.latch->Get() != ExplainLatch::State::kDisabled &&
                     UsableDatabaseName(sample->Database) && sample->CanExplain() &&
                     sketches.CanExplain(sample->Text, sample->Query);
    // TrySend gets a copy of the pointer, so the sample is still there to forward when the queue
    // is full. Forwarded samples may overtake queued ones.
    if (candidate && queue.TrySend(sample)) continue;
    Forward(c, std::move(sample));
  }
}

}  // namespace qx::samples
