// The host-tag syncer against the recording HTTPS peer. Rounds are run directly where a test
// needs to know that one is over; the ticker wiring is checked on a manual clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents/tags/syncer.h"
#include "core/runtime/task.h"
#include "log/log.h"
#include "peers/api_peer_test.h"
#include "support/captured_log.h"
#include "support/wait_until.h"
#include "xnet/xnet.h"

namespace qx::tags {
namespace {

using namespace std::chrono_literals;
using apiclient::Tag;
using apiclient::TagsPayload;
using nlohmann::json;

// Waits (at most 10 s) until `pred` holds.
template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// A client that lives until the process ends: the syncer's tasks may drop their last
// reference after a test is over, and a client must not go away then, at exit.
std::shared_ptr<apiclient::Client> LastingClient() {
  static auto* kept = new std::vector<std::shared_ptr<apiclient::Client>>();
  static std::mutex mu;
  std::lock_guard<std::mutex> l(mu);
  kept->push_back(apiclient::NewClient("tok-1"));
  return kept->back();
}

class PeerTags : public testpeers::ApiPeerTest {
 protected:
  void SetUp() override {
    ConnectToPeer();
    api_ = LastingClient();
  }

  std::shared_ptr<tagSyncer> Make(const std::string& mode) {
    return std::make_shared<tagSyncer>(7, api_, mode);
  }
  // Sends one payload from `src` and waits until the syncer has stored it.
  static void Put(tagSyncer& s, const runtime::Chan<TagsPayload>& src, const std::string& name,
                  std::vector<Tag> tags) {
    const auto want = cleanupTagNameValue(tags);
    ASSERT_TRUE(src.Send(TagsPayload{std::move(tags), {"ignored"}}));
    ASSERT_TRUE(Eventually([&] {
      auto v = s.view();
      auto it = v.tags.find(name);
      return it != v.tags.end() && it->second.size() == want.size() &&
             std::equal(want.begin(), want.end(), it->second.begin(),
                        [](auto& a, auto& b) { return a.Key == b.Key && a.Value == b.Value; });
    }));
  }
  // The bodies of the tag updates received, in order.
  std::vector<json> Updates() {
    std::vector<json> out;
    for (const auto& r : peer_->Requests()) {
      EXPECT_EQ(r["method"], "PUT");
      EXPECT_EQ(r["path"], "/v2/hosts/7/tags");
      out.push_back(json::parse(std::string(r["body"])));
    }
    return out;
  }

  std::shared_ptr<apiclient::Client> api_;
  testsupport::CapturedLog log_;
};
TEST_F(PeerTags, MergeModeSendsTheMergedTagsOnce) {
  auto s = Make("merge");
  auto a = s->AddSource("A");
  auto b = s->AddSource("B");
  Put(*s, a, "A", {{"env", "prod"}, {"my key", "a/b"}, {"", "dropped"}});
  Put(*s, b, "B", {{"env", "qa"}});
  s->SyncTags();
  s->SyncTags();  // the same tags: nothing to send
  auto updates = Updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0], json::parse(R"({"additions":[{"key":"env","value":"qa"},
                                       {"key":"my_key","value":"a_b"}],"removals":null})"));
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{"[INFO] updated tags to [{env qa} {my_key a_b}]"});

  // A change is sent; going back to what the cloud last had is a change too.
  Put(*s, b, "B", {{"env", "dev"}});
  s->SyncTags();
  Put(*s, b, "B", {{"env", "qa"}});
  s->SyncTags();
  s->SyncTags();
  updates = Updates();
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(updates[1]["additions"], json::parse(R"([{"key":"env","value":"prod"},
                                                     {"key":"my_key","value":"a_b"}])"));
  EXPECT_EQ(updates[2], updates[0]);
  a.Close();
  b.Close();
}

