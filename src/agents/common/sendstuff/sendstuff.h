// The host-variables sender: keeps the latest value of every host variable in a process-wide
// cache and uploads what changed, a few seconds after the changes have settled.
//
//   runtime::Chan<sendstuff::Variables> vars(10);   // filled by the variables collector
//   sendstuff::SendVarsToAPI(vars, *api, host_id, *main_ticker, /*changed_only=*/true, clock,
//                            {.cache = &sendstuff::HostVars(), .intn = sendstuff::RandomIntn});
//   auto [level, known] = sendstuff::GetHostVar("profiler_level");   // any task
//
// An upload goes out with the 5th tick after the map that last changed something; each
// further change within that time postpones it (at most 10 times between two uploads). A
// failed upload keeps its variables pending and is retried 300 to 899 ticks later, or 5 ticks
// after the next change.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "core/polytick/polytick.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/runtime/mutex.h"

namespace qx::apiclient {
class Client;
}

namespace qx::sendstuff {

using Variables = std::map<std::string, std::string>;

// Variable name to its latest value; entries are added or overwritten, never removed.
// Thread-safe; the lock is held only to merge one map or read one entry.
class Cache {
 public:
  // The value and whether the name is cached.
  std::pair<std::string, bool> Get(const std::string& name);
  // Stores the entries of `m` and returns those stored. With `changed_only`, an entry whose
  // value the cache holds already is passed over; a name not cached counts as holding "".
  Variables Merge(const Variables& m, bool changed_only);

 private:
  runtime::Mutex mu_;
  Variables vars_ QX_GUARDED_BY(mu_);
};

// The process-wide cache that the sender keeps.
Cache& HostVars();
std::pair<std::string, bool> GetHostVar(const std::string& name);

// A whole number from 0 to n-1 (n at least 1) from the process-wide random source.
int64_t RandomIntn(int64_t n);

struct SenderDeps {
  Cache* cache = nullptr;  // the cache merged into (HostVars()); required
  // A whole number from 0 to n-1, for the retry delays (RandomIntn); required.
  std::function<int64_t(int64_t n)> intn = nullptr;
  // Called each time the task is about to wait for a map or a tick (tests follow it).
  std::function<void()> waiting = nullptr;
};

// The sender task: returns when its tick subscription ("SendVarsToAPI" on `ticker`) is closed,
// or when `vars` is closed and nothing is left to send. Reports the check-in state
// "SendVarsToAPI", stamped with `clock`.
void SendVarsToAPI(const runtime::Chan<Variables>& vars, apiclient::Client& api, uint64_t host,
                   polytick::Ticker& ticker, bool changed_only, runtime::Clock& clock,
                   const SenderDeps& deps);

}  // namespace qx::sendstuff
