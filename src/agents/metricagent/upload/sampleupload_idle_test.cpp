// The uploader on a real ticker: the cycles that find nothing to do.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agents/metricagent/upload/sampleupload.h"
#include "core/polytick/polytick.h"
#include "core/runtime/clock.h"
#include "core/runtime/mutex.h"
#include "core/runtime/task.h"
#include "support/captured_log.h"
#include "support/stub_state.h"
#include "support/wait_until.h"
#include "support/watched_subscriber.h"

namespace qx::metricagent {
namespace {

using apiclient::QuerySample;

SampleRef S(uint64_t id, std::string text) {
  auto s = std::make_shared<QuerySample>();
  s->Query = id;
  s->Text = std::move(text);
  return s;
}

// The uploader's check-in state.
struct FakeState : testsupport::StubState {
  FakeState() : StubState("sendQuerySamplesToAPI") {}
};

// The ticks of a quiet stretch are passed over by the ticker, yet count as cycles: the summary
// still comes on the 60th cycle, and a sample queued meanwhile leaves with the next tick.
TEST(SampleUploadIdle, CyclesWakeNobodyAndStillCount) {
  using namespace std::chrono_literals;
  testsupport::CapturedLog log;
  runtime::ManualClock clock(runtime::Time(std::chrono::seconds(1700000000)));
  auto ticker = polytick::New(1s, 1s, clock);
  testsupport::WatchedSub sub(ticker->Subscribe("sendQuerySamplesToAPI"));
  QuerySampleQueue q(256);
  runtime::Mutex mu;
  std::vector<runtime::Time> posts;
  auto posted = [&] {
    runtime::MutexLock l(mu);
    return posts.size();
  };
  UploadConfig c;
  c.add_samples = [&](const std::vector<QuerySample>&) {
    runtime::MutexLock l(mu);
    posts.push_back(clock.Now());
    return apiclient::Reply();
  };
  FakeState state;
  runtime::Thread uploader("uploader", [&] { SendQuerySamplesToAPI(q, sub, state, c); });
  const auto chan = sub.C();
  // Lets the next tick come once the uploader has taken the last one (none is dropped).
  auto tick = [&] {
    ASSERT_TRUE(testsupport::WaitUntil([&] { return chan.Len() == 0; }));
    clock.Advance(1s);
  };
  for (int i = 1; i <= 30; ++i) {
    ASSERT_TRUE(testsupport::WaitUntil([&] { return sub.Idle(); })) << "tick " << i;
    clock.Advance(1s);
  }
  ASSERT_TRUE(q.TrySend(S(1, "a")));
  tick();  // 31
  ASSERT_TRUE(testsupport::WaitUntil([&] { return posted() == 1; }));
  for (int i = 32; i <= 60; ++i) tick();
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    return log.Has("[INFO] sent 1 query samples (1 bundles) to API");
  })) << "the 60th cycle writes the summary";
  ASSERT_TRUE(q.TrySend(S(2, "b")));
  tick();  // 61
  ASSERT_TRUE(testsupport::WaitUntil([&] { return posted() == 2; }));
  q.Close();
  tick();
  uploader.Join();
  ticker->Stop();
  const runtime::Time start(std::chrono::seconds(1700000000));
  EXPECT_EQ(posts, (std::vector<runtime::Time>{start + 31s, start + 61s}));
  int summaries = 0;
  for (const auto& l : log.Lines())
    summaries += l == "[INFO] sent 1 query samples (1 bundles) to API";
  EXPECT_EQ(summaries, 2) << log.Text();
  EXPECT_EQ(ticker->DroppedDetails().at("sendQuerySamplesToAPI"), 0);
}

}  // namespace
}  // namespace qx::metricagent
