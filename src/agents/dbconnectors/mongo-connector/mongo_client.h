// The driver layer: a pooled libmongoc client for one server, and the operations the agent runs
// on it. Documents go in as `bsondoc::Document`s and come back as `Reply`s, raw BSON that has
// been validated (well-formed, valid UTF-8) before anyone reads it.
//
//   ClientOptions o{.host = "127.0.0.1", .port = 27017, .user = "u", .pass = pw};
//   auto client = Client::Create(o);               // no network yet
//   if (!client.ok()) ... an invalid host or port, unusable TLS files ...
//   if (auto st = (*client)->Ping(); !st.ok()) ... nothing reachable, login refused ...
//   auto r = (*client)->RunCommand("admin", {{"serverStatus", 1}});
//   if (r.ok()) { auto doc = r->Decode(); ... }
//
// A command run every second may be encoded once (`Command`), and its reply read where the
// driver holds it, without a copy (`ReadCommand`).
//
// The client holds a pool of at most `max_pool_size` connections to exactly one server (direct
// connection, no discovery); every operation borrows one for its duration, waiting at most
// the operation time-out for a free one. After a connection is lost (a reply refused, the
// connection dropped or timed out, a login refused), connecting again waits on a back-off
// shared by every caller (reconnect.h): an operation that would have to connect during the
// wait fails at once, with an error that names its own command, the wait and the failure that
// began it, and keeps that failure's kind (DriverError::NotSent); one that finds a connection still
// open goes on. The time-out also bounds connecting, server
// selection and each read from the server. Each connection is a single-threaded libmongoc
// client whose reply messages are checked before the driver parses them (wire.h): a reply
// that lies about its lengths, or does not answer the request it follows, fails the operation
// with a decode error ("invalid reply: ...") and closes that connection. Credentials are handed to
// libmongoc through its setters, never through the text of a URI; the host is checked to be a host
// name or an IP literal first, so that no value can change what the client connects to or how.
//
// Thread-safety: a Client may be used from any number of tasks at once. A Cursor belongs to
// one task. Both keep the pool alive while they exist.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/dbconnectors/mongo-connector/error.h"
#include "agents/proto/mongo/bsondoc/bsondoc.h"

namespace qx::runtime {
class Clock;
}

namespace qx::mongoconnector {

// One reply document: raw BSON, already validated.
class Reply {
 public:
  Reply() = default;
  explicit Reply(std::string bytes) : bytes_(std::move(bytes)) {}

  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(bytes_.data()); }
  size_t size() const { return bytes_.size(); }
  const std::string& bytes() const { return bytes_; }
  // The ordered document; a decode error (kDecode) only for documents nested too deep.
  DriverResult<bsondoc::Document> Decode() const;

 private:
  std::string bytes_;
};

// A command encoded once, to be run any number of times without encoding it again.
class Command {
 public:
  // Fails as RunCommand fails for a document it cannot encode.
  static DriverResult<Command> Encode(const bsondoc::Document& command);

  // The name of the command: its first element's; empty for an empty document.
  const std::string& name() const { return name_; }
  const std::string& bytes() const { return bytes_; }

 private:
  Command(std::string bytes, std::string name) : bytes_(std::move(bytes)), name_(std::move(name)) {}
  std::string bytes_;
  std::string name_;
};

// Reads a reply where the driver holds it: its raw BSON, checked as for a Reply, and valid
// only during the call.
using ReplyReader = std::function<void(std::span<const uint8_t> reply)>;

struct TLSOptions {
  std::string ca_file;   // certificate authorities for the server; empty: the system's
  std::string pem_file;  // client certificate and key; empty: none
};

struct ClientOptions {
  std::string host;  // a host name, an IPv4 literal, or an IPv6 literal (bare or bracketed)
  int port = 27017;
  std::string user;  // empty: no authentication
  std::string pass;
  std::chrono::milliseconds timeout{10000};
  std::string app_name = "KJZ";
  int max_pool_size = 3;
  std::optional<TLSOptions> tls;
  runtime::Clock* clock = nullptr;  // the reconnect back-off's; required
};

struct FindOptions {
  bsondoc::Document filter;
  std::optional<bsondoc::Document> projection;
  std::optional<bsondoc::Document> sort;
  int64_t limit = 0;  // 0: no limit
  // A document that is well-formed but holds a text that is not UTF-8 (or is nested too deep)
  // is passed over and counted (Cursor::Skipped) instead of ending the cursor with an error:
  // for collections whose documents others write, one at a time (the profiler's entries).
  bool skip_invalid_texts = false;
  // Documents in each reply, the find's and every getMore's; 0: the server's.
  int64_t batch_size = 0;
};

class Client;

