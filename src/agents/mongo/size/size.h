// The database and collection size collector: three tasks, each on its own ticker, refresh the
// database list, the collection lists (a few databases per tick) and the collection statistics
// (a few collections per tick), least recently refreshed first; every main tick the largest
// collections and databases by six measures go out as gauges under "host.tables." and
// "host.dbs.", built from the statistics held.
//
//   size::Settings s = ...;              // limits, the timers' event client, the clock
//   size::GetTableData(out, force, dbTicker, tableTicker, mainTicker, size::FromConnector(conn),
//   s); auto [gen, names] = size::GetDatabaseNames();   // any task: the latest database list
//
// Reads that take too long on average ("Size Metrics Aborted"), a missing privilege or more
// than 50,000 collections (unless forced) end all three tasks together, for good.
//
// Each task owns its maps; they hand data on over one-slot queues. The published database set
// is guarded by the package lock and never changed once published.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agents/action/action.h"
#include "agents/dbconnectors/mongo-connector/connector.h"
#include "core/polytick/polytick.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/runtime/result.h"
#include "core/telemetry/telemetry.h"

namespace qx::size {

struct CollectionStatsResponse {
  double Ok = 0, Count = 0, Size = 0, AvgObjSize = 0, StorageSize = 0, IndexCount = 0,
         TotalIndexSize = 0;
};

struct Namespace {
  std::string database, table;
  // NOLINTNEXTLINE(modernize-use-nullptr): clang-tidy 14 misreads a defaulted <=>
  friend auto operator<=>(const Namespace&, const Namespace&) = default;
  friend bool operator==(const Namespace&, const Namespace&) = default;
};

struct tableData {
  double count = 0, size = 0, avgObjSize = 0, storageSize = 0, indexCount = 0, totalIndexSize = 0;
};

struct tableWork {
  Namespace ns;
  int64_t updated = 0;  // the tick count of the last statistics attempt; 0: never
  tableData data;
  // The names as metric-name components, made once when the collection becomes known
  // (SetMetricNames); empty: made at every ranking round.
  std::string db_metric, table_metric;
};

// Fills the metric-name forms of the collection's names.
void SetMetricNames(tableWork& t);

// The names "", "admin", "config", "local" and "system".
const std::set<std::string>& ignoredDatabases();

// The latest published database set and the number of database-list reads so far.
std::pair<uint64_t, std::shared_ptr<const std::set<std::string>>> GetDatabaseNames();

// The three reads, met by the shared connector (FromConnector).
class Server {
 public:
  virtual ~Server() = default;
  // The databases the user may list.
  virtual mongoconnector::DriverResult<std::vector<std::string>> DatabaseNames() = 0;
  // The collections of `db` (no views), in reply order.
  virtual mongoconnector::DriverResult<std::vector<std::string>> CollectionNames(
      const std::string& db) = 0;
  virtual mongoconnector::DriverResult<CollectionStatsResponse> CollStats(const Namespace& ns) = 0;
};
std::shared_ptr<Server> FromConnector(std::shared_ptr<mongoconnector::MongoDBConnector> conn);

// The figures of a collStats reply: numbers of any numeric type, 0 when missing or of another
// type. Fails (kDecode) only for a reply that Reply::Decode refuses.
mongoconnector::DriverResult<CollectionStatsResponse> CollStatsFromReply(
    const mongoconnector::Reply& r);

struct Settings {
  int64_t tables_per_int = 20;     // get-tables-per-int; negative reads as 0
  int64_t table_data_per_int = 1;  // get-table-data-per-int; negative reads as 0
  int64_t top_table_limit = 50;    // top-table-limit; negative reads as 0
  int64_t top_schema_limit = 50;   // top-schema-limit; negative reads as 0
  runtime::Duration time_size_abort = std::chrono::seconds(2);
  bool force = false;  // enable-tablesize "true": no collection limit
  uint64_t host_id = 0;
  std::shared_ptr<apiclient::Client> api;       // the timers' events
  std::shared_ptr<action::EventClient> events;  // used when `api` is null
  runtime::Clock* clock = nullptr;              // required
  // Starts a task (metricagent::GoRobust); required.
  std::function<void(std::string, std::function<void()>)> go;
};

inline constexpr size_t kMaxCollections = 50000;

// ---- the loops (each returns when it ends the collector or its ticks end) ----

using DatabaseSet = std::set<std::string>;
using NamespaceSet = std::set<Namespace>;

void genDatabaseList(Server& server, const runtime::Chan<DatabaseSet>& databases,
                     const runtime::Chan<runtime::Time>& ticks, const Settings& s);
void genTableList(Server& server, const runtime::Chan<DatabaseSet>& databases,
                  const runtime::Chan<NamespaceSet>& namespaces,
                  const runtime::Chan<runtime::Time>& ticks, const Settings& s);
// Its ticks come from the subscription itself: while it knows no collection, they wake nobody.
void genTableData(Server& server, const runtime::Chan<NamespaceSet>& namespaces,
                  const runtime::Chan<telemetry::Sample>& out, polytick::Subscriber& ticks,
                  const Settings& s);

// Subscribes the three tasks to their tickers and starts them; returns at once.
void GetTableData(const runtime::Chan<telemetry::Sample>& out, bool force,
                  const std::shared_ptr<polytick::Ticker>& database_ticker,
                  const std::shared_ptr<polytick::Ticker>& table_ticker,
                  const std::shared_ptr<polytick::Ticker>& main_ticker,
                  std::shared_ptr<Server> server, Settings s);

// ---- ranking ----

// The `n` collections with the smallest (updated, database, collection).
std::vector<const tableWork*> rankLimit(const std::vector<const tableWork*>& tables, int64_t n);

// The points of one ranking round over the known collections: the union of the six top-N lists
// under "host.tables.", and, once every collection was read, those of the databases under
// "host.dbs.". None when no collection is to be sent.
std::shared_ptr<telemetry::PointMap> SizePoints(const std::vector<const tableWork*>& tables,
                                                int64_t top_table_limit, int64_t top_schema_limit);

}  // namespace qx::size
