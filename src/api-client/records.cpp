#include "api-client/records.h"

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/gofmt/gofmt.h"

namespace qx::apiclient {

using runtime::Error;
using runtime::Status;

// ---- encoding ----

namespace {

void KeyString(JsonWriter& w, std::string_view k, std::string_view v) {
  w.Key(k);
  w.String(v);
}
void KeyUint(JsonWriter& w, std::string_view k, uint64_t v) {
  w.Key(k);
  w.Uint(v);
}
void KeyInt(JsonWriter& w, std::string_view k, int64_t v) {
  w.Key(k);
  w.Int(v);
}
void KeyFloat(JsonWriter& w, std::string_view k, double v) {
  w.Key(k);
  w.Float(v);
}
void KeyBool(JsonWriter& w, std::string_view k, bool v) {
  w.Key(k);
  w.Bool(v);
}
template <class T>
void KeyList(JsonWriter& w, std::string_view k, const std::vector<T>& v) {
  w.Key(k);
  WriteJson(w, v);
}
// Left out when empty / zero / false.
void OptString(JsonWriter& w, std::string_view k, std::string_view v) {
  if (!v.empty()) KeyString(w, k, v);
}
void OptUint(JsonWriter& w, std::string_view k, uint64_t v) {
  if (v != 0) KeyUint(w, k, v);
}
void OptBool(JsonWriter& w, std::string_view k, bool v) {
  if (v) KeyBool(w, k, v);
}
void OptMap(JsonWriter& w, std::string_view k, const StringMap& v) {
  if (!v.empty()) {
    w.Key(k);
    WriteJson(w, v);
  }
}

}  // namespace

void WriteJson(JsonWriter& w, const std::string& v) { w.String(v); }
void WriteJson(JsonWriter& w, uint64_t v) { w.Uint(v); }
void WriteJson(JsonWriter& w, const RawJson& v) { w.Raw(v.text); }

void WriteJson(JsonWriter& w, const StringMap& v) {
  if (v.empty()) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [k, e] : v) KeyString(w, k, e);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Event& v) {
  w.BeginObject();
  KeyUint(w, "start", v.Start);
  KeyString(w, "uuid", v.UUID);
  KeyUint(w, "host", v.Host);
  KeyString(w, "type", v.Type);
  OptString(w, "category", v.Category);
  KeyString(w, "group", v.Group);
  KeyString(w, "metric", v.Metric);
  KeyFloat(w, "duration", v.Duration);
  KeyString(w, "level", v.Level);
  KeyFloat(w, "score", v.Score);
  w.Key("digest");
  w.UintText(v.Digest);
  KeyString(w, "message", v.Message);
  KeyString(w, "meta", v.Meta);
  OptString(w, "action", v.Action);
  OptUint(w, "alert", v.Alert);
  OptBool(w, "internal", v.Internal);
  OptBool(w, "resolved", v.Resolved);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Assert& v) {
  w.BeginObject();
  KeyUint(w, "id", v.ID);
  KeyUint(w, "host", v.Host);
  KeyUint(w, "assertType", v.AssertType);
  KeyUint(w, "checkTs", v.CheckTs);
  KeyUint(w, "lastSeen", v.LastSeen);
  KeyBool(w, "passed", v.Passed);
  KeyUint(w, "suppressed", v.Suppressed);
  KeyUint(w, "userSuppressed", v.UserSuppressed);
  KeyString(w, "condition", v.Condition);
  KeyString(w, "message", v.Message);
  KeyString(w, "severity", v.Severity);
  OptUint(w, "objectsID", v.ObjectsID);
  if (!v.Objects.empty()) {
    w.Key("objects");
    w.Raw(v.Objects.text);
  }
  w.EndObject();
}

