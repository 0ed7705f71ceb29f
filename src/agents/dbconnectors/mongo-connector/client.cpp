#include "agents/dbconnectors/mongo-connector/client.h"

#include <arpa/inet.h>
#include <mongoc/mongoc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "core/gofmt/gofmt.h"
#include "core/runtime/mutex.h"
#include "log/log.h"

namespace qx::mongoconnector {
namespace {

// An owned heap document.
class BsonPtr {
 public:
  explicit BsonPtr(bson_t* b) : b_(b) {}
  ~BsonPtr() {
    if (b_) bson_destroy(b_);
  }
  BsonPtr(BsonPtr&& o) noexcept : b_(o.b_) { o.b_ = nullptr; }
  BsonPtr& operator=(BsonPtr&&) = delete;
  BsonPtr(const BsonPtr&) = delete;
  bson_t* get() const { return b_; }

 private:
  bson_t* b_;
};

// A reply document that libmongoc initialised, destroyed on every way out.
struct DestroyOnExit {
  bson_t* doc;
  ~DestroyOnExit() { bson_destroy(doc); }
};

Result<BsonPtr> ToBson(const bsondoc::Document& d) {
  auto bytes = bsondoc::Encode(d);
  if (!bytes.ok())
    return Error(ErrorKind::kOther, "cannot encode command: " + bytes.error().message());
  bson_t* b = bson_new_from_data(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
  if (b == nullptr) return Error(ErrorKind::kOther, "cannot encode command");
  return BsonPtr(b);
}

// Documents nested deeper than this are refused (as the document model does).
constexpr int kMaxDepth = bsondoc::kMaxDepth;

// Every string value of `it`'s document (and of the documents in it) is valid UTF-8; libbson
// checks the keys only.
bool StringsValid(bson_iter_t* it, int depth) {
  if (depth > kMaxDepth) return false;
  while (bson_iter_next(it)) {
    uint32_t len = 0;
    const char* s = nullptr;
    switch (bson_iter_type(it)) {
      case BSON_TYPE_UTF8:
        s = bson_iter_utf8(it, &len);
        break;
      case BSON_TYPE_SYMBOL:
        s = bson_iter_symbol(it, &len);
        break;
      case BSON_TYPE_CODE:
        s = bson_iter_code(it, &len);
        break;
      case BSON_TYPE_CODEWSCOPE: {
        uint32_t scope_len = 0;
        const uint8_t* scope = nullptr;
        s = bson_iter_codewscope(it, &len, &scope_len, &scope);
        break;
      }
      case BSON_TYPE_DOCUMENT:
      case BSON_TYPE_ARRAY: {
        bson_iter_t child;
        if (!bson_iter_recurse(it, &child) || !StringsValid(&child, depth + 1)) return false;
        continue;
      }
      default:
        continue;
    }
    if (s == nullptr || !bson_utf8_validate(s, len, true)) return false;
  }
  return true;
}

// Well-formed and valid UTF-8: libmongoc returns some corrupt replies as success.
std::optional<Error> Validate(const bson_t* doc) {
  size_t offset = 0;
  if (!bson_validate(
          doc,
          static_cast<bson_validate_flags_t>(BSON_VALIDATE_UTF8 | BSON_VALIDATE_UTF8_ALLOW_NULL),
          &offset)) {
    return Error(ErrorKind::kDecode,
                 "invalid reply: corrupt BSON at offset " + std::to_string(offset));
  }
  bson_iter_t it;
  if (!bson_iter_init(&it, doc) || !StringsValid(&it, 0)) {
    return Error(ErrorKind::kDecode, "invalid reply: a text that is not UTF-8, or nested too deep");
  }
  return std::nullopt;
}

Reply Copy(const bson_t* doc) {
  return Reply(std::string(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len));
}

// A command reply that may be used: valid, with "ok" 1.
Result<Reply> CheckedReply(const bson_t* doc) {
  if (auto e = Validate(doc)) return *e;
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc, "ok")) {
    return Error(ErrorKind::kDecode, "invalid reply: no \"ok\" field");
  }
  double ok = 0;
  if (BSON_ITER_HOLDS_DOUBLE(&it)) {
    ok = bson_iter_double(&it);
  } else if (BSON_ITER_HOLDS_INT32(&it)) {
    ok = bson_iter_int32(&it);
  } else if (BSON_ITER_HOLDS_INT64(&it)) {
    ok = static_cast<double>(bson_iter_int64(&it));
  } else if (BSON_ITER_HOLDS_BOOL(&it)) {
    ok = bson_iter_bool(&it) ? 1 : 0;
  } else {
    return Error(ErrorKind::kDecode, "invalid reply: \"ok\" is not a number");
  }
  if (ok != 1) {
    bson_error_t e{};
    e.domain = MONGOC_ERROR_SERVER;
    bson_strncpy(e.message, "command failed", sizeof e.message);
    return Error::FromDriver(e, doc);
  }
  return Copy(doc);
}

// The libmongoc error, with the reply that came with it when that reply can be read.
Error DriverError(const bson_error_t& e, const bson_t* reply) {
  const bool readable = reply != nullptr && reply->len > 5 && !Validate(reply);
  return Error::FromDriver(e, readable ? reply : nullptr);
}

void LogHandler(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  int ours;
  switch (level) {
    case MONGOC_LOG_LEVEL_ERROR:
    case MONGOC_LOG_LEVEL_CRITICAL:
      ours = log::ERROR;
      break;
    case MONGOC_LOG_LEVEL_WARNING:
      ours = log::WARN;
      break;
    case MONGOC_LOG_LEVEL_MESSAGE:
      ours = log::INFO;
      break;
    case MONGOC_LOG_LEVEL_INFO:
      ours = log::VERBOSE;
      break;
    case MONGOC_LOG_LEVEL_DEBUG:
      ours = log::DEBUG;
      break;
    default:
      return;  // trace lines may carry whole commands (and their passwords)
  }
  log::Writef(ours, "mongoc {}: {}", domain ? domain : "", message ? message : "");
}

std::string AsString(std::string_view s) { return std::string(s); }

struct Aliases {
  runtime::Mutex mu;
  std::map<std::string, std::string> map QX_GUARDED_BY(mu);
};
Aliases& TestAliases() {
  static Aliases* a = new Aliases();
  return *a;
}
std::string Alias(const std::string& host) {
  runtime::MutexLock l(TestAliases().mu);
  auto it = TestAliases().map.find(host);
  return it == TestAliases().map.end() ? host : it->second;
}

}  // namespace

