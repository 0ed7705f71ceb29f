/*
 * Ties option names to one process-wide Options object and runs the start-up parse. Registration
 * hands the registry the address of each field, so a parse writes straight into the object that
 * Opts() returns. The tagging switch and the tag delimiters live elsewhere and go through small
 * Value adapters. ConfigInit drives it all: register, parse, serve the two print-and-exit
 * switches, then set the log level and check the host id.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "agents/dbagent/options/options.h"
#include "config/strconv.h"
#include "core/digest/limits.h"
#include "log/log.h"

namespace qx::dbagent {
namespace {

// Kept outside Options because an atomic member would take away that struct's assignment, and
// because it can change while other tasks read it.
std::atomic<bool> g_disable_tagging{false};

// Holders made and read only here.
bool g_license = false;
bool g_help_secret = false;

class DisableTaggingValue : public config::Value {
 public:
  runtime::Status Set(std::string_view text) override {
    auto v = config::ParseBool(text);
    // Text that is not a boolean leaves the flag as it was.
    if (!v) return runtime::Error("parse error");
    SetDisableTagging(*v);
    return runtime::OkStatus();
  }
  std::string String() const override { return DisableTagging() ? "true" : "false"; }
  bool IsBool() const override { return true; }
};

// The digester's two delimiter characters.
class TagDelimitersValue : public config::Value {
 public:
  runtime::Status Set(std::string_view text) override {
    // The digester answers with an error text, and an empty one means accepted. Three characters
    // such as "abc" give "too many delimiters provided", which becomes the parse error.
    std::string err = digest::SetTagDelimiters(std::string(text));
    if (!err.empty()) return runtime::Error(std::move(err));
    return runtime::OkStatus();
  }
  // Reads back what the digester holds, so the shown value can differ from the text given: ";"
  // shows as "; ".
  std::string String() const override { return digest::TagDelimiters(); }
};

// The registry is given the addresses of these two, so they have static lifetime and outlast the
// call that registers them.
DisableTaggingValue g_disable_tagging_value;
TagDelimitersValue g_tag_delimiters_value;

[[noreturn]] void ExitAfterOutput() {
  // _exit runs no exit handlers or static destructors and does not flush stdio, so without this
  // flush a notice still in the buffer would be lost.
  std::fflush(stdout);
  ::_exit(0);
}

}  // namespace

// Both accessors return the same object; this one merely adds const, so a change made through
// MutableOpts() shows here at once.
const Options& Opts() { return config::Holders<Options>(); }
Options& MutableOpts() { return config::Holders<Options>(); }

// Relaxed order is enough because the flag guards no other data; a reader may just see a switch
// slightly late.
bool DisableTagging() { return g_disable_tagging.load(std::memory_order_relaxed); }
void SetDisableTagging(bool on) { g_disable_tagging.store(on, std::memory_order_relaxed); }

std::string LicenseNotice(const std::string& program) {
  return program +
         " is licensed under the Apache License, Version 2.0.\n"
         "The licence text is at https://www.apache.org/licenses/LICENSE-2.0";
}

void RegisterOptions(config::Config& r) {
  Options& o = MutableOpts();
  r.Add(&g_license, "license", "Print the usage terms of this program", config::kHidden);
  r.Add(&g_help_secret, "help-secret", "Print all configuration options", config::kHidden);
  // The level names come from the logger, so the help text follows it: levels 0, 1 and 6 give
  // "DISABLED, FATAL, ... DEBUG".
  r.Add(&o.log_level, "log-level",
        fmt::format("Logging level ({}, {}, ... {})", log::LevelName(0), log::LevelName(1),
                    log::LevelName(6)));
  r.Add(&g_disable_tagging_value, "disable-tagging", "Disable query comment tagging feature",
        config::kHidden);
  r.Add(&o.disable_db_metrics, "disable-db-metrics", "Disable per-DB metrics for queries",
        config::kHidden);
  r.Add(&o.disable_user_metrics, "disable-user-metrics", "Disable per-user metrics for queries",
        config::kHidden);
  r.Add(&o.disable_caller_metrics, "disable-caller-metrics", "Disable per-host metrics for queries",
        config::kHidden);
  r.Add(&o.host_id, "host-id", "Perform work related to this host ID");
  r.Add(&o.digest_metrics, "digest-metrics",
        "Digest numbers in database/schema/keyspace/table/collection/column/index names");
  r.Add(&o.digest_hex_in_object_names, "digest-hex-in-object-names",
        "Digest hex values in object names (disabling only supported in SQL dbs)");
  r.Add(&o.digest_stopwords, "digest-stopwords",
        "List of comma separated words that trigger digest truncation", config::kHidden);
  r.Add(&o.max_sample_slots, "max-sample-slots",
        "Max number of families to simultaneously keep sample data for");
  r.Add(&g_tag_delimiters_value, "tag-delimiters",
        "A 2-character string representing the delimiters between name-value pairs and tags, "
        "respectively");
  r.Add(&o.max_tag_slots, "max-tag-slots",
        "Max number of query tags to remember in order to avoid sending duplicates");
  r.Add(&o.tag_denylist, "tag-denylist", "List of comma separated tags to be ignored");
  // Both names point at one list, so readers look at tag_denylist alone, whichever name was used.
  r.Add(&o.tag_denylist, "tag-blacklist", "DEPRECATED", config::kHidden);
  r.Add(&o.tag_allowlist, "tag-allowlist", "List of comma separated tags to be allowed");
  r.Add(&o.enable_query_tags, "enable-query-tags",
        "Enable collecting and sending query tags to the API");
  r.Add(&o.dry_run, "dry-run", "If enabled, writes to the API are muted", config::kHidden);
  r.Add(&o.max_avg_digest_rate, "max-avg-digest-rate",
        "Maximum number of digests to send on average");
  r.Add(&o.enable_cardinality_metrics, "enable-cardinality-metrics", "DEPRECATED", config::kHidden);
  r.Add(&o.max_cardinality_slots, "max-cardinality-slots", "DEPRECATED", config::kHidden);
  r.Add(&o.sample_interval, "sample-interval",
        "Number of seconds between mandatory sampling (per family)");
  r.Add(&o.sample_min_family_time, "sample-min-family-time",
        "Minimum total family time in seconds to consider for sampling");
  r.Add(&o.sample_rate_limit, "sample-rate-limit", "Minimum seconds between samples");
  r.Add(&o.max_sample_length, "max-sample-length",
        "Max length [truncation] for queries to be sampled");
  r.Add(&o.max_important_sample_length, "max-important-sample-length",
        "Max length [truncation] for important queries to be sampled");
  r.Add(&o.query_log, "query-log",
        "CSV file to log queries as they are first seen. Logging is disabled if this parameter "
        "is empty.");
}

void ConfigInit(config::Config& r) {
  RegisterOptions(r);
  if (auto st = r.Parse(); !st.ok()) log::Fatal(st.error().message());
  // The two switches come before the host id check so that they work without a host id. When both
  // are given, the usage wins and the notice is not printed.
  if (g_help_secret) {
    r.Usage(true);
    ExitAfterOutput();
  }
  if (g_license) {
    const std::string notice = LicenseNotice(r.Name) + "\n";
    std::fwrite(notice.data(), 1, notice.size(), stdout);
    ExitAfterOutput();
  }
  const Options& o = Opts();
  // Clamped while still 64 bits wide: 4294967296 becomes 7, where a cast first would have made it
  // 0, and -3 becomes 0. Messages logged during the parse still went by the earlier level.
  log::SetLevel(static_cast<int>(std::clamp<int64_t>(o.log_level, 0, 7)));
  // Zero stands for "not given", so an explicit --host-id=0 ends here too.
  if (o.host_id == 0) log::Fatalln("host-id flag required.");
}

}  // namespace qx::dbagent