// The documents of a find or a listing, one batch at a time from the server.
class Cursor {
 public:
  ~Cursor();
  Cursor(Cursor&&) noexcept;
  Cursor& operator=(Cursor&&) noexcept;
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  // The next document; none at the end. A failure while reading (also one the server reports
  // at the end of the cursor) is an error, after which the cursor is finished. A finished
  // cursor has given its connection back to the pool; a cursor holds one until then.
  DriverResult<std::optional<Reply>> Next();
  // The documents passed over so far (FindOptions::skip_invalid_texts).
  uint64_t Skipped() const;
  // The same, decoded straight from the driver's batch, without a copy of its bytes.
  DriverResult<std::optional<bsondoc::Document>> NextDocument();
  // The same as Next without a copy: the bytes in the driver's batch, valid until the next
  // call, checked as NextDocument checks (one walk, nothing built) for a reader that decodes
  // only part of each document.
  DriverResult<std::optional<std::string_view>> NextView();
  // The bytes of the documents handed out so far.
  size_t bytes() const;

 private:
  friend class Client;
  struct State;
  explicit Cursor(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

class Client {
 public:
  // Checks the options and makes the pool; connects nothing yet.
  static DriverResult<std::shared_ptr<Client>> Create(const ClientOptions& options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // {ping: 1} on "admin": connects (and logs in) when needed.
  DriverStatus Ping();
  // Runs a command on `db` and returns its reply, which had "ok" 1.
  DriverResult<Reply> RunCommand(std::string_view db, const bsondoc::Document& command);
  // The same for a reply whose top-level array `text_list` holds texts that others wrote (a
  // server's log lines): a text of that array that is not UTF-8 is left out and counted in
  // `*dropped` rather than failing the whole reply. The rest is checked as always.
  DriverResult<Reply> RunCommand(std::string_view db, const bsondoc::Document& command,
                                 std::string_view text_list, uint64_t* dropped);
  // The same for a command encoded once, whose reply goes to `read` rather than being copied;
  // it fails where RunCommand fails, with the same error, and then `read` is not called.
  DriverStatus ReadCommand(std::string_view db, const Command& command, const ReplyReader& read);
  DriverResult<Cursor> Find(std::string_view db, std::string_view collection,
                            const FindOptions& options);
  // The first document matching `filter`; none when there is none.
  DriverResult<std::optional<Reply>> FindOne(std::string_view db, std::string_view collection,
                                             const bsondoc::Document& filter);
  DriverResult<std::vector<std::string>> ListDatabaseNames();
  // The {name, sizeOnDisk, empty} documents of listDatabases.
  DriverResult<Cursor> ListDatabases();
  DriverResult<std::vector<std::string>> ListCollectionNames(std::string_view db);
  DriverResult<Cursor> ListIndexes(std::string_view db, std::string_view collection);

  const ClientOptions& options() const { return options_; }
  // "host:port" as connected to (IPv6 bracketed).
  const std::string& address() const { return address_; }

  struct Pool;  // the clients it lends (pool.h, internal to this package)

 private:
  Client(ClientOptions options, std::string address, std::shared_ptr<Pool> pool);
  // A cursor over what `open(state, client)` starts on a client lent for the command `command`
  // on `db`; the cursor holds the lease until it is finished.
  template <class Open>
  DriverResult<Cursor> OpenCursor(std::string_view command, std::string_view db, const Open& open);

  ClientOptions options_;
  std::string address_;
  std::shared_ptr<Pool> pool_;
};

// A host name or an IP literal (IPv6 bare or in brackets). The IPv6 literal without brackets
// in `*ipv6` when it is one.
bool ValidHost(std::string_view host, std::string* ipv6 = nullptr);
// A database name MongoDB accepts.
bool ValidDatabaseName(std::string_view name);

namespace testing {
// Connects to `address` whenever a client is made for the host name `name` (tests have no
// resolver for the names their DNS server hands out). Empty: no aliases.
void SetHostAliases(std::map<std::string, std::string> aliases);
}  // namespace testing

// Initialises libmongoc once per process and routes its log into the agent's log; every
// entry point of this package calls it.
void InitDriver();

// The driver's library constructor puts its counters in /dev/shm/mongoc-<pid> and removes the
// file only in its own clean-up, which a process ending by _exit or a signal never runs. Leaked
// files pile up, and a later process given the same pid warns on stderr. Nothing outside reads
// them, so this removes the name (the mapping itself stays valid), once per process: a program
// calls it first thing, and InitDriver does.
void ForgetDriverCounters();

// Removes the name /dev/shm/mongoc-<pid> now, every time it is called. Before the libraries'
// constructors it can only be one that an earlier process of this pid left behind, which would
// make the driver's constructor warn on stderr, in its own format, before the program's log
// exists.
void RemoveDriverCountersName();

}  // namespace qx::mongoconnector
