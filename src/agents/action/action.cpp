#include "agents/action/action.h"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <utility>

#include "core/gofmt/gofmt.h"
#include "core/runtime/mutex.h"
#include "core/runtime/taskgroup.h"
#include "core/uuid/uuid.h"
#include "log/log.h"

namespace qx::action {

using runtime::Duration;
using runtime::Time;

namespace {

class APIEventClient final : public EventClient {
 public:
  explicit APIEventClient(std::shared_ptr<apiclient::Client> api) : api_(std::move(api)) {}
  apiclient::Reply Create(apiclient::Event& event) override { return api_->Events.Create(event); }

 private:
  std::shared_ptr<apiclient::Client> api_;
};

class DummyClient final : public EventClient {
 public:
  apiclient::Reply Create(apiclient::Event&) override { return {}; }
};

struct Module {
  runtime::Mutex mu;
  std::shared_ptr<apiclient::Client> api QX_GUARDED_BY(mu);
  std::atomic<uint64_t> host_id{0};
};

Module& module() {
  static Module* m = new Module();  // never destroyed: timers may run until exit
  return *m;
}

std::shared_ptr<apiclient::Client> ModuleAPI() {
  Module& m = module();
  runtime::MutexLock l(m.mu);
  return m.api;
}

std::string OrDefault(const std::string& s, const char* def) { return s.empty() ? def : s; }

// An average of nanoseconds as a duration.
Duration ToDuration(double ns) {
  if (std::isnan(ns)) return Duration::zero();
  constexpr double kMax = static_cast<double>(std::numeric_limits<int64_t>::max());
  if (ns >= kMax) return Duration::max();
  if (ns <= -kMax) return Duration::min();
  return Duration(static_cast<int64_t>(ns));
}

}  // namespace

namespace detail {

// What the timer and its stale watcher share; fixed once the timer has started.
struct TimerShared {
  runtime::Clock* clock = nullptr;
  std::string name;
  uint64_t host_id = 0;
  std::string event_type;
  std::string level_stale;
  MessageFunc msg_stale;
  std::shared_ptr<EventClient> client;
  Time start;
};

}  // namespace detail

using detail::TimerShared;

namespace {

// Stale reports wait for the event client; a few workers serve every timer.
runtime::WorkQueue& StaleWorkers() {
  static auto* q = new runtime::WorkQueue("staleWatch", 2, 256);  // used until exit
  return *q;
}

void sendEvent(const TimerShared& sh, Time when, const std::string& type, const std::string& level,
               const std::string& message) {
  apiclient::Event e;
  e.Start = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count());
  e.UUID = uuid::Rand();
  e.Host = sh.host_id;
  e.Type = type;
  e.Level = level;
  e.Message = message;
  apiclient::Reply r = sh.client->Create(e);
  if (!r.ok()) {
    log::Warnf("failed to send '{}' event ({}): {}", type, message, r.error().message());
  }
}

// On a worker: the stale period that ended at `at`.
void ReportStale(const TimerShared& sh, Time at) {
  const Duration elapsed = at - sh.start;
  const std::string msg = sh.msg_stale ? sh.msg_stale(elapsed)
                                       : fmt::format("Action \"{}\" stale after {}", sh.name,
                                                     gofmt::FormatDuration(elapsed));
  log::Write(LogLevel(sh.level_stale), sh.name, ": ", msg);
  sendEvent(sh, at, sh.event_type, sh.level_stale, msg);
}

// On the clock, which must not wait: hands the report to a worker, or, with every worker
// behind, tries again a second later.
void StaleFired(const std::shared_ptr<const TimerShared>& sh, Time at) {
  if (StaleWorkers().Post([sh, at] { ReportStale(*sh, at); })) return;
  sh->clock->Schedule(std::chrono::seconds(1), [sh, at](Time) { StaleFired(sh, at); });
}

}  // namespace

int LogLevel(const std::string& word) {
  if (word == "crit") return log::ERROR;
  if (word == "warn") return log::WARN;
  if (word == "info") return log::INFO;
  return log::DEBUG;
}

