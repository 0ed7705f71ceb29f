#include "agents/dbconnectors/mongo-connector/client.h"

#include <arpa/inet.h>
#include <mongoc/mongoc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "agents/dbconnectors/mongo-connector/checked_stream.h"
#include "agents/dbconnectors/mongo-connector/docfault.h"
#include "agents/dbconnectors/mongo-connector/handles.h"
#include "agents/dbconnectors/mongo-connector/reconnect.h"
#include "core/gofmt/gofmt.h"
#include "core/runtime/chan.h"
#include "core/runtime/mutex.h"
#include "log/log.h"

namespace qx::mongoconnector {
namespace {

Result<UniqueBson> ToBson(const bsondoc::Document& d) {
  auto bytes = bsondoc::Encode(d);
  if (!bytes.ok())
    return Error(ErrorKind::kOther, "cannot encode command: " + bytes.error().message());
  UniqueBson b(bson_new_from_data(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
  if (!b) return Error(ErrorKind::kOther, "cannot encode command");
  return b;
}

// Well-formed and valid UTF-8: libmongoc returns some corrupt replies as success.
std::optional<Error> Validate(const bson_t* doc) {
  size_t offset = 0;
  return FaultError(Check(doc, &offset), offset);
}

Reply Copy(const bson_t* doc) {
  return Reply(std::string(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len));
}

// A valid command reply with "ok" 1.
Result<Reply> OkReply(const bson_t* doc) {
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

// A command reply that may be used: valid, with "ok" 1.
Result<Reply> CheckedReply(const bson_t* doc) {
  if (auto e = Validate(doc)) return *e;
  return OkReply(doc);
}

// `list` (an array) without its texts that are not UTF-8, appended to `out` under `key`.
bool AppendValidTexts(bson_t* out, const char* key, uint32_t key_len, const bson_iter_t* list,
                      uint64_t* dropped) {
  bson_iter_t e;
  if (!bson_iter_recurse(list, &e)) return false;
  bson_t child;
  if (!bson_append_array_begin(out, key, static_cast<int>(key_len), &child)) return false;
  uint32_t n = 0;
  bool ok = true;
  while (ok && bson_iter_next(&e)) {
    if (BSON_ITER_HOLDS_UTF8(&e)) {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(&e, &len);
      if (s == nullptr || !bson_utf8_validate(s, len, true)) {
        ++*dropped;
        continue;
      }
    }
    char buf[16];
    const char* k = nullptr;
    const size_t k_len = bson_uint32_to_string(n++, &k, buf, sizeof buf);
    ok = bson_append_iter(&child, k, static_cast<int>(k_len), &e);
  }
  // Closed on every way out: the parent may not be destroyed with a child open.
  return bson_append_array_end(out, &child) && ok;
}

// CheckedReply, with the texts of the top-level array `text_list` that are not UTF-8 left out.
Result<Reply> CheckedReplyDropping(const bson_t* doc, std::string_view text_list,
                                   uint64_t* dropped) {
  size_t offset = 0;
  const Fault f = Check(doc, &offset);
  if (f == Fault::kNone) return OkReply(doc);
  if (f == Fault::kCorrupt) return *FaultError(f, offset);
  bson_t out = BSON_INITIALIZER;
  const UniqueBson owned(&out);
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return *FaultError(Fault::kText, 0);
  while (bson_iter_next(&it)) {
    const uint32_t key_len = bson_iter_key_len(&it);
    const char* key = bson_iter_key(&it);
    const bool list = BSON_ITER_HOLDS_ARRAY(&it) && std::string_view(key, key_len) == text_list;
    const bool ok = list ? AppendValidTexts(&out, key, key_len, &it, dropped)
                         : bson_append_iter(&out, key, static_cast<int>(key_len), &it);
    if (!ok) return Error(ErrorKind::kDecode, "invalid reply: too large to filter");
  }
  return CheckedReply(&out);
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

// The driver's own initiator (TCP, TLS when the URI asks, buffered; `user_data` is the client):
// exported by libmongoc 1.23 with the initiator's signature, but declared only in its private
// headers.
extern "C" mongoc_stream_t* mongoc_client_default_stream_initiator(const mongoc_uri_t* uri,
                                                                   const mongoc_host_list_t* host,
                                                                   void* user_data,
                                                                   bson_error_t* error);

namespace {
// One single-threaded client (its monitor runs in the client's own calls and connects through
// the same initiator), with what its checked streams report.
struct Slot {
  WireFault fault;
  UniqueClient client;   // after `fault`, which its streams use: destroyed first
  bool attempt = false;  // lent for the attempt to connect after a back-off
};

// Every connection of the client goes through a checked stream: the driver's own (TLS
// included) underneath.
mongoc_stream_t* Initiate(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void* user_data,
                          bson_error_t* error) {
  auto* slot = static_cast<Slot*>(user_data);
  mongoc_stream_t* base =
      mongoc_client_default_stream_initiator(uri, host, slot->client.get(), error);
  if (base == nullptr) return nullptr;
  return NewCheckedStream(base, &slot->fault);
}
}  // namespace

// At most `size` single clients, made when first needed; an idle one is reused before another
// is made (the last given back first, so a quiet agent keeps one connection), and one that is
// connected before one that would have to connect. Connecting again after a connection was
// lost waits on the back-off. libmongoc's own pool cannot be used: it takes no stream
// initiator.
struct Client::Pool {
  UniqueUri uri;
  std::chrono::milliseconds wait{0};
  runtime::Chan<runtime::Unit> free;  // one token per client that may still be lent
  ReconnectBackoff backoff;
  runtime::Mutex mu;
  std::vector<std::unique_ptr<Slot>> idle QX_GUARDED_BY(mu);

  Pool(UniqueUri u, int size, std::chrono::milliseconds w, runtime::Clock& clock)
      : uri(std::move(u)), wait(w), free(static_cast<size_t>(size)), backoff(clock) {
    for (int i = 0; i < size; ++i) free.TrySend(runtime::Unit{});
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A client to lend, or the error to fail with at once while connecting has to wait.
  Result<std::unique_ptr<Slot>> Take() {
    runtime::Unit token;
    if (free.RecvFor(token, wait) != runtime::RecvStatus::kValue) {
      return Error(ErrorKind::kOther, "timed out waiting for a free connection of the pool");
    }
    std::unique_ptr<Slot> s = TakeIdle();
    if (s && s->fault.open > 0) return s;
    bool attempt = false;
    if (auto e = backoff.MayConnect(&attempt)) {
      if (s) {
        Give(std::move(s));
      } else {
        free.TrySend(runtime::Unit{});
      }
      return *e;
    }
    if (!s) {
      auto made = Make();
      if (!made.ok()) {
        backoff.Abandoned(attempt);
        free.TrySend(runtime::Unit{});
        return made.error();
      }
      s = std::move(*made);
    }
    s->attempt = attempt;
    return s;
  }
  void Give(std::unique_ptr<Slot> s) {
    {
      runtime::MutexLock l(mu);
      idle.push_back(std::move(s));
    }
    free.TrySend(runtime::Unit{});
  }
  // A client whose server failed is not reused: a single client waits 5 s before it checks a
  // failed server again, where a new one connects at once (as the pool's monitor retried
  // every half second). Its sessions are dropped without a word to a server that failed.
  void Drop(std::unique_ptr<Slot> s) {
    mongoc_client_reset(s->client.get());
    s.reset();
    free.TrySend(runtime::Unit{});
  }

 private:
  // The idle client given back last that is connected, else the one given back last.
  std::unique_ptr<Slot> TakeIdle() {
    runtime::MutexLock l(mu);
    if (idle.empty()) return nullptr;
    auto it =
        std::find_if(idle.rbegin(), idle.rend(), [](const auto& s) { return s->fault.open > 0; });
    auto at = it == idle.rend() ? std::prev(idle.end()) : std::prev(it.base());
    auto s = std::move(*at);
    idle.erase(at);
    return s;
  }

  Result<std::unique_ptr<Slot>> Make() const {
    auto s = std::make_unique<Slot>();
    bson_error_t err;
    s->client.reset(mongoc_client_new_from_uri_with_error(uri.get(), &err));
    if (!s->client) {
      return Error(ErrorKind::kOther, std::string("cannot make the client: ") + err.message);
    }
    mongoc_client_set_error_api(s->client.get(), MONGOC_ERROR_API_VERSION_2);
    mongoc_client_set_stream_initiator(s->client.get(), Initiate, s.get());
    return s;
  }
};

// One client of the pool, given back when the lease ends.
class Lease {
 public:
  Lease(std::shared_ptr<Client::Pool> p, std::unique_ptr<Slot> s)
      : pool_(std::move(p)), s_(std::move(s)) {
    s_->fault.Clear();
  }
  ~Lease() {
    if (!s_) return;
    const bool attempt = std::exchange(s_->attempt, false);
    if (lost_) {
      pool_->backoff.Lost(*lost_, attempt);
    } else if (succeeded_) {
      pool_->backoff.Succeeded();
    } else {
      pool_->backoff.Abandoned(attempt);
    }
    if (drop_) {
      pool_->Drop(std::move(s_));
    } else {
      pool_->Give(std::move(s_));
    }
  }
  Lease(Lease&& o) noexcept
      : pool_(std::move(o.pool_)),
        s_(std::move(o.s_)),
        drop_(o.drop_),
        succeeded_(o.succeeded_),
        lost_(std::move(o.lost_)) {}
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  mongoc_client_t* get() const { return s_->client.get(); }
  // The driver's error, or the wire fault behind it when a checked stream refused a reply
  // (to a command, or to the login, which the driver reports as a failed login).
  // The client is dropped afterwards when no server was usable or a reply was refused.
  Error Failure(const bson_error_t& e, const bson_t* reply) {
    if (e.domain == MONGOC_ERROR_SERVER_SELECTION) drop_ = true;
    const bool login =
        e.domain == MONGOC_ERROR_CLIENT && e.code == MONGOC_ERROR_CLIENT_AUTHENTICATE;
    const bool refused = (e.domain == MONGOC_ERROR_STREAM || login) && !s_->fault.why.empty();
    if (refused) drop_ = true;
    Error err = refused ? Error(ErrorKind::kDecode, s_->fault.why) : DriverError(e, reply);
    // Without a connection left, the next command would connect again: it waits.
    if (drop_ || s_->fault.open == 0) lost_ = err;
    return err;
  }
  // A command on the client succeeded.
  void Succeeded() { succeeded_ = true; }

 private:
  std::shared_ptr<Client::Pool> pool_;
  std::unique_ptr<Slot> s_;
  bool drop_ = false;
  bool succeeded_ = false;
  std::optional<Error> lost_;
};

namespace {
Result<Lease> Borrow(const std::shared_ptr<Client::Pool>& p) {
  auto s = p->Take();
  if (!s.ok()) return s.error();
  return Lease(p, std::move(*s));
}
}  // namespace

struct Cursor::State {
  // Destroyed in the reverse order: the lease last, once nothing uses its client.
  std::optional<Lease> lease;
  UniqueDatabase database;
  UniqueCollection collection;
  UniqueCursor cursor;
  bool done = false;
  bool skip_invalid_texts = false;
  uint64_t skipped = 0;
  size_t bytes = 0;

  // The bytes of the driver's next document that is not passed over, valid until the next
  // call; none at the end. `sound` is tried on each document first: one it accepts (it must
  // accept only documents that Check passes) is not checked again.
  template <class Sound>
  Result<std::optional<std::string_view>> Next(const Sound& sound) {
    const bson_t* doc = nullptr;
    while (mongoc_cursor_next(cursor.get(), &doc)) {
      size_t offset = 0;
      const Fault f = sound(doc) ? Fault::kNone : Check(doc, &offset);
      if (f == Fault::kNone) {
        bytes += doc->len;
        lease->Succeeded();
        return std::optional<std::string_view>(
            std::string_view(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len));
      }
      if (f == Fault::kText && skip_invalid_texts) {
        ++skipped;
        continue;
      }
      Release();
      return *FaultError(f, offset);
    }
    bson_error_t err;
    const bson_t* reply = nullptr;
    std::optional<Error> failed;
    if (mongoc_cursor_error_document(cursor.get(), &err, &reply)) {
      failed = lease->Failure(err, reply);
    } else {
      lease->Succeeded();
    }
    Release();
    if (failed) return *failed;
    return std::optional<std::string_view>();
  }
  // A finished cursor gives its connection back at once.
  void Release() {
    done = true;
    cursor.reset();
    collection.reset();
    database.reset();
    lease.reset();  // last, once nothing uses its client
  }
};

Cursor::Cursor(std::unique_ptr<State> s) : s_(std::move(s)) {}
Cursor::~Cursor() = default;
Cursor::Cursor(Cursor&&) noexcept = default;
Cursor& Cursor::operator=(Cursor&&) noexcept = default;

uint64_t Cursor::Skipped() const { return s_ ? s_->skipped : 0; }

Result<std::optional<Reply>> Cursor::Next() {
  auto doc = NextBytes();
  if (!doc.ok()) return doc.error();
  if (!*doc) return std::optional<Reply>();
  return std::optional<Reply>(Reply(std::string(**doc)));
}

Result<std::optional<bsondoc::Document>> Cursor::NextDocument() {
  if (!s_ || s_->done) return std::optional<bsondoc::Document>();
  // A sound document is decoded in the same walk that checks it; any other is judged by Check,
  // as for Next, so that a fault is told apart (and passed over) the same way.
  std::optional<bsondoc::Document> decoded;
  auto doc = s_->Next([&decoded](const bson_t* d) {
    auto r = bsondoc::DecodeValidUtf8(bson_get_data(d), d->len);
    if (!r.ok()) return false;
    decoded = std::move(*r);
    return true;
  });
  if (!doc.ok()) return doc.error();
  if (!*doc) return std::optional<bsondoc::Document>();
  if (decoded) return decoded;
  auto d = bsondoc::Decode(reinterpret_cast<const uint8_t*>((*doc)->data()), (*doc)->size());
  if (!d.ok()) return Error(ErrorKind::kDecode, "invalid reply: " + d.error().message());
  return std::optional<bsondoc::Document>(std::move(*d));
}

size_t Cursor::bytes() const { return s_ ? s_->bytes : 0; }

Result<std::optional<std::string_view>> Cursor::NextBytes() {
  if (!s_ || s_->done) return std::optional<std::string_view>();
  return s_->Next([](const bson_t*) { return false; });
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
  bson_error_t err;
  // Only a checked host and a number reach the text of the URI; everything else is set below.
  UniqueUri uri(mongoc_uri_new_with_error(("mongodb://" + address + "/").c_str(), &err));
  if (!uri) {
    return Error(ErrorKind::kOther,
                 "invalid address " + gofmt::Quote(address) + ": " + err.message);
  }
  mongoc_uri_t* u = uri.get();
  const int32_t ms = static_cast<int32_t>(o.timeout.count());
  bool ok = mongoc_uri_set_option_as_bool(u, MONGOC_URI_DIRECTCONNECTION, true) &&
            // A single client gives up after one scan by default; a pooled one kept trying.
            mongoc_uri_set_option_as_bool(u, MONGOC_URI_SERVERSELECTIONTRYONCE, false) &&
            mongoc_uri_set_option_as_int32(u, MONGOC_URI_SOCKETTIMEOUTMS, ms) &&
            mongoc_uri_set_option_as_int32(u, MONGOC_URI_CONNECTTIMEOUTMS, ms) &&
            mongoc_uri_set_option_as_int32(u, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, ms) &&
            mongoc_uri_set_appname(u, o.app_name.c_str());
  if (!ok) return Error(ErrorKind::kOther, "cannot set the client options");
  if (!o.user.empty()) {
    if (!mongoc_uri_set_username(u, o.user.c_str())) {
      return Error(ErrorKind::kOther, "invalid user name " + gofmt::Quote(o.user));
    }
    if (!mongoc_uri_set_password(u, o.pass.c_str())) {
      return Error(ErrorKind::kOther, "invalid password (not UTF-8)");
    }
  }
  if (o.tls) {
    ok = mongoc_uri_set_option_as_bool(u, MONGOC_URI_TLS, true);
    if (ok && !o.tls->ca_file.empty()) {
      ok = mongoc_uri_set_option_as_utf8(u, MONGOC_URI_TLSCAFILE, o.tls->ca_file.c_str());
    }
    if (ok && !o.tls->pem_file.empty()) {
      ok = mongoc_uri_set_option_as_utf8(u, MONGOC_URI_TLSCERTIFICATEKEYFILE,
                                         o.tls->pem_file.c_str());
    }
    if (!ok) return Error(ErrorKind::kOther, "cannot set the TLS options");
  }
  auto pool = std::make_shared<Pool>(std::move(uri), std::max(1, o.max_pool_size), o.timeout,
                                     o.clock ? *o.clock : runtime::RealClock());
  // The first client is made now, so that options libmongoc refuses fail here as before.
  auto first = pool->Take();
  if (!first.ok()) return first.error();
  pool->Give(std::move(*first));
  return std::shared_ptr<Client>(new Client(o, std::move(address), std::move(pool)));
}

Status Client::Ping() {
  auto r = RunCommand("admin", bsondoc::Document{{"ping", 1}});
  if (!r.ok()) return r.error();
  return {};
}

Result<Reply> Client::RunCommand(std::string_view db, const bsondoc::Document& command) {
  return RunCommand(db, command, {}, nullptr);
}

Result<Reply> Client::RunCommand(std::string_view db, const bsondoc::Document& command,
                                 std::string_view text_list, uint64_t* dropped) {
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
  const UniqueBson owned(&reply);
  if (!ok) return lease->Failure(err, &reply);
  auto r = text_list.empty() || dropped == nullptr
               ? CheckedReply(&reply)
               : CheckedReplyDropping(&reply, text_list, dropped);
  if (r.ok()) lease->Succeeded();
  return r;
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
  s->collection.reset(mongoc_client_get_collection(lease->get(), AsString(db).c_str(),
                                                   AsString(collection).c_str()));
  s->skip_invalid_texts = options.skip_invalid_texts;
  s->cursor.reset(mongoc_collection_find_with_opts(s->collection.get(), filter->get(),
                                                   opts_bson->get(), nullptr));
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
  s->cursor.reset(mongoc_client_find_databases_with_opts(lease->get(), nullptr));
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
  s->database.reset(mongoc_client_get_database(lease->get(), AsString(db).c_str()));
  s->cursor.reset(mongoc_database_find_collections_with_opts(s->database.get(), nullptr));
  s->lease.emplace(std::move(*lease));
  return Names(Cursor(std::move(s)));
}

Result<Cursor> Client::ListIndexes(std::string_view db, std::string_view collection) {
  if (!ValidDatabaseName(db))
    return Error(ErrorKind::kOther, "error getting database " + AsString(db));
  auto lease = Borrow(pool_);
  if (!lease.ok()) return lease.error();
  auto s = std::make_unique<Cursor::State>();
  s->collection.reset(mongoc_client_get_collection(lease->get(), AsString(db).c_str(),
                                                   AsString(collection).c_str()));
  s->cursor.reset(mongoc_collection_find_indexes_with_opts(s->collection.get(), nullptr));
  s->lease.emplace(std::move(*lease));
  return Cursor(std::move(s));
}

}  // namespace qx::mongoconnector
