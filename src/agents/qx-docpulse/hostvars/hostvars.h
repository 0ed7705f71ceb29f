// The server's configuration as host variables: five readers, one server command each, their
// reply records, and the flatteners that turn a record into variables (name to text).
//
//   auto bi = hostvars::ReadBuildInfo(*conn);
//   if (!bi.ok()) return bi.error().Wrap("build info: ");
//   hostvars::Variables host;
//   hostvars::LoadToMap(*bi, host);                 // "version", "git_version", ...
//
// The readers decode strictly: an integer field holding a fractional number, or a field of an
// unexpected type, fails the read. The flatteners never fail: a value that cannot be written
// costs only its own entries (with a log line).
//
// Option values whose name says they are secret ("password", "Password", "secret", "Secret")
// are written as "<redacted>": the server censors only the options it knows, and these
// variables are stored in the cloud.
//
// Readers and flatteners are stateless, except the remembered profiler refusal, which is
// process-wide and written at most once. Any task.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/dbconnectors/mongo-connector/connector.h"
#include "agents/proto/mongo/bsondoc/bsondoc.h"
#include "agents/qx-docpulse/db/cmdlineopts.h"
#include "agents/qx-docpulse/hostvars/name_resolver.h"
#include "core/runtime/mutex.h"
#include "core/runtime/result.h"

namespace qx::hostvars {

using Variables = std::map<std::string, std::string>;
using docpulse::CmdLineOpts;

// The value written in place of a secret option's value.
inline constexpr std::string_view kRedacted = "<redacted>";

struct BuildInfo {
  std::string Version;                // "version"
  std::string GitVersion;             // "gitVersion"
  std::string OpenSSLVersion;         // "OpenSSLVersion"
  std::string SysInfo;                // "sysInfo"
  std::string LoaderFlags;            // "loaderFlags"
  std::string CompilerFlags;          // "compilerFlags"
  std::string Allocator;              // "allocator"
  std::vector<int64_t> VersionArray;  // "versionArray" (not flattened)
  std::string JavascriptEngine;       // "javascriptEngine"
  int64_t Bits = 0;                   // "bits"
  bool Debug = false;                 // "debug"
  int64_t MaxBsonObjectSize = 0;      // "maxBsonObjectSize"
  int64_t Ok = 0;                     // "ok"
};

// The reply to {"profile": -1}, which the server-info sender reads too; a reply that could not
// be read leaves every field as it was.
struct ProfilingStatus {
  int64_t SlowOpThresholdMs = 0;  // "slowms"
  double SampleRate = 0;          // "sampleRate"
  int64_t ProfilingLevel = 0;     // "was"
  int64_t Ok = 0;                 // "ok"
};

struct ReplSetStatusMember {
  int64_t ID = 0;        // "_id"
  std::string Name;      // "name": host and port
  int64_t Health = 0;    // "health"
  int64_t State = 0;     // "state": 1 is primary
  std::string StateStr;  // "stateStr"
  int64_t Uptime = 0;    // "uptime" (not written)
  bool Self = false;     // "self"
};

struct ReplSetStatus {
  std::string Set;                                          // "set"
  std::optional<int64_t> DateMs;                            // "date" (not written)
  int64_t MyState = 0;                                      // "myState"
  int64_t Term = 0;                                         // "term"
  int64_t HeartbeatIntervalMillis = 0;                      // "heartbeatIntervalMillis"
  std::optional<std::vector<ReplSetStatusMember>> Members;  // "members"; none: null
  int64_t Ok = 0;                                           // "ok"
};

struct ReplSetConfigMember {
  int64_t ID = 0;                         // "_id"
  std::string Host;                       // "host"
  bool ArbiterOnly = false;               // "arbiterOnly"
  bool BuildIndexes = false;              // "buildIndexes"
  bool Hidden = false;                    // "hidden"
  int64_t Priority = 0;                   // "priority"
  std::optional<bsondoc::Document> Tags;  // "tags"; none: null
  int64_t SlaveDelay = 0;                 // "slaveDelay"
  int64_t Votes = 0;                      // "votes"
};

struct ReplSetSettings {
  bool ChainingAllowed = false;                           // "chainingAllowed"
  int64_t HeartbeatIntervalMillis = 0;                    // "heartbeatIntervalMillis"
  int64_t HeartbeatTimeoutSecs = 0;                       // "heartbeatTimeoutSecs"
  int64_t ElectionTimeoutMillis = 0;                      // "electionTimeoutMillis"
  int64_t CatchUpTimeoutMillis = 0;                       // "catchUpTimeoutMillis"
  std::optional<bsondoc::Document> GetLastErrorModes;     // "getLastErrorModes"
  std::optional<bsondoc::Document> GetLastErrorDefaults;  // "getLastErrorDefaults"
  std::string ReplicaSetId;  // "replicaSetId": an object id as its 24 hex digits
};

struct ReplSetConfig {
  std::string ID;                                           // "_id"
  int64_t Version = 0;                                      // "version"
  int64_t ProtocolVersion = 0;                              // "protocolVersion"
  bool WriteConcernMajorityJournalDefault = false;          // "writeConcernMajorityJournalDefault"
  bool Configsvr = false;                                   // "configsvr"
  std::optional<std::vector<ReplSetConfigMember>> Members;  // "members"; none: null
  ReplSetSettings Settings;                                 // "settings"
};

// ---- decoding (what the readers do with a reply; for tests and fuzzing) ----

runtime::Result<BuildInfo> DecodeBuildInfo(const bsondoc::Document& reply);
// How the numbers of a {"profile": -1} reply are read: strictly, as every reader here reads
// them, or as the server-info sender does (any number or boolean, a fraction cut; anything
// else "profile: \"<key>\" is not a number").
enum class ProfileNumbers { kStrict, kLenient };
// Fills `out`, whose fields keep their values where the reply has none.
runtime::Status DecodeProfilingStatus(const bsondoc::Document& reply, ProfilingStatus& out,
                                      ProfileNumbers numbers = ProfileNumbers::kStrict);
runtime::Result<ReplSetStatus> DecodeReplSetStatus(const bsondoc::Document& reply);
// The "config" member of the reply; `ok` receives the reply's "ok".
runtime::Result<ReplSetConfig> DecodeReplSetConfig(const bsondoc::Document& reply, int64_t& ok);

// ---- readers: one command each on the connector's default database ----

// {"buildInfo": 1}; "error running buildInfo, ok=N" when "ok" is not 1.
runtime::Result<BuildInfo> ReadBuildInfo(const mongoconnector::MongoDBConnector& conn);

// The refusal of the profile command for lack of privileges, remembered once.
class ProfilerRefusal {
 public:
  // The refusal remembered as a failed status; ok while there is none.
  runtime::Status Get();
  // Stores `err` unless one is stored already.
  void Remember(const runtime::Error& err);

