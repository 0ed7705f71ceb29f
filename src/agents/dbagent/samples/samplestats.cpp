/*
 * Reads query events from a channel and feeds two outputs: new digests go to the digest queue, and
 * chosen events become samples on a second channel. For each event the loop in SampleStats offers
 * the digest first, then asks the filter chain for a verdict, and builds a sample only if that
 * verdict wants one. The chain and the query log belong to a single call and last as long as its
 * loop. Settings are fixed when the call begins, so later option changes do not reach a running
 * loop.
 */
#include "agents/dbagent/samples/samplestats.h"

#include <vector>

#include "agents/dbagent/options/options.h"
#include "agents/dbagent/samples/querylog.h"
#include "agents/metricagent/options/options.h"
#include "agents/queries/digestqueue.h"
#include "agents/queryagent/filter/drop_pellucor_queries/drop_pellucor_queries.h"
#include "agents/queryagent/filter/drop_unsampled/drop_unsampled.h"
#include "agents/queryagent/filter/eligible/eligible.h"
#include "agents/queryagent/filter/limit/limit.h"
#include "agents/queryagent/filter/long_running/long_running.h"
#include "agents/queryagent/filter/probability/probability.h"
#include "agents/queryagent/filter/query_error/query_error.h"
#include "core/gofmt/gofmt.h"
#include "log/log.h"

