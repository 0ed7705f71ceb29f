/*
 * Gathers credentials from the file, the cloud and the caller's base map, and tries them until a
 * connection is made, the cancel queue closes or, without fetch_config, a failed connection ends
 * the process. The file is read once per call; each pass of Run then asks the cloud, merges the
 * answers, swaps administrator credentials for a monitoring user and calls the driver. The counter
 * attempt_ paces the cloud requests across passes. The call counter and the kept monitoring user
 * outlive a call, so a later call reuses the user and skips the first call's logging and check-in.
 */
#include "agents/metricagent/connect/connect.h"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "agents/checkin/checkin.h"
#include "agents/common/currenterror/currenterror.h"
#include "agents/common/exit/exit.h"
#include "agents/features/features.h"
#include "agents/metricagent/connect/creds.h"
#include "api-client/apiclient.h"
#include "core/gofmt/gofmt.h"
#include "core/runtime/mutex.h"
#include "core/runtime/task.h"
#include "log/log.h"

namespace qx::metricagent {
namespace {

using common::Get;
using runtime::Error;
using namespace std::chrono_literals;

constexpr std::array<runtime::Duration, 4> kRetryDelays = {5s, 10s, 30s, 61s};
constexpr const char* kCondition = "agent.db.connection";

std::atomic<int> g_calls{0};

// The monitoring user this process made, and whether the cloud has it.
struct KeptUser {
  runtime::Mutex mu;
  std::optional<CredMap> creds QX_GUARDED_BY(mu);
  // Belongs to the value in creds: it goes back to false whenever creds is replaced or cleared, or
  // a new user would pass for one already saved.
  bool stored QX_GUARDED_BY(mu) = false;
};
KeptUser& Kept() {
  // Never deleted, so no destructor at process exit can take it away from a task that is still
  // running.
  static KeptUser* k = new KeptUser();
  return *k;
}

void ForgetKeptUser() {
  KeptUser& k = Kept();
  runtime::MutexLock l(k.mu);
  k.creds.reset();
  k.stored = false;
}

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += sep;
    out += v[i];
  }
  return out;
}

// One call of the bootstrap: its sources, its error memory, its cloud and check-in handles.
class Bootstrap {
 public:
  Bootstrap(Connector& connector, const std::optional<CredMap>& base,
            const runtime::Chan<runtime::Unit>& cancel, const ConnectOptions& opts)
      : connector_(connector),
        base_(base.value_or(CredMap{})),
        cancel_(cancel),
        opts_(opts),
        clock_(runtime::RequireClock(opts.clock, "metricagent::ConnectOptions")),
        errors_("ConnectToDB: ", std::chrono::minutes(10), true, clock_),
        host_type_(connector.HostType()) {
    // Uptime is needed only after a failed connection, so its absence is caught here rather than
    // in the middle of an outage.
    if (!opts.uptime) runtime::Panic("metricagent::ConnectOptions: no uptime given");
  }

