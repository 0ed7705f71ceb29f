#include "agents/checkin/checkin.h"

#include <exception>
#include <map>

#include "core/runtime/task.h"
#include "core/runtime/taskgroup.h"
#include "log/log.h"

namespace qx::checkin {
namespace {

struct Table {
  runtime::Mutex mu;
  std::map<std::string, TaskRecord> tasks QX_GUARDED_BY(mu);
};

Table& table() {
  static Table* t = new Table();  // detached tasks may report during exit
  return *t;
}

// The watchdogs' checks run on these workers, handed over by the clock callbacks (which must
// not wait), so that any number of watched handles costs no task of its own.
runtime::WorkQueue& watchdogs() {
  static auto* q = new runtime::WorkQueue("checkin-watchdog", 1, 256);  // used until exit
  return *q;
}

uint32_t UnixSecond(runtime::Clock& clock) {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count());
}

class CheckinState final : public State, public std::enable_shared_from_this<CheckinState> {
 public:
  CheckinState(std::string name, runtime::Clock& clock) : name_(std::move(name)), clock_(clock) {}
  ~CheckinState() override {
    runtime::MutexLock l(mu_);
    if (timer_ != 0) clock_.Cancel(timer_);
  }

  void CondOk(bool ok) override { Change(ok ? kOK : kError, ""); }
  void Error(const std::string& message) override { Change(kError, message); }
  void Exit() override {
    if (std::current_exception()) Change(kError, "");
    Change(kExited, "");
  }
  std::string Get() override { return Lookup(name_); }
  const std::string& Name() const override { return name_; }
  void Ok() override { Change(kOK, ""); }
  void Subscribe(std::function<void(const std::string&)> callback) override {
    runtime::MutexLock l(mu_);
    cb_ = std::move(callback);
  }
  void Unfinished(const std::string& message) override { Change(kUnfinished, message); }
  void Warn(const std::string& message) override { Change(kWarn, message); }

  void StartWatchdog(runtime::Duration timeout) QX_EXCLUDES(mu_);

 private:
  void Change(const std::string& status, const std::string& message) {
    runtime::MutexLock l(mu_);
    if (exited_) runtime::Panic("checkin " + status + " for exited " + name_);
    std::string stored = Update(name_, status, message, clock_);
    if (last_ts_.time_since_epoch().count() != 0) last_ts_ = clock_.Now();
    if (status == kExited) {
      exited_ = true;
      if (timer_ != 0) clock_.Cancel(timer_);  // the watch is over
      timer_ = 0;
    }
    if (cb_) cb_(stored);
  }

  // The watchdog: a check `wait` from now, on the clock.
  void ArmLocked(runtime::Duration wait) QX_REQUIRES(mu_);
  // On the clock: hands the check to a worker.
  static void Due(const std::weak_ptr<CheckinState>& weak);
  // On a worker: reports a silence of `timeout_` or more, then arms the next check.
  void Check() QX_EXCLUDES(mu_);

  const std::string name_;
  runtime::Clock& clock_;
  runtime::Mutex mu_;
  runtime::Time last_ts_ QX_GUARDED_BY(mu_){};
  std::function<void(const std::string&)> cb_ QX_GUARDED_BY(mu_);
  bool exited_ QX_GUARDED_BY(mu_) = false;
  // Watchdog only.
  runtime::Duration timeout_ QX_GUARDED_BY(mu_){0};
  runtime::Clock::TimerId timer_ QX_GUARDED_BY(mu_) = 0;
  runtime::Time last_line_ QX_GUARDED_BY(mu_){};
  runtime::Time reported_ QX_GUARDED_BY(mu_){};  // the last change whose silence was reported
};

void CheckinState::StartWatchdog(runtime::Duration timeout) {
  (void)watchdogs();  // its task starts here rather than on the clock's thread
  runtime::MutexLock l(mu_);
  timeout_ = timeout;
  last_ts_ = clock_.Now();
  ArmLocked(timeout);
}

void CheckinState::ArmLocked(runtime::Duration wait) {
  std::weak_ptr<CheckinState> weak = weak_from_this();
  timer_ = clock_.Schedule(wait, [weak](runtime::Time) { Due(weak); });
}

void CheckinState::Due(const std::weak_ptr<CheckinState>& weak) {
  if (watchdogs().Post([weak] {
        if (auto self = weak.lock()) self->Check();
      })) {
    return;
  }
  // Every worker is behind: look again shortly rather than lose the check. Without the lock,
  // which a report may hold while it logs: the clock must not wait. The check finds an exited
  // handle itself.
  if (auto self = weak.lock()) {
    self->clock_.Schedule(std::chrono::seconds(1), [weak](runtime::Time) { Due(weak); });
  }
}

void CheckinState::Check() {
  runtime::MutexLock l(mu_);
  timer_ = 0;
  if (exited_) return;
  const runtime::Time now = clock_.Now();
  const auto since = now - last_ts_;
  if (since < timeout_) {
    ArmLocked(timeout_ - since);
    return;
  }
  if (reported_ != last_ts_) {  // once per stretch of silence
    reported_ = last_ts_;
    std::string stored = Update(name_, kTimeout, "", clock_);
    if (cb_) cb_(stored);
  }
  if (now - last_line_ >= std::chrono::seconds(60)) {
    log::Warnln("checkin timeout for", name_);
    last_line_ = now;
  }
  ArmLocked(timeout_);
}

}  // namespace

std::string Update(const std::string& name, const std::string& status, const std::string& event,
                   runtime::Clock& clock) {
  const uint32_t now = UnixSecond(clock);
  Table& t = table();
  runtime::MutexLock l(t.mu);
  std::string stored = status;
  if (status == kExited) {
    auto it = t.tasks.find(name);
    const std::string before = it == t.tasks.end() ? "" : it->second.Status;
    if (before.empty() || before == kOK || before == kStarted || before == kExitedOK) {
      stored = kExitedOK;
    } else if (before == kWarn || before == kExitedWarn) {
      stored = kExitedWarn;
    } else {
      stored = kExited;
    }
  }
  t.tasks[name] = TaskRecord{name, stored, event, now};
  return stored;
}

std::vector<TaskRecord> Snapshot() {
  Table& t = table();
  runtime::MutexLock l(t.mu);
  std::vector<TaskRecord> out;
  out.reserve(t.tasks.size());
  for (const auto& [name, rec] : t.tasks) out.push_back(rec);
  return out;
}

std::string Lookup(const std::string& name) {
  Table& t = table();
  runtime::MutexLock l(t.mu);
  auto it = t.tasks.find(name);
  return it == t.tasks.end() ? "" : it->second.Status;
}

std::shared_ptr<State> StartWithTimeout(const std::string& name, runtime::Duration timeout,
                                        runtime::Clock& clock) {
  log::Debugln("checkin start for", name);
  auto s = std::make_shared<CheckinState>(name, clock);
  Update(name, kStarted, "", clock);
  if (timeout.count() > 0) s->StartWatchdog(timeout);
  return s;
}

void ExitState::operator()(bool unwinding) const {
  if (!state) return;
  if (unwinding) state->Error("");
  state->Exit();
}

}  // namespace qx::checkin
