// The query samples the capture agent sends: the link it connects to, and the reading of its
// record stream into the query-sample queue.
//
//   QuerySampleQueue samples(256);
//   auto link = ConnectToSniffer({common::GetMetricAgentDataSenderFunc(serverInfo),
//                                 SampleHandler(samples, clock)},
//                                clock);
//
// The queue is never waited on: when it is full the newest samples are dropped, with one
// warning per run of drops and one line when a sample is queued again.
//
// The samples are bounded by bytes as well: a sample is taken in only while the samples taken
// in before it and still held anywhere (queued, being explained, waiting for upload) leave room
// for it under kIntakeBytes, and only when it would fit in one upload request (kRequestBytes).
// A sample refused for its bytes is dropped and counted as for a full queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agents/common/link/connectagents.h"
#include "api-client/records.h"
#include "core/runtime/chan.h"

namespace qx::metricagent {

using QuerySampleQueue = runtime::Chan<std::shared_ptr<apiclient::QuerySample>>;
using SampleAction = std::function<void(apiclient::QuerySample&)>;

// The bytes that the capture agent's samples may hold at once, from intake until their last
// reference goes: room for a full queue of the longest texts the agent samples, with their
// plans.
inline constexpr uint64_t kIntakeBytes = uint64_t{32} << 20;
// The bytes of samples that one upload request carries (RequestBytes added up).
inline constexpr uint64_t kRequestBytes = uint64_t{8} << 20;

// An upper bound of the bytes that `s` takes in an upload request, to the cloud (its text in
// Base64) or to the security gateway (its text as a JSON string): every text counted as if
// each of its bytes needed the longest escape, unless it is plain, and a fixed allowance for
// the keys and numbers.
uint64_t RequestBytes(const apiclient::QuerySample& s);
// RequestBytes plus what only the agent's memory holds of `s` (Internal).
uint64_t IntakeBytes(const apiclient::QuerySample& s);

// The bytes of the samples taken in and still alive. Each sample it admits holds its
// IntakeBytes until its last reference is gone; copies of the budget share one count.
class IntakeBudget {
 public:
  explicit IntakeBudget(uint64_t limit = kIntakeBytes, uint64_t per_sample = kRequestBytes);

  // `s` under the budget; null (and `s` is freed) when its IntakeBytes are above `per_sample`,
  // or would take the bytes held past `limit`.
  std::shared_ptr<apiclient::QuerySample> Admit(std::unique_ptr<apiclient::QuerySample> s) const;
  uint64_t Held() const;

 private:
  struct State {
    State(uint64_t l, uint64_t p) : limit(l), per_sample(p) {}
    const uint64_t limit;
    const uint64_t per_sample;
    std::atomic<uint64_t> held{0};
  };
  std::shared_ptr<State> state_;
};

// The budget of the process's capture-agent link.
const IntakeBudget& ProcessIntakeBudget();

// The link's socket: `run_dir`/"<program>_<host id>"/"ipc".
std::string SnifferPath(const std::string& run_dir, const std::string& program, uint64_t host_id);

// Starts the capture-agent link (check-in "connectToSniffer", run under GoRobust) on the
// socket of `run-dir`, the program name and `host-id`, with `handlers`, on `clock`.
common::LinkQueues ConnectToSniffer(std::vector<common::CommFunc> handlers, runtime::Clock& clock,
                                    common::LinkOptions options = {});

// Reads samples from `conn` until the stream ends or is damaged (handleSampleConn), with the
// check-in "collectQuerySamples" "Started" at the start and "Exited" on every way out.
// `block`: wait for room in the queue; otherwise a full queue drops the sample. `on_sample`,
// when given, sees each sample before it is queued. A sample that `budget` refuses is dropped
// in either mode: bytes are never waited for. The check-ins are stamped with `clock`.
void CollectQuerySamples(const std::shared_ptr<common::Conn>& conn, const QuerySampleQueue& samples,
                         bool block, const SampleAction& on_sample, runtime::Clock& clock,
                         const IntakeBudget& budget = ProcessIntakeBudget());
void handleSampleConn(const std::shared_ptr<common::Conn>& conn, const QuerySampleQueue& samples,
                      bool block, const SampleAction& on_sample, runtime::Clock& clock,
                      const IntakeBudget& budget = ProcessIntakeBudget());

// The main task's sample handler: CollectQuerySamples without waiting and without an action,
// then kCommRestart (close this connection, wait for the next). `clock` must outlive it.
common::CommFunc SampleHandler(QuerySampleQueue samples, runtime::Clock& clock);

}  // namespace qx::metricagent