void WriteJson(JsonWriter& w, const AgentTaskStatus& v) {
  w.BeginObject();
  KeyString(w, "name", v.Name);
  KeyString(w, "status", v.Status);
  KeyString(w, "event", v.Event);
  KeyUint(w, "ts", v.Ts);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const AgentStatus& v) {
  w.BeginObject();
  KeyInt(w, "pid", v.Pid);
  KeyString(w, "version", v.Version);
  KeyUint(w, "started", v.Started);
  KeyString(w, "sha", v.Sha);
  KeyUint(w, "ts", v.Ts);
  KeyList(w, "tasks", v.Tasks);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const AgentFeature& v) {
  w.BeginObject();
  KeyString(w, "name", v.Name);
  KeyString(w, "description", v.Description);
  KeyString(w, "state", v.State);
  KeyString(w, "severity", v.Severity);
  KeyString(w, "extra", v.StateExtra);
  OptMap(w, "attributes", v.Attributes);
  KeyUint(w, "ts", v.Ts);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ConfigElem& v) {
  w.BeginObject();
  w.Key("value");
  if (v.Value) {
    w.String(*v.Value);
  } else {
    w.Null();
  }
  OptString(w, "source", v.Source);
  OptBool(w, "sensitive", v.Sensitive);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ConfigData& v) {
  w.BeginObject();
  w.Key("Elems");
  if (v.Elems.empty()) {
    w.Null();
  } else {
    w.BeginObject();
    for (const auto& [k, e] : v.Elems) {
      w.Key(k);
      WriteJson(w, e);
    }
    w.EndObject();
  }
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Host& v) {
  w.BeginObject();
  KeyUint(w, "id", v.ID);
  KeyString(w, "uuid", v.UUID);
  KeyUint(w, "created", v.Created);
  KeyUint(w, "updated", v.Updated);
  KeyUint(w, "deleted", v.Deleted);
  KeyUint(w, "lastSeen", v.LastSeen);
  KeyUint(w, "parent", v.Parent);
  KeyUint(w, "cluster", v.Cluster);
  KeyString(w, "name", v.Name);
  if (v.DisplayName) KeyString(w, "displayName", *v.DisplayName);
  KeyList(w, "bindings", v.Bindings);
  KeyString(w, "type", v.Type);
  KeyString(w, "description", v.Description);
  KeyInt(w, "status", v.Status);
  KeyList(w, "tags", v.Tags);
  KeyString(w, "os", v.Os);
  KeyString(w, "arch", v.Arch);
  OptMap(w, "options", v.Options);
  OptMap(w, "credentials", v.Credentials);
  KeyUint(w, "discovered", v.Discovered);
  KeyBool(w, "hidden", v.Hidden);
  KeyBool(w, "isNameUnique", v.IsNameUnique);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Tag& v) {
  w.BeginObject();
  KeyString(w, "key", v.Key);
  KeyString(w, "value", v.Value);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const TagsPayload& v) {
  w.BeginObject();
  KeyList(w, "additions", v.Additions);
  KeyList(w, "removals", v.Removals);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Query& v) {
  w.BeginObject();
  w.Key("id");
  w.UintText(v.Id);
  KeyUint(w, "created", v.Created);
  KeyString(w, "type", v.Type);
  KeyString(w, "digest", v.Digest);
  w.Key("tags");
  if (v.Tags.empty()) {
    w.Null();
  } else {
    w.BeginObject();
    for (const auto& [k, list] : v.Tags) {
      w.Key(k);
      WriteJson(w, list);
    }
    w.EndObject();
  }
  w.EndObject();
}

