/*
 * Resolves the SRV records of a MongoDB host name with c-ares. lookupSRV asks the system resolver,
 * or the one set in its place, and on failure the fallback server; both built-in ways end in
 * Query, which runs one query on its own channel in a poll loop until OnAnswer reports, the time
 * runs out or the caller cancels. The answer is then parsed, its owner name read from the raw
 * packet, and its records put in order. The only state shared between lookups is Settings, read
 * under its mutex and copied out before the network is used.
 */
#include "agents/dbconnectors/mongo-connector/srv.h"

#include <ares.h>
#include <arpa/nameser.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>

#include "agents/dbconnectors/mongo-connector/handles.h"
#include "core/gofmt/gofmt.h"
#include "core/runtime/clock.h"
#include "core/runtime/mutex.h"
#include "log/log.h"

namespace qx::mongoconnector {
namespace {

struct Settings {
  runtime::Mutex mu;
  std::string fallback QX_GUARDED_BY(mu) = kDefaultFallbackNameServer;
  SRVResolver system QX_GUARDED_BY(mu);
};
Settings& S() {
  // Never freed, so a lookup still running while the process exits finds its settings and mutex
  // alive.
  static Settings* s = new Settings();
  return *s;
}

void InitAres() {
  // Library initialisation has to come before the first channel and must not run twice at once;
  // call_once makes concurrent first lookups wait for it.
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

DriverError DNSError(const std::string& name, const std::string& why) {
  return DriverError(ErrorKind::kDnsLookup, "lookup " + name + ": " + why);
}

// Lives on Query's stack while c-ares holds a pointer to it, so Query must not leave its loop
// before `done` is set.
struct QueryState {
  bool done = false;
  int status = ARES_SUCCESS;
  std::string answer;
};

// Called by c-ares from within ares_query, ares_process_fd or ares_cancel. `abuf` is valid only
// during the call, hence the copy; `done` is set on failure too, or the loop in Query would not
// end.
void OnAnswer(void* arg, int status, int, unsigned char* abuf, int alen) {
  auto* st = static_cast<QueryState*>(arg);
  st->done = true;
  st->status = status;
  if (status == ARES_SUCCESS && abuf && alen > 0) {
    st->answer.assign(reinterpret_cast<char*>(abuf), static_cast<size_t>(alen));
  }
}

// The owner name of the first SRV record of the answer section ("" when there is none).
std::string FirstSRVOwner(const std::string& answer) {
  const auto* buf = reinterpret_cast<const unsigned char*>(answer.data());
  const long len = static_cast<long>(answer.size());
  if (len < HFIXEDSZ) return "";
  // The counts are 16-bit big-endian numbers in the header: questions at byte 4, answers at byte
  // 6. Bytes 0x01 0x02 make 258.
  const int qd = (buf[4] << 8) | buf[5];
  const int an = (buf[6] << 8) | buf[7];
  const unsigned char* p = buf + HFIXEDSZ;
  // Moves `p` past one name. The decoder gets the whole packet because a compressed name points
  // back to earlier bytes; `enclen` is what the name takes up at `p`, which can be as little as 2
  // bytes for a long name.
  auto skip_name = [&](std::string* out) -> bool {
    char* name = nullptr;
    long enclen = 0;
    if (ares_expand_name(p, buf, static_cast<int>(len), &name, &enclen) != ARES_SUCCESS)
      return false;
    const UniqueAresString owned(name);
    if (out) *out = name;
    p += enclen;
    return p <= buf + len;
  };
  for (int i = 0; i < qd; ++i) {
    if (!skip_name(nullptr) || p + QFIXEDSZ > buf + len) return "";
    p += QFIXEDSZ;
  }
  for (int i = 0; i < an; ++i) {
    std::string owner;
    if (!skip_name(&owner) || p + RRFIXEDSZ > buf + len) return "";
    // The fixed part of a record is type (2 bytes), class (2), TTL (4) and data length (2), so the
    // length is at offset 8. Records of other types, such as a CNAME ahead of the SRV records, are
    // stepped over by that length.
    const int type = (p[0] << 8) | p[1];
    const int rdlen = (p[8] << 8) | p[9];
    p += RRFIXEDSZ;
    if (type == ns_t_srv) return owner;
    if (p + rdlen > buf + len) return "";
    p += rdlen;
  }
  return "";
}

// Sorted by priority; within a priority, weighted random order.
void Order(std::vector<SRVRecord>& records) {
  // Stable, so records of equal priority keep the order received until the weights are applied.
  std::stable_sort(records.begin(), records.end(),
                   [](const SRVRecord& a, const SRVRecord& b) { return a.priority < b.priority; });
  // One generator per thread, so concurrent lookups need no lock for it.
  thread_local std::mt19937 rng{std::random_device{}()};
  for (size_t i = 0; i < records.size();) {
    size_t j = i;
    while (j < records.size() && records[j].priority == records[i].priority) ++j;
    // Each turn draws one record from [k, j) with a chance proportional to its weight and puts it
    // at `k`; the next turn draws from the rest.
    for (size_t k = i; k + 1 < j; ++k) {
      uint32_t total = 0;
      for (size_t m = k; m < j; ++m) total += records[m].weight;
      // This also keeps `total - 1` below from wrapping around.
      if (total == 0) break;  // all zero: keep the order received
      uint32_t pick = std::uniform_int_distribution<uint32_t>(0, total - 1)(rng);
      size_t m = k;
      // With weights 10, 30, 60 and a pick of 25, the first record leaves 15, which is under 30,
      // so the second is taken. The pick is below the total, so the loop stops before `j`. A
      // record of weight 0 is not drawn while a weighted one remains.
      for (; m < j; ++m) {
        if (pick < records[m].weight) break;
        pick -= records[m].weight;
      }
      // Moves the drawn record to `k` and shifts those before it by one, keeping their relative
      // order.
      std::rotate(records.begin() + static_cast<long>(k), records.begin() + static_cast<long>(m),
                  records.begin() + static_cast<long>(m) + 1);
    }
    i = j;
  }
}

// How often a lookup that can be cancelled looks at its signal.
constexpr int kCancelCheckMs = 100;

// One query on a channel made for it; `server` empty: the host's configuration.
DriverResult<SRVAnswer> Query(const std::string& server, const std::string& host,
                              runtime::Duration timeout, const CancelSignal& cancel) {
  InitAres();
  const std::string name = "_mongodb._tcp." + host;
  ares_options opts{};
  // Keeps search domains and host aliases from changing the name that is asked for.
  opts.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
  opts.timeout = 5000;  // per try; the whole lookup is bounded by `timeout`
  opts.tries = 3;
  ares_channel ch = nullptr;
  int rc = ares_init_options(&ch, &opts, ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
  if (rc != ARES_SUCCESS) return DNSError(name, std::string("resolver: ") + ares_strerror(rc));
  const UniqueAresChannel channel(ch);
  if (!server.empty()) {
    // A list that does not parse leaves the channel on the host's servers: never go on then.
    rc = ares_set_servers_ports_csv(ch, server.c_str());
    if (rc != ARES_SUCCESS) {
      return DNSError(name,
                      "invalid DNS server " + gofmt::Quote(server) + ": " + ares_strerror(rc));
    }
  }
  QueryState st;
  // The callback may already have run when this returns, for instance when the query cannot be
  // sent, so the loop tests `done` before it waits.
  ares_query(ch, name.c_str(), ns_c_in, ns_t_srv, OnAnswer, &st);
  const auto deadline = runtime::SteadyNow() + timeout;
  bool expired = false, cancelled = false;
  while (!st.done) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - runtime::SteadyNow());
    cancelled = cancel.Closed();
    // Cancellation wins when the time has run out as well. After ares_cancel the callback has set
    // `done`, so `continue` leaves the loop.
    if (left.count() <= 0 || cancelled) {
      expired = !cancelled;
      ares_cancel(ch);  // calls back with ARES_ECANCELLED
      continue;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    // Asked anew on each turn, as c-ares may open or close sockets while it processes events.
    const int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      const bool r = ARES_GETSOCK_READABLE(bits, i), w = ARES_GETSOCK_WRITABLE(bits, i);
      if (!r && !w) continue;
      fds[n++] = pollfd{socks[i], static_cast<short>((r ? POLLIN : 0) | (w ? POLLOUT : 0)), 0};
    }
    timeval maxtv{static_cast<time_t>(left.count() / 1000),
                  static_cast<suseconds_t>((left.count() % 1000) * 1000)};
    timeval tv;
    // Gives the shorter of the time left and c-ares's own next retry, so neither is overslept.
    timeval* tvp = ares_timeout(ch, &maxtv, &tv);
    // Microseconds are rounded up: 1 s and 200 us become 1001 ms. Rounded down, a wait under 1 ms
    // would be 0 and the loop would spin.
    int ms = static_cast<int>(tvp->tv_sec * 1000 + (tvp->tv_usec + 999) / 1000);
    // poll does not watch the cancel channel, so the wait is cut into short pieces.
    if (cancel.valid()) ms = std::min(ms, kCancelCheckMs);
    const int ready = ::poll(fds, n, ms);
    if (ready <= 0) {
      ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs and retries
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      // Errors and hang-ups are passed on as readable, so that c-ares reads the socket and finds
      // the failure itself.
      const bool r = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
      const bool w = fds[i].revents & POLLOUT;
      if (r || w)
        ares_process_fd(ch, r ? fds[i].fd : ARES_SOCKET_BAD, w ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
  if (cancelled) return DNSError(name, "operation was canceled");
  // c-ares can use up its tries before our deadline; both cases read the same to the caller.
  if (expired || st.status == ARES_ETIMEOUT) return DNSError(name, "i/o timeout");
  if (st.status == ARES_ENOTFOUND || st.status == ARES_ENODATA)
    return DNSError(name, "no such host");
  if (st.status != ARES_SUCCESS) return DNSError(name, ares_strerror(st.status));
  ares_srv_reply* srv = nullptr;
  rc = ares_parse_srv_reply(reinterpret_cast<const unsigned char*>(st.answer.data()),
                            static_cast<int>(st.answer.size()), &srv);
  const UniqueSrvReply records(srv);
  if (rc == ARES_ENODATA) return DNSError(name, "no such host");
  if (rc != ARES_SUCCESS)
    return DNSError(name, std::string("cannot parse DNS reply: ") + ares_strerror(rc));
  SRVAnswer out;
  for (const ares_srv_reply* r = srv; r; r = r->next) {
    std::string target = r->host ? r->host : "";
    if (target.empty() || target.back() != '.') target += '.';
    out.records.push_back({std::move(target), r->port, r->priority, r->weight});
  }
  // The parsed records do not carry their owner name, so it is taken from the packet. It differs
  // from `name` when the answer went through a CNAME.
  out.cname = FirstSRVOwner(st.answer);
  if (out.cname.empty()) out.cname = name;
  if (out.cname.back() != '.') out.cname += '.';
  Order(out.records);
  return out;
}

// Renders an outcome for the debug log: returns the quoted cname and fills `*srvs` and `*err`.
// Numbers are in hexadecimal, so port 27017 shows as 0x6989.
std::string Literal(const DriverResult<SRVAnswer>& r, std::string* srvs, std::string* err) {
  if (!r.ok()) {
    *srvs = "[]SRV(nil)";
    *err = gofmt::Quote(r.error().message());
    return gofmt::Quote("");
  }
  std::string s = "[]SRV{";
  for (size_t i = 0; i < r->records.size(); ++i) {
    const auto& x = r->records[i];
    if (i > 0) s += ", ";
    s += fmt::format("SRV{{Target:{}, Port:0x{:x}, Priority:0x{:x}, Weight:0x{:x}}}",
                     gofmt::Quote(x.target), x.port, x.priority, x.weight);
  }
  *srvs = s + "}";
  *err = "<nil>";
  return gofmt::Quote(r->cname);
}

}  // namespace

DriverResult<SRVAnswer> SystemLookupSRV(const std::string& host, runtime::Duration timeout,
                                        const CancelSignal& cancel) {
  return Query("", host, timeout, cancel);
}

DriverResult<SRVAnswer> LookupSRVVia(const std::string& server, const std::string& host,
                                     runtime::Duration timeout, const CancelSignal& cancel) {
  // Query takes an empty server to mean the host's configuration, so without this check the wrong
  // resolver would be asked.
  if (server.empty()) return DNSError("_mongodb._tcp." + host, "no DNS server");
  return Query(server, host, timeout, cancel);
}

void SetFallbackNameServer(std::string server) {
  runtime::MutexLock l(S().mu);
  S().fallback = std::move(server);
}

std::string FallbackNameServer() {
  runtime::MutexLock l(S().mu);
  return S().fallback;
}

void SetSystemResolverForTesting(SRVResolver resolver) {
  runtime::MutexLock l(S().mu);
  S().system = std::move(resolver);
}

DriverResult<SRVAnswer> lookupSRV(const std::string& host, runtime::Duration timeout,
                                  const CancelSignal& cancel) {
  SRVResolver system;
  {
    // Copied out so that the lookup, which can take the whole time-out, does not hold the lock.
    runtime::MutexLock l(S().mu);
    system = S().system;
  }
  auto r = system ? system(host, timeout) : SystemLookupSRV(host, timeout, cancel);
  std::string srvs, err;
  std::string cname = Literal(r, &srvs, &err);
  log::Debugf("LookupSRV DefaultResolver: cname={} srvs={} err={}", cname, srvs, err);
  // A cancelled lookup also ends as an error, and must not start a second one.
  if (r.ok() || cancel.Closed()) return r;
  const std::string fallback = FallbackNameServer();
  if (fallback.empty()) return r;  // turned off: nobody else is asked
  // Gets the full `timeout` again, so a call can take up to twice that: 60 s with the default of
  // 30.
  auto f = LookupSRVVia(fallback, host, timeout, cancel);
  cname = Literal(f, &srvs, &err);
  log::Debugf("LookupSRV CustomResolver: cname={} srvs={} err={}", cname, srvs, err);
  return f;
}

bool UnderParentDomain(const std::string& host, const std::string& target) {
  auto lower = [](std::string s) {
    while (!s.empty() && s.back() == '.') s.pop_back();
    return gofmt::ToLower(s);
  };
  const std::string h = lower(host), t = lower(target);
  if (h.empty() || t.empty()) return false;
  const size_t dots = static_cast<size_t>(std::count(h.begin(), h.end(), '.'));
  // "cluster0.example.com" has two dots, so its parent is "example.com"; "example.com" has one and
  // is its own parent.
  const std::string parent = dots >= 2 ? h.substr(h.find('.') + 1) : h;
  // The length test comes first so that the subtractions below cannot wrap, and it asks for at
  // least one character before the dot. For the parent "example.com", "db1.example.com" passes,
  // while "example.com" is too short and "myexample.com" has no dot before the match.
  return t.size() > parent.size() + 1 &&
         t.compare(t.size() - parent.size(), parent.size(), parent) == 0 &&
         t[t.size() - parent.size() - 1] == '.';
}

}  // namespace qx::mongoconnector
