#include "agents/dbconnectors/mongo-connector/checked_stream.h"

#include <poll.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "agents/dbconnectors/mongo-connector/handles.h"
#include "agents/dbconnectors/mongo-connector/wire.h"

namespace qx::mongoconnector {
namespace {

// Not one of the driver's stream types.
constexpr int kCheckedStreamType = 0x7178;

// Made by NewCheckedStream and deleted by the driver's call of `destroy` or `failed`.
struct Checked {
  Checked(UniqueStream b, WireFault* f, bool tls) : base(std::move(b)), fault(f), plain(!tls) {
    ++fault->open;
  }
  ~Checked() { --fault->open; }
  Checked(const Checked&) = delete;
  Checked& operator=(const Checked&) = delete;

  mongoc_stream_t vtable{};  // first: the driver hands back this address
  UniqueStream base;
  WireFault* fault;
  wire::RequestFramer requests;
  wire::ReplyFramer framer;
  bool plain;  // no TLS below: what can be read is on the socket or in the driver's buffer
  bool refused = false;
};

Checked* Self(mongoc_stream_t* s) {
  return reinterpret_cast<Checked*>(s);  // NOLINT: `vtable` is the first member
}

void Destroy(mongoc_stream_t* s) { delete Self(s); }

void Failed(mongoc_stream_t* s) {
  Checked* c = Self(s);
  mongoc_stream_failed(c->base.release());
  delete c;
}

int Close(mongoc_stream_t* s) { return mongoc_stream_close(Self(s)->base.get()); }

int Flush(mongoc_stream_t* s) { return mongoc_stream_flush(Self(s)->base.get()); }

ssize_t Writev(mongoc_stream_t* s, mongoc_iovec_t* iov, size_t iovcnt, int32_t timeout_msec) {
  Checked* c = Self(s);
  if (c->refused) {
    errno = EPROTO;
    return -1;
  }
  const ssize_t r = mongoc_stream_writev(c->base.get(), iov, iovcnt, timeout_msec);
  // What was written, which may end inside a message: the driver writes the rest next.
  auto left = r > 0 ? static_cast<size_t>(r) : 0;
  for (size_t i = 0; i < iovcnt && left > 0; ++i) {
    const size_t n = iov[i].iov_len < left ? iov[i].iov_len : left;
    c->requests.Feed(static_cast<const uint8_t*>(iov[i].iov_base), n, c->framer);
    left -= n;
  }
  return r;
}

// The time-out left for the read of a reply's first bytes, once they have been waited for on
// the socket. The driver reads every reply whole and a server sends nothing unasked, so on a
// plain connection those bytes can only come from the socket; waiting there first spares the
// driver's read its try of a socket still empty. When the wait runs out, nothing is left to
// wait: what the driver's buffer holds (bytes a server sent unasked) is still read and judged.
int32_t WaitForReply(Checked* c, int32_t timeout_msec) {
  if (!c->plain || !c->framer.AwaitsReply()) return timeout_msec;
  mongoc_stream_poll_t p{c->base.get(), POLLIN, 0};
  return mongoc_stream_poll(&p, 1, timeout_msec) == 0 ? 0 : timeout_msec;
}

ssize_t Readv(mongoc_stream_t* s, mongoc_iovec_t* iov, size_t iovcnt, size_t min_bytes,
              int32_t timeout_msec) {
  Checked* c = Self(s);
  if (c->refused) {
    errno = EPROTO;
    return -1;
  }
  const ssize_t r =
      mongoc_stream_readv(c->base.get(), iov, iovcnt, min_bytes, WaitForReply(c, timeout_msec));
  if (r <= 0) return r;
  auto left = static_cast<size_t>(r);
  for (size_t i = 0; i < iovcnt && left > 0; ++i) {
    const size_t n = iov[i].iov_len < left ? iov[i].iov_len : left;
    if (auto why = c->framer.Feed(static_cast<const uint8_t*>(iov[i].iov_base), n)) {
      c->refused = true;
      c->fault->why = "invalid reply: " + *why;
      errno = EPROTO;
      return -1;
    }
    left -= n;
  }
  return r;
}

int Setsockopt(mongoc_stream_t* s, int level, int optname, void* optval, mongoc_socklen_t optlen) {
  return mongoc_stream_setsockopt(Self(s)->base.get(), level, optname, optval, optlen);
}

mongoc_stream_t* BaseStream(mongoc_stream_t* s) { return Self(s)->base.get(); }

bool CheckClosed(mongoc_stream_t* s) {
  Checked* c = Self(s);
  return c->refused || mongoc_stream_check_closed(c->base.get());
}

bool TimedOut(mongoc_stream_t* s) {
  Checked* c = Self(s);
  return !c->refused && mongoc_stream_timed_out(c->base.get());
}

bool ShouldRetry(mongoc_stream_t* s) {
  Checked* c = Self(s);
  return !c->refused && mongoc_stream_should_retry(c->base.get());
}

// The driver polls an array of streams of one type through the first one's function.
ssize_t Poll(mongoc_stream_poll_t* streams, size_t nstreams, int32_t timeout) {
  std::vector<mongoc_stream_poll_t> base(streams, streams + nstreams);
  for (auto& p : base) p.stream = Self(p.stream)->base.get();
  const ssize_t r = mongoc_stream_poll(base.data(), nstreams, timeout);
  for (size_t i = 0; i < nstreams; ++i) streams[i].revents = base[i].revents;
  return r;
}

}  // namespace

mongoc_stream_t* NewCheckedStream(mongoc_stream_t* base, WireFault* fault, bool tls) {
  auto* c = new Checked(UniqueStream(base), fault, tls);
  mongoc_stream_t& v = c->vtable;
  v.type = kCheckedStreamType;
  v.destroy = Destroy;
  v.failed = Failed;
  v.close = Close;
  v.flush = Flush;
  v.writev = Writev;
  v.readv = Readv;
  v.setsockopt = Setsockopt;
  v.get_base_stream = BaseStream;
  v.check_closed = CheckClosed;
  v.timed_out = TimedOut;
  v.should_retry = ShouldRetry;
  v.poll = Poll;
  return &c->vtable;
}

}  // namespace qx::mongoconnector
