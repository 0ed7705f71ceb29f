/*
 * Turns the gob stream of one connection into entries on a queue. The handler given to the link
 * calls CollectQuerySamples, which brackets the read loop with check-in states. The loop decodes
 * one sample at a time, queues or drops it, and returns at the first decode error, after which the
 * handler asks for a restart.
 */
#include "agents/metricagent/sampleintake.h"

#include <fmt/format.h>

#include "agents/checkin/checkin.h"
#include "agents/common/paths.h"
#include "agents/dbagent/options.h"
#include "agents/metricagent/options.h"
#include "agents/metricagent/samplegob.h"
#include "agents/metricagent/startup.h"
#include "config/config.h"
#include "log/log.h"

namespace qx::metricagent {
namespace {

constexpr const char* kCheckin = "collectQuerySamples";

}  // namespace

std::string SnifferPath(const std::string& run_dir, const std::string& program, uint64_t host_id) {
  std::string name = fmt::format("{}_{}", program, host_id);
  return common::CleanPath(run_dir.empty() ? name + "/ipc" : run_dir + "/" + name + "/ipc");
}

common::LinkQueues ConnectToSniffer(std::vector<common::CommFunc> handlers,
                                    common::LinkOptions options) {
  std::string path = SnifferPath(Opts().run_dir, config::Global().Name, dbagent::Opts().host_id);
  return common::ConnectAgents(path, "connectToSniffer", GoRobust, std::move(handlers),
                               std::move(options));
}

void CollectQuerySamples(const std::shared_ptr<common::Conn>& conn, const QuerySampleQueue& samples,
                         bool block, const SampleAction& on_sample) {
  (void)checkin::Update(kCheckin, checkin::kStarted, "");
  // Stored by a destructor, so the exited state is also written when an exception leaves the read
  // loop.
  struct Exit {
    ~Exit() { (void)checkin::Update(kCheckin, checkin::kExited, ""); }
  } exit;
  handleSampleConn(conn, samples, block, on_sample);
}

void handleSampleConn(const std::shared_ptr<common::Conn>& conn, const QuerySampleQueue& samples,
                      bool block, const SampleAction& on_sample) {
  common::ConnSource source(*conn);
  // One decoder serves the whole connection: a gob stream describes each type once, and a fresh
  // decoder would not know the earlier descriptions.
  gob::Decoder dec(source);
  uint32_t dropped = 0;
  const bool disabled = Opts().disable_sampling;
  for (;;) {
    auto s = std::make_shared<apiclient::QuerySample>();
    auto st = dec.Decode<gob::StructCodec<apiclient::QuerySample>>(s.get());
    if (!st.ok()) {
      (void)checkin::Update(kCheckin, checkin::kError, "");
      log::Warnln("error reading sample:", st.error().message());
      return;
    }
    // Samples are still read and decoded when sampling is off, so the stream keeps draining.
    if (disabled) {
      (void)checkin::Update(kCheckin, checkin::kOK, "");
      continue;
    }
    if (on_sample) on_sample(*s);
    if (block) {
      (void)samples.Send(std::move(s));
      (void)checkin::Update(kCheckin, checkin::kOK, "");
      continue;
    }
    if (samples.TrySend(std::move(s))) {
      (void)checkin::Update(kCheckin, checkin::kOK, "");
      // The count covers one run of drops: three failed sends and then a success log one warning,
      // then this line with 3, and counting restarts at 0.
      if (dropped > 0) {
        log::Println("collectQuerySamples: queued sample successfully after discarding", dropped);
        dropped = 0;
      }
      continue;
    }
    (void)checkin::Update(kCheckin, checkin::kError, "");
    if (dropped == 0) log::Warnln("collectQuerySamples: cannot queue sample");
    ++dropped;
  }
}

common::CommFunc SampleHandler(QuerySampleQueue samples) {
  return [samples](const std::shared_ptr<common::Conn>& conn, const common::StopSignal&) {
    CollectQuerySamples(conn, samples, false, nullptr);
    return common::kCommRestart;
  };
}

}  // namespace qx::metricagent
