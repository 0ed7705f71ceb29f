/*
 * Holds features in one map guarded by a single mutex and turns their state reports into
 * publications. A report or attribute that changes something updates the feature, sets the table's
 * changed mark and raises a signal, all under the lock. Publisher::Tick takes the mark and a copy
 * of every record in one hold, then compares, logs and sends with the lock released, so a slow
 * request does not hold up reporting tasks. SendLoop drives Tick from the tick queue and uses the
 * signal only to decide when ticks are worth asking for.
 */
#include "agents/features/features.h"

#include <fmt/format.h>

#include <array>
#include <iterator>

#include "agents/checkin/checkin.h"
#include "api-client/apiclient.h"
#include "core/gofmt/gofmt.h"
#include "core/runtime/mutex.h"
#include "core/runtime/task.h"
#include "log/log.h"

namespace qx::features {
namespace {

using apiclient::AgentFeature;

struct StateText {
  std::string_view text;
  ServiceStateSeverity severity;
};

// Indexed by the numeric value of ServiceState, so the rows must keep the enum's order: kOk is 6
// and finds the seventh row. Row 0 fills the gap below kUninitialized, which is 1.
constexpr std::array<StateText, 10> kStates = {{
    {"?", ServiceStateSeverity::kDefault},
    {"Uninitialized", ServiceStateSeverity::kInfo},
    {"Unsupported", ServiceStateSeverity::kInfo},
    {"Disabled", ServiceStateSeverity::kInfo},
    {"Initializing", ServiceStateSeverity::kInfo},
    {"Cancelled", ServiceStateSeverity::kInfo},
    {"Ok", ServiceStateSeverity::kInfo},
    {"SetupRequired", ServiceStateSeverity::kWarn},
    {"TemporaryFailure", ServiceStateSeverity::kWarn},
    {"Failed", ServiceStateSeverity::kError},
}};

uint8_t Raw(ServiceState s) { return static_cast<uint8_t>(s); }
uint8_t Raw(ServiceStateSeverity s) { return static_cast<uint8_t>(s); }

// Leaves out kUninitialized (1): a feature starts in that state but cannot be reported back into
// it.
bool ReportableState(ServiceState s) { return Raw(s) >= 2 && Raw(s) <= 9; }
bool ValidSeverity(ServiceStateSeverity s) { return Raw(s) <= 3; }

// Guards the table, every feature's fields and the changed mark.
runtime::Mutex g_mu;

class FeatureImpl;

// The map is ordered by name, so published and logged lists come out in name order.
struct Table {
  std::map<std::string, std::shared_ptr<FeatureImpl>> features;
  // The mark decides whether there is anything to publish; the signal below only wakes a waiting
  // loop. Tick clears the mark when it copies the records.
  bool changed = false;
  // Raised at each change, for a publisher that sleeps while nothing changes.
  const runtime::Chan<runtime::Unit> signal{1};

  // The caller must hold g_mu.
  void MarkChanged() {
    changed = true;
    (void)signal.TrySend({});  // one pending signal stands for any number of changes
  }
};

Table& TheTable() QX_REQUIRES(g_mu) {
  static Table* t = new Table();  // detached tasks may report during exit
  return *t;
}

struct FeatureState {
  ServiceState state = ServiceState::kUninitialized;
  ServiceStateSeverity severity = ServiceStateSeverity::kDefault;
  std::string extra;
};

// Must be owned by a shared_ptr, as Register arranges, because MirrorCheckin calls
// shared_from_this().
class FeatureImpl final : public Feature, public std::enable_shared_from_this<FeatureImpl> {
 public:
  FeatureImpl(std::string name, std::string description, runtime::Clock& clock)
      : name_(std::move(name)), description_(std::move(description)), clock_(clock) {
    const ts::Ts now = ts::Now(clock_);
    starting_ = now;
    last_ = now;
  }