void WriteJson(JsonWriter& w, const RuleResult& v) {
  w.BeginObject();
  KeyString(w, "id", v.Id);
  OptString(w, "message", v.Message);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ExplainError& v) {
  w.BeginObject();
  KeyInt(w, "code", v.Code);
  KeyString(w, "codeStr", v.CodeStr);
  KeyString(w, "message", v.Message);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const QuerySample& v) {
  w.BeginObject();
  w.Key("query");
  w.UintText(v.Query);
  KeyString(w, "db", v.Database);
  KeyString(w, "user", v.User);
  KeyString(w, "origin", v.Origin);
  KeyString(w, "applicationName", v.ApplicationName);
  KeyUint(w, "host", v.Host);
  KeyUint(w, "ts", v.Ts);
  KeyFloat(w, "latency", v.Latency);
  w.Key("text");
  w.Bytes(v.Text);
  KeyBool(w, "truncated", v.Truncated);
  OptString(w, "sampleerror", v.SampleError);
  OptUint(w, "samplewarnings", v.SampleWarnings);
  if (v.Plan) {
    w.Key("plan");
    w.Raw(v.Plan->text);
  }
  KeyList(w, "FailedRules", v.FailedRules);
  if (v.ExplainError) {
    w.Key("explainError");
    WriteJson(w, *v.ExplainError);
  }
  OptString(w, "connectionId", v.ConnectionId);
  OptString(w, "textEmptyReason", v.TextEmptyReason);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Agent& v) {
  w.BeginObject();
  KeyString(w, "agent", v.AgentName);
  KeyUint(w, "osHost", v.OsHost);
  KeyUint(w, "targetHost", v.TargetHost);
  KeyString(w, "version", v.Version);
  KeyString(w, "currentVersion", v.CurrentVersion);
  KeyString(w, "cdnPath", v.CdnPath);
  KeyString(w, "checksum", v.Checksum);
  KeyString(w, "checksumSha256", v.ChecksumSha256);
  KeyBool(w, "autoUpgrade", v.AutoUpgrade);
  KeyBool(w, "isSupervisor", v.IsSupervisor);
  KeyBool(w, "running", v.Running);
  KeyBool(w, "enabled", v.Enabled);
  KeyBool(w, "active", v.Active);
  KeyBool(w, "needsRestart", v.NeedsRestart);
  KeyInt(w, "commandsPending", v.CommandsPending);
  KeyString(w, "status", v.Status);
  KeyUint(w, "lastSuccessTs", v.LastSuccessTs);
  KeyUint(w, "lastErrorTs", v.LastErrorTs);
  KeyString(w, "lastErrorDesc", v.LastErrorDesc);
  KeyString(w, "lastErrorEvent", v.LastErrorEvent);
  KeyUint(w, "lastSeen", v.LastSeen);
  OptMap(w, "config", v.Config);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Command& v) {
  w.BeginObject();
  KeyUint(w, "id", v.Id);
  KeyString(w, "command", v.CommandText);
  KeyString(w, "result", v.Result);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const HostAgents& v) {
  w.BeginObject();
  w.Key("host");
  WriteJson(w, v.Host);
  KeyList(w, "agents", v.Agents);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const HostAgentsRequest& v) {
  w.BeginObject();
  OptUint(w, "parent", v.Parent);
  KeyList(w, "data", v.Data);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const MetricPoint& v) {
  w.BeginObject();
  KeyUint(w, "X", v.X);
  KeyFloat(w, "Y", v.Y);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const MetricSeries& v) {
  w.BeginObject();
  KeyString(w, "name", v.Name);
  KeyUint(w, "startts", v.StartTs);
  KeyList(w, "points", v.Points);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const HostMetrics& v) {
  w.BeginObject();
  KeyUint(w, "host", v.Host);
  KeyList(w, "metrics", v.Metrics);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const DeadlockSample& v) {
  w.BeginObject();
  KeyUint(w, "query", v.Query);
  w.Key("text");
  w.Bytes(v.Text);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Deadlock& v) {
  w.BeginObject();
  KeyUint(w, "id", v.Id);
  KeyUint(w, "host", v.Host);
  KeyUint(w, "ts", v.Ts);
  KeyString(w, "hostType", v.HostType);
  OptString(w, "databaseName", v.DatabaseName);
  OptString(w, "databaseVersion", v.DatabaseVersion);
  w.Key("details");
  w.Bytes(v.Details);
  if (!v.Queries.empty()) KeyList(w, "queries", v.Queries);
  if (!v.Samples.empty()) KeyList(w, "samples", v.Samples);
  w.EndObject();
}

// ---- decoding ----

