#include "agents/queries/digestqueue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agents/checkin/checkin.h"
#include "core/runtime/task.h"
#include "peers/api_peer_test.h"
#include "support/wait_until.h"

namespace qx::queries {
namespace {

using apiclient::Query;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

Query Q(uint64_t id, std::string digest = "") {
  Query q;
  q.Id = id;
  q.Digest = digest.empty() ? "db.c.find(" + std::to_string(id) + ")" : std::move(digest);
  return q;
}

// The API client's queries service, announcing each finished upload.
class Announcing final : public ApiClient {
 public:
  explicit Announcing(std::shared_ptr<ApiClient> inner) : inner_(std::move(inner)) {}
  apiclient::Reply BulkCreate(const std::vector<Query>& queries) override {
    auto r = inner_->BulkCreate(queries);
    (void)finished.TrySend(runtime::Unit{});
    return r;
  }
  runtime::Chan<runtime::Unit> finished{100};

 private:
  std::shared_ptr<ApiClient> inner_;
};

// A digest queue whose sender runs on ticks the test hands over one by one, uploading to the
// recording HTTPS peer.
class PeerDigestQueue : public testpeers::ApiPeerTest {
 protected:
  void SetUp() override {
    ConnectToPeer();
    api_ = apiclient::NewClient("tok");
  }
  void TearDown() override {
    if (q_) {
      ticks_.Close();  // a second close does nothing
      (void)testsupport::RaisedWithin(q_->Done(), "the sender's end");
    }
    ApiPeerTest::TearDown();
  }
  void Make(int64_t queueSize = 2000, int64_t capacity = 20000, int64_t obfuscation = 0,
            polytick::TickSwitch want_ticks = {}) {
    uploads_ = std::make_shared<Announcing>(FromAPIClient(api_));
    auto q = NewDigestQueue(
        queueSize, capacity, obfuscation, uploads_, ticks_, [this] { quit_ran_ = true; },
        runtime::RealClock(), std::move(want_ticks));
    ASSERT_TRUE(q.ok()) << q.error().message();
    q_ = *q;
  }
  void OfferRange(uint64_t from, uint64_t to) {
    for (uint64_t id = from; id <= to; ++id) ASSERT_EQ(q_->QueueQueryDigest(Q(id)), kQueued);
  }
  // One tick; it returns once the sender has taken it.
  void Tick() { ASSERT_TRUE(ticks_.Send(runtime::Time{})); }
  // Returns once `n` more uploads have been answered.
  void WaitUploads(int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(testsupport::RecvWithin(uploads_->finished,
                                          "the answer to upload " + std::to_string(i + 1)));
    }
  }
  // Returns once the sender reports `state`: an upload's answer reaches the recorder before
  // the sender has taken it.
  void WaitCheckin(const std::string& state) {
    ASSERT_TRUE(testsupport::WaitUntil([&] {
      return checkin::Lookup("SendDigestsToAPI") == state;
    })) << "the sender did not report "
        << state << " within 60 s (it reports " << checkin::Lookup("SendDigestsToAPI") << ")";
  }
  // `n` ticks, each answered by an upload, then the end of the ticks: returns once the sender
  // has ended. Every upload is answered before the test ends, so none reaches the next test.
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) {
      Tick();
      WaitUploads(1);
    }
    Finish();
  }
  void Finish() {
    ticks_.Close();
    ASSERT_TRUE(testsupport::RaisedWithin(q_->Done(), "the sender's end"));
  }
  // The uploaded batches: the ids of each PUT /v2/queries, in order.
  std::vector<std::vector<uint64_t>> Batches() {
    std::vector<std::vector<uint64_t>> out;
    for (const auto& r : peer_->Requests()) {
      EXPECT_EQ(r["method"], "PUT");
      EXPECT_EQ(r["path"], "/v2/queries");
      std::vector<uint64_t> ids;
      for (const auto& rec : nlohmann::json::parse(r["body"].get<std::string>())) {
        ids.push_back(std::stoull(rec["id"].get<std::string>()));
      }
      out.push_back(ids);
    }
    return out;
  }
  std::vector<size_t> Sizes() {
    std::vector<size_t> out;
    for (const auto& b : Batches()) out.push_back(b.size());
    return out;
  }

  std::shared_ptr<apiclient::Client> api_;
  runtime::Chan<runtime::Time> ticks_{0};
  std::shared_ptr<Announcing> uploads_;
  std::shared_ptr<DigestQueue> q_;
  std::atomic<bool> quit_ran_{false};
};

