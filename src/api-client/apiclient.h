// The cloud API client: one exchange operation (`makeRequest`) with the service's headers,
// gzip-compressed JSON bodies, a 60 s time-out, refused redirects, a read-only mode and
// traffic counters, and the service objects built on it.
//
//   apiclient::SetBaseURI(api_uri);                  // before NewClient
//   auto api = apiclient::NewClient(api_token);
//   api->SetLog(apiclient::LevelledLogger());
//   api->SetReadOnly(dry_run);
//   apiclient::Event ev{...};
//   auto r = api->Events.Create(ev);                 // POST /v2/events
//   if (!r.ok()) log::Warnln("event:", r.error());
//   QX_ASSIGN_OR_RETURN(auto config, api->Agents.GetConfig(host, agent));
//
// Every operation is safe to call from many threads at once. The request code (BaseClient) is
// shared with the security-gateway client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/records.h"
#include "core/runtime/mutex.h"
#include "core/runtime/result.h"
#include "xnet/transport.h"

namespace qx::apiclient {

inline constexpr std::string_view kAPIVersion = "v2";
inline constexpr std::string_view kClientVersion = "v0.2.4";

// The base URI of every client (from `api-uri`); set before the first request.
void SetBaseURI(std::string uri);
std::string BaseURI();

// Where the client sends its one warning (an unexpected reply payload); the message is
// already formatted.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Warnf(std::string_view message) = 0;
};
// Forwards to the levelled log at WARN.
std::shared_ptr<Logger> LevelledLogger();

// A request body that is not a plain value.
class Reader {
 public:
  virtual ~Reader() = default;
  // Up to n bytes; 0 at the end.
  virtual runtime::Result<size_t> Read(char* buf, size_t n) = 0;
  virtual void Close() {}
};
std::shared_ptr<Reader> StringReader(std::string bytes);

struct Stream {
  std::shared_ptr<Reader> reader;
  std::string contentType;
  std::string contentEncoding;
  bool gzipIt = false;
};

// A reply target that receives the raw reply body.
struct StreamWriter {
  std::string* out = nullptr;
  std::string contentType;      // sent as Accept
  std::string contentEncoding;  // sent as Accept-Encoding
};

// What makeRequest sends: nothing, a stream, or a value encoded as JSON.
class Body {
 public:
  static Body None() { return Body(); }
  static Body Of(Stream s);
  // Already encoded JSON, or the failure of encoding it.
  static Body Json(runtime::Result<std::string> encoded);
  template <class T>
  static Body Value(const T& v) {
    return Json(EncodeJson(v));
  }

  bool is_none() const { return !stream_ && !json_; }
  const std::optional<Stream>& stream() const { return stream_; }
  const std::optional<runtime::Result<std::string>>& json() const { return json_; }

 private:
  std::optional<Stream> stream_;
  std::optional<runtime::Result<std::string>> json_;
};

// Where makeRequest puts the reply: nowhere, a StreamWriter, or a decoder of one JSON value.
class Target {
 public:
  static Target None() { return Target(); }
  static Target Raw(StreamWriter w);
  static Target Json(std::function<runtime::Status(std::string_view value)> decode);
  template <class T>
  static Target Into(T* out) {
    return Json([out](std::string_view v) { return DecodeJson(v, out); });
  }

  bool is_none() const { return !writer_ && !decode_; }
  const std::optional<StreamWriter>& writer() const { return writer_; }
  const std::function<runtime::Status(std::string_view)>& decode() const { return decode_; }

 private:
  std::optional<StreamWriter> writer_;
  std::function<runtime::Status(std::string_view)> decode_;
};

struct ApiResponse {
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  xnet::Header Header;
  int64_t ContentLength = -1;
  // Reply headers containing "X-Qx-Meta-", under their names without it.
  std::map<std::string, std::string> Meta() const;
};

// The outcome of an exchange, in the shape of runtime::Status: ok(), or error(). The response
// comes back whenever there is one, also with most errors (a status above 299, a refused
// redirect, a reply that did not decode), so that callers can read its status and headers.
class [[nodiscard]] Reply {
 public:
  Reply() = default;
  Reply(runtime::Error error) : status_(std::move(error)) {}  // NOLINT: implicit by design
  Reply(runtime::Status status, std::optional<ApiResponse> response)
      : status_(std::move(status)), response_(std::move(response)) {}

  bool ok() const { return status_.ok(); }
  const runtime::Error& error() const { return status_.error(); }
  const runtime::Status& status() const { return status_; }
  const std::optional<ApiResponse>& response() const { return response_; }
  int StatusCode() const { return response_ ? response_->StatusCode : 0; }
  // Replaces the outcome by a failure of a reply check, keeping the response.
  void Fail(runtime::Error error) { status_ = std::move(error); }

 private:
  runtime::Status status_;
  std::optional<ApiResponse> response_;
};