namespace {

using json = nlohmann::ordered_json;

struct Dec {
  std::optional<Error> err;
  void Fail(Error e) {
    if (!err) err = std::move(e);
  }
};

// Where a value sits, for the error texts.
struct Ctx {
  std::string_view strukt;  // empty: a plain value (map element, top level)
  std::string_view field;
};

std::string Kind(const json& v, bool with_number) {
  switch (v.type()) {
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    case json::value_t::null:
      return "null";
    default:
      return with_number ? "number " + v.dump() : "number";
  }
}

void TypeError(Dec& d, const json& v, const Ctx& c, std::string_view go_type,
               bool with_number = false) {
  std::string into = c.strukt.empty()
                         ? "Go value"
                         : "Go struct field " + std::string(c.strukt) + "." + std::string(c.field);
  d.Fail(Error("json: cannot unmarshal " + Kind(v, with_number) + " into " + into + " of type " +
               std::string(go_type)));
}

void Get(Dec& d, const json& v, std::string* out, const Ctx& c) {
  if (v.is_null()) return;
  if (!v.is_string()) return TypeError(d, v, c, "string");
  *out = v.get<std::string>();
}

void Get(Dec& d, const json& v, bool* out, const Ctx& c) {
  if (v.is_null()) return;
  if (!v.is_boolean()) return TypeError(d, v, c, "bool");
  *out = v.get<bool>();
}

void Get(Dec& d, const json& v, double* out, const Ctx& c) {
  if (v.is_null()) return;
  if (!v.is_number()) return TypeError(d, v, c, "float64");
  *out = v.get<double>();
}

template <class T>
void GetInt(Dec& d, const json& v, T* out, const Ctx& c, std::string_view go_type) {
  if (v.is_null()) return;
  if (!v.is_number()) return TypeError(d, v, c, go_type);
  if (v.is_number_float()) return TypeError(d, v, c, go_type, true);
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return TypeError(d, v, c, go_type, true);
    }
    *out = static_cast<T>(u);
    return;
  }
  int64_t i = v.get<int64_t>();
  if constexpr (std::is_unsigned_v<T>) {
    if (i < 0) return TypeError(d, v, c, go_type, true);
  } else {
    if (i < static_cast<int64_t>(std::numeric_limits<T>::min())) {
      return TypeError(d, v, c, go_type, true);
    }
  }
  if (i > static_cast<int64_t>(std::numeric_limits<T>::max())) {
    return TypeError(d, v, c, go_type, true);
  }
  *out = static_cast<T>(i);
}

void Get(Dec& d, const json& v, uint64_t* out, const Ctx& c) { GetInt(d, v, out, c, "uint64"); }
void Get(Dec& d, const json& v, uint32_t* out, const Ctx& c) { GetInt(d, v, out, c, "uint32"); }
void Get(Dec& d, const json& v, int64_t* out, const Ctx& c) { GetInt(d, v, out, c, "int"); }

// A decimal text ("id" of a Query, "query" of a QuerySample).
void GetUintText(Dec& d, const json& v, uint64_t* out, const Ctx& c) {
  if (v.is_null()) return;
  if (!v.is_string()) return TypeError(d, v, c, "uint64");
  std::string s = v.get<std::string>();
  uint64_t n = 0;
  bool ok = !s.empty() && s.size() <= 20;
  for (char ch : s) {
    if (ch < '0' || ch > '9') ok = false;
  }
  if (ok) {
    for (char ch : s) {
      uint64_t next = n * 10 + static_cast<uint64_t>(ch - '0');
      if (next / 10 != n) ok = false;
      n = next;
    }
  }
  if (!ok) {
    d.Fail(Error("json: invalid use of ,string struct tag, trying to unmarshal " + json(s).dump() +
                 " into uint64"));
    return;
  }
  *out = n;
}

void GetBytes(Dec& d, const json& v, std::string* out, const Ctx& c) {
  if (v.is_null()) {
    out->clear();
    return;
  }
  if (!v.is_string()) return TypeError(d, v, c, "[]uint8");
  auto b = Base64Decode(v.get<std::string>());
  if (!b.ok()) return d.Fail(b.error());
  *out = std::move(*b);
}

void Get(Dec& d, const json& v, RawJson* out, const Ctx&) {
  (void)d;
  out->text = v.dump();
}

void Get(Dec& d, const json& v, StringMap* out, const Ctx& c) {
  if (v.is_null()) return;
  if (!v.is_object()) return TypeError(d, v, c, "map[string]string");
  for (const auto& [k, e] : v.items()) {
    if (e.is_null()) {
      (*out)[k] = "";
    } else if (e.is_string()) {
      (*out)[k] = e.get<std::string>();
    } else {
      TypeError(d, e, Ctx{}, "string");
    }
  }
}

void Get(Dec& d, const json& v, std::optional<std::string>* out, const Ctx& c) {
  if (v.is_null()) {
    out->reset();
    return;
  }
  std::string s;
  Get(d, v, &s, c);
  if (v.is_string()) *out = std::move(s);
}