namespace testing {
void SetHostAliases(std::map<std::string, std::string> aliases) {
  runtime::MutexLock l(TestAliases().mu);
  TestAliases().map = std::move(aliases);
}
}  // namespace testing

namespace {
// The driver's library constructor puts its counters in /dev/shm/mongoc-<pid>
// and removes the file only in its own clean-up, which a process ending by
// _exit or a signal never runs. Leaked files pile up, and a later process
// given the same pid warns on stderr. Nothing outside reads them, so the name
// goes as soon as we run; the mapping itself stays valid.
__attribute__((constructor)) void UnlinkDriverCounters() {
  char name[32];
  std::snprintf(name, sizeof name, "/mongoc-%u", static_cast<unsigned>(getpid()));
  shm_unlink(name);
}
}  // namespace

void InitDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    mongoc_log_set_handler(LogHandler, nullptr);
    mongoc_log_trace_disable();
  });
}

Result<bsondoc::Document> Reply::Decode() const {
  auto d = bsondoc::Decode(data(), size());
  if (!d.ok()) return Error(ErrorKind::kDecode, "invalid reply: " + d.error().message());
  return std::move(*d);
}

bool ValidHost(std::string_view host, std::string* ipv6) {
  if (host.empty() || host.size() > 253) return false;
  in6_addr a6;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    const std::string inner(host.substr(1, host.size() - 2));
    if (inet_pton(AF_INET6, inner.c_str(), &a6) != 1) return false;
    if (ipv6) *ipv6 = inner;
    return true;
  }
  if (host.find(':') != std::string_view::npos) {
    const std::string s(host);
    if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return false;
    if (ipv6) *ipv6 = s;
    return true;
  }
  // A host name (an IPv4 literal reads as one): labels of letters, digits, "-" and "_",
  // separated by single dots, optionally with a final dot.
  std::string_view name = host;
  if (name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

int ParsePort(std::string_view port) {
  if (port.empty() || port.size() > 5) return 0;
  int v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535 ? v : 0;
}

bool ValidDatabaseName(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  for (char c : name) {
    if (c == '\0' || c == '/' || c == '\\' || c == '.' || c == ' ' || c == '"' || c == '$') {
      return false;
    }
  }
  return true;
}

// ---- the pool ----

struct Client::Pool {
  mongoc_uri_t* uri = nullptr;
  mongoc_client_pool_t* pool = nullptr;
  ~Pool() {
    if (pool) mongoc_client_pool_destroy(pool);
    if (uri) mongoc_uri_destroy(uri);
  }
};

// One pooled client, given back when the lease ends.
class Lease {
 public:
  Lease(std::shared_ptr<Client::Pool> p, mongoc_client_t* c) : pool_(std::move(p)), c_(c) {}
  ~Lease() {
    if (c_) mongoc_client_pool_push(pool_->pool, c_);
  }
  Lease(Lease&& o) noexcept : pool_(std::move(o.pool_)), c_(o.c_) { o.c_ = nullptr; }
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  mongoc_client_t* get() const { return c_; }

 private:
  std::shared_ptr<Client::Pool> pool_;
  mongoc_client_t* c_;
};

namespace {
Result<Lease> Borrow(const std::shared_ptr<Client::Pool>& p) {
  mongoc_client_t* c = mongoc_client_pool_pop(p->pool);
  if (c == nullptr) {
    return Error(ErrorKind::kOther, "timed out waiting for a free connection of the pool");
  }
  return Lease(p, c);
}
}  // namespace

struct Cursor::State {
  std::optional<Lease> lease;
  mongoc_database_t* database = nullptr;
  mongoc_collection_t* collection = nullptr;
  mongoc_cursor_t* cursor = nullptr;
  bool done = false;
  size_t bytes = 0;
  ~State() { Release(); }
  // A finished cursor gives its connection back at once.
  void Release() {
    done = true;
    if (cursor) mongoc_cursor_destroy(cursor);
    if (collection) mongoc_collection_destroy(collection);
    if (database) mongoc_database_destroy(database);
    cursor = nullptr;
    collection = nullptr;
    database = nullptr;
    lease.reset();  // last, once nothing uses its client
  }
};

Cursor::Cursor(std::unique_ptr<State> s) : s_(std::move(s)) {}
Cursor::~Cursor() = default;
Cursor::Cursor(Cursor&&) noexcept = default;
Cursor& Cursor::operator=(Cursor&&) noexcept = default;

Result<std::optional<Reply>> Cursor::Next() {
  auto doc = NextBytes();
  if (!doc.ok()) return doc.error();
  if (!*doc) return std::optional<Reply>();
  return std::optional<Reply>(Reply(std::string(**doc)));
}

Result<std::optional<bsondoc::Document>> Cursor::NextDocument() {
  auto doc = NextBytes();
  if (!doc.ok()) return doc.error();
  if (!*doc) return std::optional<bsondoc::Document>();
  auto d = bsondoc::Decode(reinterpret_cast<const uint8_t*>((*doc)->data()), (*doc)->size());
  if (!d.ok()) return Error(ErrorKind::kDecode, "invalid reply: " + d.error().message());
  return std::optional<bsondoc::Document>(std::move(*d));
}

size_t Cursor::bytes() const { return s_ ? s_->bytes : 0; }

Result<std::optional<std::string_view>> Cursor::NextBytes() {
  if (!s_ || s_->done) return std::optional<std::string_view>();
  const bson_t* doc = nullptr;
  if (mongoc_cursor_next(s_->cursor, &doc)) {
    if (auto e = Validate(doc)) {
      s_->Release();
      return *e;
    }
    s_->bytes += doc->len;
    return std::optional<std::string_view>(
        std::string_view(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len));
  }
  bson_error_t err;
  const bson_t* reply = nullptr;
  std::optional<Error> failed;
  if (mongoc_cursor_error_document(s_->cursor, &err, &reply)) failed = DriverError(err, reply);
  s_->Release();
  if (failed) return *failed;
  return std::optional<std::string_view>();
}

Client::Client(ClientOptions options, std::string address, std::shared_ptr<Pool> pool)
    : options_(std::move(options)), address_(std::move(address)), pool_(std::move(pool)) {}

Client::~Client() = default;

Result<std::shared_ptr<Client>> Client::Create(const ClientOptions& o) {
  InitDriver();
  std::string ipv6;
  if (!ValidHost(o.host, &ipv6))
    return Error(ErrorKind::kOther, "invalid host " + gofmt::Quote(o.host));
  if (o.port < 1 || o.port > 65535) {
    return Error(ErrorKind::kOther, "invalid port " + std::to_string(o.port));
  }
  const std::string host = ipv6.empty() ? Alias(o.host) : "[" + ipv6 + "]";
  std::string address = host + ":" + std::to_string(o.port);
  auto pool = std::make_shared<Pool>();
  bson_error_t err;
  // Only a checked host and a number reach the text of the URI; everything else is set below.
  pool->uri = mongoc_uri_new_with_error(("mongodb://" + address + "/").c_str(), &err);
  if (pool->uri == nullptr) {
    return Error(ErrorKind::kOther,
                 "invalid address " + gofmt::Quote(address) + ": " + err.message);
  }
  mongoc_uri_t* uri = pool->uri;
  const int32_t ms = static_cast<int32_t>(o.timeout.count());
  bool ok = mongoc_uri_set_option_as_bool(uri, MONGOC_URI_DIRECTCONNECTION, true) &&
            mongoc_uri_set_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE, o.max_pool_size) &&
            mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS, ms) &&
            mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, ms) &&
            mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, ms) &&
            mongoc_uri_set_option_as_int32(uri, MONGOC_URI_WAITQUEUETIMEOUTMS, ms) &&
            mongoc_uri_set_appname(uri, o.app_name.c_str());
  if (!ok) return Error(ErrorKind::kOther, "cannot set the client options");
  if (!o.user.empty()) {
    if (!mongoc_uri_set_username(uri, o.user.c_str())) {
      return Error(ErrorKind::kOther, "invalid user name " + gofmt::Quote(o.user));
    }
    if (!mongoc_uri_set_password(uri, o.pass.c_str())) {
      return Error(ErrorKind::kOther, "invalid password (not UTF-8)");
    }
  }
  if (o.tls) {
    ok = mongoc_uri_set_option_as_bool(uri, MONGOC_URI_TLS, true);
    if (ok && !o.tls->ca_file.empty()) {
      ok = mongoc_uri_set_option_as_utf8(uri, MONGOC_URI_TLSCAFILE, o.tls->ca_file.c_str());
    }
    if (ok && !o.tls->pem_file.empty()) {
      ok = mongoc_uri_set_option_as_utf8(uri, MONGOC_URI_TLSCERTIFICATEKEYFILE,
                                         o.tls->pem_file.c_str());
    }
    if (!ok) return Error(ErrorKind::kOther, "cannot set the TLS options");
  }
  pool->pool = mongoc_client_pool_new_with_error(uri, &err);
  if (pool->pool == nullptr)
    return Error(ErrorKind::kOther, std::string("cannot make the client: ") + err.message);
  mongoc_client_pool_set_error_api(pool->pool, MONGOC_ERROR_API_VERSION_2);
  return std::shared_ptr<Client>(new Client(o, std::move(address), std::move(pool)));
}