 private:
  runtime::Mutex mu_;
  std::optional<runtime::Error> err_ QX_GUARDED_BY(mu_);
};
ProfilerRefusal& ProcessProfilerRefusal();

// {"profile": -1}, which only reads the settings. A remembered refusal is returned at once,
// without a command. A refusal for lack of privileges (errcodes::IsMgoErrUnauthorized) is
// logged once ("Cannot run profile(-1): ...") and remembered; "error running profile:
// slowms=N ok=N" for an "ok" other than 1 or a negative threshold.
runtime::Result<ProfilingStatus> ReadProfilerOptions(const mongoconnector::MongoDBConnector& conn,
                                                     ProfilerRefusal& refusal);

// {"replSetGetStatus": 1}; "error running replSetGetStatus, ok=N".
runtime::Result<ReplSetStatus> ReadReplSetStatus(const mongoconnector::MongoDBConnector& conn);
// {"replSetGetConfig": 1}; "error running replSetGetConfig, ok=N".
runtime::Result<ReplSetConfig> ReadReplSetConfig(const mongoconnector::MongoDBConnector& conn);

// ---- name resolution of replica-set members ----

bool IsIPLiteral(std::string_view host);

// Whether `name` is an alias of another name: false for an IP literal (no lookup); else the
// canonical name without its trailing "." compared exactly with `name`. With an error the
// answer is to be ignored.
runtime::Result<bool> isCNAME(const std::string& name, NameResolver& resolver);

// ---- flatteners ----

// The eleven build variables.
void LoadToMap(const BuildInfo& b, Variables& out);
// "opts_cmdline_count", "opts_cmdline_<i>", then the parsed options under "opts_parsed".
// Secret options are masked: "--name=<redacted>", or the entry after a "--name" without "=";
// so are secret-named settings, in an entry of their own or after "=" ("--setParameter
// ldapQueryPassword=<redacted>", "--setParameter=ldapQueryPassword=<redacted>").
void LoadToMap(const CmdLineOpts& o, Variables& out);
// "profiler_slow_query_ms", "profiler_level", "profiler_sample_rate".
void LoadToMap(const ProfilingStatus& p, Variables& out);
// "repl_set_status" (JSON) and "repl_set_name".
void LoadToMap(const ReplSetStatus& s, Variables& out);
// "repl_set_members_count", "repl_set_config" (JSON), "repl_set_member_<id>_is_cname".
void LoadToMap(const ReplSetConfig& c, Variables& out, NameResolver& resolver);

// Flattens one parsed option value under `prefix`; returns the number of entries written.
// Documents recurse with "_" + member name, arrays with "_<i>" plus "_count" when anything
// was written; booleans, numbers and texts are written in their plain text form; null writes
// nothing; an object id writes its 24 hex digits; other types their extended-JSON text.
// `masked`: every value below is written as "<redacted>".
int addOptions(const bsondoc::Value& value, const std::string& prefix, Variables& out,
               bool masked = false);

// Whether an option name says its value is secret.
bool IsSecretName(std::string_view name);

// The compact JSON of the two replica-set variables (fields in order, map keys sorted, <, >
// and & escaped).
runtime::Result<std::string> MarshalJSON(const ReplSetStatus& s);
runtime::Result<std::string> MarshalJSON(const ReplSetConfig& c);

}  // namespace qx::hostvars