  void MirrorCheckin(checkin::State& state) override {
    std::shared_ptr<FeatureImpl> self = shared_from_this();
    // The callback owns a reference, so the feature outlives its replacement in the table for as
    // long as the check-in handle keeps the callback.
    state.Subscribe([self](const std::string& status) { self->Mirror(status); });
  }

  void OverrideOkState(ServiceState state, ServiceStateSeverity severity,
                       const std::string& extra) override {
    // Unlike ReportableState this lets 1 through, since kUninitialized is the value that removes a
    // replacement.
    if (Raw(state) == 0 || Raw(state) > 9 || !ValidSeverity(severity)) {
      runtime::Panic("invalid state");
    }
    runtime::MutexLock l(g_mu);
    // A kDefault severity is stored as it is and resolved in Report. After
    // OverrideOkState(kSetupRequired, kDefault, "no user"), SetState(kOk) leaves the feature at
    // SetupRequired, warn, "no user".
    ok_state_ = FeatureState{state, severity, extra};
  }

  void SetAttribute(const std::string& name, const std::string& value) override {
    if (name.empty()) runtime::Panic("blank attributes not allowed");
    runtime::MutexLock l(g_mu);
    // The first attribute is stored and marked as a change even when its value is empty. Later on,
    // an absent name counts as holding "", so setting it to "" does nothing.
    if (!attributes_) {
      attributes_.emplace();
      (*attributes_)[name] = value;
    } else {
      auto it = attributes_->find(name);
      const std::string_view before = it == attributes_->end() ? "" : std::string_view(it->second);
      if (before == value) return;
      (*attributes_)[name] = value;
    }
    last_ = ts::Now(clock_);
    TheTable().MarkChanged();
  }

  void SetState(ServiceState state) override {
    SetStateExtra(state, ServiceStateSeverity::kDefault, "");
  }

  void SetStateExtra(ServiceState state, ServiceStateSeverity severity,
                     const std::string& extra) override {
    Check(state, severity);
    runtime::MutexLock l(g_mu);
    Report(state, severity, extra);
  }

  void SetStateIf(ServiceState current, ServiceState state, ServiceStateSeverity severity,
                  const std::string& extra) override {
    Check(state, severity);
    runtime::MutexLock l(g_mu);
    // The test sees the state after any kOk replacement: with kOk replaced by kDisabled, a
    // reported kOk is held as kDisabled and does not match `current` == kOk. A report that fails
    // the test is not counted and leaves the timestamps alone.
    if (current_.state == current) Report(state, severity, extra);
  }

  void SetStateIfNot(ServiceState current, ServiceState state, ServiceStateSeverity severity,
                     const std::string& extra) override {
    Check(state, severity);
    runtime::MutexLock l(g_mu);
    if (current_.state != current) Report(state, severity, extra);
  }

  Details Inspect() const {
    runtime::MutexLock l(g_mu);
    return Details{current_.state, current_.severity, current_.extra, attributes_, starting_,
                   last_,          total_reports_};
  }

  // Copies everything out, so the record can be used after the lock is released. A severity still
  // at kDefault, as before the first report, is written as "?".
  AgentFeature RecordLocked() const QX_REQUIRES(g_mu) {
    AgentFeature r;
    r.Name = name_;
    r.Description = description_;
    r.State = std::string(String(current_.state));
    r.Severity = std::string(String(current_.severity));
    r.StateExtra = current_.extra;
    if (attributes_) r.Attributes = *attributes_;
    // The time of the last report or attribute change, not the time the current state began.
    r.Ts = last_.seconds();
    return r;
  }

 private:
  // Invalid values are the caller's bug; checked before the lock so that nothing is held
  // while the failure unwinds.
  static void Check(ServiceState state, ServiceStateSeverity severity) {
    if (!ReportableState(state) || !ValidSeverity(severity)) runtime::Panic("invalid state");
  }

