// Each record's fields, described once: both its JSON encoder and its decoder follow from
// the table (recordcodec.h). The order of a table is the order of the keys on the wire.
#include "api-client/records.h"

#include "api-client/recordcodec.h"

namespace qx::apiclient {

namespace recordcodec {

// Reply envelopes that only carry a list under "data".
struct HostList {
  // DecodeEnvelope fills this struct by brace initialisation and reads the result back as
  // `e.data`, so an envelope needs the list as its first member and under this name.
  std::vector<Host> data;
};
// A separate type from HostList although the shape is the same, because Record is specialised by
// type and each envelope has its own table.
struct CommandContainer {
  std::vector<Command> data;
};

// The list an envelope carries: what `out` held stays unless the reply names the list.
template <class Envelope, class T>
runtime::Status DecodeEnvelope(std::string_view text, std::vector<T>* out) {
  // The caller's list is moved in first, so a reply without "data" hands it back intact: with two
  // hosts in `out` and the text {}, both are still there afterwards. `out` must not be null, and
  // until the move back below its list is in a moved-from state.
  Envelope e{std::move(*out)};
  // The status is held rather than returned at once. An early return on error would skip the move
  // back and lose the caller's list along with whatever had been decoded. The call depends on
  // Envelope, so it is instantiated at the uses further down, after the tables have been declared.
  runtime::Status st = DecodeText(text, &e);
  *out = std::move(e.data);
  // An error can come with a partly filled list, so callers have to look at the status before they
  // rely on the contents.
  return st;
}

// The tables keep one field a line, which the formatter would pack into columns.
// clang-format off

template <>
struct Record<Event> {
  using R = Event;
  static constexpr std::string_view kName = "Event";
  // Entries are a tuple because member pointers of different types cannot share an array. The
  // plain Key entries stay in the output when empty or zero, while the OmitEmpty ones drop out.
  // The digest goes through DecimalText, so 42 is written as "42": readers that hold JSON numbers
  // as doubles would lose exact integers above 2^53.
  static constexpr auto kFields = std::tuple{
      Key("start", &R::Start),
      Key("uuid", &R::UUID),
      Key("host", &R::Host),
      Key("type", &R::Type),
      OmitEmpty("category", &R::Category),
      Key("group", &R::Group),
      Key("metric", &R::Metric),
      Key("duration", &R::Duration),
      Key("level", &R::Level),
      Key("score", &R::Score),
      Key<DecimalText>("digest", &R::Digest),
      Key("message", &R::Message),
      Key("meta", &R::Meta),
      OmitEmpty("action", &R::Action),
      OmitEmpty("alert", &R::Alert),
      OmitEmpty("internal", &R::Internal),
      OmitEmpty("resolved", &R::Resolved),
  };
};

// An ObjectsID of 0 removes its key, but an ID or Host of 0 is still written, since those use
// plain Key.
template <>
struct Record<Assert> {
  using R = Assert;
  static constexpr std::string_view kName = "Assert";
  static constexpr auto kFields = std::tuple{
      Key("id", &R::ID),
      Key("host", &R::Host),
      Key("assertType", &R::AssertType),
      Key("checkTs", &R::CheckTs),
      Key("lastSeen", &R::LastSeen),
      Key("passed", &R::Passed),
      Key("suppressed", &R::Suppressed),
      Key("userSuppressed", &R::UserSuppressed),
      Key("condition", &R::Condition),
      Key("message", &R::Message),
      Key("severity", &R::Severity),
      OmitEmpty("objectsID", &R::ObjectsID),
      OmitEmpty("objects", &R::Objects),
  };
};

// Has no list of its own on the wire; it appears as an element of "tasks" in AgentStatus.
template <>
struct Record<AgentTaskStatus> {
  using R = AgentTaskStatus;
  static constexpr std::string_view kName = "AgentTaskStatus";
  static constexpr auto kFields = std::tuple{
      Key("name", &R::Name),
      Key("status", &R::Status),
      Key("event", &R::Event),
      Key("ts", &R::Ts),
  };
};

template <>
struct Record<AgentStatus> {
  using R = AgentStatus;
  static constexpr std::string_view kName = "AgentStatus";
  // With no tasks the output holds "tasks":null, not a missing key, because the entry is a Key and
  // not an OmitEmpty.
  static constexpr auto kFields = std::tuple{
      Key("pid", &R::Pid),
      Key("version", &R::Version),
      Key("started", &R::Started),
      Key("sha", &R::Sha),
      Key("ts", &R::Ts),
      Key("tasks", &R::Tasks),
  };
};

// The wire key "extra" differs from the member StateExtra, so renaming the member does not touch
// the JSON, but editing the string does.
template <>
struct Record<AgentFeature> {
  using R = AgentFeature;
  static constexpr std::string_view kName = "AgentFeature";
  static constexpr auto kFields = std::tuple{
      Key("name", &R::Name),
      Key("description", &R::Description),
      Key("state", &R::State),
      Key("severity", &R::Severity),
      Key("extra", &R::StateExtra),
      OmitEmpty("attributes", &R::Attributes),
      Key("ts", &R::Ts),
  };
};

// The value is an optional under plain Key, so an absent value is written as null and stays
// distinct from an empty string. Host::DisplayName is also optional but uses OmitEmpty, and there
// absence removes the key.
template <>
struct Record<ConfigElem> {
  using R = ConfigElem;
  static constexpr std::string_view kName = "ConfigElem";
  static constexpr auto kFields = std::tuple{
      Key("value", &R::Value),
      OmitEmpty("source", &R::Source),
      OmitEmpty("sensitive", &R::Sensitive),
  };
};

// The key has a capital E, unlike the lower-case keys of the records around it; changing its case
// changes what is sent.
template <>
struct Record<ConfigData> {
  using R = ConfigData;
  static constexpr std::string_view kName = "ConfigData";
  static constexpr auto kFields = std::tuple{
      Key("Elems", &R::Elems),
  };
};

template <>
struct Record<Host> {
  using R = Host;
  static constexpr std::string_view kName = "Host";
  // Empty lists and empty maps differ here: "bindings" and "tags" become null, while "options" and
  // "credentials" vanish. The same table serves a single host, the hosts of HostList and the host
  // nested in HostAgents, so an edit reaches all three.
  static constexpr auto kFields = std::tuple{
      Key("id", &R::ID),
      Key("uuid", &R::UUID),
      Key("created", &R::Created),
      Key("updated", &R::Updated),
      Key("deleted", &R::Deleted),
      Key("lastSeen", &R::LastSeen),
      Key("parent", &R::Parent),
      Key("cluster", &R::Cluster),
      Key("name", &R::Name),
      OmitEmpty("displayName", &R::DisplayName),
      Key("bindings", &R::Bindings),
      Key("type", &R::Type),
      Key("description", &R::Description),
      Key("status", &R::Status),
      Key("tags", &R::Tags),
      Key("os", &R::Os),
      Key("arch", &R::Arch),
      OmitEmpty("options", &R::Options),
      OmitEmpty("credentials", &R::Credentials),
      Key("discovered", &R::Discovered),
      Key("hidden", &R::Hidden),
      Key("isNameUnique", &R::IsNameUnique),
  };
};

// Inside this table the bare Key is the codec's helper and R::Key is the string member. They do
// not clash because Record<Tag> does not derive from Tag.
template <>
struct Record<Tag> {
  using R = Tag;
  static constexpr std::string_view kName = "Tag";
  static constexpr auto kFields = std::tuple{
      Key("key", &R::Key),
      Key("value", &R::Value),
  };
};

// The two lists have different element shapes: additions are objects with "key" and "value",
// removals are bare strings.
template <>
struct Record<TagsPayload> {
  using R = TagsPayload;
  static constexpr std::string_view kName = "TagsPayload";
  static constexpr auto kFields = std::tuple{
      Key("additions", &R::Additions),
      Key("removals", &R::Removals),
  };
};

template <>
struct Record<Query> {
  using R = Query;
  static constexpr std::string_view kName = "Query";
  // The id is a number that needs DecimalText to be quoted. Digest is already a std::string here,
  // unlike Event::Digest, so plain Key suffices.
  static constexpr auto kFields = std::tuple{
      Key<DecimalText>("id", &R::Id),
      Key("created", &R::Created),
      Key("type", &R::Type),
      Key("digest", &R::Digest),
      Key("tags", &R::Tags),
  };
};

template <>
struct Record<RuleResult> {
  using R = RuleResult;
  static constexpr std::string_view kName = "RuleResult";
  static constexpr auto kFields = std::tuple{
      Key("id", &R::Id),
      OmitEmpty("message", &R::Message),
  };
};

// Code uses plain Key, so a code of 0 is still written. The whole object disappears from a
// QuerySample when its optional is absent.
template <>
struct Record<ExplainError> {
  using R = ExplainError;
  static constexpr std::string_view kName = "ExplainError";
  static constexpr auto kFields = std::tuple{
      Key("code", &R::Code),
      Key("codeStr", &R::CodeStr),
      Key("message", &R::Message),
  };
};

// `Internal` stays out: it only crosses the capture-agent link.
template <>
struct Record<QuerySample> {
  using R = QuerySample;
  static constexpr std::string_view kName = "QuerySample";
  // Text goes through Bytes because raw bytes need not be valid Unicode, which a JSON string
  // requires; the bytes "abc" become "YWJj". "query" is quoted digits but "host" is a plain
  // number. As one table drives both directions, leaving a member out also means the decoder does
  // not fill it.
  static constexpr auto kFields = std::tuple{
      Key<DecimalText>("query", &R::Query),
      Key("db", &R::Database),
      Key("user", &R::User),
      Key("origin", &R::Origin),
      Key("applicationName", &R::ApplicationName),
      Key("host", &R::Host),
      Key("ts", &R::Ts),
      Key("latency", &R::Latency),
      Key<Bytes>("text", &R::Text),
      Key("truncated", &R::Truncated),
      OmitEmpty("sampleerror", &R::SampleError),
      OmitEmpty("samplewarnings", &R::SampleWarnings),
      OmitEmpty("plan", &R::Plan),
      Key("FailedRules", &R::FailedRules),
      OmitEmpty("explainError", &R::ExplainError),
      OmitEmpty("connectionId", &R::ConnectionId),
      OmitEmpty("textEmptyReason", &R::TextEmptyReason),
  };
};

// The flags here use plain Key, so false is written out, in contrast to the flags of Event, which
// disappear when false.
template <>
struct Record<Agent> {
  using R = Agent;
  static constexpr std::string_view kName = "Agent";
  static constexpr auto kFields = std::tuple{
      Key("agent", &R::AgentName),
      Key("osHost", &R::OsHost),
      Key("targetHost", &R::TargetHost),
      Key("version", &R::Version),
      Key("currentVersion", &R::CurrentVersion),
      Key("cdnPath", &R::CdnPath),
      Key("checksum", &R::Checksum),
      Key("checksumSha256", &R::ChecksumSha256),
      Key("autoUpgrade", &R::AutoUpgrade),
      Key("isSupervisor", &R::IsSupervisor),
      Key("running", &R::Running),
      Key("enabled", &R::Enabled),
      Key("active", &R::Active),
      Key("needsRestart", &R::NeedsRestart),
      Key("commandsPending", &R::CommandsPending),
      Key("status", &R::Status),
      Key("lastSuccessTs", &R::LastSuccessTs),
      Key("lastErrorTs", &R::LastErrorTs),
      Key("lastErrorDesc", &R::LastErrorDesc),
      Key("lastErrorEvent", &R::LastErrorEvent),
      Key("lastSeen", &R::LastSeen),
      OmitEmpty("config", &R::Config),
  };
};

// A key missing from the reply leaves its member as it was, so a fresh AgentList keeps Expires at
// 0 and cannot tell a missing "expires" from one sent as 0.
template <>
struct Record<AgentList> {
  using R = AgentList;
  static constexpr std::string_view kName = "agentList";
  static constexpr auto kFields = std::tuple{
      Key("data", &R::Data),
      OmitEmpty("expires", &R::Expires),
  };
};

template <>
struct Record<Command> {
  using R = Command;
  static constexpr std::string_view kName = "Command";
  static constexpr auto kFields = std::tuple{
      Key("id", &R::Id),
      Key("command", &R::CommandText),
      Key("result", &R::Result),
  };
};

template <>
struct Record<CommandContainer> {
  using R = CommandContainer;
  static constexpr std::string_view kName = "commandContainer";
  static constexpr auto kFields = std::tuple{
      Key("data", &R::data),
  };
};

// "host" is a complete nested Host record here, whereas in Event, Assert, QuerySample, HostMetrics
// and Deadlock the same key carries a number.
template <>
struct Record<HostAgents> {
  using R = HostAgents;
  static constexpr std::string_view kName = "HostAgents";
  static constexpr auto kFields = std::tuple{
      Key("host", &R::Host),
      Key("agents", &R::Agents),
  };
};

// A Parent of 0 means the key is not sent, while an empty Data is still sent as null.
template <>
struct Record<HostAgentsRequest> {
  using R = HostAgentsRequest;
  static constexpr std::string_view kName = "HostAgentsRequest";
  static constexpr auto kFields = std::tuple{
      OmitEmpty("parent", &R::Parent),
      Key("data", &R::Data),
  };
};

template <>
struct Record<ApiResult> {
  using R = ApiResult;
  // This name is written by hand and need not match the C++ type: ApiResult goes by "Result", and
  // the envelope types start in lower case.
  static constexpr std::string_view kName = "Result";
  static constexpr auto kFields = std::tuple{
      Key("statusCode", &R::StatusCode),
      OmitEmpty("description", &R::Description),
  };
};

// Nothing in the table ties the lengths of the two lists together, so compare their sizes before
// using an index from one in the other.
template <>
struct Record<HostAgentsResponse> {
  using R = HostAgentsResponse;
  static constexpr std::string_view kName = "HostAgentsResponse";
  static constexpr auto kFields = std::tuple{
      Key("data", &R::Data),
      Key("results", &R::Results),
  };
};

template <>
struct Record<HostList> {
  using R = HostList;
  static constexpr std::string_view kName = "hostList";
  static constexpr auto kFields = std::tuple{
      Key("data", &R::data),
  };
};

// A point is an object with two capitalised keys, not a pair in an array, and both keys remain
// when their values are zero.
template <>
struct Record<MetricPoint> {
  using R = MetricPoint;
  static constexpr std::string_view kName = "MetricPoint";
  static constexpr auto kFields = std::tuple{
      Key("X", &R::X),
      Key("Y", &R::Y),
  };
};

template <>
struct Record<MetricSeries> {
  using R = MetricSeries;
  static constexpr std::string_view kName = "MetricSeries";
  static constexpr auto kFields = std::tuple{
      Key("name", &R::Name),
      Key("startts", &R::StartTs),
      Key("points", &R::Points),
  };
};

// Encoding descends from here through MetricSeries to MetricPoint, so a change to either inner
// table alters this record's output as well.
template <>
struct Record<HostMetrics> {
  using R = HostMetrics;
  static constexpr std::string_view kName = "HostMetrics";
  static constexpr auto kFields = std::tuple{
      Key("host", &R::Host),
      Key("metrics", &R::Metrics),
  };
};

// The query is a plain number here, while QuerySample writes its own as quoted digits, so the two
// forms are not interchangeable.
template <>
struct Record<DeadlockSample> {
  using R = DeadlockSample;
  static constexpr std::string_view kName = "DeadlockSample";
  static constexpr auto kFields = std::tuple{
      Key("query", &R::Query),
      Key<Bytes>("text", &R::Text),
  };
};

template <>
struct Record<Deadlock> {
  using R = Deadlock;
  static constexpr std::string_view kName = "Deadlock";
  // Queries and Samples are dropped when empty instead of becoming null, and the query numbers are
  // unquoted.
  static constexpr auto kFields = std::tuple{
      Key("id", &R::Id),
      Key("host", &R::Host),
      Key("ts", &R::Ts),
      Key("hostType", &R::HostType),
      OmitEmpty("databaseName", &R::DatabaseName),
      OmitEmpty("databaseVersion", &R::DatabaseVersion),
      Key<Bytes>("details", &R::Details),
      OmitEmpty("queries", &R::Queries),
      OmitEmpty("samples", &R::Samples),
  };
};

// ID is signed here but Host::ID is unsigned, so a value above 2^63-1 fits the latter and not this
// one.
template <>
struct Record<HostID> {
  using R = HostID;
  static constexpr std::string_view kName = "HostID";
  static constexpr auto kFields = std::tuple{
      Key("id", &R::ID),
      Key("hash", &R::Hash),
      Key("env", &R::Env),
  };
};

// Although it too holds a list under "data", callers receive this record itself, so it is decoded
// directly and not through DecodeEnvelope.
template <>
struct Record<WaitTypeExclusions> {
  using R = WaitTypeExclusions;
  static constexpr std::string_view kName = "WaitTypeExclusions";
  static constexpr auto kFields = std::tuple{
      Key("data", &R::Data),
  };
};

// clang-format on

}  // namespace recordcodec

// ---- encoding ----

void WriteJson(JsonWriter& w, const Event& v) { recordcodec::EncodeValue(w, v); }
// These overloads are what EncodeJson and the list template in the header call, so a table alone
// does not make a record encodable by callers; it needs an overload here and its declaration too.
// They must stay below the tables, since a specialisation has to be declared before the first use
// that would instantiate it.
void WriteJson(JsonWriter& w, const Assert& v) { recordcodec::EncodeValue(w, v); }
void WriteJson(JsonWriter& w, const AgentTaskStatus& v) { recordcodec::EncodeValue(w, v); }
void WriteJson(JsonWriter& w, const AgentStatus& v) { recordcodec::EncodeValue(w, v); }
void WriteJson(JsonWriter& w, const AgentFeature& v) { recordcodec::EncodeValue(w, v); }
void WriteJson(JsonWriter& w, const ConfigElem& v) { recordcodec::EncodeValue(w, v); }
void WriteJson(JsonWriter& w, const ConfigData& v) { recordcodec::EncodeValue(w, v); }
void WriteJson(JsonWriter& w, const Host& v) { recordcodec::EncodeValue(w, v); }
void WriteJson(JsonWriter& w, const Tag& v) { recordcodec::EncodeValue(w, v); }
void WriteJson(JsonWriter& w, const TagsPayload& v) { recordcodec::EncodeValue(w, v); }
void WriteJson(JsonWriter& w, const Query& v) { recordcodec::EncodeValue(w, v); }
void WriteJson(JsonWriter& w, const RuleResult& v) { recordcodec::EncodeValue(w, v); }
void WriteJson(JsonWriter& w, const ExplainError& v) { recordcodec::EncodeValue(w, v); }
void WriteJson(JsonWriter& w, const QuerySample& v) { recordcodec::EncodeValue(w, v); }
void WriteJson(JsonWriter& w, const Agent& v) { recordcodec::EncodeValue(w, v); }
void WriteJson(JsonWriter& w, const Command& v) { recordcodec::EncodeValue(w, v); }
void WriteJson(JsonWriter& w, const HostAgents& v) { recordcodec::EncodeValue(w, v); }
void WriteJson(JsonWriter& w, const HostAgentsRequest& v) { recordcodec::EncodeValue(w, v); }
void WriteJson(JsonWriter& w, const MetricPoint& v) { recordcodec::EncodeValue(w, v); }
void WriteJson(JsonWriter& w, const MetricSeries& v) { recordcodec::EncodeValue(w, v); }
void WriteJson(JsonWriter& w, const HostMetrics& v) { recordcodec::EncodeValue(w, v); }
void WriteJson(JsonWriter& w, const DeadlockSample& v) { recordcodec::EncodeValue(w, v); }
void WriteJson(JsonWriter& w, const Deadlock& v) { recordcodec::EncodeValue(w, v); }
// Maps, raw JSON, strings and numbers have no table; the codec handles these types directly.
void WriteJson(JsonWriter& w, const StringMap& v) { recordcodec::EncodeValue(w, v); }
void WriteJson(JsonWriter& w, const RawJson& v) { recordcodec::EncodeValue(w, v); }
void WriteJson(JsonWriter& w, const std::string& v) { recordcodec::EncodeValue(w, v); }
// Gives a plain number, not decimal text. A negative int passed here converts to unsigned first,
// so -1 would arrive as 18446744073709551615.
void WriteJson(JsonWriter& w, uint64_t v) { recordcodec::EncodeValue(w, v); }

// ---- decoding ----

runtime::Status DecodeJson(std::string_view text, StringMap* out) {
  return recordcodec::DecodeText(text, out);
}
runtime::Status DecodeJson(std::string_view text, std::map<std::string, int64_t>* out) {
  return recordcodec::DecodeText(text, out);
}
// The type of `out` selects the expected shape: a Host pointer wants the host object itself, a
// pointer to a list of hosts wants it wrapped in "data".
runtime::Status DecodeJson(std::string_view text, Host* out) {
  return recordcodec::DecodeText(text, out);
}
runtime::Status DecodeJson(std::string_view text, std::vector<Host>* out) {
  // The envelope is named explicitly and T is deduced from `out`. The text {"data":[{"id":7}]}
  // passes through the HostList table to the Host table and gives one host with ID 7.
  return recordcodec::DecodeEnvelope<recordcodec::HostList>(text, out);
}
runtime::Status DecodeJson(std::string_view text, AgentList* out) {
  // No envelope helper is needed, because AgentList itself models the object and keeps "expires"
  // beside the list.
  return recordcodec::DecodeText(text, out);
}
runtime::Status DecodeJson(std::string_view text, std::vector<Command>* out) {
  return recordcodec::DecodeEnvelope<recordcodec::CommandContainer>(text, out);
}
runtime::Status DecodeJson(std::string_view text, HostAgentsResponse* out) {
  return recordcodec::DecodeText(text, out);
}
runtime::Status DecodeJson(std::string_view text, HostID* out) {
  return recordcodec::DecodeText(text, out);
}
runtime::Status DecodeJson(std::string_view text, WaitTypeExclusions* out) {
  return recordcodec::DecodeText(text, out);
}
// Unlike the host and command lists, this one is a bare JSON array with no "data" around it; the
// HostMetrics list below is the same.
runtime::Status DecodeJson(std::string_view text, std::vector<QuerySample>* out) {
  return recordcodec::DecodeText(text, out);
}
runtime::Status DecodeJson(std::string_view text, std::vector<HostMetrics>* out) {
  return recordcodec::DecodeText(text, out);
}
// Uses the table that WriteJson uses, so written events can be read back. Pass a fresh Event: keys
// left out when empty are not reset, so an old Resolved of true would survive a text that omits
// "resolved".
runtime::Status DecodeJson(std::string_view text, Event* out) {
  return recordcodec::DecodeText(text, out);
}

}  // namespace qx::apiclient