namespace qx::dbagent {
namespace {

using filter::Result;

// Fills the place of a filter that is switched off, so the chain has seven entries under any
// settings.
std::unique_ptr<filter::Filter> Dummy() { return std::make_unique<filter::DummyFilter>(); }

// The text of a sample and whether it counts as truncated.
void CutText(apiclient::QuerySample& s, query::QueryEvent& ev, Result r, bool digest_truncated,
             const SampleSettings& settings) {
  const std::string& text = ev.Text();
  const bool important = r.Important();
  // The limit counts bytes and must not be negative, since -1 would turn into a huge size_t and
  // nothing would be cut.
  const auto limit = static_cast<size_t>(important ? settings.max_important_sample_length
                                                   : settings.max_sample_length);
  const char* kind = important ? "important query" : "query";
  // With limits of 4096 and 16384, a text of 5000 bytes is cut to 4096 for an ordinary query and
  // kept whole for an important one; exactly 4096 bytes fits.
  if (digest_truncated || text.size() > limit) {
    if (text.size() > limit) {
      s.Text.assign(text, 0, limit);
      log::Debugf("Sample text for {} {:016x}/{} is too long, truncating sample.", kind,
                  ev.QueryID(), ev.Action());
    } else {
      // The text fits, but the digest was truncated: it is kept whole and the sample is still
      // marked as truncated.
      s.Text = text;
      log::Debugf("Sample text for {} {:016x}/{} was truncated.", kind, ev.QueryID(), ev.Action());
    }
    s.Truncated = true;
    return;
  }
  s.Text = text;
  log::Debugf("capturing sample for {:016x}/{} db={} len={} warn={} error={} tags={}", ev.QueryID(),
              ev.Action(), gofmt::Quote(ev.Database()), text.size(), ev.Warnings() > 0,
              !ev.Error().empty(), ev.Tags().size());
}

std::shared_ptr<apiclient::QuerySample> MakeSample(query::QueryEvent& ev, Result r,
                                                   bool digest_truncated,
                                                   const SampleSettings& settings) {
  auto s = std::make_shared<apiclient::QuerySample>();
  s->Query = ev.QueryID();
  s->Database = ev.Database();
  s->User = ev.User();
  s->Origin = ev.Origin();
  s->ApplicationName = ev.ApplicationName();
  s->Host = settings.host_id;
  s->Ts = filter::UnixSeconds(ev.Timestamp());
  s->Latency = long_running::Seconds(ev.Duration());
  CutText(*s, ev, r, digest_truncated, settings);
  s->SampleError = ev.Error();
  s->SampleWarnings = ev.Warnings();
  s->TextEmptyReason = ev.TextEmptyReason();
  s->ConnectionId = ev.ConnectionId();
  // Plans and internal data are optional interfaces of an event. The cast gives null for an event
  // without them, and the sample field is then left unset, as it is for an empty plan or an empty
  // map.
  if (auto* p = dynamic_cast<query::QueryEventWithPlan*>(&ev); p && !settings.withhold_plan) {
    const std::string& plan = p->Plan();
    if (!plan.empty()) s->Plan = apiclient::RawJson::Text(plan);
  }
  if (auto* in = dynamic_cast<query::QueryEventInternal*>(&ev)) {
    auto m = in->Internal();
    if (!m.empty()) s->Internal = std::move(m);
  }
  return s;
}

}  // namespace

// Call this after the start-up adjustments of the options, because it copies the values and does
// not follow later changes.
SampleSettings SampleSettings::FromOptions() {
  const Options& o = Opts();
  SampleSettings s;
  s.host_id = o.host_id;
  s.dry_run = o.dry_run;
  s.max_sample_length = o.max_sample_length;
  s.max_important_sample_length = o.max_important_sample_length;
  s.query_log = o.query_log;
  s.sample_interval = o.sample_interval;
  s.sample_min_family_time = o.sample_min_family_time;
  s.sample_rate_limit = o.sample_rate_limit;
  s.max_sample_slots = o.max_sample_slots;
  // This one comes from the metric agent's options; here it holds back the plan.
  s.withhold_plan = metricagent::Opts().disable_sampling_text;
  return s;
}

filter::FilterChain NewSampleFilterChain(const SampleSettings& s) {
  // The order of this vector is the order of the chain, so moving an entry changes what the later
  // filters get to see.
  std::vector<std::unique_ptr<filter::Filter>> fs;
  fs.push_back(std::make_unique<eligible::EligibleFilter>());
  fs.push_back(s.sample_min_family_time > 0
                   ? std::make_unique<long_running::LongRunningFilter>(s.sample_min_family_time)
                   : Dummy());
  // An interval below one second, such as 0.5, or no slots at all switches this filter off, and no
  // sketch is allocated.
  if (s.sample_interval >= 1 && s.max_sample_slots > 0) {
    const int64_t keys =
        lastseen::SketchSize(static_cast<double>(s.max_sample_slots), "max-sample-slots");
    fs.push_back(std::make_unique<probability::ProbabilityFilter>(
        s.sample_interval, std::move(lastseen32::NewSketch(keys)).value()));
  } else {
    fs.push_back(Dummy());
  }
  fs.push_back(std::make_unique<query_error::ErrorFilter>());
  fs.push_back(limit::New(s.sample_rate_limit));
  fs.push_back(std::make_unique<drop_unsampled::DropUnsampledFilter>());
  fs.push_back(std::make_unique<drop_pellucor_queries::DropPellucorQueriesFilter>());
  return filter::NewFilterChain(std::move(fs));
}

void SampleStats(EventQueue events, std::shared_ptr<queries::DigestQueue> digestQueue,
                 QuerySampleQueue querySamples, bool digestTruncationCounts,
                 const SampleSettings& settings, runtime::Clock& clock) {
  // Built once, before the loop: the last-seen sketch must carry over from event to event, and a
  // new chain would start with an empty one.
  filter::FilterChain chain = NewSampleFilterChain(settings);
  QueryLog query_log;
  if (!settings.query_log.empty()) query_log = QueryLog::Open(settings.query_log);
  // Recv yields nothing once the channel is closed and drained, which is how the task ends.
  while (auto item = events.Recv()) {
    if (!*item) continue;
    query::QueryEvent& ev = **item;
    if (ev.IsBlacklisted()) continue;
    // Digests are offered before the filters run, so a query that is never sampled still gets its
    // digest queued. A dry run skips this step and the query log with it, but not the sampling
    // below.
    if (!ev.Digest().empty() && digestQueue && !settings.dry_run) {
      apiclient::Query q;
      q.Id = ev.QueryID();
      q.Digest = ev.Digest();
      const int st = digestQueue->QueueQueryDigest(q);
      if (st == queries::kQueued) {
        // Only a newly queued digest gets a row, which keeps repeats out of the log. A known
        // digest or a full queue is an ordinary outcome and passes without a message.
        if (!settings.query_log.empty()) query_log.logQuery(ev);
      } else if (st != queries::kKnownOrNotAcceptable && st != queries::kQueueFull) {
        log::Debugln("Unknown status queueing digest:", st);
      }
    }
    const runtime::Time now = clock.Now();
    const std::string& app = ev.ApplicationName();
    // Events under these two application names skip the chain altogether, so they cannot use up
    // its rate limit or leave traces in its sketch.
    const Result r = (app == kExplainAppName || app == kOwnAppName) ? Result(Result::DROP)
                                                                    : chain.Check(now, ev);
    // An event must be both wanted and not dropped, and an event with query id 0 is not sampled
    // whatever the chain says.
    if (r.Drop() || !r.Sample() || ev.QueryID() == 0) continue;
    const bool digest_truncated = digestTruncationCounts && ev.DigestIsTruncated();
    auto sample = MakeSample(ev, r, digest_truncated, settings);
    // TrySend does not wait: when the sample queue is full, this sample is lost and the event
    // stream keeps moving.
    if (!querySamples.TrySend(std::move(sample))) {
      log::Debugf("unable to send sample for {:016x}/{}", ev.QueryID(), ev.Action());
    }
  }
}

void SampleStats(EventQueue events, std::shared_ptr<queries::DigestQueue> digestQueue,
                 QuerySampleQueue querySamples, bool digestTruncationCounts,
                 runtime::Clock& clock) {
  // Takes the snapshot of the options here, once for the whole run.
  SampleStats(std::move(events), std::move(digestQueue), std::move(querySamples),
              digestTruncationCounts, SampleSettings::FromOptions(), clock);
}

}  // namespace qx::dbagent