  void Report(ServiceState state, ServiceStateSeverity severity, const std::string& extra)
      QX_REQUIRES(g_mu) {
    // A pointer avoids copying the text; it may come to point into ok_state_, which cannot change
    // while g_mu is held.
    const std::string* text = &extra;
    if (state == ServiceState::kOk && ok_state_.state != ServiceState::kUninitialized) {
      state = ok_state_.state;
      severity = ok_state_.severity;
      text = &ok_state_.extra;
    }
    const ts::Ts now = ts::Now(clock_);
    // Must come before the comparison: current_ holds resolved severities, so an unresolved
    // kDefault would differ from the stored kInfo and make every repeated SetState(kOk) look like
    // a change.
    if (severity == ServiceStateSeverity::kDefault) severity = DefaultSeverity(state);
    if (state != current_.state || severity != current_.severity) {
      TheTable().MarkChanged();
      current_.state = state;
      current_.severity = severity;
      // `state` is the replaced one here, so the text of a replacement survives unless the
      // replacement is itself kOk.
      current_.extra = state == ServiceState::kOk ? std::string() : *text;
      starting_ = now;
    }
    last_ = now;
    ++total_reports_;
  }

  // Runs as the check-in callback and takes g_mu through SetStateExtra, so it must not be called
  // with that lock held. A status missing from the map leaves the feature as it was and logs a
  // warning.
  void Mirror(const std::string& status) {
    using S = ServiceState;
    struct Map {
      const char* status;
      S state;
      const char* extra;
    };
    static constexpr Map kMap[] = {
        {checkin::kStarted, S::kInitializing, ""},
        {checkin::kOK, S::kOk, ""},
        {checkin::kWarn, S::kTemporaryFailure, ""},
        {checkin::kError, S::kTemporaryFailure, ""},
        {checkin::kUnfinished, S::kTemporaryFailure, "incorrect or missing db credentials"},
        {checkin::kTimeout, S::kTemporaryFailure, "timeout"},
        {checkin::kExitedOK, S::kCancelled, ""},
        {checkin::kExitedWarn, S::kFailed, ""},
        {checkin::kExited, S::kFailed, ""},
    };
    for (const auto& m : kMap) {
      if (status == m.status) {
        SetStateExtra(m.state, ServiceStateSeverity::kDefault, m.extra);
        return;
      }
    }
    log::Warnln("MirrorCheckin: unknown checkin state", status);
  }

  const std::string name_;
  const std::string description_;
  runtime::Clock& clock_;
  FeatureState current_ QX_GUARDED_BY(g_mu);
  FeatureState ok_state_ QX_GUARDED_BY(g_mu);  // kUninitialized: no replacement
  std::optional<std::map<std::string, std::string>> attributes_ QX_GUARDED_BY(g_mu);
  // When the state or severity last changed, or the time of registration.
  ts::Ts starting_ QX_GUARDED_BY(g_mu);
  ts::Ts last_ QX_GUARDED_BY(g_mu);
  // Counts reports that changed nothing too, but not attribute changes.
  uint32_t total_reports_ QX_GUARDED_BY(g_mu) = 0;
};

class AgentsServiceClient final : public ApiClient {
 public:
  explicit AgentsServiceClient(std::shared_ptr<apiclient::Client> c) : c_(std::move(c)) {}
  apiclient::Reply PublishFeatures(uint64_t host_id, std::string_view agent_name,
                                   const std::vector<AgentFeature>& features) override {
    return c_->Agents.PublishFeatures(host_id, agent_name, features);
  }

