"""Every option of qx-docpulse: name, default text, help text, hidden."""

BUILT_IN = [
    ("config-file", "/etc/pellucor/qx-docpulse.conf,/etc/pellucor/global.conf",
     "Read configuration from this array of files", False),
    ("parameter-store-prefix", "", "Parameter store prefixes comma separated", False),
    ("version", "false", "Show version and exit", False),
    ("build-version", "false", "Show build version and exit", True),
    ("help", "false", "Show this usage message", False),
    ("h", "false", "Show this usage message", True),
    ("help-json", "false", "Show this usage message as JSON", False),
]

PROGRAM = [
    ("enable-cluster", "true", "Aggregate metrics from Replica Set nodes to a virtual host", True),
    ("enable-processlist", "true", "Enable polling for currently running queries", True),
    ("enable-tablesize", "auto", "Enable polling for table and index sizes", False),
    ("enable-replset", "true", "Enable tracking of replica set status, including state and delay", False),
    ("disable-pileup-detector", "true", "Disable pile-up fault detector", True),
    ("send-faults", "true", "Send events to the API when we detect a new fault.", True),
    ("digest-sort", "aggressive",
     "What to sort; polite sorts highly variable fields of insert/update, and aggresive all field of "
     "find/insert/update", False),
    ("digest-strip", "aggressive",
     "What to digest down to '?'; polite strips 2nd level of highly variable fields of insert/update, "
     "and aggressive all levels", False),
    ("digest-tags", "", "UNUSED", True),
    ("enable-explains", "auto", "Enable explain() of sample queries", False),
    ("enable-offhost", "false", "Fetch query metrics by polling `top`, `profiler` or `slow-log`", False),
    ("enable-offhost-top", "false", "DEPRECATED, will be removed Aug 2019", True),
    ("profiler-block-dbs", "", "List of comma separated database names to ignore when polling profile",
     False),
    ("profiler-allow-dbs", "",
     "List of comma separated database names to monitor when polling profile, excluding all others. "
     "Disables `profiler-block-dbs`", False),
    ("get-databases-int", "47s", "Time to wait between updates to the list of tracked databases", False),
    ("get-tables-int", "53s", "Time to wait between updates to the list of tracked tables", False),
    ("max-tables-per-ranking", "0", "DEPRECATED", True),
    ("get-tables-per-int", "20", "Max number of database table list updates per interval.", False),
    ("get-table-data-per-int", "1", "Max number of table data updates per interval.", False),
    ("time-size-abort", "2s",
     "Max execution time for an individual query before aborting polling for size metrics", False),
    ("max-db-conns-threshold", "95", "Percent threshold for db connections event detector. Defaults to 95",
     False),
    ("update-variables", "15", "How frequently to capture update variables in seconds.", False),
    ("long-running-event-threshold", "0s",
     "The threshold time for triggering events on long running queries. Defaults to 0 which means "
     "disabled", False),
    ("srv-fallback-dns", "8.8.8.8:53",
     "DNS server (ip:port) asked over UDP for SRV records when the system resolver fails; empty to disable",
     False),
]

