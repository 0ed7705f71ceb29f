#include "agents/dbconnectors/mongo-connector/wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace qx::mongoconnector::wire {
namespace {

constexpr size_t kHeader = 16;
constexpr size_t kMinDocument = 5;
constexpr uint32_t kChecksumPresent = 1U << 0;
constexpr uint32_t kMoreToCome = 1U << 1;
constexpr uint32_t kRequiredBits = 0xffff;  // bits a reader must know or refuse
// A gathered message keeps its buffer for the next one up to this size.
constexpr size_t kKeptBuffer = 1 << 20;

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The message, its length field at offset 0 read apart: offsets below are the message's own.
class Message {
 public:
  Message(uint32_t length, const uint8_t* rest) : length_(length), rest_(rest) {}
  uint32_t size() const { return length_; }
  uint8_t Byte(size_t at) const { return rest_[at - 4]; }
  uint32_t U32(size_t at) const { return Le32(rest_ + (at - 4)); }
  const uint8_t* At(size_t at) const { return rest_ + (at - 4); }

 private:
  uint32_t length_;
  const uint8_t* rest_;
};

// The BSON document at `at`, which must end by `end`: its length, or why not.
std::optional<std::string> Document(const Message& m, size_t at, size_t end, size_t* len,
                                    const char* what) {
  if (end - at < 4) {
    return fmt::format("{} at offset {}: {} bytes left, too few for a length", what, at, end - at);
  }
  const uint32_t n = m.U32(at);
  if (n < kMinDocument || n > end - at) {
    return fmt::format("{} at offset {}: length {} is not within {}-{} bytes", what, at,
                       static_cast<int32_t>(n), kMinDocument, end - at);
  }
  if (m.Byte(at + n - 1) != 0) {
    return fmt::format("{} at offset {}: not terminated", what, at);
  }
  *len = n;
  return std::nullopt;
}

// A kind-1 section at `at` (its kind byte read): an int32 size counting itself, a name ended
// by a zero byte, and documents that fill the rest.
std::optional<std::string> Sequence(const Message& m, size_t at, size_t end, size_t* len) {
  if (end - at < 4) return fmt::format("kind-1 section at offset {}: no size", at);
  const uint32_t n = m.U32(at);
  if (n < 5 || n > end - at) {
    return fmt::format("kind-1 section at offset {}: size {} is not within 5-{} bytes", at,
                       static_cast<int32_t>(n), end - at);
  }
  const size_t stop = at + n;
  const uint8_t* name = m.At(at + 4);
  const void* nul = std::memchr(name, 0, stop - (at + 4));
  if (nul == nullptr) return fmt::format("kind-1 section at offset {}: name not terminated", at);
  size_t p = at + 4 + static_cast<size_t>(static_cast<const uint8_t*>(nul) - name) + 1;
  while (p < stop) {
    size_t doc = 0;
    if (auto e = Document(m, p, stop, &doc, "document of a kind-1 section")) return e;
    p += doc;
  }
  *len = n;
  return std::nullopt;
}

std::optional<std::string> OpMsg(const Message& m) {
  const size_t end = m.size();
  if (end < kHeader + 4 + 1 + kMinDocument) {
    return fmt::format("OP_MSG of {} bytes is too short", end);
  }
  const uint32_t flags = m.U32(kHeader);
  if (flags & kChecksumPresent)
    return std::string("OP_MSG with a checksum, which was not asked for");
  // More replies to come without a request: only for exhaust, which is never asked for.
  if (flags & kMoreToCome) return std::string("OP_MSG with moreToCome, which was not asked for");
  if (flags & kRequiredBits) {
    return fmt::format("OP_MSG flags {:#x} have unknown required bits", flags);
  }
  size_t at = kHeader + 4;
  int sections = 0;
  while (at < end) {
    const uint8_t kind = m.Byte(at);
    const size_t body = at + 1;
    size_t len = 0;
    if (sections == 0 && kind != 0) {
      return fmt::format("OP_MSG section at offset {}: kind {} where the document must come", at,
                         kind);
    }
    if (sections == 0) {
      if (auto e = Document(m, body, end, &len, "kind-0 section")) return "OP_MSG " + *e;
    } else if (kind == 1) {
      if (sections > 1) return fmt::format("OP_MSG section at offset {}: more than 2 sections", at);
      if (auto e = Sequence(m, body, end, &len)) return "OP_MSG " + *e;
    } else {
      return fmt::format("OP_MSG section at offset {}: kind {} is not allowed", at, kind);
    }
    at = body + len;
    ++sections;
  }
  return std::nullopt;
}

std::optional<std::string> OpReply(const Message& m) {
  constexpr size_t kFields = kHeader + 20;
  const size_t end = m.size();
  if (end < kFields) return fmt::format("OP_REPLY of {} bytes is too short", end);
  const auto returned = static_cast<int32_t>(m.U32(kHeader + 16));
  if (returned < 0) return fmt::format("OP_REPLY returns {} documents", returned);
  size_t at = kFields;
  int32_t count = 0;
  while (at < end) {
    if (count == returned) {
      return fmt::format("OP_REPLY returns {} documents but holds more", returned);
    }
    size_t len = 0;
    if (auto e = Document(m, at, end, &len, "document")) return "OP_REPLY " + *e;
    at += len;
    ++count;
  }
  if (count != returned) {
    return fmt::format("OP_REPLY returns {} documents but holds {}", returned, count);
  }
  return std::nullopt;
}

std::optional<std::string> OutOfRange(uint32_t length) {
  if (length >= kMinMessage && length <= kMaxMessage) return std::nullopt;
  return fmt::format("message length {} is not within {}-{} bytes", static_cast<int32_t>(length),
                     kMinMessage, kMaxMessage);
}

std::optional<std::string> Check(uint32_t length, const uint8_t* rest) {
  if (auto e = OutOfRange(length)) return e;
  const Message m(length, rest);
  const auto opcode = static_cast<int32_t>(m.U32(12));
  switch (opcode) {
    case kOpMsg:
      return OpMsg(m);
    case kOpReply:
      return OpReply(m);
    case kOpCompressed:
      return std::string("compressed message, but no compressor was negotiated");
    default:
      return fmt::format("unknown opcode {}", opcode);
  }
}

}  // namespace

