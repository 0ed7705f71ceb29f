// The host-variables collector: at its first tick and then every `update-variables` seconds it
// reads the server's build information, options and profiler settings (and, on a replica-set
// member, its own member name) and hands the host variables to the host-variables sender. On
// the replica set's primary it also reports the replica set's status and configuration,
// under the replica set's cluster id, as far as they changed since its last report.
//
//   auto sources = variables::MongoSources(conn, role, refusal, resolver);
//   variables::Settings s{variables::Period(opts.update_variables), opts.enable_replset, api,
//                         &clusters, &clock};
//   variables::getVariables(vars_queue, ticks, std::move(sources), s);   // until ticks close
//
// One task owns the sources and the settings' state; the cluster-name cache and the cloud
// client are shared and thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "agents/qx-docpulse/db/clusterrole.h"
#include "agents/qx-docpulse/hostvars/hostvars.h"
#include "core/polytick/polytick.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"

namespace qx::apiclient {
class Client;
}

namespace qx::variables {

using hostvars::Variables;

// The five readers and whether replica-set checks are on (only ever turned off).
struct Sources {
  std::function<runtime::Result<hostvars::BuildInfo>()> readBuildInfo;
  std::function<runtime::Result<hostvars::CmdLineOpts>()> readOptions;
  std::function<runtime::Result<hostvars::ProfilingStatus>()> readProfilerOptions;
  std::function<runtime::Result<hostvars::ReplSetConfig>()> readReplSetConfig;
  std::function<runtime::Result<hostvars::ReplSetStatus>()> readReplSetStatus;
  bool replEnabled = false;
  // The remembered profiler refusal the profiler reader consults; none: no error is one.
  hostvars::ProfilerRefusal* refusal = nullptr;
  // Resolves member names (the own member's address, configuration members' aliases);
  // required.
  hostvars::NameResolver* resolver = nullptr;
};

// The readers on `conn`, with the process's profiler refusal (hostvars::ProcessProfilerRefusal)
// and resolver (hostvars::SystemResolver); replica-set checks on for a data server or a config
// server.
Sources MongoSources(std::shared_ptr<mongoconnector::MongoDBConnector> conn,
                     docpulse::ClusterRole role, hostvars::ProfilerRefusal& refusal,
                     hostvars::NameResolver& resolver);

struct Collected {
  Variables host;
  std::optional<Variables> repl;  // on the primary only
};

// One collection. `enable_replset` off: no replica-set command is run.
runtime::Result<Collected> doGetVariables(Sources& sources, bool enable_replset);

// The collection period in seconds from the option: 0 is taken as 1 (with a warning), and a
// negative value as its magnitude (-1: every tick).
int64_t Period(int64_t update_variables);

struct Settings {
  int64_t period = 15;  // seconds, at least 1 (see Period)
  bool enable_replset = true;
  apiclient::Client* api = nullptr;  // the replica set's report; none: never reported
  // The replica sets' cluster ids, as the registration learnt them (docpulse::ClusterNames());
  // required.
  docpulse::ClusterNameIDCache* clusters = nullptr;
  runtime::Clock* clock = nullptr;  // of the error memory; required
  // Asks the ticker for fewer ticks, so that the task wakes for the seconds it collects at and
  // not for those in between. None: every tick is delivered and those in between are passed
  // over.
  polytick::Pace pace;
};

// Which ticks collect: the first one until a collection succeeds, then those at multiples of
// the period (in seconds of the tick's time). Given `pace`, it asks the ticker for those
// multiples only, so that the seconds in between wake nobody. A tick off them (the clock was
// stepped) sets the ticker right again, and collects when the step passed over a multiple.
class Schedule {
 public:
  Schedule(int64_t period, polytick::Pace pace)
      : period_(period < 1 ? 1 : period), pace_(std::move(pace)) {}
  bool Due(int64_t second) const;
  void Collected() { first_ = false; }
  // Once the tick at `second` is handled.
  void After(int64_t second);

 private:
  int64_t Past(int64_t second) const { return (second % period_ + period_) % period_; }
  int64_t Multiple(int64_t second) const { return (second - Past(second)) / period_; }

  int64_t period_;
  polytick::Pace pace_;
  bool first_ = true;
  bool on_multiples_ = false;  // the ticker delivers only the multiples
  int64_t last_ = 0;           // the second of the tick handled last
};

// Runs until `ticks` is closed; puts each collection's host variables on `out`, waiting while
// it is full.
void getVariables(const runtime::Chan<Variables>& out, const runtime::Chan<runtime::Time>& ticks,
                  Sources sources, const Settings& settings);

}  // namespace qx::variables