// With a tick switch, the sender wants ticks only while it holds or is offered something, and
// the offers still go out at the next tick.
TEST_F(PeerDigestQueue, TicksAreWantedOnlyWhileSomethingWaits) {
  runtime::Chan<bool> switches(16);
  Make(2000, 20000, 0, [switches](bool on) { ASSERT_TRUE(switches.TrySend(on)); });
  OfferRange(1, 3);
  Tick();
  WaitUploads(1);
  // Off with nothing held, on at the first offer, off again once the upload is answered.
  std::vector<bool> seen;
  for (int i = 0; i < 3; ++i) {
    bool on = false;
    ASSERT_EQ(switches.RecvFor(on, std::chrono::seconds(10), runtime::RealClock()),
              runtime::RecvStatus::kValue)
        << "switch " << i << " did not come";
    seen.push_back(on);
  }
  Finish();
  EXPECT_EQ(seen, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(Batches(), (std::vector<std::vector<uint64_t>>{{1, 2, 3}}));
}

TEST_F(PeerDigestQueue, OffersAnswerQueuedKnownOrRefused) {
  Make(2, 20000);
  EXPECT_EQ(q_->QueueQueryDigest(Q(7)), kQueued);
  EXPECT_EQ(q_->QueueQueryDigest(Q(7)), kKnownOrNotAcceptable);
  EXPECT_EQ(q_->QueueQueryDigest(Q(0)), kKnownOrNotAcceptable);
  Query empty = Q(5);
  empty.Digest.clear();
  EXPECT_EQ(q_->QueueQueryDigest(empty), kKnownOrNotAcceptable);
  EXPECT_EQ(q_->String(), "queue[2]:1 lru[20000]:{7}");
  EXPECT_EQ(q_->QueueQueryDigest(Q(9)), kQueued);
  EXPECT_EQ(q_->QueueQueryDigest(Q(11)), kQueueFull);  // not remembered
  EXPECT_EQ(q_->String(), "queue[2]:2 lru[20000]:{9 7}");
  Tick();
  WaitUploads(1);
  EXPECT_EQ(q_->QueueQueryDigest(Q(11)), kQueued);
  EXPECT_THAT(Batches(), ElementsAre(ElementsAre(7, 9)));
}

TEST_F(PeerDigestQueue, AKnownIdIsRefreshedAndTheOldestForgotten) {
  Make(10, 2);
  OfferRange(1, 2);
  EXPECT_EQ(q_->QueueQueryDigest(Q(1)), kKnownOrNotAcceptable);  // 1 is now the newest
  EXPECT_EQ(q_->QueueQueryDigest(Q(3)), kQueued);                // forgets 2
  EXPECT_EQ(q_->String(), "queue[10]:3 lru[2]:{3 1}");
  EXPECT_EQ(q_->QueueQueryDigest(Q(2)), kQueued);
}

TEST_F(PeerDigestQueue, BatchesOf200) {
  Make();
  OfferRange(1, 200);
  Ticks(4);
  EXPECT_THAT(Sizes(), ElementsAre(64, 64, 64, 8));
  std::vector<uint64_t> all;
  for (const auto& b : Batches()) all.insert(all.end(), b.begin(), b.end());
  std::vector<uint64_t> want(200);
  for (uint64_t i = 0; i < 200; ++i) want[i] = i + 1;
  EXPECT_EQ(all, want);  // in offer order
  EXPECT_EQ(checkin::Lookup("SendDigestsToAPI"), "ExitedOK");
}

TEST_F(PeerDigestQueue, BatchesGrowWhileABacklogRemains) {
  Make();
  OfferRange(1, 1000);
  Ticks(8);
  EXPECT_THAT(Sizes(), ElementsAre(64, 64, 64, 128, 128, 128, 256, 168));
}

TEST_F(PeerDigestQueue, AFailureHalvesTheBatchAndKeepsAShortBacklog) {
  Make();
  OfferRange(1, 500);
  peer_->SetRules(R"({"PUT /v2/queries": {"status": 500}})");
  Tick();
  WaitUploads(1);
  peer_->SetRules("{}");
  Ticks(1);
  auto b = Batches();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].size(), 64u);
  EXPECT_EQ(b[1].size(), 32u);
  EXPECT_EQ(b[1].front(), 1u);  // the failed batch is retried from the front
  EXPECT_EQ(q_->QueueQueryDigest(Q(400)), kKnownOrNotAcceptable);
}

TEST_F(PeerDigestQueue, AFailureWithALongBacklogForgetsIt) {
  Make();
  OfferRange(1, 1500);
  peer_->SetRules(R"({"PUT /v2/queries": {"status": 503}})");
  Tick();
  WaitUploads(1);
  WaitCheckin("Error");  // the sender has forgotten the backlog
  peer_->SetRules("{}");
  Tick();  // nothing left to send
  Finish();
  EXPECT_THAT(Sizes(), ElementsAre(64));
  EXPECT_EQ(checkin::Lookup("SendDigestsToAPI"), "Exited");  // after an error
  EXPECT_EQ(q_->String(), "queue[2000]:0 lru[20000]:{}");
  EXPECT_EQ(q_->QueueQueryDigest(Q(1500)), kQueued);  // offered afresh
}

