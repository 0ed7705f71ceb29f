/*
 * Collects variable sets from a queue, merges them into a shared cache and reports the changes to
 * the API in batches. A change arms a ticker subscription and later ones push the tick back, up to
 * a limit, so a burst ends in one request. Unsent values wait in `pending` until a report
 * succeeds. The sender returns when the queue is closed and nothing is left to send, or when the
 * ticker stops.
 */
#include "agents/common/sendstuff/sendstuff.h"

#include <chrono>

#include "agents/checkin/checkin.h"
#include "api-client/apiclient.h"
#include "core/gofmt/gofmt.h"
#include "core/randsource/randsource.h"
#include "core/runtime/require.h"
#include "log/log.h"

namespace qx::sendstuff {
namespace {

// Bounds how long a steady stream of changes can postpone a send: after ten rearms the tick
// already set stands.
constexpr int64_t kMaxRearms = 10;
constexpr size_t kHammeredListLimit = 50;

// Unsubscribes on every way out.
class Unsubscriber {
 public:
  explicit Unsubscriber(std::shared_ptr<polytick::Subscriber> s) : s_(std::move(s)) {}
  ~Unsubscriber() { s_->Unsubscribe(); }
  Unsubscriber(const Unsubscriber&) = delete;
  Unsubscriber& operator=(const Unsubscriber&) = delete;

 private:
  std::shared_ptr<polytick::Subscriber> s_;
};

}  // namespace

std::pair<std::string, bool> Cache::Get(const std::string& name) {
  runtime::MutexLock l(mu_);
  auto it = vars_.find(name);
  if (it == vars_.end()) return {"", false};
  return {it->second, true};
}

// Stores the values and returns those it stored, which the sender then queues for reporting. With
// `changed_only`, a name not yet held counts as empty, so an empty value for an unknown name is
// neither stored nor returned.
Variables Cache::Merge(const Variables& m, bool changed_only) {
  Variables stored;
  runtime::MutexLock l(mu_);
  for (const auto& [name, value] : m) {
    if (changed_only) {
      auto it = vars_.find(name);
      const std::string& held = it == vars_.end() ? std::string() : it->second;
      if (held == value) continue;
    }
    vars_[name] = value;
    stored.emplace(name, value);
  }
  return stored;
}

// Never destroyed, so it stays usable while other static objects are torn down at exit.
Cache& HostVars() {
  static Cache* c = new Cache();
  return *c;
}

std::pair<std::string, bool> GetHostVar(const std::string& name) { return HostVars().Get(name); }

int64_t RandomIntn(int64_t n) {
  auto r = static_cast<int64_t>(randsource::Float64() * static_cast<double>(n));
  // For a large n the product can round up to n itself; the clamp keeps the result below n.
  return r < n ? r : n - 1;
}

void SendVarsToAPI(const runtime::Chan<Variables>& vars, apiclient::Client& api, uint64_t host,
                   polytick::Ticker& ticker, bool changed_only, runtime::Clock& clock,
                   const SenderDeps& deps) {
  Cache& cache = *runtime::Require(deps.cache, "sendstuff::SenderDeps", "cache");
  const auto& intn = runtime::Require(deps.intn, "sendstuff::SenderDeps", "intn");
  const std::string name = "SendVarsToAPI";
  auto state = checkin::StartWithTimeout(name, runtime::Duration::zero(), clock);
  checkin::ExitOnScopeEnd exit_state(state);
  auto sub = ticker.Subscribe(name);
  Unsubscriber unsubscribe(sub);
  auto ticks = sub->C();
  sub->SetPeriod(0, 0);  // no tick until a change arms it

  // While this is non-empty the subscription is armed: the first change after a success arms it,
  // and only a success disarms it.
  Variables pending;
  int64_t rearms = 0;
  bool warned = false;
  bool reading = true;
  for (;;) {
    std::optional<Variables> m;
    std::optional<runtime::Time> tick;
    // A closed queue would be ready at each wait and make the loop spin, so it is swapped for an
    // empty channel while the last batch waits for its tick.
    runtime::Chan<Variables> source = reading ? vars : runtime::Chan<Variables>();
    if (deps.waiting) deps.waiting();
    int k = runtime::Select().Recv(source, &m).Recv(ticks, &tick).Wait();
    if (k == 0) {
      if (!m) {  // the queue is closed
        if (pending.empty()) return;
        reading = false;
        continue;
      }
      Variables changed = cache.Merge(*m, changed_only);
      // A newer value replaces an unsent older one, so only the latest is reported.
      for (auto& [n, v] : changed) pending[n] = std::move(v);
      if (changed.empty() || rearms >= kMaxRearms) continue;
      if (rearms == kMaxRearms - 1 && !warned) {
        if (pending.size() < kHammeredListLimit) {
          log::Println("SendVarsToAPI hammered by " + gofmt::V(pending));
        } else {
          log::Printf("SendVarsToAPI hammered by {} vars", pending.size());
        }
        warned = true;
      }
      const int64_t r = intn(600);
      // The offset is 5 below the period whatever r is: r = 100 gives 400 and 395. The period also
      // stays in force after a failed send and so sets the distance to the retry.
      sub->SetPeriod(300 + r, 295 + r);  // the next tick is the 5th from now
      ++rearms;
      continue;
    }
    if (!tick) {  // the ticker stopped
      if (!pending.empty())
        log::Warnln("exiting SendVarsToAPI with", pending.size(), "unsent variables");
      return;
    }
    if (!pending.empty()) {
      log::Printf("sending {} variables to API", pending.size());
      apiclient::Reply r = api.Hosts.ReportVariables(host, pending);
      if (!r.ok() || r.StatusCode() != 200) {
        state->Error("");
        if (!r.ok()) {
          log::Warnln("error sending variables:", r.error());
        } else {
          log::Warnln("error sending variables:", r.StatusCode(), r.response()->Status);
        }
        // The batch is kept because the cache already holds its values: with `changed_only`,
        // receiving them again would not count as a change. Later changes may push the retry back
        // again.
        rearms = 0;
        continue;
      }
    }
    sub->SetPeriod(0, 0);
    state->Ok();
    pending.clear();
    // After the queue has closed, this successful send was the last one.
    if (!reading) return;
    rearms = 0;
  }
}

}  // namespace qx::sendstuff
