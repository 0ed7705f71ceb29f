// The digest queue: uploads to the cloud, once, the digest text of every query id the agent
// observes, so that the cloud can name the families its metrics and samples refer to by id.
// Producers offer (id, digest) records without ever waiting; ids already offered are kept in a
// fixed-size LRU set; a sender task drains the offers once per tick and uploads them in
// batches whose size adapts to the cloud's answers (64 at first, doubled after three full
// batches while a backlog remains, halved on a failure).
//
//   auto sub = ticker->Subscribe("DigestQueue");
//   auto q = queries::NewDigestQueue(2000, maxQuerySlots, obfuscation,
//                                    queries::FromAPIClient(api), sub->C(),
//                                    [sub] { sub->Unsubscribe(); }, clock);
//   (*q)->QueueQueryDigest(query);    // any task, never waits
//   ...
//   (*q)->Close();                    // at shutdown; later offers are refused
//
// Thread safety: QueueQueryDigest, Close and String may be called from any task. The sender
// task alone owns its buffer and batch size.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agents/proto/utils/u64lru/u64lru.h"
#include "api-client/apiclient.h"
#include "core/polytick/polytick.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/runtime/mutex.h"
#include "core/runtime/oneshot.h"
#include "core/runtime/result.h"

namespace qx::queries {

// What an offer did.
enum QueueStatus : uint8_t {
  kQueued = 1,
  kKnownOrNotAcceptable = 2,  // known id, id 0, empty digest, or the queue is closed
  kQueueFull = 3,
};

// The upload service: the queries service of the cloud API client.
class ApiClient {
 public:
  virtual ~ApiClient() = default;
  virtual apiclient::Reply BulkCreate(const std::vector<apiclient::Query>& queries) = 0;
};
std::shared_ptr<ApiClient> FromAPIClient(std::shared_ptr<apiclient::Client> client);

// The batch size the sender starts with.
inline constexpr size_t kFirstBatch = 64;

class DigestQueue : public std::enable_shared_from_this<DigestQueue> {
 public:
  // Use NewDigestQueue.
  DigestQueue(size_t queueSize, u64lru::Lru dict, int64_t obfuscation,
              std::shared_ptr<ApiClient> apiClient, std::function<void()> quitFunc,
              runtime::Clock& clock);
  DigestQueue(const DigestQueue&) = delete;
  DigestQueue& operator=(const DigestQueue&) = delete;

  // Offers one record (only Id and Digest count); never waits.
  QueueStatus QueueQueryDigest(const apiclient::Query& query);
  // Closes the offer queue: the sender uploads what it holds on its next tick and ends. Every
  // later offer is refused (kKnownOrNotAcceptable).
  void Close();
  // "queue[2000]:3 lru[20000]:{9 7}": room, waiting offers, capacity, ids newest first.
  std::string String();
  // Raised once the sender task has ended (after the end function ran).
  const runtime::OneShot& Done() const { return done_; }

 private:
  friend runtime::Result<std::shared_ptr<DigestQueue>> NewDigestQueue(
      int64_t, int64_t, int64_t, std::shared_ptr<ApiClient>, runtime::Chan<runtime::Time>,
      std::function<void()>, runtime::Clock&, polytick::TickSwitch);
  void sendDigestsToAPI(runtime::Chan<runtime::Time> ticks, const polytick::TickSwitch& want_ticks);
  // With nothing held: waits, ticks off, for an offer (kept in `buffer`), the queue's close or
  // a tick (`ticked`), and turns the ticks on again. False when the ticks ended first.
  bool AwaitOffer(const runtime::Chan<runtime::Time>& ticks, const polytick::TickSwitch& want_ticks,
                  std::deque<apiclient::Query>& buffer, bool& ticked);
  bool flushQueries(const std::vector<apiclient::Query>& records);
  enum class Upload { kOk, kFailed, kTicksClosed };
  Upload UploadWhileTicking(std::vector<apiclient::Query> records,
                            const runtime::Chan<runtime::Time>& ticks, bool& tick_pending);
  void forget(const std::vector<apiclient::Query>& records);

  const size_t queue_size_;
  const int64_t obfuscation_;
  const std::shared_ptr<ApiClient> api_client_;
  const std::function<void()> quit_func_;
  runtime::Clock& clock_;  // the check-ins' stamps
  runtime::Chan<apiclient::Query> digest_chan_;
  runtime::Mutex dict_mux_;
  u64lru::Lru dict_ QX_GUARDED_BY(dict_mux_);
  bool closed_ QX_GUARDED_BY(dict_mux_) = false;
  runtime::OneShot done_;
};

// Makes the queue and starts its sender on `ticks`; `quitFunc` (may be empty) runs when the
// sender ends; the sender's check-ins are stamped with `clock`, which must outlive the queue.
// With `want_ticks`, the sender turns its ticks off (false) while it holds nothing
// and nothing is offered, and on (true) at the next offer. Errors: a capacity below 1 or beyond
// 2^32 - 2, a queue size below 1, no upload service.
runtime::Result<std::shared_ptr<DigestQueue>> NewDigestQueue(
    int64_t queueSize, int64_t capacity, int64_t obfuscation, std::shared_ptr<ApiClient> apiClient,
    runtime::Chan<runtime::Time> ticks, std::function<void()> quitFunc, runtime::Clock& clock,
    polytick::TickSwitch want_ticks = {});

}  // namespace qx::queries
