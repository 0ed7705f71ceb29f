// Checks of the reply messages the server sends, made before libmongoc parses them: libmongoc
// 1.23 trusts the lengths inside a message and reads past its end (and crashes) when they lie.
//
//   ReplyFramer framer;
//   if (auto e = framer.Feed(bytes, n)) ... refuse the connection: *e says why ...
//
// A message passes when its layout is one the driver reads within the message's bounds:
//   - a length of 16 to 48,000,000 bytes (the driver's own range);
//   - OP_MSG (2013): flags without unknown required bits, without a checksum and without
//     moreToCome (the agent never asks for either), then a kind-0 section (one BSON document)
//     and at most one kind-1 section (int32 size, a name, BSON documents), which fill the
//     message exactly;
//   - OP_REPLY (1): the 20 bytes of fields, then as many BSON documents as it says it returns,
//     which fill the message exactly.
// A BSON document here is an int32 length of at least 5 that fits in what is left, ending in a
// zero byte; its elements are left to libbson, which bounds its own reads. Every other opcode is
// refused: OP_COMPRESSED too, since the agent negotiates no compressor.
//
// On a connection, a reply must also answer the request it comes after: the framer of the
// replies is told the requestID and opcode of each request written (RequestFramer), and a
// reply is refused unless its responseTo is that of the oldest request still unanswered and
// its opcode the one that answers it (OP_MSG an OP_MSG, OP_REPLY the OP_QUERY of the
// handshake; libmongoc 1.23 crashes on an OP_REPLY to an OP_MSG). So a reply sent twice, or
// one that answers another request, is never taken for the next command's: the driver's
// handshake and its commands count their requestIDs apart, but never share an opcode.
//
// Plain values; one of each per connection, used by one task at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qx::mongoconnector::wire {

inline constexpr int32_t kOpReply = 1;
inline constexpr int32_t kOpMsg = 2013;
inline constexpr int32_t kOpCompressed = 2012;
inline constexpr uint32_t kMinMessage = 16;
inline constexpr uint32_t kMaxMessage = 48000000;

// Why the whole message `msg` (its first `n` bytes, length field included) is refused; none
// when it passes. The length field is taken from `msg`; `n` must equal it.
std::optional<std::string> CheckReply(const uint8_t* msg, size_t n);

// Follows the messages of one connection as its bytes arrive, in pieces of any size, and
// checks each one once it is whole. A message that arrives in one piece is checked where it
// lies; one that is split is gathered (at most one message, `kMaxMessage` bytes) first.
class ReplyFramer {
 public:
  // Requests that may await their replies at once; the driver has one in flight.
  static constexpr size_t kMaxAwaited = 8;

  // A request (of `opcode`) that awaits its reply was written: the replies answer such
  // requests in order. One more than kMaxAwaited makes the framer refuse everything.
  void Await(int32_t request_id, int32_t opcode);

  // The next bytes of the connection. Why they are refused, if they are: a message length out
  // of range as soon as it is read, else a whole message that fails CheckReply or does not
  // answer the oldest request awaiting its reply. After a refusal the framer refuses
  // everything.
  std::optional<std::string> Feed(const uint8_t* p, size_t n);

  // Between messages, with a request awaiting its reply (and nothing refused): the next bytes
  // are the start of that reply.
  bool AwaitsReply() const { return !failed_ && have_ == 0 && awaiting_ > 0; }

 private:
  std::optional<std::string> Fail(std::string why);
  // Why the whole message `rest` (past its length) is refused; none when it passes.
  std::optional<std::string> Whole(const uint8_t* rest);

  uint8_t head_[4] = {};
  size_t have_ = 0;      // bytes of the current message seen so far
  uint32_t length_ = 0;  // the current message's length, once `have_` >= 4
  std::string parts_;    // the current message gathered, when it came in pieces
  std::optional<std::string> failed_;
  struct Awaited {
    int32_t request_id;
    int32_t reply_opcode;
  };
  Awaited awaited_[kMaxAwaited] = {};  // a ring: the oldest at `first_`
  size_t first_ = 0;
  size_t awaiting_ = 0;
};

// Follows the request messages written on one connection, in pieces of any size, and tells
// the framer of its replies the requestID of each one that awaits a reply (every one but an
// OP_MSG with moreToCome set) as soon as its header is whole.
class RequestFramer {
 public:
  // The next bytes written on the connection.
  void Feed(const uint8_t* p, size_t n, ReplyFramer& replies);

 private:
  static constexpr size_t kHead = 20;  // the header, and the flags of an OP_MSG
  // The bytes of the current message's header to gather: 16, or 20 for an OP_MSG's flags.
  size_t HeadSize() const;
  uint8_t head_[kHead] = {};
  size_t have_ = 0;      // bytes of the current message seen so far
  uint32_t length_ = 0;  // the current message's length, once its header is whole
};

}  // namespace qx::mongoconnector::wire