template <class T, class F>
void GetList(Dec& d, const json& v, std::vector<T>* out, const Ctx& c, std::string_view go_type,
             F each) {
  if (v.is_null()) {
    out->clear();
    return;
  }
  if (!v.is_array()) return TypeError(d, v, c, go_type);
  out->clear();
  for (const auto& e : v) {
    out->emplace_back();
    each(e, &out->back());
  }
}

void Get(Dec& d, const json& v, std::vector<std::string>* out, const Ctx& c) {
  GetList(d, v, out, c, "[]string", [&](const json& e, std::string* s) { Get(d, e, s, Ctx{}); });
}

void Get(Dec& d, const json& v, std::vector<RawJson>* out, const Ctx& c) {
  GetList(d, v, out, c, "[]interface {}", [&](const json& e, RawJson* r) { Get(d, e, r, c); });
}

struct Field {
  std::string_view key;
  std::function<void(const json&)> set;
};

// Fills a record from an object: keys match exactly, else without regard to case.
void DecodeStruct(Dec& d, const json& v, std::string_view name, const Ctx& where,
                  const std::vector<Field>& fields) {
  if (v.is_null()) return;
  if (!v.is_object()) return TypeError(d, v, where, "apiclient." + std::string(name));
  for (const auto& [k, e] : v.items()) {
    const Field* hit = nullptr;
    for (const auto& f : fields) {
      if (f.key == k) {
        hit = &f;
        break;
      }
    }
    if (!hit) {
      for (const auto& f : fields) {
        if (gofmt::EqualFold(f.key, k)) {
          hit = &f;
          break;
        }
      }
    }
    if (hit) hit->set(e);
  }
}

#define QX_F(KEY, EXPR)                                          \
  Field {                                                        \
    KEY, [&](const json& x) { Get(d, x, &(EXPR), Ctx{S, KEY}); } \
  }

void DecodeAgent(Dec& d, const json& v, Agent* a, const Ctx& where) {
  static constexpr std::string_view S = "Agent";
  DecodeStruct(d, v, S, where,
               {QX_F("agent", a->AgentName),
                QX_F("osHost", a->OsHost),
                QX_F("targetHost", a->TargetHost),
                QX_F("version", a->Version),
                QX_F("currentVersion", a->CurrentVersion),
                QX_F("cdnPath", a->CdnPath),
                QX_F("checksum", a->Checksum),
                QX_F("checksumSha256", a->ChecksumSha256),
                QX_F("autoUpgrade", a->AutoUpgrade),
                QX_F("isSupervisor", a->IsSupervisor),
                QX_F("running", a->Running),
                QX_F("enabled", a->Enabled),
                QX_F("active", a->Active),
                QX_F("needsRestart", a->NeedsRestart),
                QX_F("commandsPending", a->CommandsPending),
                QX_F("status", a->Status),
                QX_F("lastSuccessTs", a->LastSuccessTs),
                QX_F("lastErrorTs", a->LastErrorTs),
                QX_F("lastErrorDesc", a->LastErrorDesc),
                QX_F("lastErrorEvent", a->LastErrorEvent),
                QX_F("lastSeen", a->LastSeen),
                QX_F("config", a->Config)});
}

void DecodeAgents(Dec& d, const json& v, std::vector<Agent>* out, const Ctx& c) {
  GetList(d, v, out, c, "[]apiclient.Agent",
          [&](const json& e, Agent* a) { DecodeAgent(d, e, a, c); });
}

void DecodeHost(Dec& d, const json& v, Host* h, const Ctx& where) {
  static constexpr std::string_view S = "Host";
  DecodeStruct(d, v, S, where,
               {QX_F("id", h->ID),
                QX_F("uuid", h->UUID),
                QX_F("created", h->Created),
                QX_F("updated", h->Updated),
                QX_F("deleted", h->Deleted),
                QX_F("lastSeen", h->LastSeen),
                QX_F("parent", h->Parent),
                QX_F("cluster", h->Cluster),
                QX_F("name", h->Name),
                QX_F("displayName", h->DisplayName),
                QX_F("bindings", h->Bindings),
                QX_F("type", h->Type),
                QX_F("description", h->Description),
                QX_F("status", h->Status),
                QX_F("tags", h->Tags),
                QX_F("os", h->Os),
                QX_F("arch", h->Arch),
                QX_F("options", h->Options),
                QX_F("credentials", h->Credentials),
                QX_F("discovered", h->Discovered),
                QX_F("hidden", h->Hidden),
                QX_F("isNameUnique", h->IsNameUnique)});
}

