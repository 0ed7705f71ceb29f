#include <fmt/format.h>

#include <limits>

#include "agents/metricagent/options/options.h"

namespace qx::metricagent {

const Options& Opts() { return config::Holders<Options>(); }
Options& MutableOpts() { return config::Holders<Options>(); }

void RegisterOptions(config::Config& r) {
  Options& o = MutableOpts();
  r.Add(&o.credentials_file, "credentials-file",
        "JSON DB credentials file. If present, agent will use it instead of API. Supported "
        "placeholders: %h host number, %t host type");
  r.Add(&o.aggr_bin_proto, "aggr-bin-proto",
        "Use the binary protocol when sending to qx-aggregator");
  r.Add(&o.sample_batch_size, "sample-batch-size", "DEPRECATED", config::kHidden);
  r.Add(&o.fault_duration, "fault-duration", "How long to gather extra data when there is a fault");
  r.Add(&o.fault_interlude, "fault-interlude", "How long after a fault before triggering another");
  r.Add(&o.robust_rate, "robust-rate", "Maximum permitted panics per second", config::kHidden);
  r.Add(&o.robust_timeout, "robust-timeout", "Maximum permitted time for exceeding --robust-rate",
        config::kHidden);
  r.Add(&o.aggr_uri, "aggr-uri", "The URI of the Pellucor qx-aggregator agent");
  r.Add(&o.binding, "binding", "The bindings given to qx-docsieve for this host");
  r.Add(&o.proxy_uri, "proxy-uri", "The URI for a http, https or socks5 proxy", config::kSecretURI);
  r.Add(&o.api_uri, "api-uri", "The URI of the Pellucor API", config::kSecretURI);
  r.Add(&o.override_os_certs, "override-os-certs",
        "Use embedded CA certificates instead of the ones supplied by the OS", config::kHidden);
  r.Add(&o.skip_certs, "skip-certs",
        "Make TLS accept any certificate presented by the server and any host name in that "
        "certificate",
        config::kHidden);
  r.Add(&o.api_token, "api-token", "The token to use for API communications", config::kSensitive);
  r.Add(&o.query_obfuscation, "query-obfuscation",
        fmt::format("Obfuscate SQL: {}=raw, {}=digest, {}=checksum", 0, 1, 2));
  r.Add(&o.max_digest_length, "max-digest-length",
        "Max length of query text to be digested (-1=infinite)");
  r.Add(&o.log_dir, "log-dir",
        "Directory where this program will write its log (for --log-type=file)");
  r.Add(&o.log_type, "log-type", "Output type for logging (file|syslog|stderr)");
  // The size in bytes and the count must fit the log file's own settings.
  r.Add(&o.log_max_size, "log-max-size", "Max. size (in MB) for the log; zero to disable rotation",
        config::IntRange{std::numeric_limits<int64_t>::min() / kBytesPerLogMB,
                         std::numeric_limits<int64_t>::max() / kBytesPerLogMB});
  r.Add(&o.log_max_backups, "log-max-backups", "Max. number of logs to keep (0=infinite)",
        config::IntRange{std::numeric_limits<int>::min(), std::numeric_limits<int>::max()});
  r.Add(&o.profiling, "profiling",
        "Profile this program and send the profiles: <type>/<interval>, e.g. cpu/30s",
        config::kHidden);
  r.Add(&o.fetch_config, "fetch-config", "Fetch configuration from, and report it to, the API",
        config::kHidden);
  r.Add(&o.lock_dir, "lock-dir", "Directory where this program will write its lock file");
  r.Add(&o.pid_dir, "pid-dir", "Directory where this program will write its PID file",
        config::kHidden);
  r.Add(&o.run_dir, "run-dir", "Base run directory for Pellucor's agents");
  r.Add(&o.event_resend_period, "event-resend-period",
        "Duration to wait between resending common events");
  r.Add(&o.max_query_slots, "max-query-slots", "Max number of families to simultaneously track");
  r.Add(&o.strip_columns_regexp, "strip-columns-regexp",
        "When digesting, strip columns from INSERT/SELECT/UPDATE when query matches regexp",
        config::kHidden);
  r.Add(&o.strip_columns_regexp_insert, "strip-columns-regexp-insert",
        "When digesting, strip columns from INSERT when query matches regexp", config::kHidden);
  r.Add(&o.strip_columns_regexp_select, "strip-columns-regexp-select",
        "When digesting, strip columns from SELECT when query matches regexp", config::kHidden);
  r.Add(&o.strip_columns_regexp_update, "strip-columns-regexp-update",
        "When digesting, strip columns from UPDATE when query matches regexp", config::kHidden);
  r.Add(&o.digest_protect_regexp, "digest-protect-regexp",
        "When digesting, protect literals that match the regexp");
  r.Add(&o.top_table_limit, "top-table-limit",
        "Top-N limit for table/collection/column/index size metrics");
  r.Add(&o.top_schema_limit, "top-schema-limit",
        "Top-N limit for database/schema/keyspace size metrics");
  r.Add(&o.disable_sampling, "disable-sampling",
        "Do not send samples of queries to Pellucor when sent");
  r.Add(&o.dyn_sample_text, "dyn-sample-text",
        "Allow dynamically enabling full query sampling when instructed by supervisor");
  r.Add(&o.query_whitelist_pattern, "query-whitelist-pattern",
        "Regular expression describing the queries that should be sampled. If not specified "
        "defaults to all queries. Operates independently of query-blacklist-pattern.");
  r.Add(&o.query_blacklist_pattern, "query-blacklist-pattern",
        "Regular expression describing the queries that should not be sampled. If not "
        "specified defaults to no queries. Operates independently of query-whitelist-pattern.");
  r.Add(&o.disable_sampling_text, "disable-sampling-text",
        "Disable sending query text with samples");
  r.Add(&o.security_gateway, "security-gateway", "Security Gateway URI",
        config::kHidden | config::kSecretURI);
  r.Add(&o.query_comment_pattern, "query-comment-pattern",
        "Whether samples should be restricted to query comments: `` No, `*` Yes, `...` regexp "
        "describing desired part of comment.");
  r.Add(&o.sample_text_whitelist, "sample-text-whitelist",
        "A comma-separated list of query IDs to allow sample text for. Only applied if "
        "disable-sampling-text is set.");
  r.Add(&o.host_tags, "host-tags", "A comma-separated list of tags to be applied to the host.");
  r.Add(&o.tags_sync_mode, "tags-sync-mode",
        "Tags synchronization mode: 'merge' to apply tags additively, or 'mirror' to force the "
        "exact provided set.");
}

}  // namespace qx::metricagent
