// The options that this agent shares with the other agents of its family: cloud and network,
// files and logging, metric transport, query digests and samples.
//
//   metricagent::RegisterOptions(config::Global());   // during start-up, before the parse
//   ...
//   if (metricagent::Opts().disable_sampling) ...
//
// Each field holds the value of the option named in its comment; its initial value is the
// default. The values are written only on the main task during start-up (the parse, then the
// start-up adjustments through `MutableOpts`), before the tasks that read them are started;
// afterwards any task reads them without a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "config/config.h"

namespace qx::metricagent {

// `log-max-size` is given in units of this many bytes.
inline constexpr int64_t kBytesPerLogMB = 1000000;

struct Options {
  // Cloud, network and identity of the agent.
  std::string proxy_uri;                                 // proxy-uri
  std::string api_uri = "https://api.pellucor.invalid";  // api-uri
  bool override_os_certs = false;                        // override-os-certs (hidden)
  bool skip_certs = false;                               // skip-certs (hidden)
  std::string api_token;                                 // api-token (sensitive)
  bool fetch_config = true;                              // fetch-config (hidden)
  std::string security_gateway;                          // security-gateway (hidden)
  std::string binding;                                   // binding
  std::string credentials_file;                          // credentials-file
  config::StringSlice host_tags;                         // host-tags
  std::string tags_sync_mode = "merge";                  // tags-sync-mode

  // Files, logging and process.
  std::string log_dir = "/var/log/pellucor/";   // log-dir
  std::string log_type = "file";                // log-type
  int64_t log_max_size = 50;                    // log-max-size (MB)
  int64_t log_max_backups = 5;                  // log-max-backups
  std::string lock_dir = "/var/lock/pellucor";  // lock-dir
  std::string pid_dir = "/var/run";             // pid-dir (hidden, unused)
  std::string run_dir = "/var/run/pellucor";    // run-dir
  std::string profiling;                        // profiling (hidden), <type>/<interval>
  double robust_rate = 1;                       // robust-rate (hidden)
  std::chrono::nanoseconds robust_timeout = std::chrono::seconds(5);     // robust-timeout
  std::chrono::nanoseconds event_resend_period = std::chrono::hours(1);  // event-resend-period

  // Metric transport, faults and sizes.
  bool aggr_bin_proto = true;  // aggr-bin-proto
  config::StringSlice aggr_uri{{"{RUNDIR}/qx-aggregator/ipc.gob", "127.0.0.1:8034"}};  // aggr-uri
  std::chrono::nanoseconds fault_duration = std::chrono::seconds(15);  // fault-duration
  std::chrono::nanoseconds fault_interlude = std::chrono::minutes(2);  // fault-interlude
  int64_t top_table_limit = 50;                                        // top-table-limit
  int64_t top_schema_limit = 50;                                       // top-schema-limit
  int64_t sample_batch_size = 0;  // sample-batch-size (hidden, unused)

  // Query digests and samples.
  int64_t query_obfuscation = 0;            // query-obfuscation: 0 raw, 1 digest, 2 checksum
  int64_t max_digest_length = 2048;         // max-digest-length (-1 infinite; clamped at start-up)
  int64_t max_query_slots = 20000;          // max-query-slots
  std::string strip_columns_regexp;         // strip-columns-regexp (hidden)
  std::string strip_columns_regexp_insert;  // strip-columns-regexp-insert (hidden)
  std::string strip_columns_regexp_select;  // strip-columns-regexp-select (hidden)
  std::string strip_columns_regexp_update;  // strip-columns-regexp-update (hidden)
  std::string digest_protect_regexp;        // digest-protect-regexp
  bool disable_sampling = false;            // disable-sampling
  bool dyn_sample_text = false;             // dyn-sample-text
  std::string query_whitelist_pattern;      // query-whitelist-pattern
  std::string query_blacklist_pattern;      // query-blacklist-pattern
  bool disable_sampling_text = false;       // disable-sampling-text
  std::string query_comment_pattern;        // query-comment-pattern
  std::string sample_text_whitelist;        // sample-text-whitelist
};

const Options& Opts();
// For the start-up adjustments on the main task, and for tests.
Options& MutableOpts();

// Registers the 44 shared options on their holders, thirteen of them hidden and `api-token`
// sensitive. The URI options `proxy-uri`, `api-uri` and `security-gateway` show their
// password masked. `log-max-size` and `log-max-backups` take only values whose size in bytes
// and count fit the log file's settings.
void RegisterOptions(config::Config& registry);

}  // namespace qx::metricagent