 private:
  std::shared_ptr<apiclient::Client> c_;
};

bool SameAttributes(const apiclient::StringMap& now, const apiclient::StringMap& before) {
  // The loop below walks only `now`, so a key present only in `before` would go unnoticed without
  // this: {a:1} against {a:1, b:2}.
  if (now.size() != before.size()) return false;
  for (const auto& [k, v] : now) {
    auto it = before.find(k);
    const std::string_view old = it == before.end() ? "" : std::string_view(it->second);
    if (v != old) return false;
  }
  return true;
}

void AppendRecord(std::string& out, const AgentFeature& r) {
  out += "api.AgentFeature{Name:";
  gofmt::AppendQuote(out, r.Name);
  out += ", Description:";
  gofmt::AppendQuote(out, r.Description);
  out += ", State:";
  gofmt::AppendQuote(out, r.State);
  out += ", Severity:";
  gofmt::AppendQuote(out, r.Severity);
  out += ", StateExtra:";
  gofmt::AppendQuote(out, r.StateExtra);
  out += ", Attributes:";
  if (r.Attributes.empty()) {
    out += "map[string]string(nil)";
  } else {
    gofmt::AppendStringMapLiteral(out, r.Attributes);
  }
  // The doubled brace is fmt's escape for the literal one that closes the record; 1000 is written
  // as Ts:0x3e8.
  fmt::format_to(std::back_inserter(out), ", Ts:0x{:x}}}", r.Ts);
}

}  // namespace

std::string_view String(ServiceState s) {
  return Raw(s) < kStates.size() ? kStates[Raw(s)].text : "?";
}

std::string_view String(ServiceStateSeverity s) {
  switch (s) {
    case ServiceStateSeverity::kInfo:
      return "info";
    case ServiceStateSeverity::kWarn:
      return "warn";
    case ServiceStateSeverity::kError:
      return "error";
    default:
      return "?";
  }
}

ServiceStateSeverity DefaultSeverity(ServiceState s) {
  return Raw(s) < kStates.size() ? kStates[Raw(s)].severity : ServiceStateSeverity::kDefault;
}

// The mark makes a new feature go out without waiting for its first report. A replaced handle
// still works and still sets the mark, but its records are no longer read.
std::shared_ptr<Feature> Register(const std::string& name, const std::string& description,
                                  runtime::Clock& clock) {
  auto f = std::make_shared<FeatureImpl>(name, description, clock);
  runtime::MutexLock l(g_mu);
  Table& t = TheTable();
  t.features[name] = f;
  t.MarkChanged();
  return f;
}

Details Inspect(const Feature& f) {
  const auto* impl = dynamic_cast<const FeatureImpl*>(&f);
  return impl ? impl->Inspect() : Details{};
}

std::shared_ptr<ApiClient> AgentsClient(std::shared_ptr<apiclient::Client> client) {
  return std::make_shared<AgentsServiceClient>(std::move(client));
}

Publisher::Publisher(std::string agent_name, uint64_t host_id, std::shared_ptr<ApiClient> client,
                     ts::Ts start)
    : agent_name_(std::move(agent_name)),
      host_id_(host_id),
      client_(std::move(client)),
      next_(start.Add(15)) {}

// Compares with the last successful publication; before one exists, every record counts as
// changed. Ts and Description are left out, so a repeated report that only moves the time does not
// cause a publication.
bool Publisher::Changed(const AgentFeature& r) const {
  if (!last_) return true;
  auto it = last_->find(r.Name);
  if (it == last_->end()) return true;
  const AgentFeature& old = it->second;
  return r.State != old.State || r.Severity != old.Severity || r.StateExtra != old.StateExtra ||
         !SameAttributes(r.Attributes, old.Attributes);
}

void Publisher::Tick(ts::Ts s) {
  if (s < next_) return;
  std::vector<AgentFeature> list;
  {
    runtime::MutexLock l(g_mu);
    Table& t = TheTable();
    // next_ stays in the past here, so later ticks pass the gate above and see a change at once.
    // With nothing new at 1045 and a change at 1050, the tick of 1050 sets next_ to 1053 and the
    // list goes out then.
    if (!t.changed) {
      debounce_ = true;  // quiet: look again at every tick
      return;
    }
    if (debounce_) {
      debounce_ = false;  // a change after a quiet spell: let more of it arrive
      next_ = s.Add(3);
      return;
    }
    // Cleared in the same hold that copies the records: a change made while the request is under
    // way sets the mark again and is picked up at the next look.
    t.changed = false;
    list.reserve(t.features.size());
    for (const auto& [name, f] : t.features) list.push_back(f->RecordLocked());
  }

  std::vector<AgentFeature> changed;
  for (const auto& r : list) {
    if (Changed(r)) changed.push_back(r);
  }
  // The mark can be set without any difference, for example when a state changed and changed back
  // between two looks.
  if (changed.empty()) {
    next_ = s.Add(15);
    return;
  }
  if (changed.size() == list.size()) {
    log::Printf("features.SendLoop: {}", GoSyntax(list));
  } else {
    log::Printf("features.SendLoop changed: {}", GoSyntax(changed));
  }
  // last_ stays empty without a client, so each change logs the full list.
  if (!client_) {
    next_ = s.Add(15);
    return;
  }
  const apiclient::Reply r = client_->PublishFeatures(host_id_, agent_name_, list);
  if (!r.ok()) {
    log::Warnln("SendLoop error:", r.error());
    {
      runtime::MutexLock l(g_mu);
      // The mark was cleared when the list was copied, so without this a failed list would wait
      // for an unrelated change. last_ is untouched, so the retry still compares with what was
      // last delivered. A failure at 1068 is tried again at 1105.
      TheTable().MarkChanged();  // the next attempt sends the then current list
    }
    next_ = s.Add(37);
    return;
  }
  last_.emplace();
  for (auto& rec : list) {
    // The key is copied first because the record is moved into the map along with it.
    std::string name = rec.Name;
    last_->emplace(std::move(name), std::move(rec));
  }
  next_ = s.Add(15);
}

namespace {

// Takes the lock only to fetch the channel; waiting on it happens without g_mu, or no reporter
// could raise the signal.
runtime::Chan<runtime::Unit> ChangeSignal() {
  runtime::MutexLock l(g_mu);
  return TheTable().signal;
}

}  // namespace

void SendLoop(const std::string& agent_name, uint64_t host_id, std::shared_ptr<ApiClient> client,
              const runtime::Chan<runtime::Time>& ticks, runtime::Clock& clock,
              const polytick::Pace& pace) {
  Publisher p(agent_name, host_id, std::move(client), ts::Now(clock));
  if (!pace) {
    while (auto tick = ticks.Recv()) p.Tick(ts::FromTime(*tick));
    return;
  }
  // Features registered before the loop started may have left a signal pending, in which case the
  // first wait returns at once and the loop just paces again.
  const runtime::Chan<runtime::Unit> changes = ChangeSignal();
  bool quiet = false;
  for (;;) {
    if (quiet) {
      pace(0, 0);
    } else {
      // Ticks come once a second: every one from two seconds before Next() on.
      polytick::PaceAhead(pace, static_cast<int64_t>(p.Next().seconds()) -
                                    static_cast<int64_t>(ts::Now(clock).seconds()));
    }
    std::optional<runtime::Time> tick;
    // Wait returns the index of the case that was ready: 0 for ticks, 1 for changes. On a closed
    // tick queue `tick` stays empty and the loop ends.
    if (runtime::Select().Recv(ticks, &tick).Recv(changes).Wait() == 1) {
      quiet = false;  // a change: the next tick looks at it
      continue;
    }
    if (!tick) return;
    p.Tick(ts::FromTime(*tick));
    // A change that arrives after Tick looked is not lost when ticks are then turned off: its
    // signal stays in the channel and ends the next wait.
    quiet = p.Quiet();
  }
}

std::string GoSyntax(const std::vector<AgentFeature>& records) {
  std::string out = "[]api.AgentFeature{";
  for (size_t i = 0; i < records.size(); ++i) {
    if (i) out += ", ";
    AppendRecord(out, records[i]);
  }
  out += '}';
  return out;
}

// Handles made earlier stay usable and can set the mark again, though their features are no longer
// listed.
void ResetForTesting() {
  runtime::MutexLock l(g_mu);
  Table& t = TheTable();
  t.features.clear();
  t.changed = false;
}

}  // namespace qx::features
