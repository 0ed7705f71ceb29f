// The query samples the capture agent sends: the link it connects to, and the reading of its
// record stream into the query-sample queue.
//
//   QuerySampleQueue samples(256);
//   auto link = ConnectToSniffer({common::GetMetricAgentDataSenderFunc(serverInfo),
//                                 SampleHandler(samples)});
//
// The queue is never waited on: when it is full the newest samples are dropped, with one
// warning per run of drops and one line when a sample is queued again.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agents/common/connectagents.h"
#include "api-client/records.h"
#include "core/runtime/chan.h"

namespace qx::metricagent {

using QuerySampleQueue = runtime::Chan<std::shared_ptr<apiclient::QuerySample>>;
using SampleAction = std::function<void(apiclient::QuerySample&)>;

// The link's socket: `run_dir`/"<program>_<host id>"/"ipc".
std::string SnifferPath(const std::string& run_dir, const std::string& program, uint64_t host_id);

// Starts the capture-agent link (check-in "connectToSniffer", run under GoRobust) on the
// socket of `run-dir`, the program name and `host-id`, with `handlers`.
common::LinkQueues ConnectToSniffer(std::vector<common::CommFunc> handlers,
                                    common::LinkOptions options = {});

// Reads samples from `conn` until the stream ends or is damaged (handleSampleConn), with the
// check-in "collectQuerySamples" "Started" at the start and "Exited" on every way out.
// `block`: wait for room in the queue; otherwise a full queue drops the sample. `on_sample`,
// when given, sees each sample before it is queued.
void CollectQuerySamples(const std::shared_ptr<common::Conn>& conn, const QuerySampleQueue& samples,
                         bool block, const SampleAction& on_sample);
void handleSampleConn(const std::shared_ptr<common::Conn>& conn, const QuerySampleQueue& samples,
                      bool block, const SampleAction& on_sample);

// The main task's sample handler: CollectQuerySamples without waiting and without an action,
// then kCommRestart (close this connection, wait for the next).
common::CommFunc SampleHandler(QuerySampleQueue samples);

}  // namespace qx::metricagent