// A Reply with the value decoded from the reply, in the shape of runtime::Result<T>. The value
// is what was decoded, whatever the outcome: a status error still decodes the reply's body, so
// value() never fails (it is T's default when nothing was decoded).
template <class T>
class [[nodiscard]] ReplyOf : public Reply {
 public:
  ReplyOf() = default;
  ReplyOf(runtime::Error error) : Reply(std::move(error)) {}  // NOLINT: implicit by design
  ReplyOf(Reply reply, T value) : Reply(std::move(reply)), value_(std::move(value)) {}

  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }
  T& operator*() & { return value_; }
  const T& operator*() const& { return value_; }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }

 private:
  T value_{};
};

struct Stats {
  uint64_t requests = 0;
  uint64_t bytes = 0;
  std::map<std::string, uint64_t> bytes_by_key;
};
// The totals over every client.
Stats GetStats();

class Client;

class AgentsService {
 public:
  explicit AgentsService(Client* c) : c_(c) {}
  Reply CheckIn(uint64_t host, std::string_view agent, const AgentStatus& status);
  Reply PublishFeatures(uint64_t host, std::string_view agent,
                        const std::vector<AgentFeature>& features);
  ReplyOf<StringMap> GetConfig(uint64_t host, std::string_view agent);
  // Values of options named "secret-..." are sent as "secret".
  Reply ReportConfig(uint64_t host, std::string_view agent, const ConfigData& data);
  Reply SendProfile(uint64_t host, std::string_view agent, std::string_view profile,
                    std::string_view bytes);
  ReplyOf<AgentList> List(uint64_t host, std::string_view bin_set);
  ReplyOf<StringMap> Put(uint64_t host, const std::vector<Agent>& agents);
  ReplyOf<std::vector<Command>> ListCommands(uint64_t host, std::string_view agent);
  Reply UpdateCommand(uint64_t host, std::string_view agent, const Command& command);
  ReplyOf<StringMap> SetConfig(uint64_t host, std::string_view agent, const StringMap& config);
  ReplyOf<StringMap> GetCurrentConfig(uint64_t host, std::string_view agent);
  Reply SendLog(uint64_t host, std::string_view agent, int64_t id, std::shared_ptr<Reader> log);
  ReplyOf<std::string> GetStorageValue(uint64_t host, std::string_view agent, std::string_view key);
  Reply SetStorageValue(uint64_t host, std::string_view agent, std::string_view key,
                        std::shared_ptr<Reader> value, int64_t expires);
  Reply DeleteStorageValue(uint64_t host, std::string_view agent, std::string_view key);

 private:
  Client* c_;
};

class AssertsService {
 public:
  explicit AssertsService(Client* c) : c_(c) {}
  Reply Create(const std::vector<Assert>& asserts);

 private:
  Client* c_;
};

class EventsService {
 public:
  explicit EventsService(Client* c) : c_(c) {}
  // An empty Group becomes "system", in `event` too.
  Reply Create(Event& event);

 private:
  Client* c_;
};

class HostsService {
 public:
  explicit HostsService(Client* c) : c_(c) {}
  ReplyOf<std::vector<Host>> List(const std::vector<StringMap>& filters);
  Reply PutConfig(uint64_t host, const StringMap& config);
  ReplyOf<StringMap> GetCredentials(uint64_t host, std::string_view type);
  Reply SetCredentials(uint64_t host, std::string_view type, const StringMap& credentials);
  template <class T>
  Reply ModifyProperties(uint64_t host, const T& value) {
    return ModifyPropertiesBody(host, Body::Value(value));
  }
  Reply ReportVariables(uint64_t host, const StringMap& variables);
  ReplyOf<int64_t> SetCluster(uint64_t host, std::string_view name);
  Reply ModifyTags(uint64_t host, const TagsPayload& payload);
  ReplyOf<Host> Create(const Host& host);
  Reply Delete(uint64_t host);
  ReplyOf<HostAgentsResponse> RegisterMultiple(const HostAgentsRequest& request);
  ReplyOf<StringMap> GetConfig(uint64_t host);

 private:
  Reply ModifyPropertiesBody(uint64_t host, Body body);
  Client* c_;
};

struct WaitExclusions {
  std::vector<std::string> Data;
  int64_t RefreshSeconds = 0;
};

class QueriesService {
 public:
  explicit QueriesService(Client* c) : c_(c) {}
  Reply BulkCreate(const std::vector<Query>& queries);
  Reply AddSamples(const std::vector<QuerySample>& samples);
  Reply Create(const Query& query);
  ReplyOf<std::vector<QuerySample>> ListSamples(const SampleFilter& filter);
  ReplyOf<WaitExclusions> GetWaitTypeExclusions(const WaitTypeParams& params);
  Reply AddDeadlocks(const std::vector<Deadlock>& deadlocks);

 private:
  Client* c_;
};