Status Client::Ping() {
  auto r = RunCommand("admin", bsondoc::Document{{"ping", 1}});
  if (!r.ok()) return r.error();
  return {};
}

Result<Reply> Client::RunCommand(std::string_view db, const bsondoc::Document& command) {
  if (!ValidDatabaseName(db))
    return Error(ErrorKind::kOther, "error getting database " + AsString(db));
  auto cmd = ToBson(command);
  if (!cmd.ok()) return cmd.error();
  auto lease = Borrow(pool_);
  if (!lease.ok()) return lease.error();
  bson_t reply;  // initialised by the command, on success and on failure
  bson_error_t err;
  const bool ok = mongoc_client_command_simple(lease->get(), AsString(db).c_str(), cmd->get(),
                                               nullptr, &reply, &err);
  DestroyOnExit destroy{&reply};
  if (!ok) return DriverError(err, &reply);
  return CheckedReply(&reply);
}

Result<Cursor> Client::Find(std::string_view db, std::string_view collection,
                            const FindOptions& options) {
  if (!ValidDatabaseName(db))
    return Error(ErrorKind::kOther, "error getting database " + AsString(db));
  auto filter = ToBson(options.filter);
  if (!filter.ok()) return filter.error();
  bsondoc::Document opts;
  if (options.projection) opts.Append("projection", *options.projection);
  if (options.sort) opts.Append("sort", *options.sort);
  if (options.limit != 0) opts.Append("limit", bsondoc::Value::Int64(options.limit));
  if (options.batch_size != 0) opts.Append("batchSize", bsondoc::Value::Int64(options.batch_size));
  auto opts_bson = ToBson(opts);
  if (!opts_bson.ok()) return opts_bson.error();
  auto lease = Borrow(pool_);
  if (!lease.ok()) return lease.error();
  auto s = std::make_unique<Cursor::State>();
  s->collection = mongoc_client_get_collection(lease->get(), AsString(db).c_str(),
                                               AsString(collection).c_str());
  s->cursor =
      mongoc_collection_find_with_opts(s->collection, filter->get(), opts_bson->get(), nullptr);
  s->lease.emplace(std::move(*lease));
  return Cursor(std::move(s));
}