void DecodeHosts(Dec& d, const json& v, std::vector<Host>* out, const Ctx& c) {
  GetList(d, v, out, c, "[]apiclient.Host",
          [&](const json& e, Host* h) { DecodeHost(d, e, h, c); });
}

void DecodeHostAgents(Dec& d, const json& v, std::vector<HostAgents>* out, const Ctx& c) {
  static constexpr std::string_view S = "HostAgents";
  GetList(d, v, out, c, "[]apiclient.HostAgents", [&](const json& e, HostAgents* ha) {
    DecodeStruct(d, e, S, c,
                 {Field{"host",
                        [&](const json& x) {
                          DecodeHost(d, x, &ha->Host, Ctx{S, "host"});
                        }},
                  Field{"agents", [&](const json& x) {
                          DecodeAgents(d, x, &ha->Agents, Ctx{S, "agents"});
                        }}});
  });
}

void DecodeSamples(Dec& d, const json& v, std::vector<QuerySample>* out, const Ctx& c) {
  static constexpr std::string_view S = "QuerySample";
  GetList(d, v, out, c, "[]apiclient.QuerySample", [&](const json& e, QuerySample* q) {
    DecodeStruct(
        d, e, S, c,
        {Field{"query",
               [&](const json& x) {
                 GetUintText(d, x, &q->Query, Ctx{S, "query"});
               }},
         QX_F("db", q->Database), QX_F("user", q->User), QX_F("origin", q->Origin),
         QX_F("applicationName", q->ApplicationName), QX_F("host", q->Host), QX_F("ts", q->Ts),
         QX_F("latency", q->Latency),
         Field{"text",
               [&](const json& x) {
                 GetBytes(d, x, &q->Text, Ctx{S, "text"});
               }},
         QX_F("truncated", q->Truncated), QX_F("sampleerror", q->SampleError),
         QX_F("samplewarnings", q->SampleWarnings),
         Field{"plan",
               [&](const json& x) {
                 if (x.is_null()) {
                   q->Plan.reset();
                 } else {
                   q->Plan = RawJson{x.dump()};
                 }
               }},
         Field{"FailedRules",
               [&](const json& x) {
                 GetList(d, x, &q->FailedRules, Ctx{S, "FailedRules"}, "[]apiclient.RuleResult",
                         [&](const json& r, RuleResult* rr) {
                           static constexpr std::string_view S2 = "RuleResult";
                           DecodeStruct(d, r, S2, Ctx{S, "FailedRules"},
                                        {Field{"id",
                                               [&](const json& y) {
                                                 Get(d, y, &rr->Id, Ctx{S2, "id"});
                                               }},
                                         Field{"message", [&](const json& y) {
                                                 Get(d, y, &rr->Message, Ctx{S2, "message"});
                                               }}});
                         });
               }},
         Field{"explainError",
               [&](const json& x) {
                 if (x.is_null()) {
                   q->ExplainError.reset();
                   return;
                 }
                 static constexpr std::string_view S2 = "ExplainError";
                 ExplainError ee;
                 DecodeStruct(d, x, S2, Ctx{S, "explainError"},
                              {Field{"code",
                                     [&](const json& y) {
                                       Get(d, y, &ee.Code, Ctx{S2, "code"});
                                     }},
                               Field{"codeStr",
                                     [&](const json& y) {
                                       Get(d, y, &ee.CodeStr, Ctx{S2, "codeStr"});
                                     }},
                               Field{"message", [&](const json& y) {
                                       Get(d, y, &ee.Message, Ctx{S2, "message"});
                                     }}});
                 q->ExplainError = ee;
               }},
         QX_F("connectionId", q->ConnectionId), QX_F("textEmptyReason", q->TextEmptyReason)});
  });
}