  ConnectResult Run(bool first_call) {
    auto state = checkin::StartWithTimeout("connectToDB", runtime::Duration(0), clock_);
    checkin::ExitOnScopeEnd exit_state(state);
    ReadFile();
    // The pass number paces runs without fetch_config: pass 1 waits 5 s, pass 2 waits 10 s. They
    // get there only when the user set-up failed, as a failed connection ends the process.
    for (int pass = 0;; ++pass) {
      // Still -1 until a cloud request has been made, so the first pass is not shown as a failure.
      if (attempt_ >= 0) {
        state->Unfinished("");
        SetFeature(features::ServiceState::kSetupRequired, features::ServiceStateSeverity::kError,
                   "Can't connect to DB; check credentials");
      }
      // Without the cloud nothing else paces a pass that failed before connecting.
      if (!opts_.fetch_config && pass > 0 && !Wait(RetryDelay(pass - 1))) return {};
      std::optional<CredMap> api_creds;
      // This pass's answer replaces the last one's, so that a long run of passes neither
      // grows the list nor logs it again unless it changed.
      pass_sources_.clear();
      // False means cancelled, and the empty result tells the caller so.
      if (opts_.fetch_config && !FetchAPICreds(api_creds)) return {};

      CredMap found;
      if (file_creds_) {
        if (api_creds) found = *api_creds;
        // File values win key by key: cloud {user: a, db: x} with file {user: b} gives user b, db
        // x and source "file".
        for (const auto& [k, v] : *file_creds_) found[k] = v;
        found["source"] = "file";
      } else if (api_creds) {
        found = *api_creds;
      }
      // The caller's base map is a last resort, used only when neither the file nor the cloud gave
      // anything.
      CredMap working = !found.empty() ? found : base_;

      bool from_kept_user = false;
      if (Get(working, "source") != "environment" && Get(working, "root") == "true") {
        auto user = MonitoringUser(working);
        // No user means a new pass, delayed like any other retry.
        if (!user) continue;
        working = std::move(*user);
        from_kept_user = true;
      }

      std::vector<std::string> sources = file_sources_;
      sources.insert(sources.end(), pass_sources_.begin(), pass_sources_.end());
      const std::string joined = Join(sources, ", ");
      // With no sources at all the joined text equals the initial empty last_logged_, so nothing
      // is logged.
      if (first_call && joined != last_logged_) {
        log::Println("credentials sources:", joined);
        log::Debugf("base credentials: {}", common::MapLiteral(common::MaskPass(working)));
        last_logged_ = joined;
      }

      TryResult t = connector_.TryConnecting(working, opts_.binding, cancel_);
      // Nothing to connect with: the file that gave no credentials says why.
      if (!t.ok() && t.error().code() == kNothingToTry && file_error_) t = *file_error_;
      // Tells a connection that logged in but failed verify from one that never logged in; only
      // the latter casts doubt on the monitoring user.
      bool unusable = false;
      if (t.ok() && opts_.verify) {
        if (auto st = opts_.verify(*t->db); !st.ok()) {
          t = st.error();
          unusable = true;
        }
      }
      if (t.ok()) {
        state->Ok();
        SetFeature(features::ServiceState::kOk, features::ServiceStateSeverity::kDefault, "");
        (void)PostAssert("warn", true, "Connected to the database successfully.");
        if (first_call && opts_.send_checkin) {
          // The task may outlive this call, so it takes the host number by value and not opts_.
          // clock_ is a reference, so its address is that of the caller's clock, not of a member
          // that goes away.
          const uint64_t host = opts_.host_id;
          runtime::Go("checkin", [host, clock = &clock_] { checkin::Send(host, *clock); });
        }
        return {t->db, std::move(t->creds)};
      }
      // A user of ours that cannot log in is made again (its password reset) next time; one
      // that logged in on a connection that failed its check is kept.
      if (from_kept_user && !unusable) ForgetKeptUser();
      if (cancel_.Closed()) return {};  // shutdown cut the attempt short: not a failure
      if (!opts_.fetch_config) {
        // The tripled braces print one literal pair around each value.
        common::Fatalf(common::kExitNoDatabase, "cannot connect to db @ {{{}}} + {{{}}} : {}",
                       common::LoggingDSN(working, true), opts_.binding, t.error().message());
      }
      const int32_t up = opts_.uptime();
      const bool have_found = !found.empty();
      // With nothing found, or only environment credentials, the alarm is held back for the first
      // 300 s: at 120 s none is posted, at 301 s it is. Credentials from another source are
      // reported at once.
      if (up > 300 || (have_found && Get(found, "source") != "environment")) {
        const std::string msg =
            have_found
                ? fmt::format("Could not connect to database using provided {} credentials: {}",
                              Get(found, "source"), t.error().message())
                : std::string("Did not find any credentials for connecting to the database.");
        WarnIfFailed(PostAssert("crit", false, msg));
      }
    }
  }