std::optional<std::string> CheckReply(const uint8_t* msg, size_t n) {
  if (n < 4) return fmt::format("message of {} bytes has no length", n);
  const uint32_t length = Le32(msg);
  if (length != n) {
    return fmt::format("message length {} but {} bytes", static_cast<int32_t>(length), n);
  }
  return Check(length, msg + 4);
}

std::optional<std::string> ReplyFramer::Fail(std::string why) {
  failed_ = std::move(why);
  std::string().swap(parts_);
  return failed_;
}

void ReplyFramer::Await(int32_t request_id, int32_t opcode) {
  if (failed_) return;
  if (awaiting_ == kMaxAwaited) {
    Fail(fmt::format("more than {} requests await their replies", kMaxAwaited));
    return;
  }
  awaited_[(first_ + awaiting_) % kMaxAwaited] = {request_id, opcode == kOpMsg ? kOpMsg : kOpReply};
  ++awaiting_;
}

std::optional<std::string> ReplyFramer::Whole(const uint8_t* rest) {
  if (auto e = Check(length_, rest)) return e;
  const auto response_to = static_cast<int32_t>(Le32(rest + 4));
  if (awaiting_ == 0)
    return fmt::format("responseTo {} but no request awaits a reply", response_to);
  const Awaited& a = awaited_[first_];
  if (response_to != a.request_id) {
    return fmt::format("responseTo {} but request {} awaits its reply", response_to, a.request_id);
  }
  if (static_cast<int32_t>(Le32(rest + 8)) != a.reply_opcode) {
    return fmt::format("{} answers request {}, which awaits an {}",
                       a.reply_opcode == kOpMsg ? "OP_REPLY" : "OP_MSG", a.request_id,
                       a.reply_opcode == kOpMsg ? "OP_MSG" : "OP_REPLY");
  }
  first_ = (first_ + 1) % kMaxAwaited;
  --awaiting_;
  return std::nullopt;
}

std::optional<std::string> ReplyFramer::Feed(const uint8_t* p, size_t n) {
  if (failed_) return failed_;
  while (n > 0) {
    if (have_ < 4) {
      const size_t m = std::min(4 - have_, n);
      std::memcpy(head_ + have_, p, m);
      have_ += m;
      p += m;
      n -= m;
      if (have_ < 4) break;
      length_ = Le32(head_);
      if (auto e = OutOfRange(length_)) return Fail(std::move(*e));
      continue;
    }
    const size_t need = length_ - have_;
    const size_t m = std::min(need, n);
    std::optional<std::string> bad;
    if (have_ == 4 && m == need) {
      bad = Whole(p);  // whole in this piece: checked where it lies
    } else {
      if (have_ == 4) parts_.assign(reinterpret_cast<const char*>(head_), 4);
      parts_.append(reinterpret_cast<const char*>(p), m);
      if (m == need) {
        bad = Whole(reinterpret_cast<const uint8_t*>(parts_.data()) + 4);
        if (parts_.capacity() > kKeptBuffer) {
          std::string().swap(parts_);
        } else {
          parts_.clear();
        }
      }
    }
    if (bad) return Fail(std::move(*bad));
    have_ += m;
    p += m;
    n -= m;
    if (have_ == length_) have_ = 0;
  }
  return std::nullopt;
}

size_t RequestFramer::HeadSize() const {
  if (have_ < kHeader) return kHeader;
  const bool flags = Le32(head_ + 12) == static_cast<uint32_t>(kOpMsg) && Le32(head_) >= kHead;
  return flags ? kHead : kHeader;
}

void RequestFramer::Feed(const uint8_t* p, size_t n, ReplyFramer& replies) {
  while (n > 0) {
    if (length_ == 0) {
      const size_t m = std::min(HeadSize() - have_, n);
      std::memcpy(head_ + have_, p, m);
      have_ += m;
      p += m;
      n -= m;
      if (have_ < HeadSize()) continue;  // more of the header to come (an OP_MSG's flags)
      length_ = std::max(Le32(head_), static_cast<uint32_t>(kHeader));
      const bool no_reply = have_ == kHead && (Le32(head_ + kHeader) & kMoreToCome);
      if (!no_reply) {
        replies.Await(static_cast<int32_t>(Le32(head_ + 4)),
                      static_cast<int32_t>(Le32(head_ + 12)));
      }
    }
    const size_t m = std::min(static_cast<size_t>(length_) - have_, n);
    have_ += m;
    p += m;
    n -= m;
    if (have_ == length_) {
      have_ = 0;
      length_ = 0;
    }
  }
}

}  // namespace qx::mongoconnector::wire