void DecodeMetrics(Dec& d, const json& v, std::vector<HostMetrics>* out, const Ctx& c) {
  static constexpr std::string_view S = "HostMetrics";
  static constexpr std::string_view SS = "MetricSeries";
  static constexpr std::string_view SP = "MetricPoint";
  GetList(d, v, out, c, "[]apiclient.HostMetrics", [&](const json& e, HostMetrics* hm) {
    DecodeStruct(d, e, S, c,
                 {QX_F("host", hm->Host),
                  Field{"metrics", [&](const json& x) {
                          GetList(d, x, &hm->Metrics, Ctx{S, "metrics"}, "[]apiclient.MetricSeries",
                                  [&](const json& se, MetricSeries* ms) {
                                    DecodeStruct(
                                        d, se, SS, Ctx{S, "metrics"},
                                        {Field{"name",
                                               [&](const json& y) {
                                                 Get(d, y, &ms->Name, Ctx{SS, "name"});
                                               }},
                                         Field{"startts",
                                               [&](const json& y) {
                                                 Get(d, y, &ms->StartTs, Ctx{SS, "startts"});
                                               }},
                                         Field{"points", [&](const json& y) {
                                                 GetList(
                                                     d, y, &ms->Points, Ctx{SS, "points"},
                                                     "[]apiclient.MetricPoint",
                                                     [&](const json& pe, MetricPoint* mp) {
                                                       DecodeStruct(
                                                           d, pe, SP, Ctx{SS, "points"},
                                                           {Field{"X",
                                                                  [&](const json& z) {
                                                                    Get(d, z, &mp->X, Ctx{SP, "X"});
                                                                  }},
                                                            Field{"Y", [&](const json& z) {
                                                                    Get(d, z, &mp->Y, Ctx{SP, "Y"});
                                                                  }}});
                                                     });
                                               }}});
                                  });
                        }}});
  });
}

void DecodeEvent(Dec& d, const json& v, Event* e) {
  static constexpr std::string_view S = "Event";
  DecodeStruct(
      d, v, S, Ctx{},
      {QX_F("start", e->Start), QX_F("uuid", e->UUID), QX_F("host", e->Host), QX_F("type", e->Type),
       QX_F("category", e->Category), QX_F("group", e->Group), QX_F("metric", e->Metric),
       QX_F("duration", e->Duration), QX_F("level", e->Level), QX_F("score", e->Score),
       Field{"digest",
             [&](const json& x) {
               GetUintText(d, x, &e->Digest, Ctx{S, "digest"});
             }},
       QX_F("message", e->Message), QX_F("meta", e->Meta), QX_F("action", e->Action),
       QX_F("alert", e->Alert), QX_F("internal", e->Internal), QX_F("resolved", e->Resolved)});
}

#undef QX_F

// Parses `text` and runs `fill` over the value; the first type error is returned.
template <class F>
Status Decode(std::string_view text, F fill) {
  json v = json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return Error("invalid JSON");
  Dec d;
  fill(d, v);
  if (d.err) return *d.err;
  return runtime::OkStatus();
}

}  // namespace

Status DecodeJson(std::string_view text, StringMap* out) {
  return Decode(text, [&](Dec& d, const json& v) { Get(d, v, out, Ctx{}); });
}

Status DecodeJson(std::string_view text, std::map<std::string, int64_t>* out) {
  return Decode(text, [&](Dec& d, const json& v) {
    if (v.is_null()) return;
    if (!v.is_object()) return TypeError(d, v, Ctx{}, "map[string]int");
    for (const auto& [k, e] : v.items()) {
      int64_t n = 0;
      if (e.is_null() || e.is_number_integer()) {
        Get(d, e, &n, Ctx{});
        (*out)[k] = n;
      } else {
        TypeError(d, e, Ctx{}, "int", e.is_number());
      }
    }
  });
}

Status DecodeJson(std::string_view text, Host* out) {
  return Decode(text, [&](Dec& d, const json& v) { DecodeHost(d, v, out, Ctx{}); });
}

Status DecodeJson(std::string_view text, std::vector<Host>* out) {
  return Decode(text, [&](Dec& d, const json& v) {
    DecodeStruct(d, v, "hostList", Ctx{}, {Field{"data", [&](const json& x) {
                                                   DecodeHosts(d, x, out, Ctx{"hostList", "data"});
                                                 }}});
  });
}

