/*
 * Folds query events into families of counters and turns the families into metric points once a
 * second. Add gathers in list_ the families that an event belongs to and then updates them in one
 * loop; Tick emits and clears them, and their map entries stay until MinuteTick drops the quiet
 * ones. Families of comment tags must also pass TagStep, which asks the rate detector and may,
 * through handleHighTagRate, switch tagging off in dbagent. The fold's own state has no lock, so
 * its calls must come from one task; the misfire count is shared by the process and has a mutex.
 */
#include "agents/queries/family_fold.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "agents/common/origin/origin.h"
#include "agents/dbagent/options/options.h"
#include "agents/eventreporter/eventreporter.h"
#include "core/gofmt/gofmt.h"
#include "core/runtime/mutex.h"
#include "core/stats/sketch/lastseen/lastseen.h"
#include "core/uuid/uuid.h"
#include "log/log.h"

namespace qx::queries {
namespace {

constexpr std::string_view kUnknownDatabase = "unknown_database";
constexpr std::string_view kUnknownUser = "unknown_user";
// Indexed by the result of ActionSlot, as is actions_, so the order here, the cases of the switch
// and the array's size of five must change together.
constexpr const char* kActionPrefixes[] = {"host.queries.q.", "host.queries.f.", "host.queries.e.",
                                           "host.queries.p.", "host.queries.c."};
constexpr int kCommandSlot = 4;

// The per-action map of an action's first letter, or -1.
int ActionSlot(char c) {
  switch (c) {
    case 'q':
      return 0;
    case 'f':
      return 1;
    case 'e':
      return 2;
    case 'p':
      return 3;
    case 'c':
      return kCommandSlot;
    default:
      return -1;
  }
}

// The result can be empty, as for "--", so callers test it before they use it as a key.
std::string Reduce(std::string_view s) { return telemetry::ScrubMetricNameComponent(s); }

// Compares the raw name and value, before any reduction. Add still counts such an event and its
// rows, but leaves out its tags, warnings, flags and error.
bool IsExplainEvent(const std::vector<query::Tag>& tags) {
  return std::any_of(tags.begin(), tags.end(), [](const query::Tag& t) {
    return t.Name == "qxopts" && t.Value == "sampleexplain";
  });
}

// Sums wrap like the counters they mirror rather than overflow.
void AddWrapping(int64_t& sum, int64_t v) {
  // Added as unsigned because signed overflow is undefined behaviour in C++.
  sum = static_cast<int64_t>(static_cast<uint64_t>(sum) + static_cast<uint64_t>(v));
}

// Quotient and remainder carry the same sign, so -1500000000 ns gives -1 - 0.5 = -1.5.
double Seconds(int64_t ns) {
  const int64_t whole =
      ns / 1000000000;  // whole seconds first, so that large counts keep their nanoseconds
  return static_cast<double>(whole) + static_cast<double>(ns % 1000000000) / 1e9;
}

// last_info stays empty until the first misfire, which is how that one gets logged at info level.
struct Misfires {
  runtime::Mutex mu;
  uint64_t count QX_GUARDED_BY(mu) = 0;
  std::optional<runtime::Time> last_info QX_GUARDED_BY(mu);
};

// Allocated once and not deleted, so it remains usable while other static objects are being
// destroyed at exit.
Misfires& misfires() {
  static Misfires* m = new Misfires();  // process-wide, never reset
  return *m;
}

}  // namespace

// Takes a copy, so later changes of the options do not reach a running fold. The tagging switch is
// left out because the fold reads it live through dbagent::DisableTagging().
Settings Settings::FromOptions() {
  const dbagent::Options& o = dbagent::Opts();
  Settings s;
  s.host_id = o.host_id;
  s.disable_db_metrics = o.disable_db_metrics;
  s.disable_user_metrics = o.disable_user_metrics;
  s.disable_caller_metrics = o.disable_caller_metrics;
  s.digest_metrics = o.digest_metrics;
  s.dry_run = o.dry_run;
  s.max_sample_slots = o.max_sample_slots;
  s.max_avg_digest_rate = o.max_avg_digest_rate;
  return s;
}

FamilyFold::FamilyFold(Settings settings, runtime::Chan<QueryTag> queryTags,
                       std::shared_ptr<eventreporter::EventClient> client, runtime::Clock& clock)
    : settings_(std::move(settings)),
      query_tags_(std::move(queryTags)),
      client_(std::move(client)),
      clock_(clock) {
  // Only the stream of the totals gets its epsilon set here; the other families keep what
  // NewTargeted gave them.
  totals_.Quantiles.SetEpsilon(0.001);
  if (!dbagent::DisableTagging()) detector_ = NewDetector();
  current_ = ts::Now(clock_);
  // The gate starts closed: an event at this very instant has waited no time and stays out of the
  // streams.
  last_insert_ = clock_.Now();
}

std::unique_ptr<tagrate::Detector> FamilyFold::NewDetector() const {
  return tagrate::NewDetector(settings_.max_sample_slots, ts::Ts(60), settings_.max_avg_digest_rate,
                              clock_);
}

// Looks the key up as a view and builds a string only for a new family. The family itself lives on
// the heap, so a pointer in list_ survives a rehash caused by a later insertion.
familyStats& FamilyFold::Family(FamilyMap& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) it = m.emplace(std::string(key), std::make_unique<familyStats>()).first;
  return *it->second;
}