Result<std::optional<Reply>> Client::FindOne(std::string_view db, std::string_view collection,
                                             const bsondoc::Document& filter) {
  FindOptions o;
  o.filter = filter;
  o.limit = 1;
  auto c = Find(db, collection, o);
  if (!c.ok()) return c.error();
  return c->Next();
}

Result<Cursor> Client::ListDatabases() {
  auto lease = Borrow(pool_);
  if (!lease.ok()) return lease.error();
  auto s = std::make_unique<Cursor::State>();
  s->cursor = mongoc_client_find_databases_with_opts(lease->get(), nullptr);
  s->lease.emplace(std::move(*lease));
  return Cursor(std::move(s));
}

namespace {
// The "name" texts of every document of a cursor.
Result<std::vector<std::string>> Names(Result<Cursor> c) {
  if (!c.ok()) return c.error();
  std::vector<std::string> out;
  for (;;) {
    auto d = c->Next();
    if (!d.ok()) return d.error();
    if (!*d) return out;
    bson_t doc;
    if (!bson_init_static(&doc, (*d)->data(), (*d)->size())) continue;
    bson_iter_t it;
    if (bson_iter_init_find(&it, &doc, "name") && BSON_ITER_HOLDS_UTF8(&it)) {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(&it, &len);
      out.emplace_back(s, len);
    }
  }
}
}  // namespace