Status DecodeJson(std::string_view text, AgentList* out) {
  return Decode(text, [&](Dec& d, const json& v) {
    static constexpr std::string_view S = "agentList";
    DecodeStruct(d, v, S, Ctx{},
                 {Field{"data",
                        [&](const json& x) {
                          DecodeAgents(d, x, &out->Data, Ctx{S, "data"});
                        }},
                  Field{"expires", [&](const json& x) {
                          Get(d, x, &out->Expires, Ctx{S, "expires"});
                        }}});
  });
}

Status DecodeJson(std::string_view text, std::vector<Command>* out) {
  return Decode(text, [&](Dec& d, const json& v) {
    static constexpr std::string_view S = "Command";
    DecodeStruct(d, v, "commandContainer", Ctx{},
                 {Field{"data", [&](const json& x) {
                          GetList(d, x, out, Ctx{"commandContainer", "data"}, "[]apiclient.Command",
                                  [&](const json& e, Command* c) {
                                    DecodeStruct(
                                        d, e, S, Ctx{},
                                        {Field{"id",
                                               [&](const json& y) {
                                                 Get(d, y, &c->Id, Ctx{S, "id"});
                                               }},
                                         Field{"command",
                                               [&](const json& y) {
                                                 Get(d, y, &c->CommandText, Ctx{S, "command"});
                                               }},
                                         Field{"result", [&](const json& y) {
                                                 Get(d, y, &c->Result, Ctx{S, "result"});
                                               }}});
                                  });
                        }}});
  });
}

Status DecodeJson(std::string_view text, HostAgentsResponse* out) {
  return Decode(text, [&](Dec& d, const json& v) {
    static constexpr std::string_view S = "HostAgentsResponse";
    static constexpr std::string_view SR = "Result";
    DecodeStruct(d, v, S, Ctx{},
                 {Field{"data",
                        [&](const json& x) {
                          DecodeHostAgents(d, x, &out->Data, Ctx{S, "data"});
                        }},
                  Field{"results", [&](const json& x) {
                          GetList(d, x, &out->Results, Ctx{S, "results"}, "[]apiclient.Result",
                                  [&](const json& e, ApiResult* r) {
                                    DecodeStruct(
                                        d, e, SR, Ctx{},
                                        {Field{"statusCode",
                                               [&](const json& y) {
                                                 Get(d, y, &r->StatusCode, Ctx{SR, "statusCode"});
                                               }},
                                         Field{"description", [&](const json& y) {
                                                 Get(d, y, &r->Description, Ctx{SR, "description"});
                                               }}});
                                  });
                        }}});
  });
}

Status DecodeJson(std::string_view text, HostID* out) {
  return Decode(text, [&](Dec& d, const json& v) {
    static constexpr std::string_view S = "HostID";
    DecodeStruct(d, v, S, Ctx{},
                 {Field{"id",
                        [&](const json& x) {
                          Get(d, x, &out->ID, Ctx{S, "id"});
                        }},
                  Field{"hash",
                        [&](const json& x) {
                          Get(d, x, &out->Hash, Ctx{S, "hash"});
                        }},
                  Field{"env", [&](const json& x) {
                          Get(d, x, &out->Env, Ctx{S, "env"});
                        }}});
  });
}

Status DecodeJson(std::string_view text, WaitTypeExclusions* out) {
  return Decode(text, [&](Dec& d, const json& v) {
    static constexpr std::string_view S = "WaitTypeExclusions";
    DecodeStruct(d, v, S, Ctx{}, {Field{"data", [&](const json& x) {
                                          Get(d, x, &out->Data, Ctx{S, "data"});
                                        }}});
  });
}

Status DecodeJson(std::string_view text, std::vector<QuerySample>* out) {
  return Decode(text, [&](Dec& d, const json& v) { DecodeSamples(d, v, out, Ctx{}); });
}

Status DecodeJson(std::string_view text, std::vector<HostMetrics>* out) {
  return Decode(text, [&](Dec& d, const json& v) { DecodeMetrics(d, v, out, Ctx{}); });
}

Status DecodeJson(std::string_view text, Event* out) {
  return Decode(text, [&](Dec& d, const json& v) { DecodeEvent(d, v, out); });
}

}  // namespace qx::apiclient