// The two totals are not in a map and are not included.
size_t FamilyFold::FamilyCount() const {
  size_t n = dbs_.size() + users_.size() + callers_.size() + verbs_.size() + tags_.size();
  for (const auto& m : actions_) n += m.size();
  return n;
}

void FamilyFold::Add(const query::QueryEvent& ev) {
  if (ev.IsBlacklisted()) return;
  const std::string& action = ev.Action();
  const int slot = action.empty() ? -1 : ActionSlot(action[0]);
  if (slot < 0) return;
  const uint64_t id = ev.QueryID();
  const int64_t duration = ev.Duration();
  // A command counts even with a duration of 0; other actions need a positive duration and must
  // not be cursor operations. An uncounted event still reaches its families with rows, warnings,
  // flags and errors.
  const bool counted = slot == kCommandSlot || (duration > 0 && !ev.IsCursorOp());

  // Cleared before use because the pointers of the previous event may belong to families that have
  // been dropped since. The storage is kept for reuse.
  list_.clear();
  made_.clear();
  list_.push_back(&totals_);
  auto& perQuery = actions_[slot][id];
  // The map's operator[] leaves a null pointer for an id not seen before.
  if (!perQuery) perQuery = std::make_unique<familyStats>();
  list_.push_back(perQuery.get());
  if (ev.DigestIsTruncated()) ++truncated_;
  const bool tagging = !dbagent::DisableTagging();

  if (!settings_.disable_db_metrics) {
    const std::string& db = ev.Database();
    std::string name(kUnknownDatabase);
    if (!db.empty() && db != kUnknownDatabase) {
      name = Reduce(gofmt::TrimSpace(db));
      if (name.empty()) name = kUnknownDatabase;
    }
    const bool known = name != kUnknownDatabase;
    if (tagging && known) made_.push_back(QueryTag{id, "db", name});
    // Only the family key has its digits digested: "shop01" is counted under "shop?", while the
    // query tag keeps "shop01". The unknown database is left as it is.
    list_.push_back(
        &Family(dbs_, settings_.digest_metrics && known ? telemetry::DigestNumbers(name) : name));
  }
  if (!settings_.disable_user_metrics && !ev.User().empty()) {
    std::string name = Reduce(gofmt::TrimSpace(ev.User()));
    if (!name.empty()) {
      // An event without a user joins no user family, whereas one without a database joins
      // "unknown_database".
      if (tagging && name != kUnknownUser) made_.push_back(QueryTag{id, "user", name});
      list_.push_back(&Family(users_, name));
    }
  }
  if (!settings_.disable_caller_metrics && !ev.Origin().empty()) {
    std::string name = common::ScrubOriginTag(ev.Origin());
    if (!name.empty()) {
      if (tagging) made_.push_back(QueryTag{id, "origin", name});
      list_.push_back(&Family(callers_, name));
    }
  }
  if (const std::string& verb = ev.Verb(); !verb.empty()) {
    // Keys are stored reduced, so a verb already in that form is found here and spares the
    // reduction.
    if (auto it = verbs_.find(verb); it != verbs_.end()) {
      list_.push_back(it->second.get());
    } else if (std::string key = Reduce(verb); !key.empty()) {
      list_.push_back(&Family(verbs_, key));
    }
  }
  const bool explain = IsExplainEvent(ev.Tags());
  // Also needed without comment tags, because AddTags is what sends the db, user and origin tags
  // in made_. It must run before the loop below, as it adds families to list_.
  if (!explain && tagging && (!ev.Tags().empty() || !made_.empty())) AddTags(ev);

  // One reading of the clock serves every family: the streams get at most one value per gate
  // interval. A clock set back re-opens the gate rather than closing it for as long.
  bool quantile = false;
  if (counted) {
    const runtime::Time now = clock_.Now();
    const runtime::Duration since = now - last_insert_;
    if (since >= kQuantileGate || since < runtime::Duration::zero()) {
      quantile = true;
      last_insert_ = now;
    }
    // Not subject to the gate: the histogram is given every counted event, the streams at most
    // about 3000 a second (1 s / 333333 ns).
    histogram_.Inc(Seconds(duration));
  }

  // Reduced once for all families; empty for an explain event.
  const std::string error = explain ? std::string() : Reduce(ev.Error());
  for (familyStats* f : list_) {
    if (counted) {
      ++f->Count;
      AddWrapping(f->Duration, duration);
      AddWrapping(f->LockTime, ev.LockTime());
    }
    f->AffectedRows += ev.AffectedRows();
    f->ExaminedRows += ev.ExaminedRows();
    f->SentRows += ev.SentRows();
    if (!explain) {
      f->Warnings += ev.Warnings();
      if (ev.SlowQueryFlag()) ++f->SlowFlag;
      if (ev.BadIndexFlag()) ++f->NoGoodIndexFlag;
      if (ev.NoIndexFlag()) ++f->NoIndexFlag;
      if (!error.empty()) f->AddError(error);
    }
    if (quantile) f->Quantiles.Insert(static_cast<double>(duration));
  }
  ++processed_;
}

