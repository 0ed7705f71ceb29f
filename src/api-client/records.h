// The records exchanged with the cloud API, with their JSON forms.
//
// Byte strings are std::string holding raw bytes (Base64 in JSON). An empty list or map is
// written as null unless the field is left out when empty. "Decimal text" fields are 64-bit
// numbers written as JSON strings of digits.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/json.h"
#include "core/runtime/result.h"

namespace qx::apiclient {

using StringMap = std::map<std::string, std::string>;

// ---- records of the operations the agent calls ----

struct Event {
  uint32_t Start = 0;
  std::string UUID;
  uint64_t Host = 0;
  std::string Type;
  std::string Category;  // left out when empty
  std::string Group;     // "system" when empty at creation
  std::string Metric;
  double Duration = 0;
  std::string Level;
  double Score = 0;
  uint64_t Digest = 0;  // decimal text
  std::string Message;
  std::string Meta;
  std::string Action;     // left out when empty
  uint32_t Alert = 0;     // left out when 0
  bool Internal = false;  // left out when false
  bool Resolved = false;  // left out when false
};

struct Assert {
  uint64_t ID = 0;
  uint64_t Host = 0;
  uint32_t AssertType = 0;
  uint32_t CheckTs = 0;
  uint32_t LastSeen = 0;
  bool Passed = false;
  uint8_t Suppressed = 0;
  uint32_t UserSuppressed = 0;
  std::string Condition;
  std::string Message;
  std::string Severity;
  uint64_t ObjectsID = 0;  // left out when 0
  RawJson Objects;         // inserted unchanged, left out when empty
};

struct AgentTaskStatus {
  std::string Name;
  std::string Status;
  std::string Event;
  uint32_t Ts = 0;
};

struct AgentStatus {
  int64_t Pid = 0;
  std::string Version;
  uint32_t Started = 0;
  std::string Sha;
  uint32_t Ts = 0;
  std::vector<AgentTaskStatus> Tasks;
};

struct AgentFeature {
  std::string Name;
  std::string Description;
  std::string State;
  std::string Severity;
  std::string StateExtra;  // "extra"
  StringMap Attributes;    // left out when empty
  uint32_t Ts = 0;
};

struct ConfigElem {
  std::optional<std::string> Value;  // null when absent
  std::string Source;                // left out when empty
  bool Sensitive = false;            // left out when false
};

struct ConfigData {
  std::map<std::string, ConfigElem> Elems;  // "Elems"
};

struct Host {
  uint64_t ID = 0;
  std::string UUID;
  uint32_t Created = 0;
  uint32_t Updated = 0;
  uint32_t Deleted = 0;
  uint32_t LastSeen = 0;
  uint64_t Parent = 0;
  uint64_t Cluster = 0;
  std::string Name;
  std::optional<std::string> DisplayName;  // left out when absent
  std::vector<std::string> Bindings;
  std::string Type;
  std::string Description;
  int64_t Status = 0;
  std::vector<RawJson> Tags;  // arbitrary JSON values
  std::string Os;
  std::string Arch;
  StringMap Options;      // left out when empty
  StringMap Credentials;  // left out when empty
  uint32_t Discovered = 0;
  bool Hidden = false;
  bool IsNameUnique = false;
};

struct Tag {
  std::string Key;
  std::string Value;
};

struct TagsPayload {
  std::vector<Tag> Additions;
  std::vector<std::string> Removals;
};

struct Query {
  uint64_t Id = 0;  // decimal text
  uint32_t Created = 0;
  std::string Type;
  std::string Digest;
  std::map<std::string, std::vector<std::string>> Tags;
};

struct RuleResult {
  std::string Id;
  std::string Message;  // left out when empty
};

struct ExplainError {
  int64_t Code = 0;
  std::string CodeStr;
  std::string Message;
};

struct QuerySample {
  uint64_t Query = 0;  // decimal text
  std::string Database;
  std::string User;
  std::string Origin;
  std::string ApplicationName;
  uint64_t Host = 0;
  uint32_t Ts = 0;
  double Latency = 0;
  std::string Text;  // bytes
  bool Truncated = false;
  std::string SampleError;                                    // left out when empty
  uint32_t SampleWarnings = 0;                                // left out when 0
  std::optional<RawJson> Plan;                                // left out when absent
  std::vector<RuleResult> FailedRules;                        // "FailedRules", null when empty
  std::optional<::qx::apiclient::ExplainError> ExplainError;  // left out when absent
  std::string ConnectionId;                                   // left out when empty
  std::map<std::string, std::string> Internal;  // never in JSON (capture-agent link only)
  std::string TextEmptyReason;                  // left out when empty

