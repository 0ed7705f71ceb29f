/*
 * Takes query digests from any task and uploads them in batches under the control of one sender
 * task. An offer is checked against the LRU of known ids and put in a bounded channel; on a tick
 * the sender moves waiting records into its buffer and hands the front of it to an upload task,
 * whose outcome sets the next batch size. The mutex covers the LRU and the closed flag, while the
 * buffer and batch size are locals of the sender. Closing the queue leads to one last upload;
 * closing the ticks ends the sender without a further one.
 */
#include "agents/queries/digestqueue.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <optional>

#include "agents/checkin/checkin.h"
#include "core/gofmt/gofmt.h"
#include "core/runtime/task.h"
#include "log/log.h"

namespace qx::queries {
namespace {

constexpr const char* kCheckin = "SendDigestsToAPI";
constexpr size_t kListedIds = 6;

class ClientUploader final : public ApiClient {
 public:
  explicit ClientUploader(std::shared_ptr<apiclient::Client> c) : c_(std::move(c)) {}
  apiclient::Reply BulkCreate(const std::vector<apiclient::Query>& queries) override {
    return c_->Queries.BulkCreate(queries);
  }

 private:
  std::shared_ptr<apiclient::Client> c_;
};

// "[0000000000000007 ... ...(3 more)]": the first ids of a batch, for the debug log.
std::string ListIds(const std::vector<apiclient::Query>& records) {
  std::vector<std::string> items;
  for (size_t i = 0; i < records.size() && i < kListedIds; ++i) {
    items.push_back(fmt::format("{:016x}", records[i].Id));
  }
  // Exactly six records get no tail; nine give six ids and "...(3 more)".
  if (records.size() > kListedIds) {
    items.push_back(fmt::format("...({} more)", records.size() - kListedIds));
  }
  return gofmt::JoinList(items);
}

}  // namespace

// A null client gives a null service, which NewDigestQueue refuses, so the error shows at start
// and not at the first upload.
std::shared_ptr<ApiClient> FromAPIClient(std::shared_ptr<apiclient::Client> client) {
  if (!client) return nullptr;
  return std::make_shared<ClientUploader>(std::move(client));
}

// The channel and the sender's buffer are each bounded by queueSize, so with 2000 up to 4000
// records can be waiting.
DigestQueue::DigestQueue(size_t queueSize, u64lru::Lru dict, int64_t obfuscation,
                         std::shared_ptr<ApiClient> apiClient, std::function<void()> quitFunc,
                         runtime::Clock& clock)
    : queue_size_(queueSize),
      obfuscation_(obfuscation),
      api_client_(std::move(apiClient)),
      quit_func_(std::move(quitFunc)),
      clock_(clock),
      digest_chan_(queueSize),
      dict_(std::move(dict)) {}

runtime::Result<std::shared_ptr<DigestQueue>> NewDigestQueue(
    int64_t queueSize, int64_t capacity, int64_t obfuscation, std::shared_ptr<ApiClient> apiClient,
    runtime::Chan<runtime::Time> ticks, std::function<void()> quitFunc, runtime::Clock& clock,
    polytick::TickSwitch want_ticks) {
  if (queueSize < 1) return runtime::Error(fmt::format("invalid digest queue size {}", queueSize));
  // The range is checked before the cast to 32 bits, where 2^32 + 5 would turn into a capacity of
  // 5.
  if (capacity < 1 || capacity >= static_cast<int64_t>(u64lru::kNone)) {
    return runtime::Error(fmt::format("invalid max-query-slots {}: must be at least 1", capacity));
  }
  if (!apiClient) return runtime::Error("digest queue without an upload service");
  auto dict = u64lru::Lru::New(static_cast<uint32_t>(capacity));
  if (!dict.ok()) return dict.error();
  auto q =
      std::make_shared<DigestQueue>(static_cast<size_t>(queueSize), std::move(*dict), obfuscation,
                                    std::move(apiClient), std::move(quitFunc), clock);
  // The task holds the queue until it ends; the queue never holds the task.
  runtime::Go("SendDigestsToAPI", [q, ticks, want_ticks = std::move(want_ticks)] {
    q->sendDigestsToAPI(ticks, want_ticks);
  });
  return q;
}

QueueStatus DigestQueue::QueueQueryDigest(const apiclient::Query& query) {
  if (query.Id == 0 || query.Digest.empty()) return kKnownOrNotAcceptable;
  apiclient::Query copy;
  copy.Id = query.Id;
  copy.Digest = query.Digest;
  runtime::MutexLock l(dict_mux_);
  // The collectors may race shutdown: an offer after Close is refused, never sent.
  if (closed_) return kKnownOrNotAcceptable;
  // Refresh both tests for a known id and moves it to the front, so ids seen often outlast rare
  // ones.
  if (dict_.Refresh(copy.Id)) return kKnownOrNotAcceptable;
  const uint64_t id = copy.Id;
  // The id is remembered only once the channel has taken the record, so one refused as full can be
  // offered again. Both steps share the lock; two tasks offering the same new id cannot both queue
  // it.
  if (!digest_chan_.TrySend(std::move(copy))) return kQueueFull;
  (void)dict_.Push(id);
  return kQueued;
}

void DigestQueue::Close() {
  // Offers hold this lock from their closed_ check to their send, so none can slip between the two
  // and send on a closed channel.
  runtime::MutexLock l(dict_mux_);
  closed_ = true;
  digest_chan_.Close();
}

std::string DigestQueue::String() {
  runtime::MutexLock l(dict_mux_);
  // Len counts what is still in the channel, not what the sender has already moved to its buffer.
  return fmt::format("queue[{}]:{} lru[{}]:{{{}}}", queue_size_, digest_chan_.Len(), dict_.Cap(),
                     dict_.String());
}

void DigestQueue::forget(const std::vector<apiclient::Query>& records) {
  runtime::MutexLock l(dict_mux_);
  for (const auto& r : records) (void)dict_.Evict(r.Id);
}

bool DigestQueue::flushQueries(const std::vector<apiclient::Query>& records) {
  if (records.empty()) return true;
  if (log::GetLevel() >= log::DEBUG) log::Debug("-> QueryAPI: ", ListIds(records));
  apiclient::Reply r = api_client_->BulkCreate(records);
  if (!r.ok()) {
    log::Warnf("error sending {} digests to the API: {}", records.size(), gofmt::V(r.error()));
    return false;
  }
  log::Debugf("Sent {} Digests to the API without error", records.size());
  return true;
}

// The upload runs on a task of its own while the sender keeps watching its ticks: when they
// end (shutdown stops the ticker) the sender ends at once and its subscription goes, however
// long a slow cloud keeps the upload; the upload task holds the queue until it is answered.
DigestQueue::Upload DigestQueue::UploadWhileTicking(std::vector<apiclient::Query> records,
                                                    const runtime::Chan<runtime::Time>& ticks,
                                                    bool& tick_pending) {
  // Room for one lets the answer wait here while the sender is busy with a tick.
  runtime::Chan<bool> result(1);
  runtime::Go("SendDigests", [self = shared_from_this(), records = std::move(records), result] {
    (void)result.TrySend(self->flushQueries(records));
  });
  for (;;) {
    std::optional<bool> ok;
    std::optional<runtime::Time> tick;
    if (runtime::Select().Recv(result, &ok).Recv(ticks, &tick).Wait() == 0) {
      return ok && *ok ? Upload::kOk : Upload::kFailed;
    }
    if (!tick) return Upload::kTicksClosed;
    // A flag and not a count: three ticks during one slow upload lead to a single extra round.
    tick_pending = true;  // dealt with once the upload is answered
  }
}

bool DigestQueue::AwaitOffer(const runtime::Chan<runtime::Time>& ticks,
                             const polytick::TickSwitch& want_ticks,
                             std::deque<apiclient::Query>& buffer, bool& ticked) {
  want_ticks(false);
  std::optional<apiclient::Query> rec;
  std::optional<runtime::Time> tick;
  const int k = runtime::Select().Recv(digest_chan_, &rec).Recv(ticks, &tick).Wait();
  // Select answers with the position of the ready channel, and an empty value means it was closed.
  // Ended ticks stop the sender, but a closed queue (k is 0, no record) goes on to the next tick,
  // where the drain loop finds it.
  if (k == 1 && !tick) return false;
  ticked = k == 1;  // one that came before the ticks went off
  want_ticks(true);
  if (rec) {
    if (obfuscation_ > 1) rec->Digest.clear();  // ids only
    buffer.push_back(std::move(*rec));
  }
  return true;  // the next tick sends it, or finds the queue closed
}

void DigestQueue::sendDigestsToAPI(runtime::Chan<runtime::Time> ticks,
                                   const polytick::TickSwitch& want_ticks) {
  checkin::Update(kCheckin, checkin::kStarted, "", clock_);
  // A guard, so that every return below runs the same end steps. Done is raised last: whoever sees
  // it can count on the end function and the final check-in having run.
  struct Exit {
    DigestQueue* q;
    ~Exit() {
      if (q->quit_func_) q->quit_func_();
      checkin::Update(kCheckin, checkin::kExited, "", q->clock_);
      q->done_.Raise();
    }
  } exit{this};

  std::deque<apiclient::Query> buffer;
  size_t batch = kFirstBatch;
  int full = 0;  // consecutive full batches
  bool tick_pending = false;
  for (;;) {
    if (!tick_pending) {
      bool ticked = false;
      // Ticks go off only with an empty buffer; a backlog needs them to send its next batch. A
      // tick already taken by AwaitOffer counts as this round's, so the Recv below is skipped.
      if (want_ticks && buffer.empty() && !AwaitOffer(ticks, want_ticks, buffer, ticked)) return;
      if (!ticked && !ticks.Recv()) return;
    }
    tick_pending = false;
    bool closed = false;
    // Drains without waiting and stops at the bound. What does not fit stays in the channel, which
    // then fills up and makes offers answer kQueueFull.
    while (buffer.size() < queue_size_) {
      apiclient::Query rec;
      const runtime::RecvStatus st = digest_chan_.TryRecv(rec);
      if (st == runtime::RecvStatus::kClosed) {
        closed = true;
        break;
      }
      if (st != runtime::RecvStatus::kValue) break;
      if (obfuscation_ > 1) rec.Digest.clear();  // ids only
      buffer.push_back(std::move(rec));
    }
    // The last upload takes the whole buffer whatever the batch size, and runs on this task, so
    // the sender ends only after it is answered.
    if (closed) {
      (void)flushQueries({buffer.begin(), buffer.end()});
      return;
    }
    if (buffer.empty()) continue;
    const size_t k = std::min(batch, buffer.size());
    // The batch is copied and stays at the front of the buffer until it succeeds, so a failed one
    // is retried in offer order.
    std::vector<apiclient::Query> records(buffer.begin(), buffer.begin() + static_cast<long>(k));
    const Upload outcome = UploadWhileTicking(std::move(records), ticks, tick_pending);
    if (outcome == Upload::kTicksClosed) return;
    if (outcome == Upload::kOk) {
      checkin::Update(kCheckin, checkin::kOK, "", clock_);
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(k));
      if (k == batch) {
        // The batch grows only if more than one batch is still left. With 1000 records, three
        // uploads of 64 leave 808 and the size becomes 128; three of those leave 424 and it
        // becomes 256.
        if (++full >= 3 && batch < buffer.size()) {
          batch *= 2;
          full = 0;
        }
      } else {
        full = 0;
      }
      continue;
    }
    checkin::Update(kCheckin, checkin::kError, "", clock_);
    // Stops at 1, since a batch of 0 would send nothing and doubling could not raise it again.
    if (batch > 1) batch /= 2;
    full = 0;
    // With a queue size of 2000, a failure with 1500 records held drops them all, while 500 are
    // kept for retry. Their ids must leave the LRU too, or later offers would be turned away as
    // known.
    if (buffer.size() > queue_size_ / 2) {
      // A long backlog is dropped rather than held: its digests are offered afresh later.
      forget({buffer.begin(), buffer.end()});
      buffer.clear();
    }
  }
}

}  // namespace qx::queries
