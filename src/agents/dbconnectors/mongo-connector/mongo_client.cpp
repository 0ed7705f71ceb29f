/*
 * Runs commands and opens cursors through libmongoc clients borrowed from a pool. Create comes
 * first: it sets up the driver, builds the pool and tries the options by making one client. A
 * command is encoded and sent on a lease, and its reply is checked before the lease is told of
 * success. A cursor instead takes its lease along in its state, and the name lists read such a
 * cursor to its end.
 */
#include "agents/dbconnectors/mongo-connector/mongo_client.h"

#include <mongoc/mongoc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "agents/dbconnectors/mongo-connector/cursor_state.h"
#include "agents/dbconnectors/mongo-connector/handles.h"
#include "agents/dbconnectors/mongo-connector/pool.h"
#include "agents/dbconnectors/mongo-connector/replies.h"
#include "agents/dbconnectors/mongo-connector/uri.h"
#include "core/runtime/clock.h"
#include "log/log.h"

namespace qx::mongoconnector {
namespace {

// libmongoc's MESSAGE level becomes INFO and its INFO goes one step lower, to VERBOSE, so the two
// stay distinct in our log.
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

// The "name" texts of every document of a cursor.
DriverResult<std::vector<std::string>> Names(DriverResult<Cursor> c) {
  if (!c.ok()) return c.error();
  std::vector<std::string> out;
  for (;;) {
    auto d = c->Next();
    if (!d.ok()) return d.error();
    // An empty optional marks the end. A failure part way returns the error alone, not the names
    // read so far.
    if (!*d) return out;
    bson_t doc;
    // `doc` only views the bytes held by `d`, so the name is copied out before `d` goes at the end
    // of the turn. A document libbson cannot open, or one without a text "name", is left out and
    // the list goes on.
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

// Process 1234 gives "/mongoc-1234". Unlinking removes only the name, and memory already mapped
// stays usable. The result is ignored, so a name that does not exist is no failure.
void RemoveDriverCountersName() {
  char name[32];
  std::snprintf(name, sizeof name, "/mongoc-%u", static_cast<unsigned>(getpid()));
  shm_unlink(name);
}

void ForgetDriverCounters() {
  static std::once_flag once;
  std::call_once(once, RemoveDriverCountersName);
}

// May be called from several threads: call_once makes the others wait until the driver and its log
// handler are in place.
void InitDriver() {
  ForgetDriverCounters();
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    mongoc_log_set_handler(LogHandler, nullptr);
    mongoc_log_trace_disable();
  });
}

Client::Client(ClientOptions options, std::string address, std::shared_ptr<Pool> pool)
    : options_(std::move(options)), address_(std::move(address)), pool_(std::move(pool)) {}

Client::~Client() = default;

DriverResult<std::shared_ptr<Client>> Client::Create(const ClientOptions& o) {
  InitDriver();
  std::string address;
  auto uri = ClientUri(o, &address);
  if (!uri.ok()) return uri.error();
  auto pool =
      std::make_shared<Pool>(std::move(*uri), std::max(1, o.max_pool_size), o.timeout,
                             runtime::RequireClock(o.clock, "mongoconnector::ClientOptions"));
  // The first client is made now, so that options libmongoc refuses fail here rather than at
  // the first command.
  auto first = pool->Take("ping", "admin");
  if (!first.ok()) return first.error();
  // Given back before the Client exists, so that even a pool of one has it free for the first
  // command.
  pool->Give(std::move(*first));
  return std::shared_ptr<Client>(new Client(o, std::move(address), std::move(pool)));
}

DriverStatus Client::Ping() {
  auto r = RunCommand("admin", bsondoc::Document{{"ping", 1}});
  if (!r.ok()) return r.error();
  return {};
}

DriverResult<Reply> Client::RunCommand(std::string_view db, const bsondoc::Document& command) {
  return RunCommand(db, command, {}, nullptr);
}

namespace {

DriverError DatabaseError(std::string_view db) {
  return DriverError(ErrorKind::kOther, "error getting database " + AsString(db));
}

// Runs `command` on `db` (a name the caller has checked) on a client of `pool`; the reply, on
// success, goes through `checked` (a DriverResult of the reply as the caller wants it).
template <class Checked>
auto RunChecked(const std::shared_ptr<Client::Pool>& pool, std::string_view db,
                const Command& command, const Checked& checked)
    -> decltype(checked(static_cast<const bson_t*>(nullptr))) {
  bson_t cmd;  // over the command's bytes, which outlive it
  if (!bson_init_static(&cmd, reinterpret_cast<const uint8_t*>(command.bytes().data()),
                        command.bytes().size()))
    return DriverError(ErrorKind::kOther, "cannot encode command");
  auto lease = Borrow(pool, command.name(), db);
  if (!lease.ok()) return lease.error();
  bson_t reply;  // initialised by the command, on success and on failure
  bson_error_t err;
  const bool ok =
      mongoc_client_command_simple(lease->get(), AsString(db).c_str(), &cmd, nullptr, &reply, &err);
  // Takes over the reply at once, so that both returns below free its buffer; `Failure` and
  // `checked` still read it before that happens.
  const UniqueBson owned(&reply);
  if (!ok) return lease->Failure(err, &reply);
  // The driver's success is not enough: when `checked` refuses the reply, its error is returned
  // and the lease is not told of success.
  auto r = checked(&reply);
  if (r.ok()) lease->Succeeded();
  return r;
}

}  // namespace

DriverResult<Command> Command::Encode(const bsondoc::Document& command) {
  auto bytes = EncodeCommand(command);
  if (!bytes.ok()) return bytes.error();
  // MongoDB takes the first field as the command's name, so {ping: 1} gives "ping". An empty
  // document has no first field to read and gives an empty name.
  return Command(std::move(*bytes), command.empty() ? std::string() : command[0].name);
}

DriverResult<Reply> Client::RunCommand(std::string_view db, const bsondoc::Document& command,
                                       std::string_view text_list, uint64_t* dropped) {
  if (!ValidDatabaseName(db)) return DatabaseError(db);  // before the command, as always
  auto cmd = Command::Encode(command);
  if (!cmd.ok()) return cmd.error();
  return RunChecked(pool_, db, *cmd, [&](const bson_t* reply) {
    return text_list.empty() || dropped == nullptr
               ? CheckedReply(reply)
               : CheckedReplyDropping(reply, text_list, dropped);
  });
}

DriverStatus Client::ReadCommand(std::string_view db, const Command& command,
                                 const ReplyReader& read) {
  if (!ValidDatabaseName(db)) return DatabaseError(db);
  return RunChecked(pool_, db, command, [&](const bson_t* reply) -> DriverStatus {
    QX_RETURN_IF_ERROR(CheckUsable(reply));
    // The span points into the reply, which is freed when RunChecked returns, so `read` must copy
    // whatever it wants to keep.
    read(std::span<const uint8_t>(bson_get_data(reply), reply->len));
    return {};
  });
}

// `open` runs before this returns, so it may capture the caller's locals by reference. It returns
// nothing and the libmongoc cursor's error is not examined here, so a good result does not mean
// that the server accepted the command.
template <class Open>
DriverResult<Cursor> Client::OpenCursor(std::string_view command, std::string_view db,
                                        const Open& open) {
  auto lease = Borrow(pool_, command, db);
  if (!lease.ok()) return lease.error();
  auto s = std::make_unique<Cursor::State>();
  open(*s, lease->get());
  // Moving the lease into the state keeps the client borrowed for as long as the state holds it,
  // since the libmongoc cursor goes on using that client.
  s->lease.emplace(std::move(*lease));
  return Cursor(std::move(s));
}

DriverResult<Cursor> Client::Find(std::string_view db, std::string_view collection,
                                  const FindOptions& options) {
  if (!ValidDatabaseName(db)) return DatabaseError(db);
  auto filter = ToBson(options.filter);
  if (!filter.ok()) return filter.error();
  bsondoc::Document opts;
  // Options left unset are not sent: a limit or batch size of 0 leaves its field out, and the
  // server's default applies.
  if (options.projection) opts.Append("projection", *options.projection);
  if (options.sort) opts.Append("sort", *options.sort);
  if (options.limit != 0) opts.Append("limit", bsondoc::Value::Int64(options.limit));
  if (options.batch_size != 0) opts.Append("batchSize", bsondoc::Value::Int64(options.batch_size));
  auto opts_bson = ToBson(opts);
  if (!opts_bson.ok()) return opts_bson.error();
  // Both documents are encoded by now, so a bad one takes no client. libmongoc copies them into
  // its cursor, so they may end with this call.
  return OpenCursor("find", db, [&](Cursor::State& s, mongoc_client_t* client) {
    s.collection.reset(
        mongoc_client_get_collection(client, AsString(db).c_str(), AsString(collection).c_str()));
    s.skip_invalid_texts = options.skip_invalid_texts;
    s.cursor.reset(mongoc_collection_find_with_opts(s.collection.get(), filter->get(),
                                                    opts_bson->get(), nullptr));
  });
}

DriverResult<std::optional<Reply>> Client::FindOne(std::string_view db, std::string_view collection,
                                                   const bsondoc::Document& filter) {
  FindOptions o;
  o.filter = filter;
  // One document is all that is read. No match is not an error but an empty optional from Next.
  o.limit = 1;
  auto c = Find(db, collection, o);
  if (!c.ok()) return c.error();
  return c->Next();
}

DriverResult<Cursor> Client::ListDatabases() {
  return OpenCursor("listDatabases", "admin", [](Cursor::State& s, mongoc_client_t* client) {
    s.cursor.reset(mongoc_client_find_databases_with_opts(client, nullptr));
  });
}

DriverResult<std::vector<std::string>> Client::ListDatabaseNames() {
  return Names(ListDatabases());
}

DriverResult<std::vector<std::string>> Client::ListCollectionNames(std::string_view db) {
  if (!ValidDatabaseName(db)) return DatabaseError(db);
  return Names(OpenCursor("listCollections", db, [&](Cursor::State& s, mongoc_client_t* client) {
    // The handle goes into the state beside the cursor made from it, rather than being freed when
    // the lambda ends.
    s.database.reset(mongoc_client_get_database(client, AsString(db).c_str()));
    s.cursor.reset(mongoc_database_find_collections_with_opts(s.database.get(), nullptr));
  }));
}

DriverResult<Cursor> Client::ListIndexes(std::string_view db, std::string_view collection) {
  // Checked before a client is borrowed, so a bad name costs no connection.
  if (!ValidDatabaseName(db)) return DatabaseError(db);
  return OpenCursor("listIndexes", db, [&](Cursor::State& s, mongoc_client_t* client) {
    s.collection.reset(
        mongoc_client_get_collection(client, AsString(db).c_str(), AsString(collection).c_str()));
    s.cursor.reset(mongoc_collection_find_indexes_with_opts(s.collection.get(), nullptr));
  });
}

}  // namespace qx::mongoconnector