class MetricsService {
 public:
  explicit MetricsService(Client* c) : c_(c) {}
  Reply AddSeries(const std::vector<HostMetrics>& series);
  // Bytes of gzip-compressed JSON, sent unchanged.
  Reply AddSeriesCompressed(std::string gzipped_json);
  Reply AddSeriesCompressed(const std::vector<HostMetrics>& series);
  runtime::Result<std::string> GetSeriesCompressed(const std::vector<HostMetrics>& series);
  runtime::Result<std::vector<HostMetrics>> UncompressSeries(std::string_view bytes);

 private:
  Client* c_;
};

class PingService {
 public:
  explicit PingService(Client* c) : c_(c) {}
  Reply Ping();
  Reply AuthPing();

 private:
  Client* c_;
};

struct HostIDResult {
  int64_t ID = 0;
  std::string Hash;
  uint32_t Env = 0;
};

class InstallTokensService {
 public:
  explicit InstallTokensService(Client* c) : c_(c) {}
  ReplyOf<HostIDResult> GetHostID();

 private:
  Client* c_;
};

// What sets one service's client apart from another's: where its requests go and how its
// errors read.
struct Dialect {
  std::string (*base_uri)();              // read at every request
  std::string_view version;               // the path's first segment: "v2"
  std::string_view redirect_refusal;      // "api-client does not follow HTTP redirects"
  bool status_error_counts_bytes = true;  // "HTTP Status Code: %s [sending %d bytes]"
  std::string_view user_agent;            // "pellucor-go-api-client/v0.2.4"
};

// The request code of a JSON-over-HTTPS client: the service's headers, gzip-compressed JSON
// bodies, a 60 s time-out, refused redirects, a read-only mode, traffic counters and the
// warning about unexpected reply bodies. Safe for concurrent use.
class BaseClient {
 public:
  BaseClient(Dialect dialect, std::string token);
  virtual ~BaseClient() = default;
  BaseClient(const BaseClient&) = delete;
  BaseClient& operator=(const BaseClient&) = delete;

  // Sent with every request: Accept, Cache-Control, Pragma, Authorization, User-Agent. Filled
  // at construction and only read afterwards.
  std::map<std::string, std::string> Headers;

  void SetReadOnly(bool on) { read_only_.store(on); }
  bool ReadOnly() const { return read_only_.load(); }
  void SetCompressionLevel(int level) { compression_level_.store(level); }
  void SetLog(std::shared_ptr<Logger> log);

  // One exchange: `path` begins with "/" (under the base URI and the version), `query` is
  // form-encoded after it. The response comes back with the error when there is one.
  Reply makeRequest(std::string_view method, std::string_view path, const StringMap& query,
                    const Body& body, const Target& result);

  Stats GetStats() const;
  const std::string& token() const { return token_; }

  // The exchange time-out (60 s); tests shorten it.
  void SetTimeoutForTesting(std::chrono::milliseconds t) { timeout_ = t; }

 private:
  Reply exchange(std::string_view method, std::string_view path, const StringMap& query,
                 const Stream& stream, const Target& result);
  void count(std::string_view path, uint64_t bytes);

  const Dialect dialect_;
  std::string token_;
  std::atomic<int> compression_level_{-1};
  std::atomic<bool> read_only_{false};
  std::chrono::milliseconds timeout_{std::chrono::seconds(60)};
  mutable runtime::Mutex log_mu_;
  std::shared_ptr<Logger> log_ QX_GUARDED_BY(log_mu_);
  mutable runtime::Mutex stats_mu_;
  std::map<std::string, uint64_t> bytes_sent_ QX_GUARDED_BY(stats_mu_);
  uint64_t request_count_ QX_GUARDED_BY(stats_mu_) = 0;
};

// The cloud API client and its services.
class Client : public BaseClient {
 public:
  explicit Client(std::string token);
  ~Client() override;

  AgentsService Agents{this};
  AssertsService Asserts{this};
  EventsService Events{this};
  HostsService Hosts{this};
  MetricsService Metrics{this};
  PingService Ping{this};
  QueriesService Queries{this};
  InstallTokensService Tokens{this};
};

// Makes a client and adds it to the process's client list (for GetStats).
std::shared_ptr<Client> NewClient(std::string token);

// Helpers of the exchange, offered for the other clients and for tests.
std::string buildQueryString(const StringMap& query);
// gzip (RFC 1952) at `level` (-1: the default, 6).
runtime::Result<std::string> GzipBytes(std::string_view in, int level);
// The decoded text of a gzip payload of at most kMaxUnzipped decoded bytes.
inline constexpr size_t kMaxUnzipped = xnet::kMaxReplyBody;
runtime::Result<std::string> unGzipPayload(std::string_view in);
// Form encoding of one key or value (a space becomes "+").
std::string QueryEscape(std::string_view s);
// A path segment filled into a path: rejected when it would change the path's structure.
runtime::Status CheckPathSegment(std::string_view s);

}  // namespace qx::apiclient
