/*
 * Collects query tags and sends them to the cloud in batches. ProcessTags waits on tags and ticks
 * and hands both to a Sender on the same task. A tag passes the name lists, the budget and the
 * seen-sketch before it is added to the pending map; a tick sends that map when it is due and then
 * reports the counters. The upload runs on a thread of its own, which works on copies and shares
 * only a one-slot token channel with the Sender, so the remaining state needs no lock.
 */
#include "agents/dbagent/tags/processtags.h"

#include <map>
#include <optional>

#include "agents/dbagent/options/options.h"
#include "core/randsource/randsource.h"
#include "core/runtime/task.h"
#include "core/stats/sketch/setbyte/setbyte.h"
#include "core/ts/ts.h"
#include "log/log.h"

namespace qx::dbagent {
namespace {

using Pending = std::map<uint64_t, std::vector<queries::QueryTag>>;

constexpr auto kSendPeriod = std::chrono::seconds(60);
constexpr size_t kTagsPerWakeup = 256;

// The sender's counters since the last report.
struct Counters {
  uint64_t definitely_seen = 0;
  uint64_t perhaps_seen = 0;
  uint64_t never_seen = 0;
  uint64_t discarded = 0;
};

// Holds reporter, settings and clock by reference, so they must outlive it. Tag, Tick and the
// destructor belong to one task.
class Sender {
 public:
  Sender(std::shared_ptr<apiclient::Client> client, ResultReporter& reporter,
         const std::string& program, runtime::Chan<telemetry::Sample> out,
         const TagSettings& settings, runtime::Clock& clock)
      : client_(std::move(client)),
        reporter_(reporter),
        prefix_("agents." + telemetry::ScrubMetricNameComponent(program) + ".querytag."),
        out_(std::move(out)),
        settings_(settings),
        clock_(clock),
        seen_(std::move(setbyte::NewSketch(lastseen::SketchSize(
                            static_cast<double>(settings.max_tag_slots), "max-tag-slots")))
                  .value()),
        next_send_(clock.Now() + kSendPeriod) {
    (void)token_.TrySend(runtime::Unit{});
  }
  // Waits for the upload in flight.
  ~Sender() {
    if (upload_.joinable()) upload_.Join();
  }

  void Tag(const queries::QueryTag& t) {
    // A non-empty allow list decides alone; the deny list is looked at only when there is no allow
    // list.
    if (!settings_.allow.empty() ? settings_.allow.count(t.Key) == 0
                                 : settings_.deny.count(t.Key) != 0) {
      return;
    }
    // Comes before the sketch on purpose of order: a tag discarded here is not recorded as seen,
    // so it can still be sent when it turns up again after the next send.
    if (queued_ >= budget_) {
      ++counters_.discarded;
      return;
    }
    const std::string combination = std::to_string(t.Query) + ":" + t.Key + ":" + t.Value;
    // Update looks the combination up and records it in one call. Only a definite repeat is
    // dropped; a possible one is sent, since it may be new.
    switch (seen_.Update(combination)) {
      case set::kDefinitelySeen:
        ++counters_.definitely_seen;
        return;
      case set::kPerhapsSeen:
        ++counters_.perhaps_seen;
        break;
      case set::kNeverSeen:
        ++counters_.never_seen;
        break;
    }
    pending_[t.Query].push_back(t);
    ++queued_;
  }

  void Tick(runtime::Time tick) {
    // With nothing queued next_send_ stays in the past, so the first tag after a quiet spell goes
    // out at the next tick. The clock decides what is due; the tick only stamps the gauges.
    if (clock_.Now() > next_send_ && queued_ > 0) TrySend();
    Report(tick);
  }

 private:
  void TrySend() {
    // No token means the last upload is still running. Pending tags and next_send_ stay untouched,
    // so the next tick tries again.
    if (!token_.TryRecv()) {
      Set("send_wait.tput", 1);
      return;
    }
    // For draws from 0 up to 1 the factor runs from 0.9 to 1.1, which spaces sends 54 to 66 s
    // apart.
    next_send_ = clock_.Now() + std::chrono::duration_cast<runtime::Duration>(
                                    kSendPeriod * (0.9 + randsource::Float64() / 5));
    // 300 + 60 * 45 = 3000, so the budget lands exactly on its maximum after 60 sends.
    if (budget_ < kMaxCycleBudget) budget_ += kCycleBudgetStep;
    std::vector<apiclient::Query> list = buildPayload(pending_);
    // Cleared before the upload, whose outcome does not come back here: a failed list is not
    // queued again.
    pending_.clear();
    reporter_.Report(list);
    Set("new.tput", static_cast<double>(queued_));
    queued_ = 0;
    // The list can be empty although tags were queued, when all of them had query id 0. No thread
    // starts on this path, so the token is put back here; otherwise no later send could begin.
    if (!client_ || settings_.dry_run || list.empty()) {
      (void)token_.TrySend(runtime::Unit{});
      return;
    }
    // The token came back, so the previous upload has ended: its join is immediate.
    if (upload_.joinable()) upload_.Join();
    TagUpload send = settings_.upload ? settings_.upload : TagUpload(sendTags);
    // Client, token and list are captured by value, so the thread touches no member of the Sender.
    // It returns the token last, after the upload has ended.
    upload_ = runtime::Thread("sendTags",
                              [send, client = client_, token = token_, list = std::move(list)] {
                                send(list, *client);
                                (void)token.TrySend(runtime::Unit{});
                              });
  }