SHARED = [
    ("credentials-file", "",
     "JSON DB credentials file. If present, agent will use it instead of API. Supported placeholders: "
     "%h host number, %t host type", False),
    ("aggr-bin-proto", "true", "Use the binary protocol when sending to qx-aggregator", False),
    ("sample-batch-size", "0", "DEPRECATED", True),
    ("fault-duration", "15s", "How long to gather extra data when there is a fault", False),
    ("fault-interlude", "2m0s", "How long after a fault before triggering another", False),
    ("robust-rate", "1", "Maximum permitted panics per second", True),
    ("robust-timeout", "5s", "Maximum permitted time for exceeding --robust-rate", True),
    ("aggr-uri", "{RUNDIR}/qx-aggregator/ipc.gob,127.0.0.1:8034", "The URI of the Pellucor qx-aggregator agent",
     False),
    ("binding", "", "The bindings given to qx-docsieve for this host", False),
    ("proxy-uri", "", "The URI for a http, https or socks5 proxy", False),
    ("api-uri", "https://api.pellucor.invalid", "The URI of the Pellucor API", False),
    ("override-os-certs", "false", "Use embedded CA certificates instead of the ones supplied by the OS", True),
    ("skip-certs", "false",
     "Make TLS accept any certificate presented by the server and any host name in that certificate", True),
    ("api-token", "", "The token to use for API communications", False),
    ("query-obfuscation", "0", "Obfuscate SQL: 0=raw, 1=digest, 2=checksum", False),
    ("max-digest-length", "2048", "Max length of query text to be digested (-1=infinite)", False),
    ("log-dir", "/var/log/pellucor/", "Directory where this program will write its log (for --log-type=file)",
     False),
    ("log-type", "file", "Output type for logging (file|syslog|stderr)", False),
    ("log-max-size", "50", "Max. size (in MB) for the log; zero to disable rotation", False),
    ("log-max-backups", "5", "Max. number of logs to keep (0=infinite)", False),
    ("profiling", "", "Profile this program and send the profiles: <type>/<interval>, e.g. cpu/30s", True),
    ("fetch-config", "true", "Fetch configuration from, and report it to, the API", True),
    ("lock-dir", "/var/lock/pellucor", "Directory where this program will write its lock file", False),
    ("pid-dir", "/var/run", "Directory where this program will write its PID file", True),
    ("run-dir", "/var/run/pellucor", "Base run directory for Pellucor's agents", False),
    ("event-resend-period", "1h0m0s", "Duration to wait between resending common events", False),
    ("max-query-slots", "20000", "Max number of families to simultaneously track", False),
    ("strip-columns-regexp", "",
     "When digesting, strip columns from INSERT/SELECT/UPDATE when query matches regexp", True),
    ("strip-columns-regexp-insert", "", "When digesting, strip columns from INSERT when query matches regexp",
     True),
    ("strip-columns-regexp-select", "", "When digesting, strip columns from SELECT when query matches regexp",
     True),
    ("strip-columns-regexp-update", "", "When digesting, strip columns from UPDATE when query matches regexp",
     True),
    ("digest-protect-regexp", "", "When digesting, protect literals that match the regexp", False),
    ("top-table-limit", "50", "Top-N limit for table/collection/column/index size metrics", False),
    ("top-schema-limit", "50", "Top-N limit for database/schema/keyspace size metrics", False),
    ("disable-sampling", "false", "Do not send samples of queries to Pellucor when sent", False),
    ("dyn-sample-text", "false", "Allow dynamically enabling full query sampling when instructed by supervisor",
     False),
    ("query-whitelist-pattern", "",
     "Regular expression describing the queries that should be sampled. If not specified defaults to all "
     "queries. Operates independently of query-blacklist-pattern.", False),
    ("query-blacklist-pattern", "",
     "Regular expression describing the queries that should not be sampled. If not specified defaults to "
     "no queries. Operates independently of query-whitelist-pattern.", False),
    ("disable-sampling-text", "false", "Disable sending query text with samples", False),
    ("security-gateway", "", "Security Gateway URI", True),
    ("query-comment-pattern", "",
     "Whether samples should be restricted to query comments: `` No, `*` Yes, `...` regexp describing "
     "desired part of comment.", False),
    ("sample-text-whitelist", "",
     "A comma-separated list of query IDs to allow sample text for. Only applied if disable-sampling-text "
     "is set.", False),
    ("host-tags", "", "A comma-separated list of tags to be applied to the host.", False),
    ("tags-sync-mode", "merge",
     "Tags synchronization mode: 'merge' to apply tags additively, or 'mirror' to force the exact provided "
     "set.", False),
]

