/*
 * Takes query samples from the capture agent's connection and passes them to a queue under a limit
 * on bytes. A connection handler decodes one sample after another, shows it to an optional action,
 * asks the budget to admit it and then queues it. Admission wraps the sample in a shared pointer
 * whose deleter returns its bytes, so consumers release room just by dropping their references.
 * The size estimates err upwards, because the budget and the upload limit both rely on them.
 */
#include "agents/metricagent/intake/sampleintake.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "agents/checkin/checkin.h"
#include "agents/common/paths/paths.h"
#include "agents/dbagent/options/options.h"
#include "agents/metricagent/intake/samplegob.h"
#include "agents/metricagent/options/options.h"
#include "agents/metricagent/startup/startup.h"
#include "config/config.h"
#include "log/log.h"

namespace qx::metricagent {
namespace {

constexpr const char* kCheckin = "collectQuerySamples";

// Keys, numbers and punctuation of one sample in a request, with room to spare.
constexpr uint64_t kSampleOverhead = 512;
// Added for each failed rule, beside its two texts with their quotes.
constexpr uint64_t kRuleOverhead = 32;
// The longest escape of one byte in a JSON string: six bytes, for '<' as for a byte that is not
// UTF-8.
constexpr uint64_t kLongestEscape = 6;

// An upper bound of `s` written as a JSON string (or inside raw JSON), quotes included.
uint64_t JsonTextBytes(std::string_view s) {
  // Starts at 2 for the quotes. The three bytes a, < and " then add 1, 6 and 2, which makes 11.
  uint64_t n = 2;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      n += 2;
    } else if (c < 0x20 || c >= 0x80 || c == '<' || c == '>' || c == '&') {
      // Bytes from 0x80 up are counted at the worst case without checking the UTF-8, so a
      // three-byte character counts as 18.
      n += kLongestEscape;
    } else {
      n += 1;
    }
  }
  return n;
}

// Four characters for each group of three bytes begun, plus two quotes: 4 bytes give 2 * 4 + 2 =
// 10. The division must come before the multiplication to round up to whole groups.
uint64_t Base64Bytes(std::string_view s) { return (s.size() + 2) / 3 * 4 + 2; }

}  // namespace

uint64_t RequestBytes(const apiclient::QuerySample& s) {
  // The larger of the two forms of the text counts. For 300 plain bytes that is Base64 with 402
  // against 302; for 300 '<' bytes it is the JSON string with 1802.
  uint64_t n = kSampleOverhead + std::max(Base64Bytes(s.Text), JsonTextBytes(s.Text));
  for (const std::string* t : {&s.Database, &s.User, &s.Origin, &s.ApplicationName, &s.SampleError,
                               &s.ConnectionId, &s.TextEmptyReason}) {
    n += JsonTextBytes(*t);
  }
  // The plan is JSON already, yet it is counted as if escaped again, which covers a writer that
  // lengthens characters such as '<'.
  if (s.Plan) n += JsonTextBytes(s.Plan->text);
  if (s.ExplainError) {
    n += JsonTextBytes(s.ExplainError->CodeStr) + JsonTextBytes(s.ExplainError->Message);
  }
  for (const auto& r : s.FailedRules) {
    n += kRuleOverhead + JsonTextBytes(r.Id) + JsonTextBytes(r.Message);
  }
  return n;
}

uint64_t IntakeBytes(const apiclient::QuerySample& s) {
  uint64_t n = RequestBytes(s);
  for (const auto& [k, v] : s.Internal) n += k.size() + v.size();
  return n;
}

IntakeBudget::IntakeBudget(uint64_t limit, uint64_t per_sample)
    : state_(std::make_shared<State>(limit, per_sample)) {}

