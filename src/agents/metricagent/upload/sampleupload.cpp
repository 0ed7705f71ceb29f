#include "agents/metricagent/upload/sampleupload.h"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>

#include "agents/metricagent/options/options.h"
#include "agents/metricagent/startup/startup.h"
#include "agents/queryagent/pattern/pattern.h"
#include "core/digest/digest.h"
#include "core/runtime/scope_exit.h"
#include "log/log.h"

namespace qx::metricagent {

namespace {

constexpr std::string_view kGatewayPrefix = "QXSG:";

// Sample texts are extended JSON: double-quoted strings are skipped (the flag of the dialect in
// which they are literals), so that a "/*" inside a value is not taken for a comment.
constexpr uint32_t kCommentFlags = digest::FlagBacktickDialect | digest::FlagCollectComments;

void CommentRule(apiclient::QuerySample& s, const UploadConfig& c) {
  std::string buf = s.Text;
  std::string comments = digest::Digest(buf, kCommentFlags).Comments;
  if (comments.empty()) {
    s.Text.clear();
    s.TextEmptyReason = "comments-empty";
    return;
  }
  if (!c.comment_pattern) {
    s.Text = std::move(comments);
    return;
  }
  re2::StringPiece m;
  if (!c.comment_pattern->Match(comments, 0, comments.size(), re2::RE2::UNANCHORED, &m, 1) ||
      m.empty()) {
    s.Text.clear();
    s.TextEmptyReason = "comments-mismatch";
    return;
  }
  std::string out(m.data(), m.size());
  if (!out.starts_with("/*")) out = "/* " + out;
  if (!out.ends_with("*/")) out += " */";
  s.Text = std::move(out);
}

// A sample's plan is a JSON string holding the plan's own JSON; the gateway takes that JSON.
std::string PlanJson(std::string text) {
  if (text.empty() || text.front() != '"') return text;
  auto v = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  return v.is_string() ? v.get<std::string>() : text;
}

// A plan holds the query's values (its parsed query and filters): where the text is withheld,
// so is the plan.
void WithholdPlan(apiclient::QuerySample& s) {
  if (s.Plan && !s.Plan->empty()) s.Plan = apiclient::RawJson{};
}

}  // namespace

void ApplyTextRules(apiclient::QuerySample& s, const UploadConfig& c) {
  if (c.disable_sampling_text && !(c.text_allowed && c.text_allowed(s.Query))) {
    s.Text.clear();
    s.TextEmptyReason = "text-disabled";
    s.Truncated = false;
    WithholdPlan(s);
  } else if (s.Text.empty() || s.Text == "/**/") {
    s.Text.clear();
    if (s.TextEmptyReason.empty()) s.TextEmptyReason = "text-empty";
    s.Truncated = false;
  } else if (c.comment_only) {
    CommentRule(s, c);
    s.Truncated = false;
    WithholdPlan(s);
  }
}

TryGet tryGetSample(const QuerySampleQueue& q, const UploadConfig& c) {
  SampleRef s;
  switch (q.TryRecv(s)) {
    case runtime::RecvStatus::kClosed:
      return {nullptr, false, false};
    case runtime::RecvStatus::kValue:
      break;
    default:
      return {nullptr, true, false};
  }
  if (!s || c.disable_sampling) return {nullptr, true, true};
  if (c.can_sample && !c.can_sample(s->Text)) return {nullptr, true, true};
  ApplyTextRules(*s, c);
  return {std::move(s), true, true};
}

void preProcessSecGwSamples(std::vector<SampleRef>& batch, const UploadConfig& c) {
  if (!c.save_samples) return;
  std::vector<sgclient::QuerySample> records;
  std::vector<size_t> owners;
  for (size_t i = 0; i < batch.size(); ++i) {
    apiclient::QuerySample& s = *batch[i];
    sgclient::QuerySample r;
    bool moved = false;
    if (!s.Text.empty()) {
      r.Text = std::move(s.Text);
      s.Text.clear();
      moved = true;
    }
    if (s.Plan && !s.Plan->empty()) {
      r.Plan.text = PlanJson(std::move(s.Plan->text));
      s.Plan.reset();
      moved = true;
    }
    if (s.ExplainError && !s.ExplainError->Message.empty()) {
      r.PlanErrMsg = std::move(s.ExplainError->Message);
      s.ExplainError.reset();
      moved = true;
    }
    if (!moved) continue;
    records.push_back(std::move(r));
    owners.push_back(i);
  }
  if (records.empty()) return;
  auto reply = c.save_samples(records);
  const auto& hashes = reply->hashes;
  if (!reply.ok() || hashes.size() != records.size()) {
    log::Warnf("SG SaveSamples failed [{}/{}]: {}", records.size(), hashes.size(),
               reply.ok() ? std::string("<nil>") : reply.error().message());
    return;
  }
  for (size_t i = 0; i < owners.size(); ++i) {
    batch[owners[i]]->Text = std::string(kGatewayPrefix) + hashes[i];
  }
}

namespace {

struct UploadTotals {
  uint64_t sent = 0, bundles = 0;
};

// One request: the gateway step, then the cloud. The samples are freed once it is done.
void PostBatch(std::vector<SampleRef>& batch, const UploadConfig& c, checkin::State& state,
               UploadTotals& totals) {
  preProcessSecGwSamples(batch, c);
  std::vector<apiclient::QuerySample> body;
  body.reserve(batch.size());
  for (auto& s : batch) body.push_back(std::move(*s));
  auto r = c.add_samples ? c.add_samples(body) : apiclient::Reply();
  if (!r.ok()) {
    state.Error("");
    log::Warnf("error sending {} samples to API: {}", body.size(), r.error().message());
  } else {
    state.Ok();
    totals.sent += body.size();
    totals.bundles += 1;
  }
  batch.clear();
}

}  // namespace

void SendQuerySamplesToAPI(const QuerySampleQueue& samples, polytick::Subscriber& ticks,
                           checkin::State& state, const UploadConfig& c) {
  const runtime::Chan<runtime::Time> tick_queue = ticks.C();
  // A cycle that finds the queue empty, with no summary to write, does nothing: while the task
  // waits so, the ticker passes its ticks over, and they are counted as cycles when it wakes.
  auto waiting = std::make_shared<std::atomic<bool>>(false);
  if (samples.Cap() > 0) {
    ticks.SkipWhileIdle(
        [waiting, samples] { return *waiting && samples.Len() == 0 && !samples.Closed(); });
  }
  const runtime::ScopeExit stop_skipping([&] { ticks.SkipWhileIdle({}); });
  int count = 0;
  UploadTotals totals;
  for (bool last = false; !last;) {
    waiting->store(totals.sent == 0);
    if (!tick_queue.Recv()) last = true;
    waiting->store(false);
    for (int64_t n = ticks.TakeIdleTicks(); n > 0; --n) count = count == 59 ? 0 : count + 1;
    // The drain goes on while requests fill up: what does not fit waits in the queue.
    std::vector<SampleRef> batch;
    uint64_t bytes = 0;
    for (;;) {
      TryGet t = tryGetSample(samples, c);
      if (!t.open) {
        log::Println("Samples channel closed, exiting SendQuerySamplesToAPI");
        last = true;
        break;
      }
      if (t.sample) {
        const uint64_t n = RequestBytes(*t.sample);
        if (!batch.empty() && n > c.request_bytes - std::min(bytes, c.request_bytes)) {
          PostBatch(batch, c, state, totals);
          bytes = 0;
        }
        batch.push_back(std::move(t.sample));
        bytes += n;
      }
      if (!t.more) break;
    }
    if (!batch.empty()) PostBatch(batch, c, state, totals);
    if (count != 59 && !last) {
      ++count;
      continue;
    }
    if (totals.sent > 0) {
      log::Printf("sent {} query samples ({} bundles) to API", totals.sent, totals.bundles);
      totals.bundles = 0;
    }
    totals.sent = 0;
    count = 0;
  }
}

UploadConfig UploadConfigFromOptions() {
  const Options& o = Opts();
  UploadConfig c;
  c.disable_sampling = o.disable_sampling;
  // Comment-only samples keep no other text.
  c.disable_sampling_text = o.disable_sampling_text || !o.query_comment_pattern.empty();
  c.text_allowed = [](uint64_t id) { return SampleTextAllowed(id); };
  c.comment_only = CommentOnly();
  c.comment_pattern = CommentPattern();
  if (auto f = QueryPatternFilter()) {
    c.can_sample = [f](std::string_view text) { return f->CanSample(text); };
  }
  if (auto gw = GatewayClient()) {
    c.save_samples = [gw](const std::vector<sgclient::QuerySample>& records) {
      return gw->Queries.SaveSamples(records);
    };
  }
  auto api = APIClient();
  c.add_samples = [api](const std::vector<apiclient::QuerySample>& body) -> apiclient::Reply {
    if (!api) return runtime::Error("no API client");
    return api->Queries.AddSamples(body);
  };
  return c;
}

}  // namespace qx::metricagent