Result<std::vector<std::string>> Client::ListDatabaseNames() { return Names(ListDatabases()); }

Result<std::vector<std::string>> Client::ListCollectionNames(std::string_view db) {
  if (!ValidDatabaseName(db))
    return Error(ErrorKind::kOther, "error getting database " + AsString(db));
  auto lease = Borrow(pool_);
  if (!lease.ok()) return lease.error();
  auto s = std::make_unique<Cursor::State>();
  s->database = mongoc_client_get_database(lease->get(), AsString(db).c_str());
  s->cursor = mongoc_database_find_collections_with_opts(s->database, nullptr);
  s->lease.emplace(std::move(*lease));
  return Names(Cursor(std::move(s)));
}

Result<Cursor> Client::ListIndexes(std::string_view db, std::string_view collection) {
  if (!ValidDatabaseName(db))
    return Error(ErrorKind::kOther, "error getting database " + AsString(db));
  auto lease = Borrow(pool_);
  if (!lease.ok()) return lease.error();
  auto s = std::make_unique<Cursor::State>();
  s->collection = mongoc_client_get_collection(lease->get(), AsString(db).c_str(),
                                               AsString(collection).c_str());
  s->cursor = mongoc_collection_find_indexes_with_opts(s->collection, nullptr);
  s->lease.emplace(std::move(*lease));
  return Cursor(std::move(s));
}

}  // namespace qx::mongoconnector
