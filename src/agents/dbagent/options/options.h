// The query-processing options and the agent's identity, and the one parse of every option
// source.
//
//   dbagent::ConfigInit(config::Global());   // last registration step of start-up
//   uint64_t host = dbagent::Opts().host_id;
//
// Each field holds the value of the option named in its comment; its initial value is the
// default. The values are written only on the main task during start-up (the parse, then the
// start-up adjustments through `MutableOpts`), before the tasks that read them are started;
// afterwards any task reads them without a lock. `disable-tagging`, which the query processing
// may switch on at run time, is kept apart behind atomic accessors, and `tag-delimiters` is
// the digester's own setting (digest::TagDelimiters()).
#pragma once

#include <cstdint>
#include <string>

#include "config/config.h"

namespace qx::dbagent {

struct Options {
  int64_t log_level = 4;                        // log-level
  bool disable_db_metrics = false;              // disable-db-metrics (hidden)
  bool disable_user_metrics = false;            // disable-user-metrics (hidden)
  bool disable_caller_metrics = false;          // disable-caller-metrics (hidden)
  uint64_t host_id = 0;                         // host-id, required
  bool digest_metrics = true;                   // digest-metrics
  bool digest_hex_in_object_names = true;       // digest-hex-in-object-names (no effect)
  config::StringSlice digest_stopwords;         // digest-stopwords (hidden)
  int64_t max_sample_slots = 7500;              // max-sample-slots
  int64_t max_tag_slots = 1000000;              // max-tag-slots
  config::StringSlice tag_denylist{{"uuid"}};   // tag-denylist, and tag-blacklist (hidden)
  config::StringSlice tag_allowlist;            // tag-allowlist
  bool enable_query_tags = true;                // enable-query-tags
  bool dry_run = false;                         // dry-run (hidden)
  double max_avg_digest_rate = 10;              // max-avg-digest-rate
  bool enable_cardinality_metrics = false;      // enable-cardinality-metrics (hidden, no effect)
  int64_t max_cardinality_slots = 0;            // max-cardinality-slots (hidden, no effect)
  double sample_interval = 360;                 // sample-interval (seconds)
  double sample_min_family_time = 1;            // sample-min-family-time (seconds)
  int64_t sample_rate_limit = 120;              // sample-rate-limit
  int64_t max_sample_length = 4096;             // max-sample-length (bounded at start-up)
  int64_t max_important_sample_length = 16384;  // max-important-sample-length (bounded)
  std::string query_log;                        // query-log (CSV file; empty: off)
};

const Options& Opts();
// For the start-up adjustments on the main task, and for tests.
Options& MutableOpts();

// disable-tagging (hidden): any task may read it and switch it.
bool DisableTagging();
void SetDisableTagging(bool on);

// Registers the 28 options in their order, eleven of them hidden.
void RegisterOptions(config::Config& registry);

// Registers the options, parses every source but the cloud, acts on `help-secret` (the usage
// with hidden options, status 0) and `license` (the licence notice, status 0), sets the log
// level and requires `host-id` ("host-id flag required.", status 1). A parse error is logged
// at FATAL and ends the process with status 1. Returns only when all of it succeeded.
void ConfigInit(config::Config& registry);

// The licence notice that `license` prints (without the final newline).
std::string LicenseNotice(const std::string& program);

}  // namespace qx::dbagent
