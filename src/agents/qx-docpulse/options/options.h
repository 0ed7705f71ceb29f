// The program's identity, its own options and the settings derived from them after the parse.
//
//   docpulse::ApplyIdentity(config::Global());
//   config::Global().Init();
//   docpulse::RegisterOptions(config::Global());
//   ... the shared options and the parse ...
//   docpulse::DeriveSettings();
//   if (docpulse::Opts().enable_offhost.Is("false")) ...   // capture-agent mode
//
// Each field holds the value of the option named in its comment; its initial value is the
// default. The values are final once start-up has derived the settings, which happens on the
// main task before the tasks that read them are started; afterwards any task reads them
// without a lock.
#pragma once

#include <chrono>
#include <cstdint>

#include "config/config.h"

namespace qx::docpulse {

inline constexpr const char* kName = "qx-docpulse";
inline constexpr const char* kVersion = "1.8.438";
inline constexpr const char* kSynopsis = "a monitoring agent for one MongoDB server process";
inline constexpr const char* kConfigFile =
    "/etc/pellucor/qx-docpulse.conf,/etc/pellucor/global.conf";
inline constexpr const char* kEnvPrefix = "QX";

struct Options {
  bool enable_cluster = true;      // enable-cluster (hidden)
  bool enable_processlist = true;  // enable-processlist (hidden)
  config::StringChoose enable_tablesize =
      config::NewStringChoose("auto", {"false", "true"});  // enable-tablesize
  bool enable_replset = true;                              // enable-replset
  bool disable_pileup_detector = true;                     // disable-pileup-detector (hidden)
  bool send_faults = true;                                 // send-faults (hidden)
  // digest-sort: none 0, polite 1, aggressive 2, everything 3.
  config::StringChoose digest_sort = config::NewStringChooseMap(
      {{"none", 0}, {"polite", 1}, {"aggressive", 2}, {"everything", 3}}, "aggressive");
  // digest-strip: none 0, polite 1, aggressive 2.
  config::StringChoose digest_strip =
      config::NewStringChooseMap({{"none", 0}, {"polite", 1}, {"aggressive", 2}}, "aggressive");
  std::string digest_tags;  // digest-tags (hidden, unused)
  config::StringChoose enable_explains =
      config::NewStringChoose("auto", {"true", "false"});  // enable-explains
  // enable-offhost: "false" is the capture-agent source ("sniffer"); "top", "profiler" and
  // "slow-log" are the polling sources.
  config::StringChoose enable_offhost =
      config::NewStringChoose("false", {"top", "profiler", "slow-log"});
  bool enable_offhost_top = false;         // enable-offhost-top (hidden, deprecated)
  config::StringSlice profiler_block_dbs;  // profiler-block-dbs
  config::StringSlice profiler_allow_dbs;  // profiler-allow-dbs
  std::chrono::nanoseconds get_databases_int = std::chrono::seconds(47);  // get-databases-int
  std::chrono::nanoseconds get_tables_int = std::chrono::seconds(53);     // get-tables-int
  int64_t max_tables_per_ranking = 0;  // max-tables-per-ranking (hidden, unused)
  int64_t get_tables_per_int = 20;     // get-tables-per-int
  int64_t get_table_data_per_int = 1;  // get-table-data-per-int
  std::chrono::nanoseconds time_size_abort = std::chrono::seconds(2);  // time-size-abort
  int64_t max_db_conns_threshold = 95;                       // max-db-conns-threshold (percent)
  int64_t update_variables = 15;                             // update-variables (seconds)
  std::chrono::nanoseconds long_running_event_threshold{0};  // long-running-event-threshold
  // srv-fallback-dns: the DNS server ("ip:port") asked over UDP for the SRV records of a host
  // when the system resolver fails; empty: no fallback.
  std::string srv_fallback_dns = "8.8.8.8:53";

  // Not an option: the slots of the inbound and outbound sample queues (40 in the
  // usage-counter mode).
  int sample_queue_size = 400;
};

const Options& Opts();
// For start-up on the main task, and for tests.
Options& MutableOpts();

// Copies the program identity into the registry record (before its Init).
void ApplyIdentity(config::Config& registry);

// Registers the program's 24 options in their order, seven of them hidden.
void RegisterOptions(config::Config& registry);

// The settings derived after the parse: the server-log source sorts everything, the digest
// levels, the deprecated usage-counter switch, the sample queue size, explains off in the
// polling modes and with sampling disabled, the comment pattern turning sample text off, and
// the line "Query capture mode: ..." in the log.
void DeriveSettings();

}  // namespace qx::docpulse
