// A background name resolver with a cache: host names put on its queue are resolved by its
// own task and stored, IPv4 addresses (also IPv6-mapped ones) in their 4-byte form; a failed
// lookup stores an absent address. The same task empties the cache every 30 minutes.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/runtime/mutex.h"
#include "core/runtime/task.h"

namespace qx::common {

class Resolver {
 public:
  // Raw address bytes: 4 for IPv4, 16 for IPv6.
  using Address = std::vector<uint8_t>;

  explicit Resolver(size_t queue_size = 256) : queue_(queue_size) {}
  // Stops the task.
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Starts the resolver's task on `clock`, which must outlive the resolver. Once.
  void Start(runtime::Clock& clock);
  // Closes the queue and waits for the task to end (after the lookup it may be in).
  void Stop();
  // Offers a name for resolution without waiting; false when the queue is full.
  bool Queue(const std::string& host) { return queue_.TrySend(host); }
  // What the cache holds: absent when the name was never resolved; an absent address when
  // the lookup failed.
  std::optional<std::optional<Address>> Lookup(const std::string& host);

  static std::optional<Address> Resolve(const std::string& host);

 private:
  void Loop(runtime::Clock& clock);

  runtime::Chan<std::string> queue_;
  runtime::Thread task_;
  runtime::Mutex mu_;
  std::map<std::string, std::optional<Address>> cache_ QX_GUARDED_BY(mu_);
};

}  // namespace qx::common
