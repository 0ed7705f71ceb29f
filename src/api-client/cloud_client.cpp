#include <algorithm>
#include <cctype>

#include "api-client/apiclient.h"
#include "core/gofmt/gofmt.h"
#include "core/gzip/gzip.h"
#include "log/log.h"

namespace qx::apiclient {

using runtime::Error;
using runtime::Result;
using runtime::Status;

namespace {

runtime::Guarded<std::string> g_base_uri;

// The client list; its lock is taken before any client's statistics lock.
runtime::Mutex g_clients_mu;
// Never destroyed: a detached task may drop the last reference to a client while the process
// exits, after static destructors have run.
std::vector<Client*>& ClientList() QX_REQUIRES(g_clients_mu) {
  static auto* list = new std::vector<Client*>();
  return *list;
}

class StringReaderImpl : public Reader {
 public:
  explicit StringReaderImpl(std::string b) : bytes_(std::move(b)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, bytes_.size() - pos_);
    std::copy_n(bytes_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

// Closes the reader at most once, on every way out.
class ReadOnceCloser : public xnet::BodyReader {
 public:
  explicit ReadOnceCloser(std::shared_ptr<Reader> r) : r_(std::move(r)) {}
  ~ReadOnceCloser() override { Close(); }
  Result<size_t> Read(char* buf, size_t n) override { return r_->Read(buf, n); }
  void Close() {
    if (!closed_ && r_) r_->Close();
    closed_ = true;
  }

 private:
  std::shared_ptr<Reader> r_;
  bool closed_ = false;
};

Result<std::string> ReadAll(Reader& r) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// The first path segment, the key of the byte counters.
std::string CountKey(std::string_view path) {
  if (path.size() <= 1 || path[0] != '/') return "_";
  std::string_view rest = path.substr(1);
  std::string_view seg = rest.substr(0, rest.find('/'));
  return seg.empty() ? "_" : std::string(seg);
}

// The unexpected payload's first bytes, printable ASCII only.
std::string Printable(std::string_view body) {
  std::string s(body.substr(0, 50));
  for (char& c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u > 126) c = '.';
  }
  return s;
}

class LevelledLoggerImpl : public Logger {
 public:
  void Warnf(std::string_view message) override { log::Warnf("{}", message); }
};

}  // namespace

void SetBaseURI(std::string uri) { g_base_uri.Set(std::move(uri)); }

std::string BaseURI() { return g_base_uri.Get(); }

std::shared_ptr<Logger> LevelledLogger() { return std::make_shared<LevelledLoggerImpl>(); }

std::shared_ptr<Reader> StringReader(std::string bytes) {
  return std::make_shared<StringReaderImpl>(std::move(bytes));
}

Body Body::Of(Stream s) {
  Body b;
  b.stream_ = std::move(s);
  return b;
}

Body Body::Json(Result<std::string> encoded) {
  Body b;
  b.json_ = std::move(encoded);
  return b;
}

Target Target::Raw(StreamWriter w) {
  Target t;
  t.writer_ = std::move(w);
  return t;
}

Target Target::Json(std::function<Status(std::string_view)> decode) {
  Target t;
  t.decode_ = std::move(decode);
  return t;
}

std::map<std::string, std::string> ApiResponse::Meta() const {
  static constexpr std::string_view kMeta = "X-Qx-Meta-";
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : Header.entries()) {
    size_t at = name.find(kMeta);
    if (at == std::string::npos) continue;
    std::string key = name.substr(0, at) + name.substr(at + kMeta.size());
    out.emplace(key, value);  // the first value wins
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string buildQueryString(const StringMap& query) {
  if (query.empty()) return "";
  std::string out = "?";
  bool first = true;
  for (const auto& [k, v] : query) {
    if (!first) out += '&';
    first = false;
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

Status CheckPathSegment(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f || std::strchr("/?#%&=+\\", c)) {
      return Error("invalid path segment " + gofmt::Quote(s));
    }
  }
  return runtime::OkStatus();
}

Result<std::string> GzipBytes(std::string_view in, int level) { return gzip::Compress(in, level); }

Result<std::string> unGzipPayload(std::string_view in) {
  return gzip::Decompress(in, kMaxUnzipped);
}

// ---- the client ----

namespace {

const Dialect kCloudDialect{&BaseURI, kAPIVersion, "api-client does not follow HTTP redirects",
                            true, "pellucor-go-api-client/v0.2.4"};

// Where a reply body goes: the raw writer, or the decoder of its first JSON value. The failure
// of decoding, if any.
runtime::Status Consume(const Target& result, const std::string& body, int64_t content_length) {
  if (const auto& w = result.writer()) {
    if (w->out) *w->out = body;
    return runtime::OkStatus();
  }
  auto ext = ScanFirstValue(body);
  if (!ext.ok()) {
    // An empty body sent without a length is no failure.
    if (ext.error().message() == "EOF" && content_length < 0) return runtime::OkStatus();
    return ext.error();
  }
  return result.decode()(std::string_view(body).substr(ext->first, ext->second - ext->first));
}

}  // namespace

BaseClient::BaseClient(Dialect dialect, std::string token)
    : dialect_(dialect), token_(std::move(token)) {
  Headers = {
      {"Accept", "application/json"},
      {"Cache-Control", "no-cache, no-store"},
      {"Pragma", "no-cache"},
      {"Authorization", "Bearer " + token_},
      {"User-Agent", std::string(dialect_.user_agent)},
  };
}

Client::Client(std::string token) : BaseClient(kCloudDialect, std::move(token)) {}

Client::~Client() {
  runtime::MutexLock l(g_clients_mu);
  auto& list = ClientList();
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

std::shared_ptr<Client> NewClient(std::string token) {
  auto c = std::make_shared<Client>(std::move(token));
  runtime::MutexLock l(g_clients_mu);
  ClientList().push_back(c.get());
  return c;
}

void BaseClient::SetLog(std::shared_ptr<Logger> log) {
  runtime::MutexLock l(log_mu_);
  log_ = std::move(log);
}

Stats BaseClient::GetStats() const {
  runtime::MutexLock l(stats_mu_);
  Stats s;
  s.requests = request_count_;
  s.bytes_by_key = bytes_sent_;
  for (const auto& [k, n] : bytes_sent_) s.bytes += n;
  return s;
}

Stats GetStats() {
  runtime::MutexLock l(g_clients_mu);
  Stats total;
  for (const Client* c : ClientList()) {
    Stats s = c->GetStats();
    total.requests += s.requests;
    total.bytes += s.bytes;
    for (const auto& [k, n] : s.bytes_by_key) total.bytes_by_key[k] += n;
  }
  return total;
}

void BaseClient::count(std::string_view path, uint64_t bytes) {
  runtime::MutexLock l(stats_mu_);
  ++request_count_;
  if (bytes != 0) bytes_sent_[CountKey(path)] += bytes;
}

Reply BaseClient::makeRequest(std::string_view method, std::string_view path,
                              const StringMap& query, const Body& body, const Target& result) {
  if (read_only_.load() && method != "GET" && method != "HEAD") {
    return Reply(runtime::OkStatus(), ApiResponse{200, "200 OK", {}, -1});
  }
  if (body.json()) {
    const auto& enc = *body.json();
    if (!enc.ok()) return enc.error();
    Stream s{StringReader(*enc), "application/json", "", true};
    return exchange(method, path, query, s, result);
  }
  if (body.stream()) return exchange(method, path, query, *body.stream(), result);
  return exchange(method, path, query, Stream{}, result);
}

Reply BaseClient::exchange(std::string_view method, std::string_view path, const StringMap& query,
                           const Stream& stream, const Target& result) {
  xnet::Request req;
  req.method = std::string(method);
  req.timeout = timeout_;
  req.redirect_refusal = std::string(dialect_.redirect_refusal);
  std::string content_type = "application/json";
  std::string content_encoding;
  uint64_t counted = 0;
  std::string payload;
  std::optional<ReadOnceCloser> streamed;
  if (stream.reader) {
    content_type = stream.contentType;
    content_encoding = stream.contentEncoding;
    if (stream.gzipIt) {
      ReadOnceCloser closer(stream.reader);
      QX_ASSIGN_OR_RETURN(const std::string all, ReadAll(*stream.reader));
      QX_ASSIGN_OR_RETURN(payload, GzipBytes(all, compression_level_.load()));
      content_encoding = "gzip";
      counted = payload.size();
      req.body = &payload;
    } else {
      streamed.emplace(stream.reader);
      req.stream = &*streamed;
    }
  }
  req.url = dialect_.base_uri() + "/" + std::string(dialect_.version) + std::string(path) +
            buildQueryString(query);
  QX_RETURN_IF_ERROR(xnet::CheckMethod(method));
  for (const auto& [k, v] : Headers) req.header.Set(k, v);
  req.header.Set("Content-Type", content_type);
  if (!content_encoding.empty()) req.header.Set("Content-Encoding", content_encoding);
  if (const auto& w = result.writer()) {
    if (!w->contentType.empty()) req.header.Set("Accept", w->contentType);
    if (!w->contentEncoding.empty()) req.header.Set("Accept-Encoding", w->contentEncoding);
  }

  xnet::Outcome out = xnet::RoundTrip(req);
  if (streamed) streamed->Close();
  runtime::Status status = out.status();
  if (!out.response()) {
    count(path, counted);
    if (status.ok()) return Error("HTTP nil response");
    return Reply(std::move(status), std::nullopt);
  }
  xnet::Response& resp = *out.response();
  if (counted == 0 && resp.request_content_length > 0) {
    counted = static_cast<uint64_t>(resp.request_content_length);
  }
  if (status.ok() && resp.status_code > 299) {
    std::string text = "HTTP Status Code: " + resp.status;
    if (dialect_.status_error_counts_bytes) {
      text += " [sending " + std::to_string(counted) + " bytes]";
    }
    status = Error(text);
  }
  bool consumed = false;
  if (!result.is_none() && resp.content_length != 0 && method != "HEAD") {
    consumed = true;
    // A decoding failure counts only when nothing failed before it.
    if (auto st = Consume(result, resp.body, resp.content_length); !st.ok() && status.ok()) {
      status = st;
    }
  }
  count(path, counted);

  std::shared_ptr<Logger> log;
  {
    runtime::MutexLock l(log_mu_);
    log = log_;
  }
  if (status.ok() && !consumed && log && !resp.body.empty()) {
    log->Warnf(fmt::format("{} {} unexpected payload[{}] {}", method, path, resp.body.size(),
                           gofmt::Quote(Printable(resp.body))));
  }
  return Reply(std::move(status), ApiResponse{resp.status_code, resp.status, std::move(resp.header),
                                              resp.content_length});
}

}  // namespace qx::apiclient