  bool CanExplain() const { return !Truncated && SampleError.empty() && !Text.empty(); }
};

// ---- records of operations the agent does not call ----

struct Agent {
  std::string AgentName;  // "agent"
  uint64_t OsHost = 0;
  uint64_t TargetHost = 0;
  std::string Version;
  std::string CurrentVersion;
  std::string CdnPath;
  std::string Checksum;
  std::string ChecksumSha256;
  bool AutoUpgrade = false;
  bool IsSupervisor = false;
  bool Running = false;
  bool Enabled = false;
  bool Active = false;
  bool NeedsRestart = false;
  int64_t CommandsPending = 0;
  std::string Status;
  uint32_t LastSuccessTs = 0;
  uint32_t LastErrorTs = 0;
  std::string LastErrorDesc;
  std::string LastErrorEvent;
  uint32_t LastSeen = 0;
  StringMap Config;  // left out when empty
};

struct AgentList {
  std::vector<Agent> Data;
  int64_t Expires = 0;  // left out when 0
};

struct Command {
  uint64_t Id = 0;
  std::string CommandText;  // "command"
  std::string Result;
};

struct HostAgents {
  ::qx::apiclient::Host Host;
  std::vector<Agent> Agents;
};

struct HostAgentsRequest {
  uint64_t Parent = 0;  // left out when 0
  std::vector<HostAgents> Data;
};

struct ApiResult {
  int64_t StatusCode = 0;
  std::string Description;  // left out when empty
};

struct HostAgentsResponse {
  std::vector<HostAgents> Data;
  std::vector<ApiResult> Results;
};

struct MetricPoint {
  uint32_t X = 0;
  double Y = 0;
};

struct MetricSeries {
  std::string Name;
  uint32_t StartTs = 0;
  std::vector<MetricPoint> Points;
};

struct HostMetrics {
  uint64_t Host = 0;
  std::vector<MetricSeries> Metrics;
};

struct DeadlockSample {
  uint64_t Query = 0;
  std::string Text;  // bytes
};

struct Deadlock {
  uint64_t Id = 0;
  uint64_t Host = 0;
  uint32_t Ts = 0;
  std::string HostType;
  std::string DatabaseName;             // left out when empty
  std::string DatabaseVersion;          // left out when empty
  std::string Details;                  // bytes
  std::vector<uint64_t> Queries;        // left out when empty
  std::vector<DeadlockSample> Samples;  // left out when empty
};

struct HostID {
  int64_t ID = 0;
  std::string Hash;
  uint32_t Env = 0;
};

struct WaitTypeExclusions {
  std::vector<std::string> Data;
};

struct WaitTypeParams {
  std::string HostType;
  std::string DBName;
  std::string DBVersion;
};

struct SampleFilter {
  uint64_t Query = 0;
  std::vector<uint64_t> Hosts;
  uint32_t From = 0;
  uint32_t Until = 0;
  bool NestText = false;
  int64_t Limit = 0;
};

// ---- JSON forms ----

void WriteJson(JsonWriter& w, const Event& v);
void WriteJson(JsonWriter& w, const Assert& v);
void WriteJson(JsonWriter& w, const AgentTaskStatus& v);
void WriteJson(JsonWriter& w, const AgentStatus& v);
void WriteJson(JsonWriter& w, const AgentFeature& v);
void WriteJson(JsonWriter& w, const ConfigElem& v);
void WriteJson(JsonWriter& w, const ConfigData& v);
void WriteJson(JsonWriter& w, const Host& v);
void WriteJson(JsonWriter& w, const Tag& v);
void WriteJson(JsonWriter& w, const TagsPayload& v);
void WriteJson(JsonWriter& w, const Query& v);
void WriteJson(JsonWriter& w, const RuleResult& v);
void WriteJson(JsonWriter& w, const ExplainError& v);
void WriteJson(JsonWriter& w, const QuerySample& v);
void WriteJson(JsonWriter& w, const Agent& v);
void WriteJson(JsonWriter& w, const Command& v);
void WriteJson(JsonWriter& w, const HostAgents& v);
void WriteJson(JsonWriter& w, const HostAgentsRequest& v);
void WriteJson(JsonWriter& w, const MetricPoint& v);
void WriteJson(JsonWriter& w, const MetricSeries& v);
void WriteJson(JsonWriter& w, const HostMetrics& v);
void WriteJson(JsonWriter& w, const DeadlockSample& v);
void WriteJson(JsonWriter& w, const Deadlock& v);
void WriteJson(JsonWriter& w, const StringMap& v);  // null when empty
void WriteJson(JsonWriter& w, const RawJson& v);
void WriteJson(JsonWriter& w, const std::string& v);
void WriteJson(JsonWriter& w, uint64_t v);

// A list: null when empty.
template <class T>
void WriteJson(JsonWriter& w, const std::vector<T>& v) {
  if (v.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& e : v) WriteJson(w, e);
  w.EndArray();
}

template <class T>
runtime::Result<std::string> EncodeJson(const T& v) {
  JsonWriter w;
  WriteJson(w, v);
  return std::move(w).Finish();
}

// Decoders of reply records from one JSON value (the text of a value, as the reply holds
// it). Keys match exactly, else without regard to case; unknown keys are ignored; a value of
// the wrong type gives Go's "json: cannot unmarshal ..." error after the rest is filled.
runtime::Status DecodeJson(std::string_view json, StringMap* out);
runtime::Status DecodeJson(std::string_view json, std::map<std::string, int64_t>* out);
runtime::Status DecodeJson(std::string_view json, Host* out);
runtime::Status DecodeJson(std::string_view json, std::vector<Host>* out);  // {"data": [...]}
runtime::Status DecodeJson(std::string_view json, AgentList* out);
runtime::Status DecodeJson(std::string_view json, std::vector<Command>* out);  // {"data": [...]}
runtime::Status DecodeJson(std::string_view json, HostAgentsResponse* out);
runtime::Status DecodeJson(std::string_view json, HostID* out);
runtime::Status DecodeJson(std::string_view json, WaitTypeExclusions* out);
runtime::Status DecodeJson(std::string_view json, std::vector<QuerySample>* out);
runtime::Status DecodeJson(std::string_view json, std::vector<HostMetrics>* out);
// An event as the fault files of the agents on one machine carry it ("digest" quoted).
runtime::Status DecodeJson(std::string_view json, Event* out);

}  // namespace qx::apiclient