  void Set(const char* suffix, double v) {
    if (!out_.valid()) return;
    points_.Set({prefix_ + suffix, v, 'g'});
  }

  void Report(runtime::Time tick) {
    if (!out_.valid()) return;
    auto put = [this](const char* suffix, uint64_t& n) {
      // Zero counters are left out, and a reported one starts again from 0, so each gauge covers
      // the time since the last report.
      if (n == 0) return;
      Set(suffix, static_cast<double>(n));
      n = 0;
    };
    put("sketch.definitely_seen.tput", counters_.definitely_seen);
    put("sketch.perhaps_seen.tput", counters_.perhaps_seen);
    put("sketch.never_seen.tput", counters_.never_seen);
    put("discarded.tput", counters_.discarded);
    // Nothing was set since the last report, so no empty sample goes out.
    if (points_.Size() == 0) return;
    points_.Host = settings_.host_id;
    points_.Timestamp = ts::FromTime(tick);
    (void)out_.Send(std::move(points_));  // waits for room
    // A moved-from sample has no dependable content, so the next report starts from a new one.
    points_ = telemetry::Sample{};
  }

  std::shared_ptr<apiclient::Client> client_;
  ResultReporter& reporter_;
  const std::string prefix_;
  runtime::Chan<telemetry::Sample> out_;
  const TagSettings& settings_;
  runtime::Clock& clock_;
  setbyte::Sketch seen_;
  Pending pending_;
  Counters counters_;
  // Tags over all ids in pending_, kept apart because the map's size counts only ids.
  int64_t queued_ = 0;
  int64_t budget_ = kFirstCycleBudget;
  runtime::Time next_send_;
  // Full while no upload is in flight, empty during one.
  runtime::Chan<runtime::Unit> token_{1};
  telemetry::Sample points_;
  runtime::Thread upload_;
};

}  // namespace

void ResultLogger::Report(const std::vector<apiclient::Query>& queries) {
  log::Debugf("Sent tags for {} queries", queries.size());
}

// Leaves upload empty, which makes the Sender use sendTags.
TagSettings TagSettings::FromOptions() {
  const Options& o = Opts();
  TagSettings s;
  s.host_id = o.host_id;
  s.dry_run = o.dry_run;
  s.max_tag_slots = o.max_tag_slots;
  s.allow = {o.tag_allowlist.Items().begin(), o.tag_allowlist.Items().end()};
  s.deny = {o.tag_denylist.Items().begin(), o.tag_denylist.Items().end()};
  return s;
}

// The map is ordered, so records come out by ascending id. Tags (db, a), (user, u), (db, b) of one
// query become db: [a, b] and user: [u]; repeated values are kept.
std::vector<apiclient::Query> buildPayload(const Pending& pending) {
  std::vector<apiclient::Query> out;
  out.reserve(pending.size());
  for (const auto& [id, tags] : pending) {
    if (id == 0) continue;
    apiclient::Query q;
    q.Id = id;
    for (const auto& t : tags) q.Tags[t.Key].push_back(t.Value);
    out.push_back(std::move(q));
  }
  return out;
}

void sendTags(const std::vector<apiclient::Query>& list, apiclient::Client& client) {
  apiclient::Reply r = client.makeRequest("PUT", "/queries", {}, apiclient::Body::Value(list),
                                          apiclient::Target::None());
  if (!r.ok()) log::Warnln("can't update tags:", r.error());
  // The status exists only when there was a response, so that is checked first. Anything but 200
  // is warned about, other 2xx codes included.
  if (r.response() && r.StatusCode() != 200) log::Warnln("can't update tags: HTTP", r.StatusCode());
}

void ProcessTags(runtime::Chan<queries::QueryTag> tags, runtime::Chan<runtime::Time> ticks,
                 std::shared_ptr<apiclient::Client> client, ResultReporter& reporter,
                 const std::string& program, runtime::Chan<telemetry::Sample> out,
                 const TagSettings& settings, runtime::Clock& clock) {
  Sender sender(std::move(client), reporter, program, std::move(out), settings, clock);
  for (;;) {
    std::optional<queries::QueryTag> tag;
    std::optional<runtime::Time> tick;
    // Wait gives the index of the case that fired, 0 for tags and 1 for ticks; an empty optional
    // then means that this queue has closed.
    if (runtime::Select().Recv(tags, &tag).Recv(ticks, &tick).Wait() == 0) {
      if (!tag) return;
      sender.Tag(*tag);
      // What has piled up behind it is taken in the same wake-up, a bounded number at a time
      // so that a flood cannot hold back a tick; a close is seen by the next select.
      queries::QueryTag more;
      // n starts at 1 because the tag from the select counts too, so at most 255 more follow.
      for (size_t n = 1; n < kTagsPerWakeup && tags.TryRecv(more) == runtime::RecvStatus::kValue;
           ++n) {
        sender.Tag(more);
      }
    } else {
      if (!tick) return;
      sender.Tick(*tick);
    }
  }
}

}  // namespace qx::dbagent
