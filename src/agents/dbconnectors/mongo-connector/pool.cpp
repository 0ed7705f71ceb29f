/*
 * Lends MongoDB clients to operations and routes each outcome into the reconnect back-off. Borrow
 * takes a token, then an idle client or a new one, and wraps it in a Lease. The operation marks
 * the lease through Succeeded or Failure, and the lease's destructor reports to the back-off
 * before the client is returned or destroyed. A token is held for as long as a client is lent,
 * which bounds the number of clients; the checked streams keep the slot's fault record, from which
 * the pool tells whether a client is still connected.
 */
#include "agents/dbconnectors/mongo-connector/pool.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "agents/dbconnectors/mongo-connector/replies.h"

// The driver's own initiator (TCP, TLS when the URI asks, buffered; `user_data` is the client):
// exported by libmongoc 1.23 with the initiator's signature, but declared only in its private
// headers.
extern "C" mongoc_stream_t* mongoc_client_default_stream_initiator(const mongoc_uri_t* uri,
                                                                   const mongoc_host_list_t* host,
                                                                   void* user_data,
                                                                   bson_error_t* error);

namespace qx::mongoconnector {
namespace {

using Slot = Client::Pool::Slot;

// Every connection of the client goes through a checked stream: the driver's own (TLS
// included) underneath.
mongoc_stream_t* Initiate(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void* user_data,
                          bson_error_t* error) {
  auto* slot = static_cast<Slot*>(user_data);
  mongoc_stream_t* base =
      mongoc_client_default_stream_initiator(uri, host, slot->client.get(), error);
  if (base == nullptr) return nullptr;
  return NewCheckedStream(base, &slot->fault, mongoc_uri_get_tls(uri));
}

}  // namespace

Client::Pool::Pool(UniqueUri u, int size, std::chrono::milliseconds w, runtime::Clock& clock)
    : uri(std::move(u)), wait(w), clock(clock), free(static_cast<size_t>(size)), backoff(clock) {
  for (int i = 0; i < size; ++i) free.TrySend(runtime::Unit{});
}

DriverResult<std::unique_ptr<Slot>> Client::Pool::Take(std::string_view command,
                                                       std::string_view db) {
  runtime::Unit token;
  // A free client is the rule: taken without setting up a timed wait.
  if (free.TryRecv(token) != runtime::RecvStatus::kValue &&
      free.RecvFor(token, wait, clock) != runtime::RecvStatus::kValue) {
    return DriverError(ErrorKind::kOther, "timed out waiting for a free connection of the pool");
  }
  // Holding a token guarantees either an idle client or room to make one, so null here means Make
  // may run.
  std::unique_ptr<Slot> s = TakeIdle();
  // A connected client needs no new connection, so it is lent even while the back-off is waiting.
  if (s && s->fault.open > 0) return s;
  auto attempt = backoff.MayConnect(command, db);
  if (!attempt.ok()) {
    if (s) {
      Give(std::move(s));
    } else {
      free.TrySend(runtime::Unit{});
    }
    return attempt.error();
  }
  if (!s) {
    auto made = Make();
    if (!made.ok()) {
      // Ends the attempt MayConnect may have granted; otherwise later callers needing a connection
      // would be refused as if it were still under way.
      backoff.Abandoned(*attempt);
      free.TrySend(runtime::Unit{});
      return made.error();
    }
    s = std::move(*made);
  }
  s->attempt = *attempt;
  return s;
}

void Client::Pool::Give(std::unique_ptr<Slot> s) {
  {
    runtime::MutexLock l(mu);
    // Stored before the token is sent: a taker woken earlier could find no idle client and make
    // one beyond the limit.
    idle.push_back(std::move(s));
  }
  free.TrySend(runtime::Unit{});
}

void Client::Pool::Drop(std::unique_ptr<Slot> s) {
  mongoc_client_reset(s->client.get());
  s.reset();
  free.TrySend(runtime::Unit{});
}

std::unique_ptr<Slot> Client::Pool::TakeIdle() {
  runtime::MutexLock l(mu);
  if (idle.empty()) return nullptr;
  auto it =
      std::find_if(idle.rbegin(), idle.rend(), [](const auto& s) { return s->fault.open > 0; });
  // A reverse iterator's base is one past its element. With idle A (open), B (open), C (closed),
  // the search stops at B, base() is C and prev gives B; with none open, C is taken.
  auto at = it == idle.rend() ? std::prev(idle.end()) : std::prev(it.base());
  auto s = std::move(*at);
  idle.erase(at);
  return s;
}

DriverResult<std::unique_ptr<Slot>> Client::Pool::Make() const {
  auto s = std::make_unique<Slot>();
  bson_error_t err;
  s->client.reset(mongoc_client_new_from_uri_with_error(uri.get(), &err));
  if (!s->client) {
    return DriverError(ErrorKind::kOther, std::string("cannot make the client: ") + err.message);
  }
  mongoc_client_set_error_api(s->client.get(), MONGOC_ERROR_API_VERSION_2);
  // The slot lives on the heap, so this pointer stays valid as its unique_ptr moves between pool
  // and lease.
  mongoc_client_set_stream_initiator(s->client.get(), Initiate, s.get());
  return s;
}

Lease::Lease(std::shared_ptr<Client::Pool> p, std::unique_ptr<Slot> s)
    : pool_(std::move(p)), s_(std::move(s)) {
  s_->fault.Clear();
}

Lease::~Lease() {
  if (!s_) return;
  // Cleared here so that the next borrower does not inherit the attempt.
  const bool attempt = std::exchange(s_->attempt, false);
  // A loss outweighs an earlier success on the same lease.
  if (lost_) {
    pool_->backoff.Lost(*lost_, attempt);
  } else if (succeeded_) {
    pool_->backoff.Succeeded();
  } else {
    pool_->backoff.Abandoned(attempt);
  }
  if (drop_) {
    pool_->Drop(std::move(s_));
  } else {
    pool_->Give(std::move(s_));
  }
}

Lease::Lease(Lease&& o) noexcept
    : pool_(std::move(o.pool_)),
      s_(std::move(o.s_)),
      drop_(o.drop_),
      succeeded_(o.succeeded_),
      lost_(std::move(o.lost_)) {}

DriverError Lease::Failure(const bson_error_t& e, const bson_t* reply) {
  if (e.domain == MONGOC_ERROR_SERVER_SELECTION) drop_ = true;
  const bool login = e.domain == MONGOC_ERROR_CLIENT && e.code == MONGOC_ERROR_CLIENT_AUTHENTICATE;
  // A recorded reason replaces the driver's error only for stream and login failures; others keep
  // their own.
  const bool refused = (e.domain == MONGOC_ERROR_STREAM || login) && !s_->fault.why.empty();
  if (refused) drop_ = true;
  DriverError err =
      refused ? DriverError(ErrorKind::kDecode, s_->fault.why) : DriverFailure(e, reply);
  // Without a connection left, the next command would connect again: it waits.
  if (drop_ || s_->fault.open == 0) lost_ = err;
  return err;
}

DriverResult<Lease> Borrow(const std::shared_ptr<Client::Pool>& p, std::string_view command,
                           std::string_view db) {
  auto s = p->Take(command, db);
  if (!s.ok()) return s.error();
  return Lease(p, std::move(*s));
}

}  // namespace qx::mongoconnector
