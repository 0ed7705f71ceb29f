/*
 * Resolves host names on one background task and serves the results from a mutex-guarded cache.
 * Loop takes names from the queue, calls Resolve and stores the outcome, failures included; Lookup
 * only reads the cache and never starts a resolution.
 */
#include "agents/common/resolver/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "core/runtime/unique_handle.h"

namespace qx::common {

std::optional<Resolver::Address> Resolver::Resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With one socket type an address is not listed once per type; only the first entry is used
  // below.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  const runtime::UniqueAddrinfo owned(res);
  if (rc != 0 || res == nullptr) return std::nullopt;
  std::optional<Address> out;
  if (res->ai_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    const auto* b = reinterpret_cast<const uint8_t*>(&sa->sin_addr);
    out = Address(b, b + 4);
  } else if (res->ai_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(res->ai_addr);
    const auto* b = reinterpret_cast<const uint8_t*>(&sa->sin6_addr);
    if (IN6_IS_ADDR_V4MAPPED(&sa->sin6_addr)) {
      out = Address(b + 12, b + 16);
    } else {
      out = Address(b, b + 16);
    }
  }
  return out;
}

Resolver::~Resolver() { Stop(); }

void Resolver::Start(runtime::Clock& clock) {
  // Joined by Stop, so that the task may use the resolver and the clock.
  task_ = runtime::Thread("resolver", [this, &clock] { Loop(clock); });
}

void Resolver::Loop(runtime::Clock& clock) {
  runtime::PeriodicTimer flush(clock, std::chrono::minutes(30));
  for (;;) {
    std::optional<std::string> host;
    // Case 1 is the flush timer. Emptied names, failed ones too, stay unknown until they are
    // queued again.
    if (runtime::Select().Recv(queue_, &host).Recv(flush.C()).Wait() == 1) {
      runtime::MutexLock l(mu_);
      cache_.clear();
      continue;
    }
    if (!host) return;  // closed
    // Resolved before the lock is taken, so a slow name server does not hold up Lookup.
    auto addr = Resolve(*host);
    runtime::MutexLock l(mu_);
    cache_[*host] = std::move(addr);
  }
}

void Resolver::Stop() {
  // Closing comes first: it is what makes Loop return, and Join would otherwise wait without end.
  queue_.Close();
  task_.Join();
}

std::optional<std::optional<Resolver::Address>> Resolver::Lookup(const std::string& host) {
  runtime::MutexLock l(mu_);
  auto it = cache_.find(host);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

}  // namespace qx::common