TEST_F(PeerTags, MirrorModeWaitsForEverySourceAndRemovesTheRest) {
  auto s = Make("mirror");
  auto a = s->AddSource("A");
  auto b = s->AddSource("B");
  Put(*s, a, "A", {{"env", "prod"}});
  s->SyncTags();
  EXPECT_TRUE(Updates().empty()) << "B has not spoken yet";
  Put(*s, b, "B", {{"role", "primary"}});
  s->SyncTags();
  auto updates = Updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0], json::parse(R"({"additions":[{"key":"env","value":"prod"},
                                       {"key":"role","value":"primary"}],"removals":["*"]})"));
  a.Close();
  b.Close();
}

TEST_F(PeerTags, NoSourceNoTagsNoRequest) {
  for (const char* mode : {"merge", "mirror"}) {
    auto s = Make(mode);
    s->SyncTags();
    auto a = s->AddSource("A");
    Put(*s, a, "A", {{"", "no key"}});  // cleans to nothing: what the cloud has already
    s->SyncTags();
    a.Close();
  }
  EXPECT_TRUE(Updates().empty());
}

TEST_F(PeerTags, ClosedSourcesAreForgottenOrKept) {
  auto s = Make("mirror");
  auto quiet = s->AddSource("quiet");
  auto empty = s->AddSource("empty");
  auto full = s->AddSource("full");
  Put(*s, empty, "empty", {});
  Put(*s, full, "full", {{"dc", "eu-1"}});
  quiet.Close();
  empty.Close();
  full.Close();
  const std::map<std::string, bool> want{{"full", false}};
  ASSERT_TRUE(Eventually([&] { return s->view().sources == want; })) << s->view().sources.size();
  auto v = s->view();
  ASSERT_EQ(v.tags.size(), 1u);
  // Only the source that kept its tags counts now, so mirror mode may send.
  s->SyncTags();
  auto updates = Updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["additions"], json::parse(R"([{"key":"dc","value":"eu-1"}])"));
  // A forgotten name may come back.
  auto again = s->AddSource("empty");
  again.Close();
}

// The receiving tasks now, by the names the syncer gives them.
size_t SourceTasks() {
  size_t n = 0;
  for (const auto& t : runtime::RunningTasks()) n += t.name.rfind("TagSource", 0) == 0;
  return n;
}

TEST_F(PeerTags, SourcesShareOneReceivingTask) {
  const size_t before = SourceTasks();
  auto s = Make("merge");
  std::vector<runtime::Chan<TagsPayload>> sources;
  for (int i = 0; i < 20; ++i) sources.push_back(s->AddSource("S" + std::to_string(i)));
  for (int i = 0; i < 20; ++i) {
    const std::string name = "S" + std::to_string(i);
    Put(*s, sources[i], name, {{"k" + std::to_string(i), "v"}});
  }
  EXPECT_EQ(SourceTasks(), before + 1);
  for (auto& src : sources) src.Close();
  ASSERT_TRUE(Eventually([&] { return SourceTasks() == before; }))
      << "the receiving task ends once every source is closed";
  EXPECT_EQ(s->view().tags.size(), 20u);
  // A source added afterwards is read again.
  auto late = s->AddSource("late");
  Put(*s, late, "late", {{"dc", "eu-1"}});
  late.Close();
}

TEST_F(PeerTags, FailedUpdatesAreSentAgainLater) {
  auto s = Make("merge");
  auto a = s->AddSource("A");
  Put(*s, a, "A", {{"env", "prod"}});
  struct Round {
    const char* rule;  // the peer's answer
    const char* line;  // what the syncer logs
  } rounds[] = {
      {R"({"PUT /v2/hosts/7/tags": {"status": 500}})",
       "[WARN] can't update tags: HTTP Status Code: 500 Internal Server Error [sending "},
      {R"({"PUT /v2/hosts/7/tags": {"status": 204}})", "[WARN] can't update tags: HTTP 204"},
      {"{}", "[INFO] updated tags to [{env prod}]"},
  };
  size_t n = 0;
  for (const auto& r : rounds) {
    SCOPED_TRACE(r.rule);
    peer_->SetRules(r.rule);
    s->SyncTags();
    ++n;
    EXPECT_EQ(Updates().size(), n);
    auto lines = log_.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind(r.line, 0), 0u) << lines.back();
  }
  // Sent at last: the same tags are not sent again.
  s->SyncTags();
  EXPECT_EQ(Updates().size(), 3u);
  for (const auto& u : Updates()) EXPECT_EQ(u, Updates()[0]);
  a.Close();
}