 private:
  void ReadFile() {
    auto read = newCredsContainer(opts_.credentials_file);
    if (!read.ok()) {
      file_sources_.push_back("[file] " + read.error().message());
      // Kept for Run, which shows it in place of the driver's error when there was nothing to try.
      file_error_ = Error(fmt::format("cannot use the credentials file {}: {}",
                                      opts_.credentials_file, read.error().message()));
      log::Warnln(file_error_->message());
      return;
    }
    const std::shared_ptr<CredsContainer> file = *read;
    file_ = file;
    if (file->Len() == 0) return;
    file_sources_.push_back(fmt::format("[file] {} credentials", file->Len()));
    if (!opts_.binding.empty()) {
      std::string_view rest = opts_.binding;
      for (;;) {
        const size_t comma = rest.find(',');
        // Without a comma find gives npos, and substr then takes the whole rest, so the last entry
        // needs no special case.
        const std::string_view entry = rest.substr(0, comma);
        // The last colon separates the port, so a host that contains colons stays whole:
        // "[::1]:27017" splits into "[::1]" and "27017".
        const size_t at = entry.rfind(':');
        const std::string_view host =
            at == std::string_view::npos ? "" : gofmt::TrimAsciiSpace(entry.substr(0, at));
        const std::string_view port =
            at == std::string_view::npos ? "" : gofmt::TrimAsciiSpace(entry.substr(at + 1));
        // An entry lacking a host or a port, even one of spaces only, is noted in the sources and
        // skipped; the entries after it are still tried.
        if (at == std::string_view::npos || at == 0 || at + 1 == entry.size() || host.empty() ||
            port.empty()) {
          file_sources_.push_back("invalid binding " + gofmt::Quote(entry));
        } else if (auto c = file->GetCredsForHostPort({std::string(host), std::string(port)})) {
          file_sources_.push_back(
              fmt::format("[file] binding {}:{} matches {}", host, port, KeySummary(*c)));
          // The first binding with a match wins; later ones are not looked at.
          file_creds_ = std::move(c);
          break;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    // The entry for an empty host and port is asked for only when no binding matched.
    if (!file_creds_) {
      if (auto c = file->GetCredsForHostPort({"", ""})) {
        file_sources_.push_back("[file] using catch-all " + KeySummary(*c));
        file_creds_ = std::move(c);
      }
    }
  }

  // False when cancelled. Fills `out` with the cloud's credentials when it has some.
  bool FetchAPICreds(std::optional<CredMap>& out) {
    int last_failed_status = -1;
    for (;;) {
      // A 404, or a 200 that still failed, ends the requests of this pass with no cloud
      // credentials; Run goes on with what it has. Other failures are retried here until one
      // succeeds or cancel closes.
      if (last_failed_status == 404 || last_failed_status == 200) return true;
      const runtime::Duration wait = attempt_ < 0 ? runtime::Duration(0) : RetryDelay(attempt_);
      if (!Wait(wait)) return false;
      if (!opts_.api) return true;
      auto r = opts_.api->Hosts.GetCredentials(opts_.host_id, host_type_);
      // Counts successful requests too, so that when good credentials fail to connect, the next
      // pass waits before asking again.
      ++attempt_;
      if (r.ok()) {
        if (r.value().empty()) return true;
        CredMap creds = r.value();
        // The header names the kind of credential and becomes "source", which Run later compares
        // with "environment".
        const std::string type =
            r.response() ? r.response()->Header.Get("X-Qx-Meta-Credential-Type") : std::string();
        pass_sources_.push_back(fmt::format("[api] {} {}", type, KeySummary(creds)));
        creds["source"] = type;
        creds["source_db"] = Get(creds, "db");
        const std::string& h = Get(creds, "host");
        const std::string& p = Get(creds, "port");
        if (!h.empty() && !p.empty() && file_) {
          // A file entry for the host and port the cloud named is merged over the file
          // credentials. Those last for the whole call, so later passes use it too.
          if (auto m = file_->GetCredsForHostPort({h, p})) {
            pass_sources_.push_back(
                fmt::format("[file] API {}:{} matches {}", h, p, KeySummary(*m)));
            if (!file_creds_) file_creds_ = CredMap{};
            for (const auto& [k, v] : *m) (*file_creds_)[k] = v;
          }
        }
        out = std::move(creds);
        return true;
      }
      const int status = r.StatusCode();
      // With file credentials in hand a 404 is an ordinary answer, noted as a source and not
      // recorded as an error.
      if (status == 404 && file_creds_) {
        pass_sources_.push_back("[api] no creds");
        return true;
      }
      if (r.response()) {
        errors_.Update(
            Error(fmt::format("HTTP {} can't get credentials: {}", status, r.error().message())));
      } else {
        errors_.Update(r.error());
      }
      last_failed_status = status;
    }
  }

  // The monitoring user's credentials, made from the administrator credentials once per
  // process and stored in the cloud; none (after a warning and an assert) when that failed.
  std::optional<CredMap> MonitoringUser(const CredMap& admin) {
    KeptUser& kept = Kept();
    CredMap user;
    {
      // The lock covers only the copy. The driver and cloud calls below run without it, so a slow
      // request does not hold the mutex.
      runtime::MutexLock l(kept.mu);
      if (kept.creds) user = *kept.creds;
    }
    if (user.empty()) {
      auto made = connector_.SetupUser(admin, opts_.binding);
      if (!made.ok()) {
        log::Warnln(made.error().message());
        WarnIfFailed(
            PostAssert("warn", false,
                       "Could not setup monitoring-user using provided root credentials: " +
                           made.error().message()));
        return std::nullopt;
      }
      user = *made;
      runtime::MutexLock l(kept.mu);
      // Kept before it is stored in the cloud: if storing fails, the next pass finds this user and
      // repeats only the store.
      kept.creds = user;
      kept.stored = false;
    }
    bool stored;
    {
      runtime::MutexLock l(kept.mu);
      stored = kept.stored;
    }
    if (!stored) {
      if (!opts_.api) return std::nullopt;
      auto r = opts_.api->Hosts.SetCredentials(opts_.host_id, host_type_, user);
      const int status = r.StatusCode();
      // A reply without an error still fails unless its status is 200 or 204; there is no error
      // text then, so the log shows "<nil>".
      if (!r.ok() || (status != 200 && status != 204)) {
        log::Warnf("error setting monitoring user credentials in the API (http status {}): {}",
                   status, r.ok() ? std::string("<nil>") : r.error().message());
        return std::nullopt;
      }
      runtime::MutexLock l(kept.mu);
      kept.stored = true;
    }
    return user;
  }

  // Waits `d` unless the cancel queue is closed first; false when it was.
  bool Wait(runtime::Duration d) {
    // With nothing to wait for, the queue is still polled once, so that a shutdown is noticed
    // before the first request too.
    if (d <= runtime::Duration(0)) {
      return runtime::Select().Recv(cancel_).Try() != 0;
    }
    return runtime::SleepFor(clock_, d, cancel_);
  }

  void SetFeature(features::ServiceState s, features::ServiceStateSeverity sev,
                  const std::string& extra) {
    if (opts_.db_feature) opts_.db_feature->SetStateExtra(s, sev, extra);
  }

  runtime::Status PostAssert(const std::string& severity, bool passed, const std::string& message) {
    apiclient::Assert a;
    a.Host = opts_.host_id;
    a.CheckTs = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count());
    a.Condition = kCondition;
    a.Passed = passed;
    a.Message = message;
    a.Severity = severity;
    // Becomes a warning for the failure asserts, while Run ignores it for the success assert.
    if (!opts_.api) return Error("no API client");
    auto r = opts_.api->Asserts.Create({a});
    if (!r.ok()) return r.error();
    return {};
  }

  static void WarnIfFailed(const runtime::Status& st) {
    if (!st.ok()) log::Warnln("error sending connection assert:", st.error().message());
  }

  Connector& connector_;
  const CredMap base_;
  const runtime::Chan<runtime::Unit> cancel_;
  const ConnectOptions& opts_;
  // Declared before errors_ on purpose: members are initialised in declaration order, and errors_
  // is built from this clock.
  runtime::Clock& clock_;
  common::CurrentError errors_;
  const std::string host_type_;
  std::shared_ptr<CredsContainer> file_;
  std::optional<CredMap> file_creds_;
  std::vector<std::string> file_sources_;  // found once, when the call starts
  std::optional<Error> file_error_;        // why the file gave no credentials
  std::vector<std::string> pass_sources_;  // found by the current pass
  std::string last_logged_;
  // Cloud requests made in this call, less one. It is not reset between passes: after the second
  // request it is 1, so the third waits RetryDelay(1), 10 s.
  int attempt_ = -1;
};

}  // namespace

runtime::Duration RetryDelay(int attempt) {
  // Handled before the cast: a negative number turned into size_t would be huge and be clamped to
  // the longest delay instead of none.
  if (attempt < 0) return runtime::Duration(0);
  const size_t i = std::min(static_cast<size_t>(attempt), kRetryDelays.size() - 1);
  return kRetryDelays[i];
}

void ForgetMonitoringUserForTesting() { ForgetKeptUser(); }

void ResetCallsForTesting() { g_calls.store(0); }

ConnectResult ConnectToDB(Connector& connector, const std::optional<CredMap>& base,
                          const runtime::Chan<runtime::Unit>& cancel, const ConnectOptions& opts) {
  // fetch_add returns the old value, so exactly one call sees 0 until the counter is reset, even
  // if calls overlap.
  const bool first_call = g_calls.fetch_add(1) == 0;
  Bootstrap b(connector, base, cancel, opts);
  return b.Run(first_call);
}

}  // namespace qx::metricagent
