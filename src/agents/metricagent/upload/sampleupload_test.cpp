/*
 * Checks the uploader layer by layer, with lambdas in place of the gateway and the cloud. The rule
 * tests take one sample at a time through tryGetSample or ApplyTextRules, the gateway tests hand a
 * batch straight to preProcessSecGwSamples, and the upload tests run SendQuerySamplesToAPI to its
 * end on the test's own thread. That last part needs its queues prepared beforehand: the ticks are
 * queued first, and either the sample queue or the tick queue is closed, or the call would not
 * return. Log lines and check-in counters show what the posts alone do not.
 */
#include "agents/metricagent/upload/sampleupload.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "support/captured_log.h"
#include "support/queue_subscriber.h"
#include "support/stub_state.h"

namespace qx::metricagent {
namespace {

using apiclient::QuerySample;

// Truncated starts out true so that a rule that clears it shows in the result.
SampleRef S(uint64_t id, std::string text, std::string reason = "", bool truncated = true) {
  auto s = std::make_shared<QuerySample>();
  s->Query = id;
  s->Text = std::move(text);
  s->TextEmptyReason = std::move(reason);
  s->Truncated = truncated;
  return s;
}

TEST(SampleRules, TextRules) {
  re2::RE2 app(R"(app=\w+)");
  re2::RE2 whole(R"(/\*.*\*/)");
  struct Case {
    const char* name;
    UploadConfig config;
    SampleRef in;
    std::string text, reason;
  } cases[] = {
      {"text disabled, not listed",
       {.disable_sampling_text = true},
       S(1, "find x"),
       "",
       "text-disabled"},
      {"text disabled replaces a reason",
       {.disable_sampling_text = true},
       S(1, "", "text-empty"),
       "",
       "text-disabled"},
      {"text disabled, listed",
       {.disable_sampling_text = true, .text_allowed = [](uint64_t id) { return id == 2; }},
       S(2, "find x"),
       "find x",
       ""},
      {"empty comment text", {}, S(1, "/**/"), "", "text-empty"},
      {"empty keeps its reason", {}, S(1, "", "too-long"), "", "too-long"},
      {"all comments",
       {.comment_only = true},
       S(1, "select /* app=shop */ 1"),
       "/*  app=shop */",
       ""},
      {"no comment", {.comment_only = true}, S(1, "select 1"), "", "comments-empty"},
      {"pattern",
       {.comment_only = true, .comment_pattern = &app},
       S(1, "select /* app=shop */ 1"),
       "/* app=shop */",
       ""},
      {"pattern mismatch",
       {.comment_only = true, .comment_pattern = &app},
       S(1, "select /* user=x */ 1"),
       "",
       "comments-mismatch"},
      {"match already a comment",
       {.comment_only = true, .comment_pattern = &whole},
       S(1, "select /* a */ 1"),
       "/*  a */",
       ""},
      // A "/*" inside a string value of an extended-JSON text is no comment.
      {"comment inside a string",
       {.comment_only = true},
       S(1, R"({"find": "c", "filter": {"a": "/* app=x */"}})"),
       "",
       "comments-empty"},
      {"unchanged", {}, S(1, "find x"), "find x", ""},
  };
  // Results of "find x" occur only in rows whose text is left alone, which the flag check at the
  // end of the loop relies on.
  for (auto& c : cases) {
    QuerySampleQueue q(1);
    ASSERT_TRUE(q.TrySend(c.in));
    TryGet t = tryGetSample(q, c.config);
    ASSERT_TRUE(t.sample) << c.name;
    EXPECT_EQ(t.sample->Text, c.text) << c.name;
    EXPECT_EQ(t.sample->TextEmptyReason, c.reason) << c.name;
    // Only a rule that changed the text clears the flag.
    EXPECT_EQ(t.sample->Truncated, t.sample->Text == "find x") << c.name;
  }
}

// A plan can repeat values from the query, so it goes whenever the text rules hide the text or cut
// it down to comments. An id that text_allowed accepts keeps both.
TEST(SampleRules, PlanWithheldWithTheText) {
  struct Case {
    UploadConfig config;
    bool plan_kept;
  } cases[] = {
      {{}, true},
      {{.disable_sampling_text = true}, false},
      {{.disable_sampling_text = true, .text_allowed = [](uint64_t) { return true; }}, true},
      {{.comment_only = true}, false},
  };
  for (auto& c : cases) {
    auto s = S(1, "find /* x */");
    s->Plan = apiclient::RawJson{R"({"parsedQuery":{"ssn":"123"}})"};
    ApplyTextRules(*s, c.config);
    // A withheld plan stays present and becomes empty, unlike after the gateway step, which resets
    // it.
    ASSERT_TRUE(s->Plan);
    EXPECT_EQ(!s->Plan->empty(), c.plan_kept);
  }
}

TEST(SampleRules, DropsAndQueueStates) {
  QuerySampleQueue q(4);
  UploadConfig c;
  TryGet t = tryGetSample(q, c);
  EXPECT_TRUE(t.open);
  // Open but with nothing waiting: more is false, which tells the caller to stop draining for this
  // cycle.
  EXPECT_FALSE(t.more);
  EXPECT_FALSE(t.sample);

  c.can_sample = [](std::string_view text) { return !text.starts_with("insert"); };
  ASSERT_TRUE(q.TrySend(S(1, "insert x")));
  t = tryGetSample(q, c);
  // A dropped sample still reports more, so a caller must not take a null sample for an empty
  // queue, or the samples behind it would wait.
  EXPECT_TRUE(t.open && t.more);
  EXPECT_FALSE(t.sample);

  c.can_sample = nullptr;
  c.disable_sampling = true;
  ASSERT_TRUE(q.TrySend(S(1, "find x")));
  t = tryGetSample(q, c);
  EXPECT_TRUE(t.more);
  EXPECT_FALSE(t.sample);

  q.Close();
  t = tryGetSample(q, c);
  EXPECT_FALSE(t.open);
  EXPECT_FALSE(t.more);
}

// Records each call and answers with the given hashes or with an error. Config() captures this
// object by pointer, so it has to outlive the config.
struct Gateway {
  std::vector<std::vector<sgclient::QuerySample>> calls;
  std::vector<std::string> hashes;
  bool fail = false;
  UploadConfig Config() {
    UploadConfig c;
    c.save_samples = [this](const std::vector<sgclient::QuerySample>& r) {
      calls.push_back(r);
      sgclient::SaveSamplesResponse resp;
      resp.hashes = hashes;
      if (fail) return apiclient::ReplyOf<sgclient::SaveSamplesResponse>(runtime::Error("down"));
      return apiclient::ReplyOf<sgclient::SaveSamplesResponse>(apiclient::Reply(), resp);
    };
    return c;
  }
};

// Only the first two samples have something to move: a text with a plan, and an explain message.
// The third has an empty text and an empty plan. Samples are changed in place, so each run needs a
// fresh batch.
std::vector<SampleRef> Batch() {
  auto a = S(1, "find a");
  a->Plan = apiclient::RawJson::Text(R"({"x":1})");
  auto b = S(2, "");
  b->ExplainError = apiclient::ExplainError{1, "c", "no rights"};
  auto c = S(3, "");
  c->Plan = apiclient::RawJson{""};
  return {a, b, c};
}

TEST(SampleGateway, MovesTextPlanAndErrorOnSuccess) {
  Gateway g;
  g.hashes = {"h1", "h2"};
  auto batch = Batch();
  preProcessSecGwSamples(batch, g.Config());
  ASSERT_EQ(g.calls.size(), 1u);
  ASSERT_EQ(g.calls[0].size(), 2u);
  EXPECT_EQ(g.calls[0][0].Text, "find a");
  EXPECT_EQ(g.calls[0][0].Plan.text, R"({"x":1})");
  EXPECT_EQ(g.calls[0][1].PlanErrMsg, "no rights");
  EXPECT_EQ(batch[0]->Text, "QXSG:h1");
  EXPECT_FALSE(batch[0]->Plan);
  EXPECT_EQ(batch[1]->Text, "QXSG:h2");
  EXPECT_FALSE(batch[1]->ExplainError);
  EXPECT_EQ(batch[2]->Text, "");
  EXPECT_TRUE(batch[2]->Plan);  // an empty plan stays
}

TEST(SampleGateway, MismatchOrFailureWithholdsEverything) {
  // Without an error, one hash comes back for two records; with one, no hashes count. The log
  // shows records sent and hashes received, hence [2/1] and [2/0].
  for (bool fail : {false, true}) {
    testsupport::CapturedLog log;
    Gateway g;
    g.hashes = {"h1"};
    g.fail = fail;
    auto batch = Batch();
    preProcessSecGwSamples(batch, g.Config());
    for (const auto& s : batch) EXPECT_EQ(s->Text.find("QXSG:"), std::string::npos);
    EXPECT_EQ(batch[0]->Text, "");
    EXPECT_FALSE(batch[0]->Plan);
    EXPECT_FALSE(batch[1]->ExplainError);
    EXPECT_TRUE(log.Has(fail ? "[WARN] SG SaveSamples failed [2/0]: down"
                             : "[WARN] SG SaveSamples failed [2/1]: <nil>"))
        << log.Text();
  }
}

// The uploader's check-in state.
struct FakeState : testsupport::StubState {
  FakeState() : StubState("sendQuerySamplesToAPI") {}
};

TEST(SampleUpload, SummaryEverySixtyCycles) {
  testsupport::CapturedLog log;
  QuerySampleQueue q(256);
  runtime::Chan<runtime::Time> ticks(100);
  std::vector<size_t> posts;
  UploadConfig c;
  FakeState state;
  // 10 samples wait before each of the first three cycles: each post queues the next ten.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(q.TrySend(S(1, "find")));
  // The post is recorded before the refill test, so only the first and second posts refill the
  // queue: 10 + 10 + 10 = 30 samples, and the other 57 cycles find nothing.
  c.add_samples = [&](const std::vector<QuerySample>& body) {
    posts.push_back(body.size());
    for (int i = 0; posts.size() < 3 && i < 10; ++i) q.TrySend(S(1, "find"));
    return apiclient::Reply();
  };
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(ticks.TrySend(runtime::Time{}));
  ticks.Close();
  testsupport::QueueSubscriber sub("sendQuerySamplesToAPI", ticks);
  SendQuerySamplesToAPI(q, sub, state, c);
  EXPECT_EQ(posts, (std::vector<size_t>{10, 10, 10}));
  // Only cycles that posted report success, 3 of the 60.
  EXPECT_EQ(state.oks, 3);
  auto lines = log.Lines();
  int summaries = 0;
  for (const auto& l : lines) summaries += l == "[INFO] sent 30 query samples (3 bundles) to API";
  EXPECT_EQ(summaries, 1) << log.Text();
}

TEST(SampleUpload, ClosedQueueSendsWhatWasDrainedAndErrorsAreCounted) {
  testsupport::CapturedLog log;
  QuerySampleQueue q(4);
  runtime::Chan<runtime::Time> ticks(1);
  ASSERT_TRUE(ticks.TrySend(runtime::Time{}));
  ASSERT_TRUE(q.TrySend(S(1, "a")));
  ASSERT_TRUE(q.TrySend(S(2, "b")));
  // Both samples are still in the queue when it closes; the one tick must drain and post them
  // before the uploader exits.
  q.Close();
  FakeState state;
  UploadConfig c;
  std::vector<size_t> posts;
  c.add_samples = [&](const std::vector<QuerySample>& body) {
    posts.push_back(body.size());
    return apiclient::Reply(runtime::Error("HTTP Status Code: 500"));
  };
  testsupport::QueueSubscriber sub("sendQuerySamplesToAPI", ticks);
  SendQuerySamplesToAPI(q, sub, state, c);
  EXPECT_EQ(posts, std::vector<size_t>{2});
  // One failed request counts as one error, however many samples it carried.
  EXPECT_EQ(state.errors, 1);
  EXPECT_TRUE(log.Has("[INFO] Samples channel closed, exiting SendQuerySamplesToAPI"));
  EXPECT_TRUE(log.Has("[WARN] error sending 2 samples to API: HTTP Status Code: 500"));
}

// One cycle posts what it drains in requests of at most kRequestBytes, in the order taken; a
// sample above the bound on its own goes alone, and nothing is held back for ever.
TEST(SampleUpload, RequestsAreBoundedByBytes) {
  // The table brackets the bound: 5 MiB of text fits in one request and 7 MiB does not. In the
  // last row 4 + 1 fit, adding 2 would not, so the third sample opens a new request.
  constexpr size_t kMiB = size_t{1} << 20;
  struct Case {
    const char* name;
    std::vector<size_t> texts;
    std::vector<std::vector<uint64_t>> posts;  // the query ids of each request
  } cases[] = {
      {"small samples share one request", {1000, 1000, 1000}, {{1, 2, 3}}},
      {"two to a request",
       {kMiB * 5 / 2, kMiB * 5 / 2, kMiB * 5 / 2, kMiB * 5 / 2, kMiB * 5 / 2},
       {{1, 2}, {3, 4}, {5}}},
      {"one over the bound goes alone", {1000, 9 * kMiB, 1000, 1000}, {{1}, {2}, {3, 4}}},
      {"the rest fills the next request", {4 * kMiB, kMiB, 2 * kMiB}, {{1, 2}, {3}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    QuerySampleQueue q(256);
    for (size_t i = 0; i < k.texts.size(); ++i) {
      ASSERT_TRUE(q.TrySend(S(i + 1, std::string(k.texts[i], 'a'))));
    }
    q.Close();
    runtime::Chan<runtime::Time> ticks(1);
    ASSERT_TRUE(ticks.TrySend(runtime::Time{}));
    UploadConfig c;
    std::vector<std::vector<uint64_t>> posts;
    std::vector<size_t> gateway;
    // The gateway fails here, so the texts are emptied before the post. The requests still split
    // by size, which shows that the split is made on the full texts before the gateway step.
    c.save_samples = [&](const std::vector<sgclient::QuerySample>& records) {
      gateway.push_back(records.size());
      return apiclient::ReplyOf<sgclient::SaveSamplesResponse>(runtime::Error("down"));
    };
    c.add_samples = [&](const std::vector<QuerySample>& body) {
      posts.emplace_back();
      for (const auto& s : body) posts.back().push_back(s.Query);
      return apiclient::Reply();
    };
    FakeState state;
    testsupport::QueueSubscriber sub("sendQuerySamplesToAPI", ticks);
    SendQuerySamplesToAPI(q, sub, state, c);
    EXPECT_EQ(posts, k.posts);
    std::vector<size_t> sizes;
    for (const auto& p : k.posts) sizes.push_back(p.size());
    EXPECT_EQ(gateway, sizes) << "the gateway gets the same requests";
  }
}

TEST(SampleUpload, DisabledSamplingPostsNothing) {
  QuerySampleQueue q(4);
  runtime::Chan<runtime::Time> ticks(1);
  ASSERT_TRUE(ticks.TrySend(runtime::Time{}));
  ASSERT_TRUE(q.TrySend(S(1, "a")));
  q.Close();
  FakeState state;
  UploadConfig c;
  c.disable_sampling = true;
  int posts = 0;
  c.add_samples = [&](const std::vector<QuerySample>&) {
    ++posts;
    return apiclient::Reply();
  };
  testsupport::QueueSubscriber sub("sendQuerySamplesToAPI", ticks);
  SendQuerySamplesToAPI(q, sub, state, c);
  EXPECT_EQ(posts, 0);
  // The samples are taken and discarded; left in place they would fill the queue.
  EXPECT_EQ(q.Len(), 0u);
}

}  // namespace
}  // namespace qx::metricagent