void FamilyFold::AddTags(const query::QueryEvent& ev) {
  bool joined = false;
  for (const query::Tag& t : ev.Tags()) {
    std::string name = Reduce(t.Name);
    std::string value = Reduce(t.Value);
    if (name.empty() || value.empty()) continue;
    auto& f = tags_[query::Tag{name, value}];
    if (!f) f = std::make_unique<familyStats>();
    list_.push_back(f.get());
    joined = true;
    // Uses the second set by the last Tick, not a new reading of the clock.
    if (detector_) detector_->AddTag(name, value, current_);
    made_.push_back(QueryTag{ev.QueryID(), std::move(name), std::move(value)});
  }
  // Joined once per event however many tags it has, so 12 events with two tags each add 12.
  if (joined) list_.push_back(&tagged_totals_);
  if (query_tags_.valid()) {
    for (const QueryTag& qt : made_) (void)query_tags_.TrySend(qt);  // a full queue drops it
  }
}

std::optional<telemetry::Sample> FamilyFold::Tick(runtime::Time t) {
  // Set before the early return, because AddTags needs the current second even when no sample is
  // sent.
  current_ = ts::FromTime(t);
  const bool none =
      std::all_of(actions_.begin(), actions_.end(), [](const auto& m) { return m.empty(); });
  if (none && !settings_.dry_run) return std::nullopt;

  telemetry::Sample s{settings_.host_id, current_, std::make_shared<telemetry::PointMap>()};
  const std::string& type = settings_.host_type;
  std::string prefix;
  for (size_t slot = 0; slot < actions_.size(); ++slot) {
    for (auto& [id, f] : actions_[slot]) {
      prefix.assign(kActionPrefixes[slot]).append(telemetry::HexId(id).view());
      addSpecimens(prefix, true, *f, s, type);
    }
  }
  // Without a counted event the totals are neither emitted nor cleared: 5 rows from a cursor
  // operation wait and join the next counted second.
  if (totals_.Count > 0) addSpecimens("host.totals.queries", true, totals_, s, type);
  const std::pair<const char*, FamilyMap*> named[] = {{"host.dbs.", &dbs_},
                                                      {"host.users.", &users_},
                                                      {"host.verbs.", &verbs_},
                                                      {"host.callers.", &callers_}};
  for (const auto& [prefix, m] : named) {
    for (auto& [key, f] : *m) addSpecimens(prefix + key, false, *f, s, type);
  }

  const bool tagged_counted = tagged_totals_.Count > 0;
  // TagStep comes last in the condition because it has effects: it writes gauges and may switch
  // tagging off.
  if (tagged_counted && !dbagent::DisableTagging() && TagStep(s)) {
    for (auto& [tag, f] : tags_) {
      addSpecimens("host.queries.tagged." + tag.Name + "." + tag.Value, false, *f, s, type);
    }
    addSpecimens("host.totals.queries.tagged", false, tagged_totals_, s, type);
  } else {
    // Tag families held back this second are dropped with their counts and not carried into the
    // next. This also empties the map in the tick in which the guard reacts.
    const bool had_families = !tags_.empty();
    if (had_families) TagMap().swap(tags_);
    if (had_families || tagged_counted) tagged_totals_.reset();
  }

  histogram_.AddSpecimen(s);
  histogram_.Reset();
  if (s.Size() == 0 && !settings_.dry_run) return std::nullopt;
  // These two are running totals and are not reset: 4 events now give 4 again in the next second
  // if none arrive.
  s.Set({"agents." + settings_.agent_name + ".queries.tput", static_cast<double>(processed_), 'd'});
  s.Set({"host.totals.queries.digest_truncated.tput", static_cast<double>(truncated_), 'd'});
  return s;
}