QUERY = [
    ("license", "false", "Print the usage terms of this program", True),
    ("help-secret", "false", "Print all configuration options", True),
    ("log-level", "4", "Logging level (DISABLED, FATAL, ... DEBUG)", False),
    ("disable-tagging", "false", "Disable query comment tagging feature", True),
    ("disable-db-metrics", "false", "Disable per-DB metrics for queries", True),
    ("disable-user-metrics", "false", "Disable per-user metrics for queries", True),
    ("disable-caller-metrics", "false", "Disable per-host metrics for queries", True),
    ("host-id", "0", "Perform work related to this host ID", False),
    ("digest-metrics", "true", "Digest numbers in database/schema/keyspace/table/collection/column/index names",
     False),
    ("digest-hex-in-object-names", "true",
     "Digest hex values in object names (disabling only supported in SQL dbs)", False),
    ("digest-stopwords", "", "List of comma separated words that trigger digest truncation", True),
    ("max-sample-slots", "7500", "Max number of families to simultaneously keep sample data for", False),
    ("tag-delimiters", "= ",
     "A 2-character string representing the delimiters between name-value pairs and tags, respectively",
     False),
    ("max-tag-slots", "1000000", "Max number of query tags to remember in order to avoid sending duplicates",
     False),
    ("tag-denylist", "uuid", "List of comma separated tags to be ignored", False),
    ("tag-blacklist", "uuid", "DEPRECATED", True),
    ("tag-allowlist", "", "List of comma separated tags to be allowed", False),
    ("enable-query-tags", "true", "Enable collecting and sending query tags to the API", False),
    ("dry-run", "false", "If enabled, writes to the API are muted", True),
    ("max-avg-digest-rate", "10", "Maximum number of digests to send on average", False),
    ("enable-cardinality-metrics", "false", "DEPRECATED", True),
    ("max-cardinality-slots", "0", "DEPRECATED", True),
    ("sample-interval", "360", "Number of seconds between mandatory sampling (per family)", False),
    ("sample-min-family-time", "1", "Minimum total family time in seconds to consider for sampling", False),
    ("sample-rate-limit", "120", "Minimum seconds between samples", False),
    ("max-sample-length", "4096", "Max length [truncation] for queries to be sampled", False),
    ("max-important-sample-length", "16384", "Max length [truncation] for important queries to be sampled",
     False),
    ("query-log", "",
     "CSV file to log queries as they are first seen. Logging is disabled if this parameter is empty.",
     False),
]

ALL = BUILT_IN + PROGRAM + SHARED + QUERY
SENSITIVE = {"api-token"}


def go_quote(s):
    """Go's %q for the printable ASCII texts of the options."""
    out = ['"']
    for ch in s:
        if ch in '"\\':
            out.append("\\" + ch)
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\t":
            out.append("\\t")
        elif ord(ch) < 0x20 or ord(ch) == 0x7f:
            out.append("\\x%02x" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def expected_usage(all_options, current=None):
    """The usage text: defaults and help, then the current values (the defaults unless given)."""
    current = current or {}
    rows = sorted((o for o in ALL if all_options or not o[3]), key=lambda o: o[0].encode())
    out = ["qx-docpulse is a monitoring agent for one MongoDB server process\n\n"]
    for name, default, help_text, _ in rows:
        first = "  -%s=%s" % (name, go_quote(default))
        first = first.ljust(30) if len(first) <= 30 else first + "\n" + " " * 30
        out.append(first + " " + help_text + "\n")
    out.append("\n" + "  Flag".ljust(31) + "Current value\n" + "-" * 44 + "\n")
    for name, default, _, _ in rows:
        value = "<sensitive>" if name in SENSITIVE else current.get(name, default)
        out.append("  -%s %s\n" % (name.ljust(27), go_quote(value)))
    return "".join(out)


def parse_current(usage):
    """The current-value section of a usage text as a dict."""
    section = usage.split("-" * 44 + "\n", 1)[1]
    values = {}
    for line in section.splitlines():
        name, _, quoted = line[3:].partition(" ")
        values[name] = decode_go_quote(quoted.strip())
    return values


def decode_go_quote(q):
    assert q[0] == '"' and q[-1] == '"', q
    body, out, i = q[1:-1], [], 0
    while i < len(body):
        if body[i] == "\\":
            nxt = body[i + 1]
            if nxt == "x":
                out.append(chr(int(body[i + 2:i + 4], 16)))
                i += 4
                continue
            out.append({"n": "\n", "t": "\t"}.get(nxt, nxt))
            i += 2
            continue
        out.append(body[i])
        i += 1
    return "".join(out)
