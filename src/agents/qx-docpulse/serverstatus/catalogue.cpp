/*
 * Lists, as constant tables, which numbers are taken from MongoDB's serverStatus reply and what
 * they are called when sent. Each row pairs a metric name and a type letter with the keys that
 * lead to the value inside its section, and a few rows add a factor. The section tables give each
 * group of rows a name prefix, a path from the top of the reply and a condition for using it.
 * Three accessors hand out views of these static arrays, so nothing here changes at run time and
 * no order of calls is needed.
 */
#include "agents/qx-docpulse/serverstatus/catalogue.h"

namespace qx::serverstatus {
namespace {

// Metric names reach the aggregator as they are, so they stay spelled as they have always
// been sent ("retried_statememts_count"), whatever the reply key.

// One row per line, as listed.
// clang-format off
constexpr Metric kAsserts[] = {
    {"regular", 'd', {"regular"}},
    {"warning", 'd', {"warning"}},
    {"msg", 'd', {"msg"}},
    {"user", 'd', {"user"}},
    {"rollovers", 'g', {"rollovers"}},
};

// This section's reply keys are already in snake case, so name and key are the same text. The
// count and total time of flushes are running totals, while the average and the last time are
// replaced as the server goes on and are gauges. The metric since_last_finished_ms shares the
// prefix but has no row here: it stands in kDerived.
constexpr Metric kBackgroundFlushing[] = {
    {"flushes", 'd', {"flushes"}},
    {"total_ms", 'd', {"total_ms"}},
    {"average_ms", 'g', {"average_ms"}},
    {"last_ms", 'g', {"last_ms"}},
};

// The created total is the only row marked 'd', because it only grows while the server runs. The
// other three rise and fall with the clients, so they are gauges. The prefix and the row name join
// up: total_created is sent under connections.total_created and read from connections, then
// totalCreated.
constexpr Metric kConnections[] = {
    {"current", 'g', {"current"}},
    {"available", 'g', {"available"}},
    {"total_created", 'd', {"totalCreated"}},
    {"active", 'g', {"active"}},
};

// Every row is a gauge, even commits and early_commits, which look like totals: the server reports
// this section for a recent journal interval, not since it started. The time rows sit one document
// deeper, so time_ms.dt is read from dur, then timeMs, then dt. The dot in a row's name mirrors
// that nesting but does not steer the lookup, which has its own list of keys.
constexpr Metric kDur[] = {
    {"commits", 'g', {"commits"}},
    {"journaled_mb", 'g', {"journaledMB"}},
    {"write_to_data_files_mb", 'g', {"writeToDataFilesMB"}},
    {"compression", 'g', {"compression"}},
    {"commits_in_write_lock", 'g', {"commitsInWriteLock"}},
    {"early_commits", 'g', {"earlyCommits"}},
    {"time_ms.dt", 'g', {"timeMs", "dt"}},
    {"time_ms.prep_log_buffer", 'g', {"timeMs", "prepLogBuffer"}},
    {"time_ms.write_to_journal", 'g', {"timeMs", "writeToJournal"}},
    {"time_ms.write_to_data_files", 'g', {"timeMs", "writeToDataFiles"}},
    {"time_ms.remap_private_view", 'g', {"timeMs", "remapPrivateView"}},
};

// Five causes of an election have a document of their own with the same two counts, so each gives
// a called and a successful row. Sending both lets a reader work out failures: 5 more calls and 3
// more successes leave 2 that did not succeed. The last three rows are plain numbers directly in
// the section and have a single key.
constexpr Metric kElectionMetrics[] = {
    {"step_up_cmd.called", 'd', {"stepUpCmd", "called"}},
    {"step_up_cmd.successful", 'd', {"stepUpCmd", "successful"}},
    {"priority_takeover.called", 'd', {"priorityTakeover", "called"}},
    {"priority_takeover.successful", 'd', {"priorityTakeover", "successful"}},
    {"catch_up_takeover.called", 'd', {"catchUpTakeover", "called"}},
    {"catch_up_takeover.successful", 'd', {"catchUpTakeover", "successful"}},
    {"election_timeout.called", 'd', {"electionTimeout", "called"}},
    {"election_timeout.successful", 'd', {"electionTimeout", "successful"}},
    {"freeze_timeout.called", 'd', {"freezeTimeout", "called"}},
    {"freeze_timeout.successful", 'd', {"freezeTimeout", "successful"}},
    {"num_step_downs_caused_by_higher_term", 'd', {"numStepDownsCausedByHigherTerm"}},
    {"num_catch_ups", 'd', {"numCatchUps"}},
    {"num_catch_ups_succeeded", 'd', {"numCatchUpsSucceeded"}},
};

// The server spells this section and its keys in snake case, unlike most of its neighbours, so
// neither the path extra_info nor these keys may be turned into camel case. Heap use is a level
// and goes as a gauge; page faults accumulate.
constexpr Metric kExtraInfo[] = {
    {"heap_usage_bytes", 'g', {"heap_usage_bytes"}},
    {"page_faults", 'd', {"page_faults"}},
};

// Neither row accumulates: one is an on or off setting and the other the current limit, so both
// are gauges. The two belong together, since the limit says little without knowing whether flow
// control is on.
constexpr Metric kFlowControl[] = {
    {"enabled", 'g', {"enabled"}},
    {"target_rate_limit", 'g', {"targetRateLimit"}},
};

// The two times are totals that the server already counts in microseconds, so the _us in the name
// needs no factor. The queue and client rows are levels at the moment of the reply. Each of those
// two documents gives a total beside its readers and writers, and the total is taken as reported
// instead of being added up from the other two.
constexpr Metric kGlobalLock[] = {
    {"total_time_us", 'd', {"totalTime"}},
    {"lock_time_us", 'd', {"lockTime"}},
    {"current_queue.total", 'g', {"currentQueue", "total"}},
    {"current_queue.readers", 'g', {"currentQueue", "readers"}},
    {"current_queue.writers", 'g', {"currentQueue", "writers"}},
    {"active_clients.total", 'g', {"activeClients", "total"}},
    {"active_clients.readers", 'g', {"activeClients", "readers"}},
    {"active_clients.writers", 'g', {"activeClients", "writers"}},
};

// All three rows are running totals. Each name is its key put into snake case, which makes a row
// easy to check: numTotalHedgedOperations gives num_total_hedged_operations. Two of them carry the
// word total in the key itself, so it is not an addition to the name.
constexpr Metric kHedgingMetrics[] = {
    {"num_total_operations", 'd', {"numTotalOperations"}},
    {"num_total_hedged_operations", 'd', {"numTotalHedgedOperations"}},
    // The server's key, whatever the metric name suggests.
    {"num_advantageously_hedged_operations", 'd', {"numAdvantageouslyHedgedOperations"}},
};

// Four rows are running totals, but the miss ratio is a gauge because it is a quotient, which
// cannot be accumulated. It is read from the reply as it is. A ratio for one interval would have
// to come from the changes in misses and accesses: 5 more misses over 200 more accesses is 0.025.
constexpr Metric kIndexCounters[] = {
    {"accesses", 'd', {"accesses"}},
    {"hits", 'd', {"hits"}},
    {"misses", 'd', {"misses"}},
    {"resets", 'd', {"resets"}},
    {"miss_ratio", 'g', {"missRatio"}},
};

// The job count grows with each run, while the duration describes just the latest run and is
// replaced by the next, hence a gauge. Its name keeps the millis of the reply key, so the unit is
// visible and no factor is applied.
constexpr Metric kLogicalSessionRecordCache[] = {
    {"active_sessions_count", 'g', {"activeSessionsCount"}},
    {"sessions_collection_job_count", 'd', {"sessionsCollectionJobCount"}},
    {"last_sessions_collection_job_duration_millis", 'g', {"lastSessionsCollectionJobDurationMillis"}},
};

// The executor rows have the longest paths here: network, serviceExecutors, passthrough,
// threadsRunning makes four keys from the top of the reply. The passthrough and fixed executors
// have the same four rows, so a change to one group normally belongs in the other. Clients that
// came in are a running total; those running or waiting are levels. The prefix tcp_fastopen is not
// the plain snake case of tcpFastOpen, so these names cannot be generated from the keys.
constexpr Metric kNetwork[] = {
    {"bytes_in", 'd', {"bytesIn"}},
    {"bytes_out", 'd', {"bytesOut"}},
    {"num_slow_dns_operations", 'd', {"numSlowDNSOperations"}},
    {"num_slow_ssl_operations", 'd', {"numSlowSSLOperations"}},
    {"num_requests", 'd', {"numRequests"}},
    // "kernelSetting" as the server spells it.
    {"tcp_fastopen.kernel_setting", 'g', {"tcpFastOpen", "kernelSetting"}},
    {"tcp_fastopen.accepted", 'd', {"tcpFastOpen", "accepted"}},
    {"tcp_fastopen.server_supported", 'g', {"tcpFastOpen", "serverSupported"}},
    {"tcp_fastopen.client_supported", 'g', {"tcpFastOpen", "clientSupported"}},
    {"service_executors.passthrough.threads_running", 'g', {"serviceExecutors", "passthrough", "threadsRunning"}},
    {"service_executors.passthrough.clients_in_total", 'd', {"serviceExecutors", "passthrough", "clientsInTotal"}},
    {"service_executors.passthrough.clients_running", 'g', {"serviceExecutors", "passthrough", "clientsRunning"}},
    {"service_executors.passthrough.clients_waiting_for_data", 'g', {"serviceExecutors", "passthrough", "clientsWaitingForData"}},
    {"service_executors.fixed.threads_running", 'g', {"serviceExecutors", "fixed", "threadsRunning"}},
    {"service_executors.fixed.clients_in_total", 'd', {"serviceExecutors", "fixed", "clientsInTotal"}},
    {"service_executors.fixed.clients_running", 'g', {"serviceExecutors", "fixed", "clientsRunning"}},
    {"service_executors.fixed.clients_waiting_for_data", 'g', {"serviceExecutors", "fixed", "clientsWaitingForData"}},
};

// Names and keys are the same words, and each row is a running total since the server started.
// There is no row for opcounters.total, which is listed in kDerived with a type but no path. A new
// kind of operation would need a row here, and whoever computes that total would have to be
// checked as well.
constexpr Metric kOpcounters[] = {
    {"insert", 'd', {"insert"}},
    {"query", 'd', {"query"}},
    {"update", 'd', {"update"}},
    {"delete", 'd', {"delete"}},
    {"getmore", 'd', {"getmore"}},
    {"command", 'd', {"command"}},
};

constexpr Metric kOpcountersRepl[] = {
    {"insert", 'd', {"insert"}},
    {"query", 'd', {"query"}},
    {"update", 'd', {"update"}},
    {"delete", 'd', {"delete"}},
    {"getmore", 'd', {"getmore"}},
    {"command", 'd', {"command"}},
};

// Each kind of operation has a running sum of time and a running count, and both are needed to get
// a mean. If latency grows by 6000 while ops grows by 30, the mean for that interval is 200 per
// operation. For that to work the two rows of a pair must keep the same type. The section's prefix
// is oplatencies, in one word, although its key is opLatencies.
constexpr Metric kOplatencies[] = {
    {"reads.latency", 'd', {"reads", "latency"}},
    {"reads.ops", 'd', {"reads", "ops"}},
    {"writes.latency", 'd', {"writes", "latency"}},
    {"writes.ops", 'd', {"writes", "ops"}},
    {"commands.latency", 'd', {"commands", "latency"}},
    {"commands.ops", 'd', {"commands", "ops"}},
};

// Two keys are taken for each of insert, update and delete: writes that asked for a majority and
// writes that named no write concern. Whatever else the server counts in these documents has no
// row and is not sent from this table. The shape is the same for the three operations, so a key
// added for one would normally be added for all.
constexpr Metric kOpWriteConcernCounters[] = {
    {"insert.wmajority", 'd', {"insert", "wmajority"}},
    {"insert.none", 'd', {"insert", "none"}},
    {"update.wmajority", 'd', {"update", "wmajority"}},
    {"update.none", 'd', {"update", "none"}},
    {"delete.wmajority", 'd', {"delete", "wmajority"}},
    {"delete.none", 'd', {"delete", "none"}},
};

// Both rows are running totals of time. Their names keep the word micros from the reply keys,
// where other tables end such names in _us. Bringing them into line would give the metric a new
// name at the aggregator, and its earlier values would stay under the old one.
constexpr Metric kOplogTruncation[] = {
    {"total_time_processing_micros", 'd', {"totalTimeProcessingMicros"}},
    {"total_time_truncating_micros", 'd', {"totalTimeTruncatingMicros"}},
};

// The totals at the top of "recordStats"; its other keys are databases (status_points.cpp).
constexpr Metric kRecordStatsTotals[] = {
    {"totals.accesses_not_in_memory", 'd', {"accessesNotInMemory"}},
    {"totals.page_fault_exceptions_thrown", 'd', {"pageFaultExceptionsThrown"}},
};

// Snapshot is a document of its own in both groups, so its rows need a third key to tell reads
// with a cluster time from those without. The two groups are not copies of each other: available
// and linearizable exist only outside transactions, which leaves seven rows for the first group
// and five for the second.
constexpr Metric kReadConcernCounters[] = {
    {"non_transaction_ops.none", 'd', {"nonTransactionOps", "none"}},
    {"non_transaction_ops.local", 'd', {"nonTransactionOps", "local"}},
    {"non_transaction_ops.available", 'd', {"nonTransactionOps", "available"}},
    {"non_transaction_ops.majority", 'd', {"nonTransactionOps", "majority"}},
    {"non_transaction_ops.snapshot.with_cluster_time", 'd', {"nonTransactionOps", "snapshot", "withClusterTime"}},
    {"non_transaction_ops.snapshot.without_cluster_time", 'd', {"nonTransactionOps", "snapshot", "withoutClusterTime"}},
    {"non_transaction_ops.linearizable", 'd', {"nonTransactionOps", "linearizable"}},
    {"transaction_ops.none", 'd', {"transactionOps", "none"}},
    {"transaction_ops.local", 'd', {"transactionOps", "local"}},
    {"transaction_ops.majority", 'd', {"transactionOps", "majority"}},
    {"transaction_ops.snapshot.with_cluster_time", 'd', {"transactionOps", "snapshot", "withClusterTime"}},
    {"transaction_ops.snapshot.without_cluster_time", 'd', {"transactionOps", "snapshot", "withoutClusterTime"}},
};

// The four current rows are levels and go as gauges, while the total rows and the retry and write
// counts only grow. Prepared transactions show both kinds: current_prepared says how many are open
// now, and the totals say how many were prepared and then committed or aborted. Current and total
// rows are mixed in the list, so the type has to be read row by row.
constexpr Metric kTransactions[] = {
    {"retried_commands_count", 'd', {"retriedCommandsCount"}},
    // Sent under this name since the first release.
    {"retried_statememts_count", 'd', {"retriedStatementsCount"}},
    {"transactions_collection_write_count", 'd', {"transactionsCollectionWriteCount"}},
    {"current_active", 'g', {"currentActive"}},
    {"current_inactive", 'g', {"currentInactive"}},
    {"current_open", 'g', {"currentOpen"}},
    {"total_aborted", 'd', {"totalAborted"}},
    {"total_committed", 'd', {"totalCommitted"}},
    {"total_started", 'd', {"totalStarted"}},
    {"total_prepared", 'd', {"totalPrepared"}},
    {"total_prepared_then_committed", 'd', {"totalPreparedThenCommitted"}},
    {"total_prepared_then_aborted", 'd', {"totalPreparedThenAborted"}},
    {"current_prepared", 'g', {"currentPrepared"}},
};

// All rows are gauges, and bits is not an amount of memory but the word size of the server, such
// as 64. The mapped rows come from servers with the memory-mapped storage engine. Values go out in
// the server's own unit, since no row has a factor and no name states a unit.
constexpr Metric kMem[] = {
    {"bits", 'g', {"bits"}},
    {"resident", 'g', {"resident"}},
    {"virtual", 'g', {"virtual"}},
    {"mapped", 'g', {"mapped"}},
    {"mapped_with_journal", 'g', {"mappedWithJournal"}},
};

// The rows under repl.executor and repl.buffer are levels and go as gauges; all the others are
// running totals. Several entries come as a num and total_millis pair, from which a mean can be
// had: 300 ms more over 20 more batches is 15 ms each. The cursor and storage documents also live
// under metrics, but they are sections of their own because they depend on being present, while
// this table is used in any case.
constexpr Metric kMetrics[] = {
    {"document.deleted", 'd', {"document", "deleted"}},
    {"document.inserted", 'd', {"document", "inserted"}},
    {"document.returned", 'd', {"document", "returned"}},
    {"document.updated", 'd', {"document", "updated"}},
    {"get_last_error.wtime.num", 'd', {"getLastError", "wtime", "num"}},
    {"get_last_error.wtime.total_millis", 'd', {"getLastError", "wtime", "totalMillis"}},
    {"get_last_error.wtimeouts", 'd', {"getLastError", "wtimeouts"}},
    {"operation.fastmod", 'd', {"operation", "fastmod"}},
    {"operation.idhack", 'd', {"operation", "idhack"}},
    {"operation.scan_and_order", 'd', {"operation", "scanAndOrder"}},
    {"query_executor.scanned", 'd', {"queryExecutor", "scanned"}},
    {"query_executor.scanned_objects", 'd', {"queryExecutor", "scannedObjects"}},
    {"query_executor.collection_scans.non_tailable", 'd', {"queryExecutor", "collectionScans", "nonTailable"}},
    {"query_executor.collection_scans.total", 'd', {"queryExecutor", "collectionScans", "total"}},
    {"record.moves", 'd', {"record", "moves"}},
    {"repl.executor.pool.in_progress_count", 'g', {"repl", "executor", "pool", "inProgressCount"}},
    {"repl.executor.queues.network_in_progress", 'g', {"repl", "executor", "queues", "networkInProgress"}},
    {"repl.executor.queues.sleepers", 'g', {"repl", "executor", "queues", "sleepers"}},
    {"repl.apply.batches.num", 'd', {"repl", "apply", "batches", "num"}},
    {"repl.apply.batches.total_millis", 'd', {"repl", "apply", "batches", "totalMillis"}},
    {"repl.apply.ops", 'd', {"repl", "apply", "ops"}},
    {"repl.buffer.count", 'g', {"repl", "buffer", "count"}},
    {"repl.buffer.max_size_bytes", 'g', {"repl", "buffer", "maxSizeBytes"}},
    {"repl.buffer.size_bytes", 'g', {"repl", "buffer", "sizeBytes"}},
    {"repl.network.bytes", 'd', {"repl", "network", "bytes"}},
    {"repl.network.getmores.num", 'd', {"repl", "network", "getmores", "num"}},
    {"repl.network.getmores.total_millis", 'd', {"repl", "network", "getmores", "totalMillis"}},
    {"repl.network.ops", 'd', {"repl", "network", "ops"}},
    {"repl.network.readers_created", 'd', {"repl", "network", "readersCreated"}},
    {"repl.oplog.insert.num", 'd', {"repl", "oplog", "insert", "num"}},
    {"repl.oplog.insert.total_millis", 'd', {"repl", "oplog", "insert", "totalMillis"}},
    {"repl.oplog.insert_bytes", 'd', {"repl", "oplog", "insertBytes"}},
    {"repl.preload.docs.num", 'd', {"repl", "preload", "docs", "num"}},
    {"repl.preload.docs.total_millis", 'd', {"repl", "preload", "docs", "totalMillis"}},
    {"repl.preload.indexes.num", 'd', {"repl", "preload", "indexes", "num"}},
    {"repl.preload.indexes.total_millis", 'd', {"repl", "preload", "indexes", "totalMillis"}},
    {"ttl.deleted_documents", 'd', {"ttl", "deletedDocuments"}},
    {"ttl.passes", 'd', {"ttl", "passes"}},
};

// metrics.cursor and metrics.storage are sent only when the server reports them.
constexpr Metric kMetricsCursor[] = {
    {"timed_out", 'd', {"timedOut"}},
    {"open.no_timeout", 'g', {"open", "noTimeout"}},
    {"open.pinned", 'g', {"open", "pinned"}},
    {"open.multitarget", 'g', {"open", "multiTarget"}},
    {"open.singletarget", 'g', {"open", "singleTarget"}},
    {"open.total", 'g', {"open", "total"}},
};

// The top-level "cursors" document of servers that have no metrics.cursor yet.
constexpr Metric kOldCursors[] = {
    {"timed_out", 'd', {"timedOut"}},
    {"open.no_timeout", 'g', {"totalNoTimeout"}},
    {"open.pinned", 'g', {"pinned"}},
    {"open.total", 'g', {"totalOpen"}},
};

// All three counts lie under freelist, search, so the full name of one is
// metrics.storage.freelist.search.requests. They are read together: the change in scanned divided
// by the change in requests tells how far a search had to go. The table is used only when the
// reply has a metrics.storage document.
constexpr Metric kMetricsStorage[] = {
    {"freelist.search.bucket_exhausted", 'd', {"freelist", "search", "bucketExhausted"}},
    {"freelist.search.requests", 'd', {"freelist", "search", "requests"}},
    {"freelist.search.scanned", 'd', {"freelist", "search", "scanned"}},
};

// For values that sit at the top of the reply, outside any document. The section that uses it has
// an empty prefix and an empty path, so the row's name goes out with nothing added in front and
// its key is looked up in the reply itself. Another such value would become a row here, with its
// full name spelled out.
constexpr Metric kTop[] = {
    {"write_backs_queued", 'g', {"writeBacksQueued"}},
};

// The keys are WiredTiger's own descriptions of its statistics, with spaces and capitals, and not
// identifiers. They have to match the reply letter by letter: a server that words a description
// differently does not match the row. The short names were chosen by hand, so a key cannot be
// worked out from a name.
constexpr Metric kWiredTigerLsm[] = {
    {"sleep_checkpoint_throttle", 'd', {"sleep for LSM checkpoint throttle"}},
    {"sleep_merge_throttle", 'd', {"sleep for LSM merge throttle"}},
    {"rows_merged_tree", 'd', {"rows merged in an LSM tree"}},
    {"app_work_units_queued", 'g', {"application work units currently queued"}},
    {"merge_work_units_queued", 'g', {"merge work units currently queued"}},
    {"tree_queue_hit_maximum", 'd', {"tree queue hit maximum"}},
    {"switch_work_units_queued", 'd', {"switch work units currently queued"}},
    {"tree_maintenance_ops_sched", 'd', {"tree maintenance operations scheduled"}},
    {"tree_maintenance_ops_disc", 'd', {"tree maintenance operations discarded"}},
    {"tree_maintenance_ops_exec", 'd', {"tree maintenance operations executed"}},
};

// The names follow a small pattern: descriptions that begin with "number of" get num_, and those
// that begin with "total" keep total_. The five call totals cover compact, insert, remove, search
// and update. The current queue length is a gauge, as it goes down when work is taken off the
// queue.
constexpr Metric kWiredTigerAsync[] = {
    {"num_allocs_state_races", 'd', {"number of allocation state races"}},
    {"num_op_slots_viewed_alloc", 'd', {"number of operation slots viewed for allocation"}},
    {"work_queue_length", 'g', {"current work queue length"}},
    {"num_flush_calls", 'd', {"number of flush calls"}},
    {"num_op_alloc_failed", 'd', {"number of times operation allocation failed"}},
    {"max_work_queue_length", 'd', {"maximum work queue length"}},
    {"num_worker_found_no_work", 'd', {"number of times worker found no work"}},
    {"total_allocs", 'd', {"total allocations"}},
    {"total_compact_calls", 'd', {"total compact calls"}},
    {"total_insert_calls", 'd', {"total insert calls"}},
    {"total_remove_calls", 'd', {"total remove calls"}},
    {"total_search_calls", 'd', {"total search calls"}},
    {"total_update_calls", 'd', {"total update calls"}},
};

// All eight rows are running totals, in bytes or in blocks. Having both units lets the mean size
// of a read be found: 4096000 more bytes over 1000 more blocks is 4096 bytes each. Mind the
// hyphens, which stay in the keys but not in the names: "blocks pre-loaded" is sent as
// blocks_preloaded, and the document itself is "block-manager".
constexpr Metric kWiredTigerBlockManager[] = {
    {"mapped_bytes_read", 'd', {"mapped bytes read"}},
    {"bytes_read", 'd', {"bytes read"}},
    {"bytes_written", 'd', {"bytes written"}},
    {"bytes_written_for_checkpoint", 'd', {"bytes written for checkpoint"}},
    {"mapped_blocks_read", 'd', {"mapped blocks read"}},
    {"blocks_preloaded", 'd', {"blocks pre-loaded"}},
    {"blocks_read", 'd', {"blocks read"}},
    {"blocks_written", 'd', {"blocks written"}},
};

// "cache" and "connection" hold whatever statistics the server keeps; only these are
// sent, each when present.
constexpr Metric kWiredTigerCache[] = {
    {"application_threads_page_read_from_disk_to_cache.tput", 'd', {"application threads page read from disk to cache count"}},
    {"application_threads_page_read_from_disk_to_cache.time_us", 'd', {"application threads page read from disk to cache time (usecs)"}},
    {"application_threads_page_write_from_cache_to_disk.tput", 'd', {"application threads page write from cache to disk count"}},
    {"application_threads_page_write_from_cache_to_disk.time_us", 'd', {"application threads page write from cache to disk time (usecs)"}},
    {"bytes_in_page_images", 'g', {"bytes belonging to page images in the cache"}},
    {"bytes_in_overflow_table", 'g', {"bytes belonging to the cache overflow table in the cache"}},
    {"bytes_in_cache", 'g', {"bytes currently in the cache"}},
    {"bytes_not_in_page_images", 'g', {"bytes not belonging to page images in the cache"}},
    {"bytes_read_cache", 'd', {"bytes read into cache"}},
    {"bytes_written_cache", 'd', {"bytes written from cache"}},
    {"cache_overflow_cursor_app_thread_wait.time_us", 'd', {"cache overflow cursor application thread wait time (usecs)"}},
    {"cache_overflow_cursor_internal_thread_wait.time_us", 'd', {"cache overflow cursor internal thread wait time (usecs)"}},
    {"cache_overflow_score", 'g', {"cache overflow score"}},
    {"cache_overflow_table_entries", 'g', {"cache overflow table entries"}},
    {"cache_overflow_table_insert_calls", 'd', {"cache overflow table insert calls"}},
    {"cache_overflow_table_max_on_disk_size", 'g', {"cache overflow table max on-disk size"}},
    {"cache_overflow_table_on_disk_size", 'g', {"cache overflow table on-disk size"}},
    {"cache_overflow_table_remove_calls", 'd', {"cache overflow table remove calls"}},
    {"checkpoint_blocked_page_eviction", 'd', {"checkpoint blocked page eviction"}},
    {"eviction_calls_to_get_page_found_queue_empty_after_locking", 'd', {"eviction calls to get a page found queue empty after locking"}},
    {"eviction_calls_to_get_page_found_queue_empty", 'd', {"eviction calls to get a page found queue empty"}},
    {"eviction_calls_to_get_page", 'd', {"eviction calls to get a page"}},
    {"eviction_aggressive_mode", 'g', {"eviction currently operating in aggressive mode"}},
    {"eviction_empty_score", 'g', {"eviction empty score"}},
    {"eviction_passes_file", 'd', {"eviction passes of a file"}},
    {"eviction_server_candidate_queue_empty_topping_up", 'd', {"eviction server candidate queue empty when topping up"}},
    {"eviction_server_candidate_queue_not_empty_topping_up", 'd', {"eviction server candidate queue not empty when topping up"}},
    {"eviction_server_evicting_pages", 'd', {"eviction server evicting pages"}},
    {"eviction_server_populating_queue_not_evicting_pages", 'd', {"eviction server populating queue, but not evicting pages"}},
    {"eviction_server_slept_no_progress", 'd', {"eviction server slept, because we did not make progress with eviction"}},
    {"eviction_server_unable_reach_eviction_goal", 'd', {"eviction server unable to reach eviction goal"}},
    {"eviction_server_waiting_leaf_page", 'd', {"eviction server waiting for a leaf page"}},
    {"eviction_server_waiting_internal_page.time_us", 'd', {"eviction server waiting for an internal page sleep (usec)"}},
    {"eviction_server_waiting_internal_page_yields", 'd', {"eviction server waiting for an internal page yields"}},
    {"eviction_state", 'g', {"eviction state"}},
    {"eviction_walks_abandoned", 'd', {"eviction walks abandoned"}},
    {"eviction_walks_gave_up_restarted_twice", 'd', {"eviction walks gave up because they restarted their walk twice"}},
    {"eviction_walks_gave_up_too_many_pages_no_candidates", 'd', {"eviction walks gave up because they saw too many pages and found no candidates"}},
    {"eviction_walks_gave_up_too_many_pages_few_candidates", 'd', {"eviction walks gave up because they saw too many pages and found too few candidates"}},
    {"eviction_walks_reached_end", 'd', {"eviction walks reached end of tree"}},
    {"eviction_walks_started_root", 'd', {"eviction walks started from root of tree"}},
    {"eviction_walks_started_saved_location", 'd', {"eviction walks started from saved location in tree"}},
    {"eviction_worker_thread_active", 'g', {"eviction worker thread active"}},
    {"eviction_worker_thread_created", 'd', {"eviction worker thread created"}},
    {"eviction_worker_thread_evicting_pages", 'd', {"eviction worker thread evicting pages"}},
    {"eviction_worker_thread_removed", 'd', {"eviction worker thread removed"}},
    {"eviction_worker_thread_stable_number", 'g', {"eviction worker thread stable number"}},
    {"failed_eviction_pages_exceeded_in_memory_max", 'd', {"failed eviction of pages that exceeded the in-memory maximum"}},
    {"files_with_active_eviction_walks", 'g', {"files with active eviction walks"}},
    {"files_with_eviction_walks", 'd', {"files with new eviction walks started"}},
    {"force_re_tuning_of_eviction_workers", 'g', {"force re-tuning of eviction workers once in a while"}},
    {"forced_eviction_pages_clean", 'd', {"forced eviction - pages evicted that were clean count"}},
    {"forced_eviction_pages_clean.time_us", 'd', {"forced eviction - pages evicted that were clean time (usecs)"}},
    {"forced_eviction_pages_dirty", 'd', {"forced eviction - pages evicted that were dirty count"}},
    {"forced_eviction_pages_dirty.time_us", 'd', {"forced eviction - pages evicted that were dirty time (usecs)"}},
    {"forced_eviction_pages_with_too_many_deleted", 'd', {"forced eviction - pages selected because of too many deleted items count"}},
    {"forced_eviction_pages", 'd', {"forced eviction - pages selected count"}},
    {"forced_eviction_pages_unable_to_evict", 'd', {"forced eviction - pages selected unable to be evicted count"}},
    {"forced_eviction_pages_unable_to_evict.time_us", 'd', {"forced eviction - pages selected unable to be evicted time"}},
    {"hazard_pointer_blocked_page_eviction", 'd', {"hazard pointer blocked page eviction"}},
    {"hazard_pointer_check_calls", 'd', {"hazard pointer check calls"}},
    {"hazard_pointer_check_entries_walked", 'd', {"hazard pointer check entries walked"}},
    {"hazard_pointer_max_array_length", 'g', {"hazard pointer maximum array length"}},
    {"in_memory_page_passed_criteria_split", 'd', {"in-memory page passed criteria to be split"}},
    {"in_memory_page_splits", 'd', {"in-memory page splits"}},
    {"internal_pages_evicted", 'd', {"internal pages evicted"}},
    {"internal_pages_split_during_eviction", 'd', {"internal pages split during eviction"}},
    {"leaf_pages_split_during_eviction", 'd', {"leaf pages split during eviction"}},
    {"lookaside_table_insert_calls", 'd', {"lookaside table insert calls"}},
    {"lookaside_table_remove_calls", 'd', {"lookaside table remove calls"}},
    {"max_bytes_configured", 'd', {"maximum bytes configured"}},
    {"max_page_size_eviction", 'd', {"maximum page size at eviction"}},
    {"modified_pages_evicted_by_app_threads", 'd', {"modified pages evicted by application threads"}},
    {"modified_pages_evicted", 'd', {"modified pages evicted"}},
    {"operations_timed_out_waiting_space_in_cache", 'd', {"operations timed out waiting for space in cache"}},
    {"overflow_pages_read_into_cache", 'd', {"overflow pages read into cache"}},
    {"page_split_eviction_deepened_tree", 'd', {"page split during eviction deepened the tree"}},
    {"page_written_requiring_cache_overflow_records", 'd', {"page written requiring cache overflow records"}},
    {"page_written_requiring_lookaside_records", 'd', {"page written requiring lookaside records"}},
    {"pages_held_in_cache", 'g', {"pages currently held in the cache"}},
    {"pages_evicted_exceeded_in_memory_max", 'd', {"pages evicted because they exceeded the in-memory maximum"}},
    {"pages_evicted_had_chain_deleted_items", 'd', {"pages evicted because they had chains of deleted items"}},
    {"pages_evicted_app_threads", 'd', {"pages evicted by application threads"}},
    {"pages_queued_for_eviction_post_lru_sorting", 'd', {"pages queued for eviction post lru sorting"}},
    {"pages_queued_for_eviction", 'd', {"pages queued for eviction"}},
    {"pages_queued_for_urgent_eviction_during_walk", 'd', {"pages queued for urgent eviction during walk"}},
    {"pages_queued_for_urgent_eviction", 'd', {"pages queued for urgent eviction"}},
    {"pages_read_into_cache_after_truncate_prepare_state", 'd', {"pages read into cache after truncate in prepare state"}},
    {"pages_read_into_cache_after_truncate", 'd', {"pages read into cache after truncate"}},
    {"pages_read_into_cache_requiring_overflow_entries", 'd', {"pages read into cache requiring cache overflow entries"}},
    {"pages_read_into_cache_requiring_overflow_checkpoint", 'd', {"pages read into cache requiring cache overflow for checkpoint"}},
    {"pages_read_into_cache_requiring_lookaside_entries", 'd', {"pages read into cache requiring lookaside entries"}},
    {"pages_read_into_cache_skipping_overflow_entries", 'd', {"pages read into cache skipping older cache overflow entries"}},
    {"pages_read_into_cache_skipped_overflow_entries_needed_by_chkp", 'd', {"pages read into cache with skipped cache overflow entries needed later by checkpoint"}},
    {"pages_read_into_cache_skipped_overflow_entries_needed", 'd', {"pages read into cache with skipped cache overflow entries needed later"}},
    {"pages_read_into_cache", 'd', {"pages read into cache"}},
    {"pages_requested_from_cache", 'd', {"pages requested from the cache"}},
    {"pages_seen_by_eviction_walk", 'd', {"pages seen by eviction walk"}},
    {"pages_selected_eviction_not_evicted", 'd', {"pages selected for eviction unable to be evicted"}},
    {"pages_walked_eviction", 'd', {"pages walked for eviction"}},
    {"pages_written_from_cache", 'd', {"pages written from cache"}},
    {"pages_written_requiring_in_memory_restoration", 'd', {"pages written requiring in-memory restoration"}},
    {"percentage_overhead", 'd', {"percentage overhead"}},
    {"bytes_internal_pages_cache", 'g', {"tracked bytes belonging to internal pages in the cache"}},
    {"bytes_leaf_pages_cache", 'g', {"tracked bytes belonging to leaf pages in the cache"}},
    {"bytes_overflow_pages_cache", 'g', {"tracked bytes belonging to overflow pages in the cache"}},
    {"dirty_bytes_in_cache", 'g', {"tracked dirty bytes in the cache"}},
    {"tracked_dirty_pages_in_cache", 'g', {"tracked dirty pages in the cache"}},
    {"unmodified_pages_evicted", 'd', {"unmodified pages evicted"}},
};

// This table is used with kIfFound, so a statistic that the server lacks drops its own row and
// leaves the rest alone. Open files are the one level here; the rest are totals. Allocations,
// frees and re-allocations are sent separately, without a difference being taken. The hyphen in
// "re-allocations" and the slash in "I/Os" are part of the keys.
constexpr Metric kWiredTigerConnection[] = {
    {"files_currently_open", 'g', {"files currently open"}},
    {"memory_allocations", 'd', {"memory allocations"}},
    {"memory_frees", 'd', {"memory frees"}},
    {"memory_reallocations", 'd', {"memory re-allocations"}},
    {"pthread_mutex_condition_wait_calls", 'd', {"pthread mutex condition wait calls"}},
    {"pthread_mutex_shared_lock_read_lock_calls", 'd', {"pthread mutex shared lock read-lock calls"}},
    {"pthread_mutex_shared_lock_write_lock_calls", 'd', {"pthread mutex shared lock write-lock calls"}},
    {"total_fsync_ios", 'd', {"total fsync I/Os"}},
    {"total_read_ios", 'd', {"total read I/Os"}},
    {"total_write_ios", 'd', {"total write I/Os"}},
};

// The section's prefix already says cursor, so the names drop that word from the server's
// descriptions: "cursor next calls" becomes next_calls. One key breaks the pattern, since
// "truncate calls" has no leading "cursor" in the reply and adding it would make the lookup miss.
// All rows are running totals.
constexpr Metric kWiredTigerCursor[] = {
    {"create_calls", 'd', {"cursor create calls"}},
    {"insert_calls", 'd', {"cursor insert calls"}},
    {"next_calls", 'd', {"cursor next calls"}},
    {"prev_calls", 'd', {"cursor prev calls"}},
    {"remove_calls", 'd', {"cursor remove calls"}},
    {"reset_calls", 'd', {"cursor reset calls"}},
    {"restarted_searches", 'd', {"cursor restarted searches"}},
    {"search_calls", 'd', {"cursor search calls"}},
    {"search_near_calls", 'd', {"cursor search near calls"}},
    {"truncate_calls", 'd', {"truncate calls"}},
    {"update_calls", 'd', {"cursor update calls"}},
};

// In the names, "connection" is shortened to conn, and "dhandles" is left as the server writes it.
// Active handles are a level; the other rows count events. The conn_sweeps row counts the sweeps
// themselves, and the closed and removed rows count handles, so dividing their changes tells how
// much each sweep achieved.
constexpr Metric kWiredTigerDataHandle[] = {
    {"conn_data_handles_active", 'g', {"connection data handles currently active"}},
    {"session_dhandles_swept", 'd', {"session dhandles swept"}},
    {"session_sweep_attempts", 'd', {"session sweep attempts"}},
    {"conn_sweep_dhandles_closed", 'd', {"connection sweep dhandles closed"}},
    {"conn_sweep_candidate_referenced", 'd', {"connection sweep candidate became referenced"}},
    {"conn_sweep_dhandles_removed_from_hash_list", 'd', {"connection sweep dhandles removed from hash list"}},
    {"conn_sweep_time_of_death_sets", 'd', {"connection sweep time-of-death sets"}},
    {"conn_sweeps", 'd', {"connection sweeps"}},
};

// Four locks have three rows each: how often they were taken, and the wait of application and of
// internal threads. The handle-list lock has only the wait of eviction threads. The wait keys of
// the table lock are worded differently, "time waiting for the table lock" in place of "wait
// time", so they cannot be made by swapping the lock's name in another row. The times are already
// in microseconds and need no factor.
constexpr Metric kWiredTigerLock[] = {
    {"checkpoint_lock_acquisitions", 'd', {"checkpoint lock acquisitions"}},
    {"checkpoint_lock_application_thread_wait.time_us", 'd', {"checkpoint lock application thread wait time (usecs)"}},
    {"checkpoint_lock_internal_thread_wait.time_us", 'd', {"checkpoint lock internal thread wait time (usecs)"}},
    {"handle_list_lock_eviction_thread_wait.time_us", 'd', {"handle-list lock eviction thread wait time (usecs)"}},
    {"metadata_lock_acquisitions", 'd', {"metadata lock acquisitions"}},
    {"metadata_lock_application_thread_wait.time_us", 'd', {"metadata lock application thread wait time (usecs)"}},
    {"metadata_lock_internal_thread_wait.time_us", 'd', {"metadata lock internal thread wait time (usecs)"}},
    {"schema_lock_acquisitions", 'd', {"schema lock acquisitions"}},
    {"schema_lock_application_thread_wait.time_us", 'd', {"schema lock application thread wait time (usecs)"}},
    {"schema_lock_internal_thread_wait.time_us", 'd', {"schema lock internal thread wait time (usecs)"}},
    {"table_lock_acquisitions", 'd', {"table lock acquisitions"}},
    {"table_lock_application_thread_wait.time_us", 'd', {"table lock application thread time waiting for the table lock (usecs)"}},
    {"table_lock_internal_thread_wait.time_us", 'd', {"table lock internal thread time waiting for the table lock (usecs)"}},
};

// Many names drop the word log, which the prefix supplies. That also settles names used twice:
// bytes_written exists here and in the block manager's table, and goes out as
// wired_tiger.log.bytes_written or wired_tiger.block_manager.bytes_written. The spelling inside
// the keys is uneven and must be kept, such as the underscore in "log sync_dir operations" and the
// hyphens in "pre-allocated" and "zero-filled". The maximum file size is a gauge because it is a
// limit, not a count.
constexpr Metric kWiredTigerLog[] = {
    {"total_buffer_size", 'd', {"total log buffer size"}},
    {"total_bytes_payload_data", 'd', {"log bytes of payload data"}},
    {"bytes_written", 'd', {"log bytes written"}},
    {"yields_previous_log_file_close", 'd', {"yields waiting for previous log file close"}},
    {"total_size_compressed_records", 'd', {"total size of compressed records"}},
    {"total_in_memory_size_compressed_records", 'd', {"total in-memory size of compressed records"}},
    {"records_too_small_to_compress", 'g', {"log records too small to compress"}},
    {"records_not_compressed", 'g', {"log records not compressed"}},
    {"records_compressed", 'g', {"log records compressed"}},
    {"flush_operations", 'd', {"log flush operations"}},
    {"max_log_file_size", 'g', {"maximum log file size"}},
    {"pre_allocated_log_files_prepared", 'd', {"pre-allocated log files prepared"}},
    {"num_pre_allocated_log_files_to_create", 'd', {"number of pre-allocated log files to create"}},
    {"pre_allocated_log_files_not_ready_missed", 'd', {"pre-allocated log files not ready and missed"}},
    {"pre_allocated_log_files_used", 'd', {"pre-allocated log files used"}},
    {"release_advances_write_lsn", 'd', {"log release advances write LSN"}},
    {"records_processed_log_scan", 'd', {"records processed by log scan"}},
    {"scan_records_requiring_two_reads", 'd', {"log scan records requiring two reads"}},
    {"scan_operations", 'd', {"log scan operations"}},
    {"consolidated_slot_closures", 'd', {"consolidated slot closures"}},
    {"written_slots_coalesced", 'd', {"written slots coalesced"}},
    {"logging_bytes_consolidated", 'd', {"logging bytes consolidated"}},
    {"consolidated_slot_joins", 'd', {"consolidated slot joins"}},
    {"consolidated_slot_join_races", 'd', {"consolidated slot join races"}},
    {"busy_returns_attempting_switch_slots", 'd', {"busy returns attempting to switch slots"}},
    {"consolidated_slot_join_transitions", 'd', {"consolidated slot join transitions"}},
    {"consolidated_slot_unbuffered_writes", 'd', {"consolidated slot unbuffered writes"}},
    {"sync_operations", 'd', {"log sync operations"}},
    {"sync_dir_operations", 'd', {"log sync_dir operations"}},
    {"server_thread_advances_write_lsn", 'd', {"log server thread advances write LSN"}},
    {"write_ops", 'd', {"log write operations"}},
    {"files_manually_zero_filled", 'd', {"log files manually zero-filled"}},
};

// Reconciliation calls are given twice, in all and for eviction alone, so the share caused by
// eviction can be worked out: 40 more out of 200 more is a fifth. Pages deleted on the fast path
// have a row of their own beside the pages deleted. The name page_reconciliation_calls_eviction
// leaves out the "for" of its key.
constexpr Metric kWiredTigerReconciliation[] = {
    {"pages_deleted", 'd', {"pages deleted"}},
    {"fast_path_pages_deleted", 'd', {"fast-path pages deleted"}},
    {"page_reconciliation_calls", 'd', {"page reconciliation calls"}},
    {"page_reconciliation_calls_eviction", 'd', {"page reconciliation calls for eviction"}},
    {"split_bytes_awaiting_free", 'd', {"split bytes currently awaiting free"}},
    {"split_objects_awaiting_free", 'd', {"split objects currently awaiting free"}},
};

// Both are levels, since cursors and sessions are closed as well as opened. A gauge that keeps
// climbing here means that they are opened faster than they are closed, which the call totals of
// the cursor table do not show directly.
constexpr Metric kWiredTigerSession[] = {
    {"open_cursor_count", 'g', {"open cursor count"}},
    {"open_session_count", 'g', {"open session count"}},
};

// These count the file calls under way at the moment of the reply, so they are gauges and may well
// read 0 on a busy server. The finished calls are counted elsewhere, as the total_fsync_ios,
// total_read_ios and total_write_ios rows of the connection table.
constexpr Metric kWiredTigerThreadState[] = {
    {"active_filesystem_fsync_calls", 'g', {"active filesystem fsync calls"}},
    {"active_filesystem_read_calls", 'g', {"active filesystem read calls"}},
    {"active_filesystem_write_calls", 'g', {"active filesystem write calls"}},
};

// All rows are running totals, some of them of time and some of blocked attempts. The time names
// differ in form: two end in .time_us with a dot, and the sleeping time ends in a plain _us. Each
// is sent exactly as written, so making them alike would rename the metric. The reply already
// gives all three times in microseconds.
constexpr Metric kWiredTigerThreadYield[] = {
    {"application_thread_time_evicting.time_us", 'd', {"application thread time evicting (usecs)"}},
    {"application_thread_time_waiting_for_cache.time_us", 'd', {"application thread time waiting for cache (usecs)"}},
    {"page_acquire_busy_blocked", 'd', {"page acquire busy blocked"}},
    {"page_acquire_eviction_blocked", 'd', {"page acquire eviction blocked"}},
    {"page_acquire_locked_blocked", 'd', {"page acquire locked blocked"}},
    {"page_acquire_read_blocked", 'd', {"page acquire read blocked"}},
    {"page_acquire_time_sleeping_us", 'd', {"page acquire time sleeping (usecs)"}},
};

// Four rows carry a factor of 1000 so that the value agrees with the _us in the name: a longest
// checkpoint of 12 ms goes out as 12000. The factor does not depend on the type, as three of these
// rows are gauges and the total time is a running total. Leaving it off a new millisecond row
// would make that metric a thousand times too small. The row for a checkpoint in progress is a
// flag, hence a gauge.
constexpr Metric kWiredTigerTransaction[] = {
    {"begins", 'd', {"transaction begins"}},
    {"checkpoints", 'd', {"transaction checkpoints"}},
    {"checkpoint_generation", 'd', {"transaction checkpoint generation"}},
    {"checkpoint_currently_running", 'g', {"transaction checkpoint currently running"}},
    // The server reports checkpoint times in milliseconds.
    {"checkpoint_max_time_us", 'g', {"transaction checkpoint max time (msecs)"}, 1000},
    {"checkpoint_min_time_us", 'g', {"transaction checkpoint min time (msecs)"}, 1000},
    {"checkpoint_most_recent_time_us", 'g', {"transaction checkpoint most recent time (msecs)"}, 1000},
    {"checkpoint_total_time_us", 'd', {"transaction checkpoint total time (msecs)"}, 1000},
    {"committed", 'd', {"transactions committed"}},
    {"failures_due_to_cache_overflow", 'd', {"transaction failures due to cache overflow"}},
    {"range_of_ids_pinned_by_checkpoint", 'g', {"transaction range of IDs currently pinned by a checkpoint"}},
    {"range_of_ids_pinned", 'g', {"transaction range of IDs currently pinned"}},
    {"range_of_ids_pinned_by_snapshots", 'g', {"transaction range of IDs currently pinned by named snapshots"}},
    {"rolledback", 'd', {"transactions rolled back"}},
    {"num_named_snapshots_created", 'd', {"number of named snapshots created"}},
    {"num_named_snapshots_dropped", 'd', {"number of named snapshots dropped"}},
    {"sync_calls", 'd', {"transaction sync calls"}},
};

// Here the keys are identifiers in camel case again, not WiredTiger's descriptions. The rows show
// read tickets: those in use, those left and the number there is, so 3 out and 125 available go
// with a total of 128. All are gauges, and available falling towards 0 means that further reads
// will have to wait.
constexpr Metric kWiredTigerConcurrentRead[] = {
    {"out", 'g', {"out"}},
    {"available", 'g', {"available"}},
    {"total_tickets", 'g', {"totalTickets"}},
};

// The same three rows as for reads, used on the write document. The tables are separate although
// they are equal, and the names stay apart through the section's prefix, as in
// wired_tiger.concurrent_transactions.write.out. A row added for one side belongs in the other too
// if reads and writes are to stay comparable.
constexpr Metric kWiredTigerConcurrentWrite[] = {
    {"out", 'g', {"out"}},
    {"available", 'g', {"available"}},
    {"total_tickets", 'g', {"totalTickets"}},
};

// Sections by their name prefix, in the order of the metrics as listed.
constexpr Section kStatus[] = {
    {"asserts.", {"asserts"}, Presence::kAlways, kAsserts},
    {"background_flushing.", {"backgroundFlushing"}, Presence::kAlways, kBackgroundFlushing},
    {"connections.", {"connections"}, Presence::kAlways, kConnections},
    {"dur.", {"dur"}, Presence::kAlways, kDur},
    {"election_metrics.", {"electionMetrics"}, Presence::kAlways, kElectionMetrics},
    {"extra_info.", {"extra_info"}, Presence::kAlways, kExtraInfo},
    {"flow_control.", {"flowControl"}, Presence::kAlways, kFlowControl},
    {"global_lock.", {"globalLock"}, Presence::kAlways, kGlobalLock},
    {"hedging_metrics.", {"hedgingMetrics"}, Presence::kAlways, kHedgingMetrics},
    {"index_counters.", {"indexCounters"}, Presence::kAlways, kIndexCounters},
    {"logical_session_record_cache.", {"logicalSessionRecordCache"}, Presence::kAlways, kLogicalSessionRecordCache},
    {"network.", {"network"}, Presence::kAlways, kNetwork},
    {"opcounters.", {"opcounters"}, Presence::kAlways, kOpcounters},
    {"opcounters_repl.", {"opcountersRepl"}, Presence::kAlways, kOpcountersRepl},
    {"oplatencies.", {"opLatencies"}, Presence::kAlways, kOplatencies},
    {"op_write_concern_counters.", {"opWriteConcernCounters"}, Presence::kAlways, kOpWriteConcernCounters},
    {"oplog_truncation.", {"oplogTruncation"}, Presence::kAlways, kOplogTruncation},
    {"record_stats.", {"recordStats"}, Presence::kAlways, kRecordStatsTotals},
    {"read_concern_counters.", {"readConcernCounters"}, Presence::kAlways, kReadConcernCounters},
    {"transactions.", {"transactions"}, Presence::kAlways, kTransactions},
    {"mem.", {"mem"}, Presence::kAlways, kMem},
    {"metrics.", {"metrics"}, Presence::kAlways, kMetrics},
    {"metrics.cursor.", {"metrics", "cursor"}, Presence::kIfDocument, kMetricsCursor},
    {"metrics.cursor.", {"cursors"}, Presence::kUnlessDocument, kOldCursors, {"metrics", "cursor"}},
    {"metrics.storage.", {"metrics", "storage"}, Presence::kIfDocument, kMetricsStorage},
    {"", {}, Presence::kAlways, kTop},
};

// Each path starts at wiredTiger, so a server with another storage engine, which has no such
// document, matches none of these sections. Most need their document to be there as a whole; cache
// and connection use kIfFound and are decided row by row. Prefixes are in snake case while the
// paths keep the server's spelling, as with "block-manager" and "LSM". A prefix has to end in a
// dot, because the row's name follows it directly.
constexpr Section kWiredTiger[] = {
    {"wired_tiger.lsm.", {"wiredTiger", "LSM"}, Presence::kIfDocument, kWiredTigerLsm},
    {"wired_tiger.async.", {"wiredTiger", "async"}, Presence::kIfDocument, kWiredTigerAsync},
    {"wired_tiger.block_manager.", {"wiredTiger", "block-manager"}, Presence::kIfDocument, kWiredTigerBlockManager},
    {"wired_tiger.cache.", {"wiredTiger", "cache"}, Presence::kIfFound, kWiredTigerCache},
    {"wired_tiger.connection.", {"wiredTiger", "connection"}, Presence::kIfFound, kWiredTigerConnection},
    {"wired_tiger.cursor.", {"wiredTiger", "cursor"}, Presence::kIfDocument, kWiredTigerCursor},
    {"wired_tiger.data_handle.", {"wiredTiger", "data-handle"}, Presence::kIfDocument, kWiredTigerDataHandle},
    {"wired_tiger.lock.", {"wiredTiger", "lock"}, Presence::kIfDocument, kWiredTigerLock},
    {"wired_tiger.log.", {"wiredTiger", "log"}, Presence::kIfDocument, kWiredTigerLog},
    {"wired_tiger.reconciliation.", {"wiredTiger", "reconciliation"}, Presence::kIfDocument, kWiredTigerReconciliation},
    {"wired_tiger.session.", {"wiredTiger", "session"}, Presence::kIfDocument, kWiredTigerSession},
    {"wired_tiger.thread_state.", {"wiredTiger", "thread-state"}, Presence::kIfDocument, kWiredTigerThreadState},
    {"wired_tiger.thread_yield.", {"wiredTiger", "thread-yield"}, Presence::kIfDocument, kWiredTigerThreadYield},
    {"wired_tiger.transaction.", {"wiredTiger", "transaction"}, Presence::kIfDocument, kWiredTigerTransaction},
    {"wired_tiger.concurrent_transactions.read.", {"wiredTiger", "concurrentTransactions", "read"}, Presence::kIfDocument, kWiredTigerConcurrentRead},
    {"wired_tiger.concurrent_transactions.write.", {"wiredTiger", "concurrentTransactions", "write"}, Presence::kIfDocument, kWiredTigerConcurrentWrite},
};
// clang-format on

constexpr DerivedMetric kDerived[] = {
    {"background_flushing.since_last_finished_ms", 'g'},
    {"opcounters.total", 'd'},
    {"inflight_ops.total", 'g'},
};

}  // namespace

// Two sections share the prefix metrics.cursor. and exclude each other: one applies if
// metrics.cursor is a document, the other reads the old cursors document unless it is. That keeps
// the same name from being sent twice for one reply. The newer form gives six rows and the older
// one four, without the multitarget and singletarget counts.
std::span<const Section> StatusCatalogue() { return kStatus; }
// Kept apart from the general sections, so a caller that wants everything has to go through both
// lists. The view points at a constant array with static storage, which means it stays valid for
// the whole run and may be kept without copying.
std::span<const Section> WiredTigerCatalogue() { return kWiredTiger; }
// These entries have a name and a type but no path, because no single key of the reply holds their
// value. The names are complete, prefix included, since no section stands over them. Adding an
// entry only announces a metric: the code that works out its value has to be extended as well.
std::span<const DerivedMetric> DerivedMetrics() { return kDerived; }

}  // namespace qx::serverstatus