TEST_F(PeerTags, TransportErrorIsLoggedAndRetried) {
  testpeers::RefusingPort refusing;
  apiclient::SetBaseURI("https://127.0.0.1:" + std::to_string(refusing.port()));
  auto s = std::make_shared<tagSyncer>(7, LastingClient(), "merge");
  auto a = s->AddSource("A");
  Put(*s, a, "A", {{"env", "prod"}});
  s->SyncTags();
  s->SyncTags();
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_EQ(l.rfind("[WARN] can't update tags: ", 0), 0u) << l;
  EXPECT_EQ(lines[0], lines[1]);
  a.Close();
}

// CONCURRENCY: the syncer's task on a shared ticker driven by a manual clock.
TEST_F(PeerTags, SyncerRunsOnEverySixtiethTickAndWithdrawsAtStop) {
  runtime::ManualClock clock(runtime::Time(std::chrono::seconds(1700000000)));
  auto ticker = polytick::New(1s, 1s, clock);
  auto probe = ticker->Subscribe("probe");
  auto probe_ch = probe->C();
  auto syncer = NewSyncer(7, ticker->Subscribe("TagSyncer"), api_, "merge");
  auto src = syncer->AddSource("HostTags");
  ASSERT_TRUE(src.Send(TagsPayload{{{"web", ""}, {"db", ""}}, {}}));
  src.Close();
  auto* impl = static_cast<tagSyncer*>(syncer.get());
  ASSERT_TRUE(Eventually([&] {
    return impl->view().sources.count("HostTags") == 1 && !impl->view().sources["HostTags"];
  }));
  auto step = [&] {
    clock.Advance(1s);
    runtime::Time t;
    ASSERT_EQ(probe_ch.RecvFor(t, 10s, runtime::RealClock()), runtime::RecvStatus::kValue);
  };
  for (int i = 1; i < 60; ++i) step();
  EXPECT_TRUE(peer_->Requests().empty()) << "a tick before the 60th reached the syncer";
  step();
  ASSERT_TRUE(Eventually([&] { return peer_->Requests().size() == 1; }));
  EXPECT_EQ(Updates()[0], json::parse(R"({"additions":[{"key":"db","value":""},
                                       {"key":"web","value":""}],"removals":null})"));
  for (int i = 0; i < 60; ++i) step();  // the same tags again: nothing sent
  probe->Unsubscribe();
  ticker->Stop();
  EXPECT_TRUE(ticker->FinishCh().WaitFor(10s, runtime::RealClock()))
      << "the syncer kept its subscription";
  EXPECT_FALSE(ticker->IsSubscribed("TagSyncer"));
  EXPECT_EQ(peer_->Requests().size(), 1u);
}

TEST(TagSources, RegisteringANameTwiceEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto api = LastingClient();
  EXPECT_EXIT(
      {
        auto s = std::make_shared<tagSyncer>(7, api, "merge");
        s->AddSource("HostTags");
        s->AddSource("HostTags");
      },
      ::testing::ExitedWithCode(1),
      R"(\[FATAL\] pid\[[0-9]+\] tag source HostTags already registered: true)");
  EXPECT_EXIT(
      {
        auto s = std::make_shared<tagSyncer>(7, api, "merge");
        auto ch = s->AddSource("HostTags");
        ch.Send(TagsPayload{{{"a", "b"}}, {}});
        ch.Close();
        (void)testsupport::WaitUntil([&] { return !s->view().sources.at("HostTags"); });
        s->AddSource("HostTags");
      },
      ::testing::ExitedWithCode(1),
      R"(\[FATAL\] pid\[[0-9]+\] tag source HostTags already registered: false)");
}

}  // namespace
}  // namespace qx::tags
