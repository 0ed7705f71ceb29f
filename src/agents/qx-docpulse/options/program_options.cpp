/*
 * Keeps the agent's single option record, binds its fields to option names, and settles the values
 * that depend on each other once they are parsed. Registration hands the registry pointers into
 * the record, so a parse changes what Opts() returns with no copying step. DeriveSettings() then
 * runs on the parsed values and also writes to the shared agent options and the digest levels, so
 * it has to come after the parse and before any reader of those settings.
 */
#include "agents/metricagent/options/options.h"
#include "agents/proto/mongo/digestlevel/digestlevel.h"
#include "agents/qx-docpulse/options/options.h"
#include "log/log.h"

namespace qx::docpulse {

// Both accessors return the same object; the const one keeps ordinary readers from changing it.
const Options& Opts() { return config::Holders<Options>(); }
Options& MutableOpts() { return config::Holders<Options>(); }

void ApplyIdentity(config::Config& r) {
  r.Name = kName;
  r.Version = kVersion;
  r.Synopsis = kSynopsis;
  r.ConfigFile = kConfigFile;
  r.EnvPrefix = kEnvPrefix;
  r.ParameterStorePrefix = "";
  r.BuildVersion = "";
}

// The field's type decides what a value may look like: a StringChoose refuses words outside its
// list, while a nanoseconds field takes text with a unit, such as "47s". The registry keeps
// working on these fields after the call.
void RegisterOptions(config::Config& r) {
  Options& o = MutableOpts();
  r.Add(&o.enable_cluster, "enable-cluster",
        "Aggregate metrics from Replica Set nodes to a virtual host", config::kHidden);
  r.Add(&o.enable_processlist, "enable-processlist", "Enable polling for currently running queries",
        config::kHidden);
  r.Add(&o.enable_tablesize, "enable-tablesize", "Enable polling for table and index sizes");
  r.Add(&o.enable_replset, "enable-replset",
        "Enable tracking of replica set status, including state and delay");
  r.Add(&o.disable_pileup_detector, "disable-pileup-detector", "Disable pile-up fault detector",
        config::kHidden);
  r.Add(&o.send_faults, "send-faults", "Send events to the API when we detect a new fault.",
        config::kHidden);
  r.Add(&o.digest_sort, "digest-sort",
        "What to sort; polite sorts highly variable fields of insert/update, and aggresive all "
        "field of find/insert/update");
  r.Add(&o.digest_strip, "digest-strip",
        "What to digest down to '?'; polite strips 2nd level of highly variable fields of "
        "insert/update, and aggressive all levels");
  r.Add(&o.digest_tags, "digest-tags", "UNUSED", config::kHidden);
  r.Add(&o.enable_explains, "enable-explains", "Enable explain() of sample queries");
  r.Add(&o.enable_offhost, "enable-offhost",
        "Fetch query metrics by polling `top`, `profiler` or `slow-log`");
  r.Add(&o.enable_offhost_top, "enable-offhost-top", "DEPRECATED, will be removed Aug 2019",
        config::kHidden);
  r.Add(&o.profiler_block_dbs, "profiler-block-dbs",
        "List of comma separated database names to ignore when polling profile");
  r.Add(&o.profiler_allow_dbs, "profiler-allow-dbs",
        "List of comma separated database names to monitor when polling profile, excluding all "
        "others. Disables `profiler-block-dbs`");
  r.Add(&o.get_databases_int, "get-databases-int",
        "Time to wait between updates to the list of tracked databases");
  r.Add(&o.get_tables_int, "get-tables-int",
        "Time to wait between updates to the list of tracked tables");
  r.Add(&o.max_tables_per_ranking, "max-tables-per-ranking", "DEPRECATED", config::kHidden);
  r.Add(&o.get_tables_per_int, "get-tables-per-int",
        "Max number of database table list updates per interval.");
  r.Add(&o.get_table_data_per_int, "get-table-data-per-int",
        "Max number of table data updates per interval.");
  r.Add(&o.time_size_abort, "time-size-abort",
        "Max execution time for an individual query before aborting polling for size metrics");
  r.Add(&o.max_db_conns_threshold, "max-db-conns-threshold",
        "Percent threshold for db connections event detector. Defaults to 95");
  // A plain count of seconds in an integer field, unlike the interval options above, whose values
  // carry a unit.
  r.Add(&o.update_variables, "update-variables",
        "How frequently to capture update variables in seconds.");
  r.Add(&o.long_running_event_threshold, "long-running-event-threshold",
        "The threshold time for triggering events on long running queries. Defaults to 0 which "
        "means disabled");
  r.Add(&o.srv_fallback_dns, "srv-fallback-dns",
        "DNS server (ip:port) asked over UDP for SRV records when the system resolver fails; "
        "empty to disable");
}

// The order matters, since later steps test what earlier ones set. With enable-offhost=false and
// enable-offhost-top on, the mode becomes "top", then the queue size 40, then explains "false".
// The results of Set() are dropped because each word set here is in its option's list.
void DeriveSettings() {
  Options& o = MutableOpts();
  metricagent::Options& shared = metricagent::MutableOpts();

  // Has to precede SetLevels(): with slow-log and digest-sort=none the sort level handed on is 3,
  // not 0.
  if (o.enable_offhost.Is("slow-log")) (void)o.digest_sort.Set("everything");
  digestlevel::SetLevels(static_cast<uint8_t>(o.digest_sort.Int()),
                         static_cast<uint8_t>(o.digest_strip.Int()));
  // The deprecated switch counts only while enable-offhost is "false"; a profiler or slow-log
  // choice wins over it.
  if (o.enable_offhost.Is("false") && o.enable_offhost_top) (void)o.enable_offhost.Set("top");
  if (o.enable_offhost.Is("top")) o.sample_queue_size = 40;
  // Overrides even an explicit enable-explains=true in the three polling modes.
  if (!o.enable_offhost.Is("false")) (void)o.enable_explains.Set("false");
  if (!shared.query_comment_pattern.empty()) shared.disable_sampling_text = true;
  // Applies in capture-agent mode too. With dyn_sample_text on, sample text may still come, so the
  // explains choice is kept.
  if (shared.disable_sampling && !shared.dyn_sample_text) (void)o.enable_explains.Set("false");

  // The option's value "false" would tell a log reader nothing, so this mode is logged under the
  // name "sniffer".
  if (o.enable_offhost.Is("false")) {
    log::Printf("Query capture mode: sniffer");
  } else {
    log::Println("Query capture mode:", o.enable_offhost.String());
  }
}

}  // namespace qx::docpulse