// The guard's gauges, and whether the tag families are emitted this second.
bool FamilyFold::TagStep(telemetry::Sample& s) {
  if (!detector_) return false;
  const ratedetector::Detector& rate = detector_->RateDetector();
  const bool high = rate.HighRate();
  const bool primed = rate.Primed();
  const std::string base = "agents." + settings_.agent_name + ".tags.";
  // Written before the decision, so the gauges also show the seconds whose tag families are
  // dropped.
  s.Set({base + "avg_tput", rate.previousAvgRate(), 'g'});
  s.Set({base + "per_tag_totals", static_cast<double>(tagged_totals_.Count), 'g'});
  if (high) s.Set({base + "high_rate", 1, 'g'});
  if (primed) s.Set({base + "primed", 1, 'g'});
  // After a reaction the old detector goes, and a new one is made only if tagging is still on.
  // After a misfire the detector stays and the decision below applies.
  if (high && handleHighTagRate(tags_, settings_.host_id, client_.get(), settings_, clock_)) {
    detector_ = dbagent::DisableTagging() ? nullptr : NewDetector();
    return false;
  }
  const auto limit =
      static_cast<uint64_t>(lastseen::SaturatingCount(settings_.max_avg_digest_rate));
  // A detector that is not primed lets only a small second through: with a limit of 10, 3 tagged
  // events are emitted and 12 are not.
  return primed || tagged_totals_.Count < limit;
}

// Tick clears the counts, so a family survives only if an event was counted in it since the last
// emission. Rows alone do not keep it.
void FamilyFold::MinuteTick(runtime::Time t) {
  log::Debugln("minute ticker", gofmt::FormatTime(t));
  auto quiet = [](const auto& entry) { return entry.second->Count == 0; };
  for (auto& m : actions_) std::erase_if(m, quiet);
  for (FamilyMap* m : {&verbs_, &dbs_, &users_, &callers_}) std::erase_if(*m, quiet);
  std::erase_if(tags_, quiet);
}

uint64_t TagRateMisfires() {
  Misfires& m = misfires();
  runtime::MutexLock l(m.mu);
  return m.count;
}

bool handleHighTagRate(const TagMap& tags, uint64_t host, eventreporter::EventClient* client,
                       const Settings& settings, runtime::Clock& clock) {
  const auto a = static_cast<int64_t>(tags.size());
  const int64_t least = lastseen::SaturatingCount(settings.max_avg_digest_rate * 10);
  if (a < least) {
    Misfires& m = misfires();
    uint64_t n = 0;
    bool info = false;
    {
      // The count is copied out so that the logging happens after the lock is released.
      runtime::MutexLock l(m.mu);
      n = ++m.count;
      const runtime::Time now = clock.Now();
      // At most one misfire in 300 s is logged at info level. The others go to debug and do not
      // move last_info.
      info = !m.last_info || now - *m.last_info >= std::chrono::seconds(300);
      if (info) m.last_info = now;
    }
    if (info) {
      log::Printf("tagrate detector misfire: {} < {} tags; misfire number {}", a, least, n);
    } else {
      log::Debugf("tagrate detector misfire: {} < {} tags; misfire number {}", a, least, n);
    }
    return false;
  }

  std::map<std::string, int64_t> per_name;
  for (const auto& [tag, f] : tags) ++per_name[tag.Name];
  // A name is blamed when it holds more families than the root of their number: of 400 families
  // the limit is 20, so 30 is blamed and 10 is not.
  const auto limit = static_cast<int64_t>(std::sqrt(static_cast<double>(a)));
  bool blamed = false;
  for (const auto& [name, count] : per_name) {
    if (count <= limit) continue;
    blamed = true;
    log::Printf("tag {} triggered the Tag Rate detector [{} in {}; {} tag names], blocking", name,
                count, a, per_name.size());
    log::Warnf("cannot blacklist individual tags [{}]; disabling tag metrics", gofmt::Quote(name));
    dbagent::SetDisableTagging(true);
  }
  if (!blamed) {
    log::Warnf("too many tag names [{} names for {} tags], disabling tag metrics", per_name.size(),
               a);
    dbagent::SetDisableTagging(true);
  }

  if (client) {
    apiclient::Event ev;
    ev.Start = ts::Now(clock).seconds();
    ev.UUID = uuid::Rand();
    ev.Host = host;
    ev.Type = "High Distinct Tag Rate";
    ev.Metric = "agents." + settings.agent_name + ".tags.avg_tput";
    ev.Level = "warn";
    ev.Message =
        "High distinct tag rate detected. Tag metrics disabled. Please contact Pellucor for "
        "support.";
    const apiclient::Reply r = client->Create(ev);
    // A failed report is only logged. Tagging is already off by now and the answer stays true.
    if (!r.ok()) {
      log::Warnf("Failed to send high distinct tag rate event [{}]: {}", ev.Message,
                 r.error().message());
    }
  }
  return true;
}

}  // namespace qx::queries