Timer::Timer(std::shared_ptr<const TimerShared> shared, const TimerOptions& opts,
             std::shared_ptr<ewma::MovingAverage> avg)
    : sh_(std::move(shared)),
      max_expected_(opts.MaxExpected),
      level_done_(OrDefault(opts.LevelDone, "warn")),
      msg_done_(opts.MsgDone),
      avg_(std::move(avg)),
      log_completion_(opts.LogCompletion) {
  if (!msg_done_) {
    msg_done_ = [name = sh_->name](Duration d) {
      return fmt::format("Action \"{}\" completed after {}", name, gofmt::FormatDuration(d));
    };
  }
}

Timer::Timer(Timer&&) noexcept = default;
Timer& Timer::operator=(Timer&&) noexcept = default;
// An unfinished timer leaves its stale watch running until the stale period ends.
Timer::~Timer() = default;

Time Timer::StartTs() const { return sh_->start; }

Duration Timer::Done() {
  if (finish_) return *finish_ - sh_->start;
  finish_ = sh_->clock->Now();
  const Duration elapsed = *finish_ - sh_->start;
  bool stale_fired = false;
  if (stale_id_ != 0) {
    stale_fired = !sh_->clock->Cancel(stale_id_);  // false: it had fired already
    stale_id_ = 0;
  }
  const bool limited = max_expected_ > Duration::zero();
  std::string msg;
  if (avg_) {
    avg_->Add(static_cast<double>(elapsed.count()));
    const double average = avg_->Value();
    // The message tells the average, not this run.
    msg = msg_done_(ToDuration(average));
    exceeded_ = (limited && average > static_cast<double>(max_expected_.count())) || stale_fired;
  } else {
    msg = msg_done_(elapsed);
    exceeded_ = (limited && elapsed > max_expected_) || stale_fired;
  }
  if (exceeded_) {
    log::Write(LogLevel(level_done_), sh_->event_type, ": ", msg);
    sendEvent(*sh_, sh_->clock->Now(), sh_->event_type, level_done_, msg);
  } else if (log_completion_) {
    log::Write(log::DEBUG, sh_->event_type, ": ", msg);
  }
  return elapsed;
}

Timer NewEWMATimer(std::shared_ptr<apiclient::Client> api, uint64_t host_id, std::string name,
                   const TimerOptions* opts, std::shared_ptr<ewma::MovingAverage> avg,
                   runtime::Clock& clock) {
  static const TimerOptions kDefaults;
  const TimerOptions& o = opts ? *opts : kDefaults;
  auto sh = std::make_shared<TimerShared>();
  sh->clock = &clock;
  sh->name = std::move(name);
  sh->host_id = host_id;
  sh->event_type = OrDefault(o.EvtTypeDone, "Stale Action");
  sh->level_stale = OrDefault(o.LevelStale, "warn");
  sh->msg_stale = o.MsgStale;
  if (api) {
    sh->client = std::make_shared<APIEventClient>(std::move(api));
  } else if (o.Client) {
    sh->client = o.Client;
  } else {
    sh->client = std::make_shared<DummyClient>();
  }
  sh->start = clock.Now();
  std::shared_ptr<const TimerShared> shared = std::move(sh);
  Timer t(shared, o, std::move(avg));
  if (o.Stale != Duration::zero()) {
    (void)StaleWorkers();  // their tasks start here rather than on the clock's thread
    // The callback keeps the fixed fields: a timer dropped before Done still reports.
    t.stale_id_ = clock.Schedule(o.Stale, [shared](Time at) { StaleFired(shared, at); });
  }
  return t;
}

void SetAPIClient(std::shared_ptr<apiclient::Client> api) {
  Module& m = module();
  runtime::MutexLock l(m.mu);
  m.api = std::move(api);
}

void SetHostID(uint64_t host_id) { module().host_id.store(host_id); }

Timer StdContext::Start(const std::string& name) {
  return NewEWMATimer(ModuleAPI(), module().host_id.load(), name, &Opts, nullptr, clock_);
}

Timer EWMAContext::Start(const std::string& name) {
  return NewEWMATimer(ModuleAPI(), module().host_id.load(), name, &Opts, avg_, clock_);
}

}  // namespace qx::action