TEST_F(PeerDigestQueue, ObfuscationSendsIdsAlone) {
  Make(2000, 20000, 2);
  OfferRange(1, 2);
  Ticks(1);
  auto reqs = peer_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["body"], R"([{"id":"1","created":0,"type":"","digest":"","tags":null},)"
                             R"({"id":"2","created":0,"type":"","digest":"","tags":null}])");
}

TEST_F(PeerDigestQueue, CloseSendsEverythingBufferedAndRefusesLaterOffers) {
  Make();
  OfferRange(1, 300);
  q_->Close();
  EXPECT_EQ(q_->QueueQueryDigest(Q(301)), kKnownOrNotAcceptable);
  Tick();
  ASSERT_TRUE(testsupport::RaisedWithin(q_->Done(), "the sender's end"));
  EXPECT_TRUE(quit_ran_);
  EXPECT_THAT(Sizes(), ElementsAre(300));
  EXPECT_EQ(checkin::Lookup("SendDigestsToAPI"), "ExitedOK");
}

TEST_F(PeerDigestQueue, ClosedTicksEndTheSenderWithoutSending) {
  Make();
  OfferRange(1, 3);
  ticks_.Close();
  ASSERT_TRUE(testsupport::RaisedWithin(q_->Done(), "the sender's end"));
  EXPECT_TRUE(quit_ran_);
  EXPECT_TRUE(peer_->Requests().empty());
}

TEST_F(PeerDigestQueue, ConcurrentOffersQueueAnIdOnceAndSurviveClose) {
  Make(2000, 20000);
  constexpr int kTasks = 4;
  constexpr uint64_t kIds = 500;
  std::vector<std::vector<int>> queued(kTasks, std::vector<int>(kIds + 1));
  std::vector<runtime::Thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back("offer", [this, t, &queued] {
      for (uint64_t id = 1; id <= kIds; ++id) {
        if (q_->QueueQueryDigest(Q(id)) == kQueued) ++queued[t][id];
        if (t == 0 && id == kIds / 2) q_->Close();  // the others race it
      }
    });
  }
  for (auto& t : tasks) t.Join();
  int total = 0;
  for (uint64_t id = 1; id <= kIds; ++id) {
    int n = 0;
    for (int t = 0; t < kTasks; ++t) n += queued[t][id];
    EXPECT_LE(n, 1) << id;
    total += n;
  }
  Tick();
  // the close was seen: everything queued went out in one upload
  ASSERT_TRUE(testsupport::RaisedWithin(q_->Done(), "the sender's end"));
  EXPECT_THAT(Sizes(), ElementsAre(static_cast<size_t>(total)));
}

// An upload that is not answered until the test says so.
class Held final : public ApiClient {
 public:
  apiclient::Reply BulkCreate(const std::vector<Query>&) override {
    (void)started.TrySend(runtime::Unit{});
    (void)release.Recv();
    return {};
  }
  runtime::Chan<runtime::Unit> started{1}, release{0};
};

TEST(DigestQueue, AHangingUploadDoesNotHoldTheEndOfTheTicks) {
  auto held = std::make_shared<Held>();
  runtime::Chan<runtime::Time> ticks(0);
  std::atomic<bool> quit{false};
  auto q = *NewDigestQueue(
      2000, 100, 0, held, ticks, [&quit] { quit = true; }, runtime::RealClock());
  ASSERT_EQ(q->QueueQueryDigest(Q(1)), kQueued);
  ASSERT_TRUE(ticks.Send(runtime::Time{}));
  EXPECT_TRUE(testsupport::RecvWithin(held->started, "the upload's start"));
  ticks.Close();
  // while the upload is still out
  EXPECT_TRUE(testsupport::RaisedWithin(q->Done(), "the sender's end"));
  EXPECT_TRUE(quit);
  held->release.Close();
}

TEST(DigestQueue, RefusesBadSettings) {
  auto api = FromAPIClient(apiclient::NewClient("tok"));
  runtime::Chan<runtime::Time> ticks(1);
  EXPECT_FALSE(NewDigestQueue(2000, 0, 0, api, ticks, nullptr, runtime::RealClock()).ok());
  EXPECT_FALSE(NewDigestQueue(2000, -1, 0, api, ticks, nullptr, runtime::RealClock()).ok());
  EXPECT_FALSE(NewDigestQueue(0, 10, 0, api, ticks, nullptr, runtime::RealClock()).ok());
  EXPECT_FALSE(NewDigestQueue(2000, 10, 0, nullptr, ticks, nullptr, runtime::RealClock()).ok());
}

}  // namespace
}  // namespace qx::queries
