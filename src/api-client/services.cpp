/*
 * Turns typed calls on agents, hosts, queries, metrics and events into HTTP exchanges through the
 * shared client c_. A typical method checks the text it puts in the path, builds the path, wraps
 * its argument as a Body and names a Target that receives the decoded reply. A name refused by
 * CheckPathSegment returns as an error before makeRequest is reached. Methods that hand back data
 * return the Reply and the value together, so callers must look at the Reply before using the
 * value. A few methods go on to inspect a successful reply and turn it into a failure with r.Fail.
 */
#include <fmt/format.h>

#include <cctype>

#include "api-client/apiclient.h"

namespace qx::apiclient {

using runtime::Error;
using runtime::Result;
using runtime::Status;

namespace {

// Passed wherever a call has no query map; some of those calls still carry a query written
// straight into the path.
const StringMap kNoQuery;

// An empty JSON object, sent with some reads.
Body EmptyObject() { return Body::Json(std::string("{}")); }

// Pairs the value with the reply whatever the reply's outcome, so a failed exchange still yields a
// T that may be empty or zero.
template <class T>
ReplyOf<T> With(Reply r, T value) {
  return ReplyOf<T>(std::move(r), std::move(value));
}

// Runs an exchange whose reply is decoded into a fresh T.
template <class T>
ReplyOf<T> Fetch(Client* c, std::string_view method, const std::string& path, const StringMap& q,
                 const Body& body) {
  // The braces leave no plain member indeterminate, so a failed exchange returns a defined value.
  T value{};
  // The target points at the local above, so decoding must be finished when makeRequest returns:
  // the next line moves the value out.
  Reply r = c->makeRequest(method, path, q, body, Target::Into(&value));
  return With(std::move(r), std::move(value));
}

// Inserts agent and tail as they are, with no escaping, which is why callers check their names
// first. The tail brings its own slash and may end in a query: host 7, agent "db" and "/log?id=3"
// give "/hosts/7/agents/db/log?id=3".
std::string AgentPath(uint64_t host, std::string_view agent, std::string_view tail) {
  return fmt::format("/hosts/{}/agents/{}{}", host, agent, tail);
}

}  // namespace

// ---- agents ----

Reply AgentsService::CheckIn(uint64_t host, std::string_view agent, const AgentStatus& status) {
  QX_RETURN_IF_ERROR(CheckPathSegment(agent));
  return c_->makeRequest("POST", AgentPath(host, agent, "/checkin"), kNoQuery, Body::Value(status),
                         Target::None());
}

Reply AgentsService::PublishFeatures(uint64_t host, std::string_view agent,
                                     const std::vector<AgentFeature>& features) {
  QX_RETURN_IF_ERROR(CheckPathSegment(agent));
  return c_->makeRequest("POST", AgentPath(host, agent, "/features"), kNoQuery,
                         Body::Value(features), Target::None());
}

ReplyOf<StringMap> AgentsService::GetConfig(uint64_t host, std::string_view agent) {
  QX_RETURN_IF_ERROR(CheckPathSegment(agent));
  return Fetch<StringMap>(c_, "GET", AgentPath(host, agent, "/config"), kNoQuery, EmptyObject());
}

Reply AgentsService::ReportConfig(uint64_t host, std::string_view agent, const ConfigData& data) {
  QX_RETURN_IF_ERROR(CheckPathSegment(agent));
  // The caller's data is const, so masking is done on a copy and the original keeps its values.
  ConfigData masked;
  for (const auto& [name, elem] : data.Elems) {
    ConfigElem copy{elem.Value, elem.Source, elem.Sensitive};
    // Matches names that start with "secret-", which has seven characters, hence the size test. An
    // absent or empty value is left alone, so the report still shows that nothing was set.
    if (name.size() > 6 && name.rfind("secret-", 0) == 0 && elem.Value && !elem.Value->empty()) {
      copy.Value = "secret";
    }
    masked.Elems.emplace(name, std::move(copy));
  }
  // Gives the reply body somewhere to be decoded; its contents are dropped and the caller gets the
  // Reply alone.
  StringMap ignored;
  return c_->makeRequest("PUT", AgentPath(host, agent, "/config/current?version=1"), kNoQuery,
                         Body::Value(masked), Target::Into(&ignored));
}

Reply AgentsService::SendProfile(uint64_t host, std::string_view agent, std::string_view profile,
                                 std::string_view bytes) {
  QX_RETURN_IF_ERROR(CheckPathSegment(agent));
  QX_RETURN_IF_ERROR(CheckPathSegment(profile));
  JsonWriter w;
  // The profile is written as one JSON value, so the request body is JSON and not the raw bytes.
  w.Bytes(bytes);
  return c_->makeRequest("POST", AgentPath(host, agent, "/profiles/" + std::string(profile)),
                         kNoQuery, Body::Json(std::move(w).Finish()), Target::None());
}

ReplyOf<AgentList> AgentsService::List(uint64_t host, std::string_view bin_set) {
  std::string path = fmt::format("/hosts/{}/agents", host);
  // The name goes into the path text by hand and so has to be escaped here. An empty one leaves
  // the parameter out altogether.
  if (!bin_set.empty()) path += "?binSet=" + QueryEscape(bin_set);
  return Fetch<AgentList>(c_, "GET", path, kNoQuery, Body::None());
}

ReplyOf<StringMap> AgentsService::Put(uint64_t host, const std::vector<Agent>& agents) {
  return Fetch<StringMap>(c_, "PUT", fmt::format("/hosts/{}/agents", host), kNoQuery,
                          Body::Value(agents));
}

ReplyOf<std::vector<Command>> AgentsService::ListCommands(uint64_t host, std::string_view agent) {
  QX_RETURN_IF_ERROR(CheckPathSegment(agent));
  return Fetch<std::vector<Command>>(c_, "GET", AgentPath(host, agent, "/commands"), kNoQuery,
                                     Body::None());
}

Reply AgentsService::UpdateCommand(uint64_t host, std::string_view agent, const Command& command) {
  QX_RETURN_IF_ERROR(CheckPathSegment(agent));
  // The id in the path is taken from the command itself, so path and body cannot disagree about
  // which command is updated.
  return c_->makeRequest("PUT", AgentPath(host, agent, fmt::format("/commands/{}", command.Id)),
                         kNoQuery, Body::Value(command), Target::None());
}

ReplyOf<StringMap> AgentsService::SetConfig(uint64_t host, std::string_view agent,
                                            const StringMap& config) {
  QX_RETURN_IF_ERROR(CheckPathSegment(agent));
  return Fetch<StringMap>(c_, "PUT", AgentPath(host, agent, "/config"), kNoQuery,
                          Body::Value(config));
}

ReplyOf<StringMap> AgentsService::GetCurrentConfig(uint64_t host, std::string_view agent) {
  QX_RETURN_IF_ERROR(CheckPathSegment(agent));
  return Fetch<StringMap>(c_, "GET", AgentPath(host, agent, "/config/current"), kNoQuery,
                          EmptyObject());
}

Reply AgentsService::SendLog(uint64_t host, std::string_view agent, int64_t id,
                             std::shared_ptr<Reader> log) {
  QX_RETURN_IF_ERROR(CheckPathSegment(agent));
  // The reader is moved into the stream, so this method keeps no reference to it once the request
  // body is built.
  return c_->makeRequest("POST", AgentPath(host, agent, fmt::format("/log?id={}", id)), kNoQuery,
                         Body::Of(Stream{std::move(log), "text/plain", "", true}), Target::None());
}

ReplyOf<std::string> AgentsService::GetStorageValue(uint64_t host, std::string_view agent,
                                                    std::string_view key) {
  QX_RETURN_IF_ERROR(CheckPathSegment(agent));
  QX_RETURN_IF_ERROR(CheckPathSegment(key));
  std::string value;
  // A raw target collects the reply bytes in the string instead of decoding JSON. The string is
  // returned on failure too, so an empty result does not by itself mean that the key holds an
  // empty value.
  Reply r = c_->makeRequest("GET", AgentPath(host, agent, "/storage/" + std::string(key)), kNoQuery,
                            Body::None(),
                            Target::Raw(StreamWriter{&value, "application/octet-stream", ""}));
  return With(std::move(r), std::move(value));
}

Reply AgentsService::SetStorageValue(uint64_t host, std::string_view agent, std::string_view key,
                                     std::shared_ptr<Reader> value, int64_t expires) {
  QX_RETURN_IF_ERROR(CheckPathSegment(agent));
  QX_RETURN_IF_ERROR(CheckPathSegment(key));
  StringMap q;
  // Zero sends no expires parameter; other numbers, negative ones included, are sent in decimal.
  if (expires != 0) q["expires"] = std::to_string(expires);
  return c_->makeRequest("PUT", AgentPath(host, agent, "/storage/" + std::string(key)), q,
                         Body::Of(Stream{std::move(value), "application/octet-stream", "", false}),
                         Target::None());
}

Reply AgentsService::DeleteStorageValue(uint64_t host, std::string_view agent,
                                        std::string_view key) {
  QX_RETURN_IF_ERROR(CheckPathSegment(agent));
  QX_RETURN_IF_ERROR(CheckPathSegment(key));
  return c_->makeRequest("DELETE", AgentPath(host, agent, "/storage/" + std::string(key)), kNoQuery,
                         Body::None(), Target::None());
}

// ---- asserts, events ----

Reply AssertsService::Create(const std::vector<Assert>& asserts) {
  return c_->makeRequest("POST", "/asserts/asserts", kNoQuery, Body::Value(asserts),
                         Target::None());
}

Reply EventsService::Create(Event& event) {
  // Writes to the caller's event, so the group filled in here is still set after the call.
  if (event.Group.empty()) event.Group = "system";
  return c_->makeRequest("POST", "/events", kNoQuery, Body::Value(event), Target::None());
}

// ---- hosts ----

ReplyOf<std::vector<Host>> HostsService::List(const std::vector<StringMap>& filters) {
  StringMap q;
  for (const auto& f : filters) {
    // The filters are merged into one query and a later one wins on the same key: {a:1} followed
    // by {a:2} sends a=2. An empty list sends no parameters.
    for (const auto& [k, v] : f) q[k] = v;
  }
  return Fetch<std::vector<Host>>(c_, "GET", "/hosts", q, EmptyObject());
}

Reply HostsService::PutConfig(uint64_t host, const StringMap& config) {
  return c_->makeRequest("PUT", fmt::format("/hosts/{}/config", host), kNoQuery,
                         Body::Value(config), Target::None());
}

ReplyOf<StringMap> HostsService::GetCredentials(uint64_t host, std::string_view type) {
  if (type.empty()) return Error("empty host type");
  // The type ends up in the query, but it is inserted without escaping, so it has to pass the same
  // check as a path segment.
  QX_RETURN_IF_ERROR(CheckPathSegment(type));
  return Fetch<StringMap>(c_, "GET", fmt::format("/hosts/{}/credentials?type={}", host, type),
                          kNoQuery, EmptyObject());
}

Reply HostsService::SetCredentials(uint64_t host, std::string_view type,
                                   const StringMap& credentials) {
  if (type.empty()) return Error("empty host type");
  QX_RETURN_IF_ERROR(CheckPathSegment(type));
  return c_->makeRequest("PUT", fmt::format("/hosts/{}/credentials?type={}", host, type), kNoQuery,
                         Body::Value(credentials), Target::None());
}

Reply HostsService::ModifyPropertiesBody(uint64_t host, Body body) {
  // The body is passed on as the caller built it, with no encoding step here.
  return c_->makeRequest("PUT", fmt::format("/hosts/{}", host), kNoQuery, body, Target::None());
}

Reply HostsService::ReportVariables(uint64_t host, const StringMap& variables) {
  return c_->makeRequest("PUT", fmt::format("/hosts/{}/variables", host), kNoQuery,
                         Body::Value(variables), Target::None());
}

// Sends the trimmed name and returns the number the server gives under "cluster". Failures return
// 0, but 0 is also an accepted answer, so the Reply is what tells them apart.
ReplyOf<int64_t> HostsService::SetCluster(uint64_t host, std::string_view name) {
  const char* ws = " \t\n\r\v\f";
  size_t b = name.find_first_not_of(ws);
  // A blank name has no first character to find, and substr at npos would throw, so it becomes an
  // empty view. Otherwise both ends exist: for "  ab " b is 2, the last kept index is 3 and the
  // length is 3 - 2 + 1 = 2.
  std::string_view trimmed = b == std::string_view::npos
                                 ? std::string_view()
                                 : name.substr(b, name.find_last_not_of(ws) - b + 1);
  JsonWriter w;
  w.BeginObject();
  w.Key("name");
  w.String(trimmed);
  w.EndObject();
  std::map<std::string, int64_t> reply;
  Reply r = c_->makeRequest("PUT", fmt::format("/hosts/{}/cluster", host), kNoQuery,
                            Body::Json(std::move(w).Finish()), Target::Into(&reply));
  // An exchange that already failed keeps its own error; the checks below would replace it with a
  // less useful one.
  if (!r.ok()) return With<int64_t>(std::move(r), 0);
  // ok() does not imply status 200, so any other status is turned into a failure here.
  if (r.StatusCode() != 200) {
    r.Fail(Error("unexpected http status"));
    return With<int64_t>(std::move(r), 0);
  }
  auto it = reply.find("cluster");
  // A missing field and a negative number are refused alike.
  if (it == reply.end() || it->second < 0) {
    r.Fail(Error("cluster field invalid or not present"));
    return With<int64_t>(std::move(r), 0);
  }
  return With<int64_t>(std::move(r), it->second);
}

Reply HostsService::ModifyTags(uint64_t host, const TagsPayload& payload) {
  return c_->makeRequest("PUT", fmt::format("/hosts/{}/tags", host), kNoQuery, Body::Value(payload),
                         Target::None());
}

ReplyOf<Host> HostsService::Create(const Host& host) {
  return Fetch<Host>(c_, "POST", "/hosts", kNoQuery, Body::Value(host));
}

Reply HostsService::Delete(uint64_t host) {
  return c_->makeRequest("DELETE", fmt::format("/hosts/{}", host), kNoQuery, Body::None(),
                         Target::None());
}

ReplyOf<HostAgentsResponse> HostsService::RegisterMultiple(const HostAgentsRequest& request) {
  return Fetch<HostAgentsResponse>(c_, "PUT", "/hosts?multi=true", kNoQuery, Body::Value(request));
}

ReplyOf<StringMap> HostsService::GetConfig(uint64_t host) {
  return Fetch<StringMap>(c_, "GET", fmt::format("/hosts/{}/config", host), kNoQuery, Body::None());
}

// ---- queries ----

Reply QueriesService::BulkCreate(const std::vector<Query>& queries) {
  // Shares its path with Create below; PUT carries a list and POST a single query.
  return c_->makeRequest("PUT", "/queries", kNoQuery, Body::Value(queries), Target::None());
}

Reply QueriesService::AddSamples(const std::vector<QuerySample>& samples) {
  return c_->makeRequest("POST", "/queries/samples", kNoQuery, Body::Value(samples),
                         Target::None());
}

Reply QueriesService::Create(const Query& query) {
  return c_->makeRequest("POST", "/queries", kNoQuery, Body::Value(query), Target::None());
}

ReplyOf<std::vector<QuerySample>> QueriesService::ListSamples(const SampleFilter& f) {
  StringMap q;
  q["query"] = std::to_string(f.Query);
  std::string hosts;
  for (size_t i = 0; i < f.Hosts.size(); ++i) {
    // The comma goes before every element but the first, so hosts 3 and 5 become "3,5". An empty
    // list still sends a host parameter, with an empty value.
    if (i) hosts += ",";
    hosts += std::to_string(f.Hosts[i]);
  }
  q["host"] = hosts;
  q["from"] = std::to_string(f.From);
  q["until"] = std::to_string(f.Until);
  if (f.NestText) q["nest"] = "text";
  // Zero means that no limit is sent, unlike from and until, which are sent even when zero.
  if (f.Limit != 0) q["limit"] = std::to_string(f.Limit);
  return Fetch<std::vector<QuerySample>>(c_, "GET", "/queries/samples", q, Body::None());
}

// Fetches the exclusions and works out from a reply header how long they may be kept. The refresh
// time is set on success alone; after a failure it keeps whatever WaitExclusions starts with.
ReplyOf<WaitExclusions> QueriesService::GetWaitTypeExclusions(const WaitTypeParams& p) {
  StringMap q{{"hostType", p.HostType}, {"dbName", p.DBName}, {"dbVersion", p.DBVersion}};
  WaitTypeExclusions ex;
  Reply r = c_->makeRequest("GET", "/queries/waits/exclusions", q, Body::None(), Target::Into(&ex));
  WaitExclusions out;
  out.Data = std::move(ex.Data);
  if (r.ok() && r.response()) {
    // One day, which stands unless the header below gives a usable number.
    out.RefreshSeconds = 86400;
    std::string h = r.response()->Header.Get("X-QX-Wait-Exclusion-Refresh");
    static constexpr std::string_view kMaxAge = "max-age=";
    // The header must begin with exactly this text. "max-age=3600" gives 3600, while
    // "max-age=3600, public" fails the digit test and leaves the day in place.
    if (h.rfind(kMaxAge, 0) == 0) {
      std::string_view n = std::string_view(h).substr(kMaxAge.size());
      // At most eleven digits are accepted, so the number fits a long long and stoll cannot throw
      // for range. The empty case is excluded because stoll throws on it as well.
      bool digits = !n.empty() && n.size() < 12;
      // isdigit is undefined for negative values, which a plain char can hold, hence the cast.
      for (char ch : n) digits = digits && std::isdigit(static_cast<unsigned char>(ch));
      // "max-age=0" is not taken over, so the refresh time stays positive.
      if (digits && std::stoll(std::string(n)) > 0) out.RefreshSeconds = std::stoll(std::string(n));
    }
  }
  return With(std::move(r), std::move(out));
}

Reply QueriesService::AddDeadlocks(const std::vector<Deadlock>& deadlocks) {
  return c_->makeRequest("PUT", "/queries/deadlocks", kNoQuery, Body::Value(deadlocks),
                         Target::None());
}

// ---- metrics, ping, install tokens ----

Reply MetricsService::AddSeries(const std::vector<HostMetrics>& series) {
  return c_->makeRequest("POST", "/metrics/series", kNoQuery, Body::Value(series), Target::None());
}

Reply MetricsService::AddSeriesCompressed(std::string gzipped_json) {
  // The caller must pass JSON that is already gzipped: the bytes are sent as given and merely
  // labelled with that encoding.
  return c_->makeRequest(
      "POST", "/metrics/series", kNoQuery,
      Body::Of(Stream{StringReader(std::move(gzipped_json)), "application/json", "gzip", false}),
      Target::None());
}

Reply MetricsService::AddSeriesCompressed(const std::vector<HostMetrics>& series) {
  // Takes the same route as AddSeries; the overload taking a string is the one for bytes
  // compressed beforehand.
  return AddSeries(series);
}

Result<std::string> MetricsService::GetSeriesCompressed(const std::vector<HostMetrics>& series) {
  // The result has the form the string overload of AddSeriesCompressed expects, gzip around JSON.
  // An encoding error returns before anything is compressed.
  QX_ASSIGN_OR_RETURN(const std::string json, EncodeJson(series));
  return GzipBytes(json, -1);
}

Result<std::vector<HostMetrics>> MetricsService::UncompressSeries(std::string_view bytes) {
  QX_ASSIGN_OR_RETURN(const std::string raw, unGzipPayload(bytes));
  // Yields the start and end offsets of the first JSON value, and only that range is decoded:
  // offsets 2 and 10 select eight bytes from position 2.
  QX_ASSIGN_OR_RETURN(const auto ext, ScanFirstValue(raw));
  std::vector<HostMetrics> out;
  QX_RETURN_IF_ERROR(
      DecodeJson(std::string_view(raw).substr(ext.first, ext.second - ext.first), &out));
  return out;
}

namespace {
// Narrows success to status 200, so an ok reply with 204 becomes an error. A reply that had
// already failed, or that has no response object, passes through unchanged.
Reply CheckPing(Reply r) {
  if (r.ok() && r.response() && r.response()->StatusCode != 200) {
    r.Fail(Error("HTTP Status Code: " + r.response()->Status));
  }
  return r;
}
}  // namespace

Reply PingService::Ping() {
  return CheckPing(c_->makeRequest("HEAD", "/ping", kNoQuery, Body::None(), Target::None()));
}

Reply PingService::AuthPing() {
  return CheckPing(c_->makeRequest("HEAD", "/ping?auth=1", kNoQuery, Body::None(), Target::None()));
}

ReplyOf<HostIDResult> InstallTokensService::GetHostID() {
  HostID id;
  Reply r = c_->makeRequest("GET", "/installtokens", kNoQuery, Body::None(), Target::Into(&id));
  // The checks run on a successful exchange alone, so a transport or decoding error is not
  // overwritten. They form a chain, and the first one that matches gives the message.
  if (r.ok()) {
    if (id.Hash.empty()) {
      r.Fail(Error("invalid API response: blank Hash"));
    } else if (id.Hash == c_->token() && id.ID != 0) {
      r.Fail(Error("invalid API response: expected ID=0 for invariant token"));
    } else if (id.Env == 0) {
      r.Fail(Error("invalid API response: expected Env>0"));
    }
  }
  // The fields are filled in even when a check failed, so they mean something only if the Reply is
  // ok.
  return With(std::move(r), HostIDResult{id.ID, id.Hash, id.Env});
}

}  // namespace qx::apiclient
