// Action timers: time one run of a named action against an expected maximum.
//
// When the action is done, its duration goes into the moving average (when the timer has one);
// the timer is exceeded when the average (or, without one, the duration) is above the expected
// maximum, or when a stale watch fired before the action was done. An exceeded timer logs a
// line and sends an event to the cloud. A stale watch also logs and sends, once, when its
// period ends before the action is done.
//
//   action::SetAPIClient(api);        // start-up, before any timer
//   action::SetHostID(host_id);
//   action::EWMAContext ctx(opts, std::make_shared<ewma::SimpleEWMA>(), clock);
//   auto t = ctx.Start("DatabaseNames");
//   ... the action ...
//   t.Done();
//   if (t.Exceeded()) return;
//
// A timer is used by the task that started it. Its stale watch is a timer of its clock; when
// the period ends, the report (log line and event) is made on one of a few workers that every
// timer shares, and reads only the timer's fixed fields. The clock must outlive the timer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api-client/apiclient.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "ewma/ewma.h"

namespace qx::action {

// Where a timer's events go. Create may fill in defaults in `event` (the API's default group).
class EventClient {
 public:
  virtual ~EventClient() = default;
  virtual apiclient::Reply Create(apiclient::Event& event) = 0;
};

using MessageFunc = std::function<std::string(runtime::Duration)>;

struct TimerOptions {
  runtime::Duration MaxExpected{0};  // <= 0: no maximum
  std::string LevelDone;             // "" means "warn"
  MessageFunc MsgDone;               // absent: "Action \"<name>\" completed after <duration>"
  std::string EvtTypeDone;           // "" means "Stale Action"
  runtime::Duration Stale{0};        // 0: no stale watch; < 0: stale at once
  std::string LevelStale;            // "" means "warn"
  MessageFunc MsgStale;              // absent: "Action \"<name>\" stale after <duration>"
  bool LogCompletion = false;        // every finished action at DEBUG
  // Used when the timer is made without an API client; absent: events go nowhere.
  std::shared_ptr<EventClient> Client;
};

namespace detail {
struct TimerShared;
}

// The log level of a level word: "crit" ERROR, "warn" WARN, "info" INFO, any other DEBUG.
int LogLevel(const std::string& word);

class Timer {
 public:
  Timer(Timer&&) noexcept;
  Timer& operator=(Timer&&) noexcept;
  ~Timer();

  // Finishes the timer (once) and returns the time from start to finish.
  runtime::Duration Done();
  bool Exceeded() const { return exceeded_; }
  runtime::Time StartTs() const;
  // The zero time until Done.
  runtime::Time FinishTs() const { return finish_.value_or(runtime::Time{}); }

 private:
  friend Timer NewEWMATimer(std::shared_ptr<apiclient::Client>, uint64_t, std::string,
                            const TimerOptions*, std::shared_ptr<ewma::MovingAverage>,
                            runtime::Clock&);
  Timer(std::shared_ptr<const detail::TimerShared> shared, const TimerOptions& opts,
        std::shared_ptr<ewma::MovingAverage> avg);

  std::shared_ptr<const detail::TimerShared> sh_;
  runtime::Duration max_expected_;
  std::string level_done_;
  MessageFunc msg_done_;
  runtime::Clock::TimerId stale_id_ = 0;  // 0 without a stale watch, or once it is stopped
  std::optional<runtime::Time> finish_;
  std::shared_ptr<ewma::MovingAverage> avg_;
  bool log_completion_ = false;
  bool exceeded_ = false;
};

// Starts a timer for `name`. Its events go to the API client's event service when `api` is
// given, else to the options' client, else nowhere. `opts` and `avg` may be null.
Timer NewEWMATimer(std::shared_ptr<apiclient::Client> api, uint64_t host_id, std::string name,
                   const TimerOptions* opts, std::shared_ptr<ewma::MovingAverage> avg,
                   runtime::Clock& clock);

// The API client and host id of the contexts' timers.
void SetAPIClient(std::shared_ptr<apiclient::Client> api);
void SetHostID(uint64_t host_id);

// Makes timers for one kind of action.
class TimerContext {
 public:
  virtual ~TimerContext() = default;
  virtual Timer Start(const std::string& name) = 0;
};

// Timers without a moving average.
class StdContext : public TimerContext {
 public:
  explicit StdContext(TimerOptions opts, runtime::Clock& clock)
      : Opts(std::move(opts)), clock_(clock) {}
  Timer Start(const std::string& name) override;

  TimerOptions Opts;

 protected:
  runtime::Clock& clock_;
};

// Timers that share one moving average; used by one task at a time.
class EWMAContext : public StdContext {
 public:
  EWMAContext(TimerOptions opts, std::shared_ptr<ewma::MovingAverage> avg, runtime::Clock& clock)
      : StdContext(std::move(opts), clock), avg_(std::move(avg)) {}
  Timer Start(const std::string& name) override;

 private:
  std::shared_ptr<ewma::MovingAverage> avg_;
};

}  // namespace qx::action