std::shared_ptr<apiclient::QuerySample> IntakeBudget::Admit(
    std::unique_ptr<apiclient::QuerySample> s) const {
  // Measured once and kept in the deleter, so the same amount goes back even if a holder changes
  // the sample later.
  const uint64_t n = IntakeBytes(*s);
  // The test against the limit also keeps the subtraction in the loop from wrapping below zero.
  if (n > state_->per_sample || n > state_->limit) return nullptr;
  uint64_t held = state_->held.load(std::memory_order_relaxed);
  // A failed exchange reloads held, and the room is checked again with the new count; two
  // connections cannot both take the last free bytes. Relaxed order is enough because the counter
  // guards no other data.
  do {
    if (held > state_->limit - n) return nullptr;
  } while (!state_->held.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  // The bytes go back when the last reference does, wherever that is.
  return std::shared_ptr<apiclient::QuerySample>(
      s.release(), [state = state_, n](apiclient::QuerySample* p) {
        // Memory is freed before the count goes down, so the count does not promise room that is
        // still occupied.
        delete p;
        state->held.fetch_sub(n, std::memory_order_relaxed);
      });
}

uint64_t IntakeBudget::Held() const { return state_->held.load(std::memory_order_relaxed); }

const IntakeBudget& ProcessIntakeBudget() {
  // Allocated once and not deleted, so it stays usable while other static objects are destroyed at
  // exit.
  static const IntakeBudget* b = new IntakeBudget();
  return *b;
}

std::string SnifferPath(const std::string& run_dir, const std::string& program, uint64_t host_id) {
  std::string name = fmt::format("{}_{}", program, host_id);
  // An empty run_dir gives a relative path such as prog_42/ipc. Cleaning lets run_dir end in a
  // slash.
  return common::CleanPath(run_dir.empty() ? name + "/ipc" : run_dir + "/" + name + "/ipc");
}

common::LinkQueues ConnectToSniffer(std::vector<common::CommFunc> handlers, runtime::Clock& clock,
                                    common::LinkOptions options) {
  // The options are read at this moment, so they must be set before the link is started.
  std::string path = SnifferPath(Opts().run_dir, config::Global().Name, dbagent::Opts().host_id);
  return common::ConnectAgents(path, "connectToSniffer", GoRobust, std::move(handlers), clock,
                               std::move(options));
}

void CollectQuerySamples(const std::shared_ptr<common::Conn>& conn, const QuerySampleQueue& samples,
                         bool block, const SampleAction& on_sample, runtime::Clock& clock,
                         const IntakeBudget& budget) {
  (void)checkin::Update(kCheckin, checkin::kStarted, "", clock);
  // A destructor reports the exit, so it happens on an exception as well as on a normal return.
  struct Exit {
    runtime::Clock& clock;
    ~Exit() { (void)checkin::Update(kCheckin, checkin::kExited, "", clock); }
  } exit{clock};
  handleSampleConn(conn, samples, block, on_sample, clock, budget);
}

void handleSampleConn(const std::shared_ptr<common::Conn>& conn, const QuerySampleQueue& samples,
                      bool block, const SampleAction& on_sample, runtime::Clock& clock,
                      const IntakeBudget& budget) {
  common::ConnSource source(*conn);
  // One decoder serves the whole connection: gob sends a type's definition once, ahead of its
  // first value, and later samples depend on it.
  gob::Decoder dec(source);
  uint32_t dropped = 0;
  // Read once for each connection, so a change of the option takes effect with the next one.
  const bool disabled = Opts().disable_sampling;
  for (;;) {
    auto s = std::make_unique<apiclient::QuerySample>();
    auto st = dec.Decode<gob::StructCodec<apiclient::QuerySample>>(s.get());
    // The end of the stream arrives here too, as the error "EOF". After damage the decoder cannot
    // find the next record, so the connection is given up.
    if (!st.ok()) {
      (void)checkin::Update(kCheckin, checkin::kError, "", clock);
      log::Warnln("error reading sample:", st.error().message());
      return;
    }
    // Samples are still decoded when sampling is off, which keeps the connection drained and the
    // check-in at OK.
    if (disabled) {
      (void)checkin::Update(kCheckin, checkin::kOK, "", clock);
      continue;
    }
    // Runs before admission, so whatever the action adds to the sample is included in its bytes.
    if (on_sample) on_sample(*s);
    std::shared_ptr<apiclient::QuerySample> held = budget.Admit(std::move(s));
    bool queued = false;
    // A null pointer means the budget refused; it skips both branches and counts as a drop in
    // either mode.
    if (held && block) {
      (void)samples.Send(std::move(held));
      queued = true;
    } else if (held) {
      queued = samples.TrySend(std::move(held));
    }
    if (queued) {
      (void)checkin::Update(kCheckin, checkin::kOK, "", clock);
      if (dropped > 0) {
        log::Println("collectQuerySamples: queued sample successfully after discarding", dropped);
        dropped = 0;
      }
      continue;
    }
    (void)checkin::Update(kCheckin, checkin::kError, "", clock);
    // Just the first drop of a run is logged. If 300 samples meet an empty queue of 256, there is
    // one warning, and the next sample queued reports 44.
    if (dropped == 0) log::Warnln("collectQuerySamples: cannot queue sample");
    ++dropped;
  }
}

common::CommFunc SampleHandler(QuerySampleQueue samples, runtime::Clock& clock) {
  // The queue is captured by value but the clock by reference.
  return [samples, &clock](const std::shared_ptr<common::Conn>& conn, const common::StopSignal&) {
    CollectQuerySamples(conn, samples, false, nullptr, clock);
    return common::kCommRestart;
  };
}

}  // namespace qx::metricagent
