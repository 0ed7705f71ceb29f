// The connection bootstrap: finds credentials for the monitored database (the credentials
// file, the cloud's stored credentials for this host, a base map from the caller), sets up a
// monitoring user when they are administrator credentials, and connects through a database
// driver seen as a `Connector`.
//
//   ConnectOptions o{.api = api, .host_id = host, .fetch_config = true, .binding = binding,
//                    .credentials_file = file, .db_feature = feature, .clock = &clock,
//                    .uptime = uptime::Get};
//   ConnectResult r = ConnectToDB(driver, std::nullopt, cancel, o);
//   if (!r.db) ... cancelled by shutdown ...
//
// With `fetch_config` the bootstrap retries for ever, waiting 0, 5, 10, 30, 61, 61, ... s before
// its requests to the cloud; the wait ends at once when `cancel` is closed. Without it, a failed
// connection ends the process with exit status 2 (a failed user set-up is retried on the same
// schedule). A connection that fails the caller's `verify` is a failed connection. Progress shows
// in the check-in "connectToDB", the feature "DB Connection" and "agent.db.connection" asserts
// posted to the cloud.
//
// Secrets: passwords are never logged (masked forms only) and leave the process only towards
// the database and in the credentials stored for this host in the cloud.
//
// Runs on the caller's task and blocks it; one call at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agents/common/candidates/candidates.h"
#include "core/runtime/chan.h"
#include "core/runtime/clock.h"
#include "core/runtime/result.h"

namespace qx::apiclient {
class Client;
}
namespace qx::features {
class Feature;
}

namespace qx::metricagent {

using common::CredMap;

// A connected database, owned by the driver that made it; the caller downcasts it to the
// driver's own type.
class Database {
 public:
  virtual ~Database() = default;
};

// A database the driver connected to, with the candidate that connected.
struct Connected {
  std::shared_ptr<Database> db;
  CredMap creds;
};
// What a driver's try gave: the connection, or why there is none.
using TryResult = runtime::Result<Connected>;

// The code of the error of a `TryConnecting` that had no candidate to try (its text stands in
// for a driver's error). The bootstrap puts the reason it has no credentials in its place.
inline constexpr const char* kNothingToTry = "nothing to try";

// What the bootstrap needs of a database driver.
class Connector {
 public:
  virtual ~Connector() = default;
  // The host type used in requests to the cloud ("mongo").
  virtual std::string HostType() = 0;
  // Creates (or resets) the monitoring user from administrator credentials and returns its
  // credentials.
  virtual runtime::Result<CredMap> SetupUser(const CredMap& admin, const std::string& binding) = 0;
  // Gives up early once `cancel` is closed (shutdown).
  virtual TryResult TryConnecting(const CredMap& creds, const std::string& binding,
                                  const runtime::Chan<runtime::Unit>& cancel) = 0;
};

struct ConnectOptions {
  std::shared_ptr<apiclient::Client> api;
  uint64_t host_id = 0;
  bool fetch_config = true;
  std::string binding;
  std::string credentials_file;
  // "DB Connection"; may be null.
  std::shared_ptr<features::Feature> db_feature;
  // Required; it must outlive the check-in that the first success sends on a task of its own.
  runtime::Clock* clock = nullptr;
  // Seconds since start; required.
  std::function<int32_t()> uptime;
  // Sends a check-in after the first successful call.
  bool send_checkin = true;
  // Checks a new connection before it counts as made (may be empty). A failure counts as a
  // failed connection with that error: retried on the schedule, or the end of the process
  // without fetch-config.
  std::function<runtime::Status(Database&)> verify;
};

struct ConnectResult {
  std::shared_ptr<Database> db;  // absent when cancelled
  std::optional<CredMap> creds;
};

ConnectResult ConnectToDB(Connector& connector, const std::optional<CredMap>& base,
                          const runtime::Chan<runtime::Unit>& cancel, const ConnectOptions& opts);

// The waits before the cloud requests after the first: 5, 10, 30, 61 s, the last repeating.
runtime::Duration RetryDelay(int attempt);

// The monitoring user made by this process, kept for its life so that a failure to store it
// in the cloud is retried with the same user rather than a new one (tests reset it).
void ForgetMonitoringUserForTesting();
// The next call counts as the first again: it logs its sources and sends the check-in.
void ResetCallsForTesting();

}  // namespace qx::metricagent
