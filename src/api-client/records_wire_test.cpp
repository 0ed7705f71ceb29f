// The exact JSON of every record the agent sends, and what every reply decoder makes of
// well-formed, partial, mistyped and unknown input.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "api-client/records.h"

namespace qx::apiclient {
namespace {

// Turns the outcome of an encoding into one string, so that successes and failures can be compared
// the same way. A failed encoding gives "error: " and the message, for example "error: json:
// unsupported value: NaN"; the result is dereferenced only after ok() has been checked.
template <class T>
std::string WireText(const T& v) {
  auto r = EncodeJson(v);
  return r.ok() ? *r : "error: " + r.error().message();
}

// `s` with each (from, to) replacement made at the first place of `from`.
std::string Edit(std::string s,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> edits) {
  // The edits run in order, and each search starts again at the front of the text as already
  // changed, so a later pair can hit what an earlier one put in. A `from` text needs enough
  // context to name one place: "name":"old" with its leading quote finds the host's name and
  // passes over displayName.
  for (const auto& [from, to] : edits) {
    size_t at = s.find(from);
    // A missing pattern returns this message in place of the edited text. The comparison then
    // fails and prints the pattern that was not found, where returning `s` unchanged could let a
    // mistyped edit pass as an expected value.
    if (at == std::string::npos) return "no " + std::string(from) + " in " + s;
    s.replace(at, from.size(), to);
  }
  return s;
}

// Gives "" for success and the message otherwise. A failed decode may already have stored part of
// the input in `out`, so the tests below compare the target as well as the message.
template <class T>
std::string DecodeError(std::string_view json, T* out) {
  auto st = DecodeJson(json, out);
  return st.ok() ? "" : st.error().message();
}

// Every quoting rule of the service in one text: <, > and & escaped, control bytes, a
// two-byte letter kept, U+2028 escaped, a stray byte replaced.
constexpr const char* kAwkward = "a<b> & \"c\"\\\n\t\x01\xc3\xa9\xe2\x80\xa8\xff";
constexpr const char* kAwkwardJson = R"("a\u003cb\u003e \u0026 \"c\"\\\n\t\u0001é\u2028\ufffd")";

// Sets the fields to values other than their defaults, so that the optional ones show up in the
// JSON. The awkward message also puts the string escaping to work inside a record, and the encoded
// result serves as input for DecodeEvent.
Event FullEvent() {
  Event e;
  e.Start = 1700000000;
  e.UUID = "u-1";
  e.Host = 42;
  e.Type = "alert";
  e.Category = "cat";
  e.Group = "db";
  e.Metric = "m.x";
  e.Duration = 1.5;
  e.Level = "warn";
  e.Score = 0.1;
  // 18446744073709551615 cannot be held by a signed 64-bit integer or exactly by a double, so a
  // detour through either type would change the expected digits.
  e.Digest = std::numeric_limits<uint64_t>::max();
  e.Message = kAwkward;
  e.Meta = "{}";
  e.Action = "act";
  e.Alert = 7;
  e.Internal = true;
  e.Resolved = true;
  return e;
}

// The optional pair here is ObjectsID and Objects: an empty Assert leaves out both keys, and this
// one must show them at the end of the object.
Assert FullAssert() {
  Assert a;
  a.ID = 1;
  a.Host = 2;
  a.AssertType = 3;
  a.CheckTs = 4;
  a.LastSeen = 5;
  a.Passed = true;
  a.Suppressed = 255;
  a.UserSuppressed = 6;
  a.Condition = "c";
  a.Message = "m";
  a.Severity = "s";
  a.ObjectsID = 9;
  a.Objects = RawJson{" {\"a\" : [1, \"<\"]} "};
  return a;
}

AgentStatus FullAgentStatus() {
  AgentStatus s;
  s.Pid = -1;
  s.Version = "1.2";
  s.Started = 10;
  s.Sha = "abc";
  s.Ts = 11;
  // The first task has an empty event and the second a filled one. Both must write the "event"
  // key, since it is not an optional field.
  s.Tasks = {{"poll", "ok", "", 12}, {"send", "failed", "timeout", 13}};
  return s;
}

AgentFeature FullFeature() {
  AgentFeature f;
  f.Name = "n";
  f.Description = "d";
  f.State = "on";
  f.Severity = "info";
  f.StateExtra = "x";
  f.Attributes = {{"b", "2"}, {"a<", "1"}};
  f.Ts = 3;
  return f;
}

ConfigData FullConfig() {
  // Three elements cover the forms a value can take. "a" has a value alone, so source and
  // sensitive are left out. "secret-x" has no value, which is written as null and not dropped. "z"
  // has an empty string, which must stay "" and not turn into null.
  ConfigData c;
  c.Elems["a"] = ConfigElem{"1", "", false};
  c.Elems["secret-x"] = ConfigElem{std::nullopt, "env", true};
  c.Elems["z"] = ConfigElem{"", "file", false};
  return c;
}

Host FullHost() {
  Host h;
  h.ID = 1;
  h.UUID = "h-1";
  h.Created = 2;
  h.Updated = 3;
  h.Deleted = 4;
  h.LastSeen = 5;
  h.Parent = 6;
  h.Cluster = 7;
  h.Name = "db1";
  // An empty display name that has been set is not the same as one never set. This host writes
  // "displayName":"", while a default Host has no such key at all.
  h.DisplayName = "";
  h.Bindings = {"b1", "b2"};
  h.Type = "mongo";
  h.Description = "MongoDB on db1";
  h.Status = -2;
  // Three kinds of raw tag: an object whose blanks are removed, a text that gains JSON quotes, and
  // an empty RawJson, which is written as null so that the array keeps three elements.
  h.Tags = {RawJson{"{ \"k\": 1 }"}, RawJson::Text("t"), RawJson{}};
  h.Os = "linux";
  h.Arch = "amd64";
  h.Options = {{"o", "1"}};
  h.Credentials = {{"u", "p"}};
  h.Discovered = 8;
  h.Hidden = true;
  h.IsNameUnique = true;
  return h;
}

QuerySample FullSample() {
  QuerySample s;
  // Written as a quoted string, unlike the host id in the same record, which is a plain number.
  s.Query = 12345678901234567890ull;
  s.Database = "shop";
  s.User = "app";
  s.Origin = "10.0.0.5:51234";
  s.ApplicationName = "checkout";
  s.Host = 42;
  s.Ts = 1700000000;
  s.Latency = 0.0123;
  // The length is given because the text starts with a zero byte; without it the string would end
  // up empty. The four bytes 00 ff fe 7b are not valid UTF-8 and must survive as base64: the first
  // three give "AP/+" and the last gives "ew==".
  s.Text = std::string("\0\xff\xfe{", 4);
  s.Truncated = true;
  s.SampleError = "e";
  s.SampleWarnings = 3;
  s.Plan = RawJson{"{\"stage\" : \"IXSCAN\"}"};
  s.FailedRules = {{"r1", ""}, {"r2", "m"}};
  s.ExplainError = ExplainError{-2, "BadValue", "no"};
  s.ConnectionId = "conn7";
  // Filled in to show that it stays out of the JSON: kFullSampleJson has no key for it.
  s.Internal = {{"collection", "orders"}};
  s.TextEmptyReason = "why";
  return s;
}

// Sets the flags to true and the numbers to distinct values, so two fields written under each
// other's keys would usually show up in the comparison. The negative CommandsPending checks that
// the sign is kept.
Agent FullAgent() {
  Agent a;
  a.AgentName = "qx-docpulse";
  a.OsHost = 1;
  a.TargetHost = 2;
  a.Version = "v1";
  a.CurrentVersion = "v0";
  a.CdnPath = "/p";
  a.Checksum = "c";
  a.ChecksumSha256 = "s";
  a.AutoUpgrade = true;
  a.IsSupervisor = true;
  a.Running = true;
  a.Enabled = true;
  a.Active = true;
  a.NeedsRestart = true;
  a.CommandsPending = -3;
  a.Status = "ok";
  a.LastSuccessTs = 4;
  a.LastErrorTs = 5;
  a.LastErrorDesc = "d";
  a.LastErrorEvent = "e";
  a.LastSeen = 6;
  a.Config = {{"k", "v"}};
  return a;
}

// Go's float texts: shortest round trip, exponent form below 1e-6 and from 1e21.
MetricSeries FloatSeries() {
  MetricSeries s;
  s.Name = "cpu";
  s.StartTs = 100;
  // The values sit on both sides of the limits. 1e20 is written out as 100000000000000000000 but
  // 1e21 as 1e+21; 0.000001 stays plain but 1e-7 does not. 5e-324 and 1.7976931348623157e308 are
  // the smallest and largest positive doubles, and -0.0 checks that the sign of zero is written.
  for (double y :
       {0.1, -2.5, 123456.789, 1e20, 1e21, 0.000001, 1e-7, 5e-324, 1.7976931348623157e308, -0.0}) {
    // The size is read before the point is added, so X counts up from 0 to 9 and identifies the
    // value when a comparison fails.
    s.Points.push_back({static_cast<uint32_t>(s.Points.size()), y});
  }
  return s;
}

Deadlock FullDeadlock() {
  Deadlock d;
  d.Id = 1;
  d.Host = 2;
  d.Ts = 3;
  d.HostType = "mongo";
  d.DatabaseName = "db";
  d.DatabaseVersion = "7.0";
  // Details and the sample text are written in base64, so the angle brackets never reach the
  // string escaping: "<x/>" becomes "PHgvPg==" and "q" becomes "cQ==". The query numbers of a
  // deadlock are plain numbers, not quoted as in a QuerySample.
  d.Details = "<x/>";
  d.Queries = {4, 5};
  d.Samples = {{4, "q"}};
  return d;
}

// Empty lists are written as null, so bindings and tags keep their keys. The display name, options
// and credentials are left out when they hold nothing. Several decoding tests edit this text to
// build what they expect.
constexpr const char* kEmptyHostJson =
    R"({"id":0,"uuid":"","created":0,"updated":0,"deleted":0,"lastSeen":0,"parent":0,"cluster":0,"name":"","bindings":null,"type":"","description":"","status":0,"tags":null,"os":"","arch":"","discovered":0,"hidden":false,"isNameUnique":false})";
constexpr const char* kFullHostJson =
    R"({"id":1,"uuid":"h-1","created":2,"updated":3,"deleted":4,"lastSeen":5,"parent":6,"cluster":7,"name":"db1","displayName":"","bindings":["b1","b2"],"type":"mongo","description":"MongoDB on db1","status":-2,"tags":[{"k":1},"t",null],"os":"linux","arch":"amd64","options":{"o":"1"},"credentials":{"u":"p"},"discovered":8,"hidden":true,"isNameUnique":true})";
// Compared with the full agent, just the config map is missing; empty strings, zeros and false
// flags are all written.
constexpr const char* kEmptyAgentJson =
    R"({"agent":"","osHost":0,"targetHost":0,"version":"","currentVersion":"","cdnPath":"","checksum":"","checksumSha256":"","autoUpgrade":false,"isSupervisor":false,"running":false,"enabled":false,"active":false,"needsRestart":false,"commandsPending":0,"status":"","lastSuccessTs":0,"lastErrorTs":0,"lastErrorDesc":"","lastErrorEvent":"","lastSeen":0})";
constexpr const char* kFullAgentJson =
    R"({"agent":"qx-docpulse","osHost":1,"targetHost":2,"version":"v1","currentVersion":"v0","cdnPath":"/p","checksum":"c","checksumSha256":"s","autoUpgrade":true,"isSupervisor":true,"running":true,"enabled":true,"active":true,"needsRestart":true,"commandsPending":-3,"status":"ok","lastSuccessTs":4,"lastErrorTs":5,"lastErrorDesc":"d","lastErrorEvent":"e","lastSeen":6,"config":{"k":"v"}})";
// The plan, the explain error, the two sample error fields, the connection id and the reason for
// an empty text have no key here. FailedRules is not optional and appears as null.
constexpr const char* kEmptySampleJson =
    R"({"query":"0","db":"","user":"","origin":"","applicationName":"","host":0,"ts":0,"latency":0,"text":"","truncated":false,"FailedRules":null})";
constexpr const char* kFullSampleJson =
    R"({"query":"12345678901234567890","db":"shop","user":"app","origin":"10.0.0.5:51234","applicationName":"checkout","host":42,"ts":1700000000,"latency":0.0123,"text":"AP/+ew==","truncated":true,"sampleerror":"e","samplewarnings":3,"plan":{"stage":"IXSCAN"},"FailedRules":[{"id":"r1"},{"id":"r2","message":"m"}],"explainError":{"code":-2,"codeStr":"BadValue","message":"no"},"connectionId":"conn7","textEmptyReason":"why"})";
constexpr const char* kFloatSeriesJson =
    R"({"name":"cpu","startts":100,"points":[{"X":0,"Y":0.1},{"X":1,"Y":-2.5},{"X":2,"Y":123456.789},{"X":3,"Y":100000000000000000000},{"X":4,"Y":1e+21},{"X":5,"Y":0.000001},{"X":6,"Y":1e-7},{"X":7,"Y":5e-324},{"X":8,"Y":1.7976931348623157e+308},{"X":9,"Y":-0}]})";

// Compares exact text, so a changed key, field order, default or omission rule shows up as a
// failure. Most records appear twice, once with defaults and once filled, because an optional
// field can only be checked by seeing it both absent and present.
TEST(RecordsWire, EveryRecordEmptyAndFull) {
  QuerySample null_plan;
  // A plan that is set but holds no JSON differs from a plan that was never set: this one writes
  // "plan":null, while a default QuerySample has no plan key.
  null_plan.Plan = RawJson{};
  Query query;
  query.Id = 5;
  query.Created = 6;
  query.Type = "find";
  query.Digest = "d";
  // A tag with no values must be written as null and not as an empty array: the result is
  // {"a":null,"b":["x","y"]}.
  query.Tags = {{"a", {}}, {"b", {"x", "y"}}};
  HostAgentsRequest request;
  request.Parent = 3;
  // One filled and one default agent under the same host check the nesting and the comma between
  // elements. The expected text is joined from the constants for the single records, so a change
  // to Host or Agent is made in one place.
  request.Data = {{FullHost(), {FullAgent(), Agent{}}}};
  // Put together from pieces because the message must be the same escaped text that the string and
  // map rows expect.
  const std::string event_json =
      std::string(
          R"({"start":1700000000,"uuid":"u-1","host":42,"type":"alert","category":"cat","group":"db","metric":"m.x","duration":1.5,"level":"warn","score":0.1,"digest":"18446744073709551615","message":)") +
      kAwkwardJson + R"(,"meta":"{}","action":"act","alert":7,"internal":true,"resolved":true})";
  // The encodings run while this table is built, before the first comparison. `got` and `want` own
  // their text, since many rows are joined from temporaries that end with the initializer.
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"Event{}", WireText(Event{}),
       R"({"start":0,"uuid":"","host":0,"type":"","group":"","metric":"","duration":0,"level":"","score":0,"digest":"0","message":"","meta":""})"},
      {"Event", WireText(FullEvent()), event_json},
      {"Assert{}", WireText(Assert{}),
       R"({"id":0,"host":0,"assertType":0,"checkTs":0,"lastSeen":0,"passed":false,"suppressed":0,"userSuppressed":0,"condition":"","message":"","severity":""})"},
      {"Assert", WireText(FullAssert()),
       R"({"id":1,"host":2,"assertType":3,"checkTs":4,"lastSeen":5,"passed":true,"suppressed":255,"userSuppressed":6,"condition":"c","message":"m","severity":"s","objectsID":9,"objects":{"a":[1,"\u003c"]}})"},
      {"AgentTaskStatus{}", WireText(AgentTaskStatus{}),
       R"({"name":"","status":"","event":"","ts":0})"},
      {"AgentStatus{}", WireText(AgentStatus{}),
       R"({"pid":0,"version":"","started":0,"sha":"","ts":0,"tasks":null})"},
      {"AgentStatus", WireText(FullAgentStatus()),
       R"({"pid":-1,"version":"1.2","started":10,"sha":"abc","ts":11,"tasks":[{"name":"poll","status":"ok","event":"","ts":12},{"name":"send","status":"failed","event":"timeout","ts":13}]})"},
      {"AgentFeature{}", WireText(AgentFeature{}),
       R"({"name":"","description":"","state":"","severity":"","extra":"","ts":0})"},
      {"AgentFeature", WireText(FullFeature()),
       R"({"name":"n","description":"d","state":"on","severity":"info","extra":"x","attributes":{"a\u003c":"1","b":"2"},"ts":3})"},
      {"ConfigElem{}", WireText(ConfigElem{}), R"({"value":null})"},
      {"ConfigData{}", WireText(ConfigData{}), R"({"Elems":null})"},
      {"ConfigData", WireText(FullConfig()),
       R"({"Elems":{"a":{"value":"1"},"secret-x":{"value":null,"source":"env","sensitive":true},"z":{"value":"","source":"file"}}})"},
      {"Host{}", WireText(Host{}), kEmptyHostJson},
      {"Host", WireText(FullHost()), kFullHostJson},
      {"Tag{}", WireText(Tag{}), R"({"key":"","value":""})"},
      {"TagsPayload{}", WireText(TagsPayload{}), R"({"additions":null,"removals":null})"},
      {"TagsPayload", WireText(TagsPayload{{{"k", "v"}, {"", ""}}, {"old"}}),
       R"({"additions":[{"key":"k","value":"v"},{"key":"","value":""}],"removals":["old"]})"},
      {"Query{}", WireText(Query{}), R"({"id":"0","created":0,"type":"","digest":"","tags":null})"},
      {"Query", WireText(query),
       R"({"id":"5","created":6,"type":"find","digest":"d","tags":{"a":null,"b":["x","y"]}})"},
      {"RuleResult{}", WireText(RuleResult{}), R"({"id":""})"},
      {"ExplainError{}", WireText(ExplainError{}), R"({"code":0,"codeStr":"","message":""})"},
      {"QuerySample{}", WireText(QuerySample{}), kEmptySampleJson},
      {"QuerySample", WireText(FullSample()), kFullSampleJson},
      {"QuerySample, empty plan", WireText(null_plan),
       R"({"query":"0","db":"","user":"","origin":"","applicationName":"","host":0,"ts":0,"latency":0,"text":"","truncated":false,"plan":null,"FailedRules":null})"},
      {"Agent{}", WireText(Agent{}), kEmptyAgentJson},
      {"Agent", WireText(FullAgent()), kFullAgentJson},
      {"Command{}", WireText(Command{}), R"({"id":0,"command":"","result":""})"},
      {"Command", WireText(Command{9, "restart", "done"}),
       R"({"id":9,"command":"restart","result":"done"})"},
      {"HostAgents{}", WireText(HostAgents{}),
       std::string(R"({"host":)") + kEmptyHostJson + R"(,"agents":null})"},
      {"HostAgentsRequest{}", WireText(HostAgentsRequest{}), R"({"data":null})"},
      {"HostAgentsRequest", WireText(request),
       std::string(R"({"parent":3,"data":[{"host":)") + kFullHostJson + R"(,"agents":[)" +
           kFullAgentJson + "," + kEmptyAgentJson + "]}]}"},
      {"MetricPoint{}", WireText(MetricPoint{}), R"({"X":0,"Y":0})"},
      {"MetricSeries{}", WireText(MetricSeries{}), R"({"name":"","startts":0,"points":null})"},
      {"MetricSeries", WireText(FloatSeries()), kFloatSeriesJson},
      {"HostMetrics{}", WireText(HostMetrics{}), R"({"host":0,"metrics":null})"},
      {"HostMetrics", WireText(HostMetrics{5, {FloatSeries()}}),
       std::string(R"({"host":5,"metrics":[)") + kFloatSeriesJson + "]}"},
      {"DeadlockSample{}", WireText(DeadlockSample{}), R"({"query":0,"text":""})"},
      {"Deadlock{}", WireText(Deadlock{}),
       R"({"id":0,"host":0,"ts":0,"hostType":"","details":""})"},
      {"Deadlock", WireText(FullDeadlock()),
       R"({"id":1,"host":2,"ts":3,"hostType":"mongo","databaseName":"db","databaseVersion":"7.0","details":"PHgvPg==","queries":[4,5],"samples":[{"query":4,"text":"cQ=="}]})"},
      {"StringMap{}", WireText(StringMap{}), "null"},
      {"StringMap", WireText(StringMap{{"k&", kAwkward}, {"a", ""}}),
       std::string(R"({"a":"","k\u0026":)") + kAwkwardJson + "}"},
      {"[]Event{}", WireText(std::vector<Event>{}), "null"},
      {"[]QuerySample", WireText(std::vector<QuerySample>{QuerySample{}, FullSample()}),
       std::string("[") + kEmptySampleJson + "," + kFullSampleJson + "]"},
      {"[]Agent", WireText(std::vector<Agent>{Agent{}}), std::string("[") + kEmptyAgentJson + "]"},
      {"RawJson{}", WireText(RawJson{}), "null"},
      {"RawJson", WireText(RawJson{" [ 1 , {\"a\" : \"&\"} ] "}), R"([1,{"a":"\u0026"}])"},
      {"string", WireText(std::string(kAwkward)), kAwkwardJson},
      {"uint64", WireText(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
  };
  // EXPECT_EQ does not stop the loop, so one run reports all rows that differ, each with its name.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// One bad value makes the whole encoding fail; no partial text comes back. JSON has no form for
// NaN or the infinities, and raw JSON is checked only when it is written, so building a record
// with broken raw text succeeds and the error appears in EncodeJson.
TEST(RecordsWire, ValuesThatCannotBeWrittenFailTheRecord) {
  Event nan_event;
  nan_event.Duration = std::nan("");
  Event inf_event;
  inf_event.Score = std::numeric_limits<double>::infinity();
  MetricSeries series;
  // The first point is valid and the second is not, and the series itself sits in a vector. The
  // error has to travel up through both lists without the point that was already handled softening
  // it.
  series.Points = {{1, 1}, {2, -std::numeric_limits<double>::infinity()}};
  Assert bad_objects;
  bad_objects.Objects = RawJson{"[1,"};
  QuerySample bad_plan;
  // A complete value followed by more text is a different failure from a cut-off one: the message
  // names the first character left over, here 'x'.
  bad_plan.Plan = RawJson{"{\"a\":1} x"};
  Host bad_tag;
  // A literal cut short counts as an unexpected end of input, with the same message as the open
  // array above.
  bad_tag.Tags = {RawJson{"tru"}};
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"NaN", WireText(nan_event), "error: json: unsupported value: NaN"},
      {"+Inf", WireText(inf_event), "error: json: unsupported value: +Inf"},
      {"-Inf in a list", WireText(std::vector<MetricSeries>{series}),
       "error: json: unsupported value: -Inf"},
      {"cut-off objects", WireText(bad_objects),
       "error: json: error calling MarshalJSON for type json.RawMessage: unexpected end of JSON "
       "input"},
      {"plan with trailing text", WireText(bad_plan),
       "error: json: error calling MarshalJSON for type json.RawMessage: invalid character 'x' "
       "after top-level value"},
      {"cut-off tag", WireText(bad_tag),
       "error: json: error calling MarshalJSON for type json.RawMessage: unexpected end of JSON "
       "input"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// ---- decoding ----

struct DecodeCase {
  // Owns its text because some inputs are joined from the constants above when the table is built.
  std::string json;
  const char* error;  // "" when the decoding succeeds
  // Compared for failing inputs too, because decoding goes on after a wrongly typed field and
  // stores the others. Without this column a lost or half-written field would go unnoticed behind
  // a correct message.
  std::string want;   // the decoded value, written out again
};

// A host with a value in every field that a reply may leave alone, clear or replace.
Host SeededHost() {
  Host h;
  h.Name = "old";
  h.DisplayName = "old";
  h.Bindings = {"old"};
  h.Tags = {RawJson::Text("old")};
  h.Options = {{"o", "old"}};
  h.Credentials = {{"c", "old"}};
  // Set to true so that a null which wrongly reset the flag to false would be seen.
  h.Hidden = true;
  return h;
}

// The encoded form of SeededHost(), and the base for the expected texts below. The two must be
// changed together, or the rows that expect an untouched host fail.
constexpr const char* kSeededHostJson =
    R"({"id":0,"uuid":"","created":0,"updated":0,"deleted":0,"lastSeen":0,"parent":0,"cluster":0,"name":"old","displayName":"old","bindings":["old"],"type":"","description":"","status":0,"tags":["old"],"os":"","arch":"","options":{"o":"old"},"credentials":{"c":"old"},"discovered":0,"hidden":true,"isNameUnique":false})";

// Decodes into a host that already holds values, which separates "left alone" from "set to the
// default". Absent keys change nothing. A null clears the display name and both lists, but leaves
// name, hidden and the options as they were. Keys match without regard to case, and the last
// duplicate wins: "Name":"n" followed by "NAME":"m" leaves "m". Unknown keys are skipped with
// whatever they contain.
TEST(RecordsWire, DecodeHost) {
  const std::string seeded = kSeededHostJson;
  // Errors do not stop the decoding, but only the first one is reported: created, updated, deleted
  // and status are all wrong in one row, and the message is about created. A number that does not
  // fit is quoted in the message, while a wrong kind of value is only named. Inside a list a bad
  // element becomes an empty string, so ["a",2,"c"] gives three entries; inside the options a bad
  // value adds no entry. These element errors name no field. Input that is not JSON leaves the
  // host untouched.
  const DecodeCase cases[] = {
      // Maps are merged into.
      {kFullHostJson, "",
       Edit(kFullHostJson,
            {{R"("credentials":{"u":"p"})", R"("credentials":{"c":"old","u":"p"})"}})},
      {"{}", "", seeded},
      {"null", "", seeded},
      {" \n{ \"Name\" : \"n\" , \"NAME\":\"m\", \"unknown\": {\"x\": [1]}, \"isnameunique\":true }",
       "",
       Edit(seeded, {{R"("name":"old")", R"("name":"m")"},
                     {R"("isNameUnique":false)", R"("isNameUnique":true)"}})},
      {R"({"name":null,"displayName":null,"bindings":null,"tags":null,"options":null,"hidden":null})",
       "",
       Edit(seeded, {{R"("displayName":"old","bindings":["old"])", R"("bindings":null)"},
                     {R"("tags":["old"])", R"("tags":null)"}})},
      {R"({"options":{"p":"1","o":null},"credentials":{}})", "",
       Edit(seeded, {{R"("options":{"o":"old"})", R"("options":{"o":"","p":"1"})"}})},
      {R"({"tags":[1.50,"a",{"b" : [true, null]},null]})", "",
       Edit(seeded, {{R"("tags":["old"])", R"("tags":[1.5,"a",{"b":[true,null]},null])"}})},
      {R"({"id":"x","name":"n"})",
       "json: cannot unmarshal string into Go struct field Host.id of type uint64",
       Edit(seeded, {{R"("name":"old")", R"("name":"n")"}})},
      {R"({"created":-1,"updated":4294967296,"deleted":1.5,"status":1.5})",
       "json: cannot unmarshal number -1 into Go struct field Host.created of type uint32", seeded},
      {R"({"updated":4294967296})",
       "json: cannot unmarshal number 4294967296 into Go struct field Host.updated of type uint32",
       seeded},
      {R"({"deleted":true})",
       "json: cannot unmarshal bool into Go struct field Host.deleted of type uint32", seeded},
      {R"({"status":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field Host.status of type int", seeded},
      {R"({"id":18446744073709551616})",
       "json: cannot unmarshal number 1.8446744073709552e+19 into Go struct field Host.id of type "
       "uint64",
       seeded},
      {R"({"status":-9223372036854775808,"id":18446744073709551615})", "",
       Edit(seeded, {{R"("id":0)", R"("id":18446744073709551615)"},
                     {R"("status":0)", R"("status":-9223372036854775808)"}})},
      {R"({"hidden":"yes"})",
       "json: cannot unmarshal string into Go struct field Host.hidden of type bool", seeded},
      {R"({"displayName":5})",
       "json: cannot unmarshal number into Go struct field Host.displayName of type string",
       seeded},
      {R"({"bindings":"b"})",
       "json: cannot unmarshal string into Go struct field Host.bindings of type []string", seeded},
      {R"({"bindings":["a",2,"c"]})", "json: cannot unmarshal number into Go value of type string",
       Edit(seeded, {{R"("bindings":["old"])", R"("bindings":["a","","c"])"}})},
      {R"({"tags":{"a":1}})",
       "json: cannot unmarshal object into Go struct field Host.tags of type []interface {}",
       seeded},
      {R"({"options":["a"]})",
       "json: cannot unmarshal array into Go struct field Host.options of type map[string]string",
       seeded},
      {R"({"options":{"a":1,"b":"2"}})",
       "json: cannot unmarshal number into Go value of type string",
       Edit(seeded, {{R"("options":{"o":"old"})", R"("options":{"b":"2","o":"old"})"}})},
      {R"({"name":["n"]})",
       "json: cannot unmarshal array into Go struct field Host.name of type string", seeded},
      {R"({"name":{}})",
       "json: cannot unmarshal object into Go struct field Host.name of type string", seeded},
      {R"({"hidden":1,"name":2})",
       "json: cannot unmarshal number into Go struct field Host.hidden of type bool", seeded},
      {"5", "json: cannot unmarshal number into Go value of type apiclient.Host", seeded},
      {R"("h")", "json: cannot unmarshal string into Go value of type apiclient.Host", seeded},
      {"[]", "json: cannot unmarshal array into Go value of type apiclient.Host", seeded},
      {"{", "invalid JSON", seeded},
      {"", "invalid JSON", seeded},
  };
  for (const auto& c : cases) {
    // A fresh seeded host for each row, so that merged options or a cleared list cannot leak into
    // the next one.
    Host h = SeededHost();
    EXPECT_EQ(DecodeError(c.json, &h), c.error) << c.json;
    EXPECT_EQ(WireText(h), c.want) << c.json;
  }
}

// The list arrives wrapped in an object under "data", and the target is the bare vector. A wrong
// outer value is therefore reported against the wrapper's type, hostList, and a wrong field inside
// an element against Host.
TEST(RecordsWire, DecodeHostList) {
  const std::string empty = kEmptyHostJson;
  // The expected text when the list is left alone: one default host named "kept". It applies when
  // "data" is absent or has the wrong type, and when the outer value is not an object.
  const std::string kept = "[" + Edit(empty, {{R"("name":"")", R"("name":"kept")"}}) + "]";
  // Null and an empty array both empty the list, which is then written as null. A new array
  // replaces the old one, and its elements start from defaults: the first host in the first row
  // has an empty name, not "kept". An element of the wrong type still takes its place, as a
  // default host.
  const DecodeCase cases[] = {
      {R"({"data":[{"id":1},{"name":"b"}]})", "",
       "[" + Edit(empty, {{R"("id":0)", R"("id":1)"}}) + "," +
           Edit(empty, {{R"("name":"")", R"("name":"b")"}}) + "]"},
      {R"({"data":null})", "", "null"},
      {R"({"Data":[]})", "", "null"},
      {R"({})", "", kept},
      {R"({"data":[5]})",
       "json: cannot unmarshal number into Go struct field hostList.data of type apiclient.Host",
       "[" + empty + "]"},
      {R"({"data":{}})",
       "json: cannot unmarshal object into Go struct field hostList.data of type []apiclient.Host",
       kept},
      {R"({"data":[{"id":"x"}]})",
       "json: cannot unmarshal string into Go struct field Host.id of type uint64",
       "[" + empty + "]"},
      {"[]", "json: cannot unmarshal array into Go value of type apiclient.hostList", kept},
  };
  for (const auto& c : cases) {
    // Starts with one named host; with an empty vector, "left alone" and "cleared" would look the
    // same.
    std::vector<Host> hosts(1);
    hosts[0].Name = "kept";
    EXPECT_EQ(DecodeError(c.json, &hosts), c.error) << c.json;
    EXPECT_EQ(WireText(hosts), c.want) << c.json;
  }
}

// Like the host list, but the wrapper also carries "expires", which may be negative. Both parts
// are checked after an error, since one can be stored when the other fails.
TEST(RecordsWire, DecodeAgentList) {
  // The row with three wrong values fixes which error is kept. The config entry comes first in the
  // input, so its message wins over those for running and expires. The agent's name is still
  // stored, and the config stays empty and is therefore left out of the expected text.
  struct Case {
    std::string json;
    const char* error;
    std::string want_data;
    int64_t want_expires;
  } cases[] = {
      {std::string(R"({"data":[)") + kFullAgentJson + "," + kEmptyAgentJson + R"(],"expires":-4})",
       "", std::string("[") + kFullAgentJson + "," + kEmptyAgentJson + "]", -4},
      {R"({"DATA":null,"Expires":2,"other":1})", "", "null", 2},
      {R"({"data":[1]})",
       "json: cannot unmarshal number into Go struct field agentList.data of type apiclient.Agent",
       std::string("[") + kEmptyAgentJson + "]", 0},
      {R"({"data":[{"config":{"a":true},"running":"no","agent":"x"}],"expires":"soon"})",
       "json: cannot unmarshal bool into Go value of type string",
       "[" + Edit(kEmptyAgentJson, {{R"("agent":"")", R"("agent":"x")"}}) + "]", 0},
      {R"({"expires":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field agentList.expires of type int",
       "null", 0},
      {"true", "json: cannot unmarshal bool into Go value of type apiclient.agentList", "null", 0},
  };
  for (const auto& c : cases) {
    // A new list for each row, so an expected 0 for Expires is the default and not a value from
    // the row before.
    AgentList list;
    EXPECT_EQ(DecodeError(c.json, &list), c.error) << c.json;
    EXPECT_EQ(WireText(list.Data), c.want_data) << c.json;
    EXPECT_EQ(list.Expires, c.want_expires) << c.json;
  }
}

// Shows where an error is placed by depth. A bad "id" is reported as Command.id, an element that
// is not an object as commandContainer.data with the element type, and a "data" that is not an
// array as the same field with the list type. The first two leave one default command behind; the
// third leaves the list empty.
TEST(RecordsWire, DecodeCommands) {
  const DecodeCase cases[] = {
      {R"({"data":[{"id":9,"command":"restart","result":""},{"ID":1,"Command":"x","RESULT":"y"}]})",
       "", R"([{"id":9,"command":"restart","result":""},{"id":1,"command":"x","result":"y"}])"},
      {R"({"data":null})", "", "null"},
      {R"({"data":[{"id":"9"}]})",
       "json: cannot unmarshal string into Go struct field Command.id of type uint64",
       R"([{"id":0,"command":"","result":""}])"},
      {R"({"data":[{"command":1}]})",
       "json: cannot unmarshal number into Go struct field Command.command of type string",
       R"([{"id":0,"command":"","result":""}])"},
      {R"({"data":[5]})",
       "json: cannot unmarshal number into Go struct field commandContainer.data of type "
       "apiclient.Command",
       R"([{"id":0,"command":"","result":""}])"},
      {R"({"data":"x"})",
       "json: cannot unmarshal string into Go struct field commandContainer.data of type "
       "[]apiclient.Command",
       "null"},
      {"[]", "json: cannot unmarshal array into Go value of type apiclient.commandContainer",
       "null"},
  };
  for (const auto& c : cases) {
    // Starts empty, so the expected "null" means that nothing was added.
    std::vector<Command> commands;
    EXPECT_EQ(DecodeError(c.json, &commands), c.error) << c.json;
    EXPECT_EQ(WireText(commands), c.want) << c.json;
  }
}

// Replies here hold two independent lists. Nested errors name the innermost record that owns the
// wrong field: a bad host inside an element is reported as HostAgents.host, not as part of
// HostAgentsResponse. The surrounding element is kept with defaults for whatever could not be
// read.
TEST(RecordsWire, DecodeHostAgentsResponse) {
  // The second result is an empty object, which must still count as a result, with status 0 and no
  // description.
  const std::string full = std::string(R"({"data":[{"host":)") + kFullHostJson + R"(,"agents":[)" +
                           kFullAgentJson +
                           R"(]}],"results":[{"statusCode":201,"description":"made"},{}]})";
  // Each expected text is the encoded data, a space, and then the results. With no results it ends
  // in that space, which is why several rows have one before the closing quote.
  const DecodeCase cases[] = {
      {full, "",
       std::string(R"([{"host":)") + kFullHostJson + R"(,"agents":[)" + kFullAgentJson +
           "]}] 201:made;0:;"},
      {R"({"data":[{"host":null,"agents":null}],"results":null})", "",
       std::string(R"([{"host":)") + kEmptyHostJson + R"(,"agents":null}] )"},
      {R"({"data":[5]})",
       "json: cannot unmarshal number into Go struct field HostAgentsResponse.data of type "
       "apiclient.HostAgents",
       std::string(R"([{"host":)") + kEmptyHostJson + R"(,"agents":null}] )"},
      {R"({"data":[{"host":5}]})",
       "json: cannot unmarshal number into Go struct field HostAgents.host of type apiclient.Host",
       std::string(R"([{"host":)") + kEmptyHostJson + R"(,"agents":null}] )"},
      {R"({"data":[{"agents":[5]}]})",
       "json: cannot unmarshal number into Go struct field HostAgents.agents of type "
       "apiclient.Agent",
       std::string(R"([{"host":)") + kEmptyHostJson + R"(,"agents":[)" + kEmptyAgentJson + "]}] "},
      {R"({"results":[{"statusCode":"x","description":"d"}]})",
       "json: cannot unmarshal string into Go struct field Result.statusCode of type int",
       "null 0:d;"},
      {R"({"results":[5]})",
       "json: cannot unmarshal number into Go struct field HostAgentsResponse.results of type "
       "apiclient.Result",
       "null 0:;"},
      {R"({"results":{}})",
       "json: cannot unmarshal object into Go struct field HostAgentsResponse.results of type "
       "[]apiclient.Result",
       "null "},
      {"1", "json: cannot unmarshal number into Go value of type apiclient.HostAgentsResponse",
       "null "},
  };
  for (const auto& c : cases) {
    HostAgentsResponse r;
    EXPECT_EQ(DecodeError(c.json, &r), c.error) << c.json;
    // Results are compared through a small text of their own, "code:description;" for each one.
    // The full reply gives "201:made;0:;", so their order and number are checked along with the
    // values.
    std::string got = WireText(r.Data) + " ";
    for (const auto& res : r.Results) {
      got += std::to_string(res.StatusCode) + ":" + res.Description + ";";
    }
    EXPECT_EQ(got, c.want) << c.json;
  }
}

// Covers the small replies that have no encoded form to compare, so fields and maps are checked
// directly. Each block has its own variables, and some of them are reused within a block to see
// what a second decoding does to earlier contents.
TEST(RecordsWire, DecodeHostIDAndExclusionsAndMaps) {
  {
    HostID id;
    EXPECT_EQ(DecodeError(R"({"id":-3,"hash":"h","env":2,"x":[]})", &id), "");
    EXPECT_EQ(id.ID, -3);
    EXPECT_EQ(id.Hash, "h");
    EXPECT_EQ(id.Env, 2u);
    HostID bad;
    // The bad number comes before the hash, so the check of "k" below proves that later fields are
    // still read. 4294967296 is one above the uint32 maximum.
    EXPECT_EQ(DecodeError(R"({"env":4294967296,"hash":"k"})", &bad),
              "json: cannot unmarshal number 4294967296 into Go struct field HostID.env of type "
              "uint32");
    EXPECT_EQ(bad.Hash, "k");
    EXPECT_EQ(DecodeError(R"({"id":1.5})", &bad),
              "json: cannot unmarshal number 1.5 into Go struct field HostID.id of type int");
    EXPECT_EQ(DecodeError(R"({"hash":1})", &bad),
              "json: cannot unmarshal number into Go struct field HostID.hash of type string");
  }
  {
    WaitTypeExclusions ex;
    EXPECT_EQ(DecodeError(R"({"Data":["a","b"]})", &ex), "");
    EXPECT_EQ(ex.Data, (std::vector<std::string>{"a", "b"}));
    // Decodes over the two entries from before. The new array replaces them completely, and it
    // keeps its length of three: the null and the wrongly typed 1 both become empty strings, but
    // only the number is an error.
    EXPECT_EQ(DecodeError(R"({"data":[null,1,"c"]})", &ex),
              "json: cannot unmarshal number into Go value of type string");
    EXPECT_EQ(ex.Data, (std::vector<std::string>{"", "", "c"}));
    EXPECT_EQ(DecodeError(R"({"data":"x"})", &ex),
              "json: cannot unmarshal string into Go struct field WaitTypeExclusions.data of type "
              "[]string");
    // A null is accepted and clears the list, which still had entries from the earlier decoding.
    EXPECT_EQ(DecodeError(R"({"data":null})", &ex), "");
    EXPECT_TRUE(ex.Data.empty());
  }
  {
    // Starts with an entry to show that decoding merges into the map. A null value is stored as 0
    // and is not an error.
    std::map<std::string, int64_t> m{{"kept", 1}};
    EXPECT_EQ(DecodeError(R"({"cluster":5,"neg":-1,"zero":null})", &m), "");
    EXPECT_EQ(
        m, (std::map<std::string, int64_t>{{"cluster", 5}, {"kept", 1}, {"neg", -1}, {"zero", 0}}));
    // A fraction or a value of the wrong kind adds no entry, as in the first row, where just "b"
    // is stored. 9223372036854775808, one above the int64 maximum, is also an error but leaves its
    // key with 0. A top-level null succeeds and adds nothing.
    struct Case {
      const char* json;
      const char* error;
      std::map<std::string, int64_t> want;
    } cases[] = {
        {R"({"a":1.5,"b":2})",
         "json: cannot unmarshal number 1.5 into Go value of type int",
         {{"b", 2}}},
        {R"({"a":"1"})", "json: cannot unmarshal string into Go value of type int", {}},
        {R"({"a":true})", "json: cannot unmarshal bool into Go value of type int", {}},
        {R"({"a":9223372036854775808})",
         "json: cannot unmarshal number 9223372036854775808 into Go value of type int",
         {{"a", 0}}},
        {"[1]", "json: cannot unmarshal array into Go value of type map[string]int", {}},
        {"null", "", {}},
        {"{\"a\":", "invalid JSON", {}},
    };
    for (const auto& c : cases) {
      // Empty for each row, so `want` lists exactly what that input stored.
      std::map<std::string, int64_t> got;
      EXPECT_EQ(DecodeError(c.json, &got), c.error) << c.json;
      EXPECT_EQ(got, c.want) << c.json;
    }
  }
  {
    StringMap m{{"kept", "1"}};
    // An existing key is overwritten, a new one added, and a null stored as an empty string, all
    // in the same pass.
    EXPECT_EQ(DecodeError(R"({"a":"x","b":null,"kept":"2"})", &m), "");
    EXPECT_EQ(m, (StringMap{{"a", "x"}, {"b", ""}, {"kept", "2"}}));
    StringMap bad;
    // Two of the three values are wrong. The message is about the first, the number, and the valid
    // entry between them is kept.
    EXPECT_EQ(DecodeError(R"({"a":1,"b":"y","c":[]})", &bad),
              "json: cannot unmarshal number into Go value of type string");
    EXPECT_EQ(bad, (StringMap{{"b", "y"}}));
    EXPECT_EQ(DecodeError("\"s\"", &bad),
              "json: cannot unmarshal string into Go value of type map[string]string");
    // Null counts as success and leaves the entry from the earlier decoding in place, as the next
    // check shows.
    EXPECT_EQ(DecodeError("null", &bad), "");
    EXPECT_EQ(bad, (StringMap{{"b", "y"}}));
  }
}

TEST(RecordsWire, DecodeSamples) {
  // Builds the expected text of one sample whose leading fields have their defaults. The fixed
  // part stops after "truncated", so `fields` must begin with a comma and include FailedRules
  // itself, since a plan would come before it and an explain error after it.
  auto one = [](std::string_view fields) {
    return std::string(
               R"({"query":"0","db":"","user":"","origin":"","applicationName":"","host":0,"ts":0,"latency":0,"text":"","truncated":false)") +
           std::string(fields) + "}";
  };
  // The same sample as kFullSampleJson with blanks inside the plan and an extra Internal key. The
  // blanks vanish when the sample is written again, and the extra key causes no error.
  const std::string full_in =
      R"([{"query":"12345678901234567890","db":"shop","user":"app","origin":"10.0.0.5:51234","applicationName":"checkout","host":42,"ts":1700000000,"latency":0.0123,"text":"AP/+ew==","truncated":true,"sampleerror":"e","samplewarnings":3,"plan":{ "stage" : "IXSCAN" },"FailedRules":[{"id":"r1"},{"id":"r2","message":"m"}],"explainError":{"code":-2,"codeStr":"BadValue","message":"no"},"connectionId":"conn7","textEmptyReason":"why","Internal":{"a":"b"}}])";
  // The query must be a string holding an unsigned 64-bit number: "18446744073709551615" is
  // accepted, while "", "-1", the next higher number and a bare 5 fail and leave 0. Text is
  // decoded from base64, where the JSON escape \n inside it is skipped: "ZmluZCB4\n" gives "find
  // x". A null plan or explain error stays unset, but an explain error of the wrong type is
  // created with defaults although it is reported.
  const DecodeCase cases[] = {
      {full_in, "", std::string("[") + kFullSampleJson + "]"},
      {R"([{}])", "", std::string("[") + kEmptySampleJson + "]"},
      {R"([{"plan":null,"explainError":null,"text":null,"FailedRules":null}])", "",
       std::string("[") + kEmptySampleJson + "]"},
      {R"([{"plan":"COLLSCAN","failedrules":[],"EXPLAINERROR":{}}])", "",
       "[" +
           one(R"(,"plan":"COLLSCAN","FailedRules":null,"explainError":{"code":0,"codeStr":"","message":""})") +
           "]"},
      {R"([{"query":"abc"}])",
       R"(json: invalid use of ,string struct tag, trying to unmarshal "abc" into uint64)",
       std::string("[") + kEmptySampleJson + "]"},
      {R"([{"query":""}])",
       R"(json: invalid use of ,string struct tag, trying to unmarshal "" into uint64)",
       std::string("[") + kEmptySampleJson + "]"},
      {R"([{"query":"18446744073709551616"}])",
       R"(json: invalid use of ,string struct tag, trying to unmarshal "18446744073709551616" into uint64)",
       std::string("[") + kEmptySampleJson + "]"},
      {R"([{"query":"-1"}])",
       R"(json: invalid use of ,string struct tag, trying to unmarshal "-1" into uint64)",
       std::string("[") + kEmptySampleJson + "]"},
      {R"([{"query":"18446744073709551615"}])", "",
       "[" + Edit(kEmptySampleJson, {{R"("query":"0")", R"("query":"18446744073709551615")"}}) +
           "]"},
      {R"([{"query":5}])",
       "json: cannot unmarshal number into Go struct field QuerySample.query of type uint64",
       std::string("[") + kEmptySampleJson + "]"},
      {R"([{"text":"!!!!"}])", "illegal base64 data at input byte 0",
       std::string("[") + kEmptySampleJson + "]"},
      {R"([{"text":"ZmluZCB4\n"}])", "",
       "[" + Edit(kEmptySampleJson, {{R"("text":"")", R"("text":"ZmluZCB4")"}}) + "]"},
      {R"([{"text":5}])",
       "json: cannot unmarshal number into Go struct field QuerySample.text of type []uint8",
       std::string("[") + kEmptySampleJson + "]"},
      {R"([{"explainError":5}])",
       "json: cannot unmarshal number into Go struct field QuerySample.explainError of type "
       "apiclient.ExplainError",
       "[" + one(R"(,"FailedRules":null,"explainError":{"code":0,"codeStr":"","message":""})") +
           "]"},
      {R"([{"explainError":{"code":"x","message":"m"}}])",
       "json: cannot unmarshal string into Go struct field ExplainError.code of type int",
       "[" + one(R"(,"FailedRules":null,"explainError":{"code":0,"codeStr":"","message":"m"})") +
           "]"},
      {R"([{"FailedRules":[5,{"id":1,"message":"m"}]}])",
       "json: cannot unmarshal number into Go struct field QuerySample.FailedRules of type "
       "apiclient.RuleResult",
       "[" + one(R"(,"FailedRules":[{"id":""},{"id":"","message":"m"}])") + "]"},
      {R"([{"FailedRules":[{"id":1}]}])",
       "json: cannot unmarshal number into Go struct field RuleResult.id of type string",
       "[" + one(R"(,"FailedRules":[{"id":""}])") + "]"},
      {R"([{"FailedRules":{}}])",
       "json: cannot unmarshal object into Go struct field QuerySample.FailedRules of type "
       "[]apiclient.RuleResult",
       std::string("[") + kEmptySampleJson + "]"},
      {R"([{"latency":"1"},{"truncated":1}])",
       "json: cannot unmarshal string into Go struct field QuerySample.latency of type float64",
       std::string("[") + kEmptySampleJson + "," + kEmptySampleJson + "]"},
      {R"([5])", "json: cannot unmarshal number into Go value of type apiclient.QuerySample",
       std::string("[") + kEmptySampleJson + "]"},
      {R"({})", "json: cannot unmarshal object into Go value of type []apiclient.QuerySample",
       "null"},
      {"null", "", "null"},
  };
  for (const auto& c : cases) {
    // An empty start, so a row expecting "null" shows that a wrong outer type, or null, created no
    // sample.
    std::vector<QuerySample> samples;
    EXPECT_EQ(DecodeError(c.json, &samples), c.error) << c.json;
    EXPECT_EQ(WireText(samples), c.want) << c.json;
  }
}

// The deepest nesting of the replies: hosts, series and points. Errors still name only the record
// and field at fault, such as MetricPoint.X, whatever the depth, and every level around the fault
// is kept.
TEST(RecordsWire, DecodeMetrics) {
  // Two rows use the order of keys to show that the first error in the input is the one reported:
  // with x before y the message is about X, and with Y first it is about Y, while the valid X of 3
  // is still stored. The lower-case row also shows that "x" and "y" match the upper-case keys. A 5
  // among the points becomes a default point after the valid one.
  const DecodeCase cases[] = {
      // "-0" is read as an integer, so its sign is lost.
      {std::string(R"([{"host":5,"metrics":[)") + kFloatSeriesJson + "]}]", "",
       std::string(R"([{"host":5,"metrics":[)") +
           Edit(kFloatSeriesJson, {{R"("Y":-0})", R"("Y":0})"}}) + "]}]"},
      {R"([{"host":1,"metrics":[{"name":"n","startts":2,"points":[{"X":1,"Y":0.5},5]}]}])",
       "json: cannot unmarshal number into Go struct field MetricSeries.points of type "
       "apiclient.MetricPoint",
       R"([{"host":1,"metrics":[{"name":"n","startts":2,"points":[{"X":1,"Y":0.5},{"X":0,"Y":0}]}]}])"},
      {R"([{"metrics":[{"points":[{"x":-1,"y":"a"}]}]}])",
       "json: cannot unmarshal number -1 into Go struct field MetricPoint.X of type uint32",
       R"([{"host":0,"metrics":[{"name":"","startts":0,"points":[{"X":0,"Y":0}]}]}])"},
      {R"([{"metrics":[{"points":[{"Y":"a","X":3}]}]}])",
       "json: cannot unmarshal string into Go struct field MetricPoint.Y of type float64",
       R"([{"host":0,"metrics":[{"name":"","startts":0,"points":[{"X":3,"Y":0}]}]}])"},
      {R"([{"metrics":[{"name":1,"startts":"2"}]}])",
       "json: cannot unmarshal number into Go struct field MetricSeries.name of type string",
       R"([{"host":0,"metrics":[{"name":"","startts":0,"points":null}]}])"},
      {R"([{"metrics":5}])",
       "json: cannot unmarshal number into Go struct field HostMetrics.metrics of type "
       "[]apiclient.MetricSeries",
       R"([{"host":0,"metrics":null}])"},
      {R"([{"metrics":[5]}])",
       "json: cannot unmarshal number into Go struct field HostMetrics.metrics of type "
       "apiclient.MetricSeries",
       R"([{"host":0,"metrics":[{"name":"","startts":0,"points":null}]}])"},
      {R"(["x"])", "json: cannot unmarshal string into Go value of type apiclient.HostMetrics",
       R"([{"host":0,"metrics":null}])"},
  };
  for (const auto& c : cases) {
    std::vector<HostMetrics> metrics;
    EXPECT_EQ(DecodeError(c.json, &metrics), c.error) << c.json;
    EXPECT_EQ(WireText(metrics), c.want) << c.json;
  }
}

TEST(RecordsWire, DecodeEvent) {
  // Uses the encoder's own output as input, which makes the first row a round trip through both
  // directions.
  const std::string full = WireText(FullEvent());
  const DecodeCase cases[] = {
      // The replacement character comes back as itself, no longer escaped.
      {full, "", Edit(full, {{R"(\ufffd)", "\xef\xbf\xbd"}})},
      {"{}", "", WireText(Event{})},
      {R"({"digest":"7","DIGEST":"8"})", "",
       R"({"start":0,"uuid":"","host":0,"type":"","group":"","metric":"","duration":0,"level":"","score":0,"digest":"8","message":"","meta":""})"},
      {R"({"digest":7})",
       "json: cannot unmarshal number into Go struct field Event.digest of type uint64",
       WireText(Event{})},
      {R"({"digest":null,"alert":-1})",
       "json: cannot unmarshal number -1 into Go struct field Event.alert of type uint32",
       WireText(Event{})},
      {R"({"duration":true})",
       "json: cannot unmarshal bool into Go struct field Event.duration of type float64",
       WireText(Event{})},
      {"[]", "json: cannot unmarshal array into Go value of type apiclient.Event",
       WireText(Event{})},
  };
  for (const auto& c : cases) {
    // A default event, so rows that expect WireText(Event{}) show that the refused value left
    // nothing behind.
    Event e;
    EXPECT_EQ(DecodeError(c.json, &e), c.error) << c.json;
    EXPECT_EQ(WireText(e), c.want) << c.json;
  }
}

}  // namespace
}  // namespace qx::apiclient
