// The pool of a Client and the lease through which an operation borrows one of its clients.
//
//   auto lease = Borrow(pool, "ping", "admin");    // waits at most the time-out for a client
//   if (!lease.ok()) return lease.error();
//   if (!mongoc_client_command_simple(lease->get(), ...)) return lease->Failure(err, &reply);
//   lease->Succeeded();                            // the client goes back when `lease` goes
//
// Internal to this package. Thread-safe: the pool is shared by every operation of its client;
// a lease belongs to one task.
#pragma once

#include <mongoc/mongoc.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "agents/dbconnectors/mongo-connector/checked_stream.h"
#include "agents/dbconnectors/mongo-connector/handles.h"
#include "agents/dbconnectors/mongo-connector/mongo_client.h"
#include "agents/dbconnectors/mongo-connector/reconnect.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/runtime/mutex.h"

namespace qx::mongoconnector {

// At most `size` single clients, made when first needed; an idle one is reused before another
// is made (the last given back first, so a quiet agent keeps one connection), and one that is
// connected before one that would have to connect. Connecting again after a connection was
// lost waits on the back-off. libmongoc's own pool cannot be used: it takes no stream
// initiator.
struct Client::Pool {
  // One single-threaded client (its monitor runs in the client's own calls and connects
  // through the same initiator), with what its checked streams report.
  struct Slot {
    WireFault fault;
    UniqueClient client;   // after `fault`, which its streams use: destroyed first
    bool attempt = false;  // lent for the attempt to connect after a back-off
  };

  UniqueUri uri;
  std::chrono::milliseconds wait{0};
  runtime::Clock& clock;              // the wait for a free client, and the back-off
  runtime::Chan<runtime::Unit> free;  // one token per client that may still be lent
  ReconnectBackoff backoff;
  runtime::Mutex mu;
  std::vector<std::unique_ptr<Slot>> idle QX_GUARDED_BY(mu);

  Pool(UniqueUri u, int size, std::chrono::milliseconds w, runtime::Clock& clock);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A client to lend for the command `command` on `db`, or the error that command fails with
  // at once while connecting has to wait.
  DriverResult<std::unique_ptr<Slot>> Take(std::string_view command, std::string_view db);
  void Give(std::unique_ptr<Slot> s);
  // A client whose server failed is not reused: a single client waits 5 s before it checks a
  // failed server again, where a new one connects at once. Its sessions are dropped without a
  // word to a server that failed.
  void Drop(std::unique_ptr<Slot> s);

 private:
  // The idle client given back last that is connected, else the one given back last.
  std::unique_ptr<Slot> TakeIdle();
  DriverResult<std::unique_ptr<Slot>> Make() const;
};

// One client of the pool, given back when the lease ends.
class Lease {
 public:
  Lease(std::shared_ptr<Client::Pool> p, std::unique_ptr<Client::Pool::Slot> s);
  ~Lease();
  Lease(Lease&& o) noexcept;
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;

  mongoc_client_t* get() const { return s_->client.get(); }
  // The driver's error, or the wire fault behind it when a checked stream refused a reply
  // (to a command, or to the login, which the driver reports as a failed login).
  // The client is dropped afterwards when no server was usable or a reply was refused.
  DriverError Failure(const bson_error_t& e, const bson_t* reply);
  // A command on the client succeeded.
  void Succeeded() { succeeded_ = true; }

 private:
  std::shared_ptr<Client::Pool> pool_;
  std::unique_ptr<Client::Pool::Slot> s_;
  bool drop_ = false;
  bool succeeded_ = false;
  std::optional<DriverError> lost_;
};

// A client of `pool` to use for the command `command` on `db`, or the error of Take.
DriverResult<Lease> Borrow(const std::shared_ptr<Client::Pool>& pool, std::string_view command,
                           std::string_view db);

}  // namespace qx::mongoconnector
