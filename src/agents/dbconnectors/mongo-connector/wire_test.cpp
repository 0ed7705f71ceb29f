// The reply checks on hand-made messages: the layouts libmongoc reads within bounds pass, the
// lying lengths that would make it read past a message are refused, whatever the pieces the
// bytes arrive in.
#include "agents/dbconnectors/mongo-connector/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qx::mongoconnector::wire {
namespace {

using Bytes = std::string;

constexpr int32_t kOpQuery = 2004;

Bytes I32(int32_t v) {
  Bytes b(4, '\0');
  for (int i = 0; i < 4; ++i)
    b[i] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xff);
  return b;
}

// {ok: 1.0}
Bytes Doc() {
  Bytes body = std::string("\x01ok\0", 4) + std::string("\0\0\0\0\0\0\xf0\x3f", 8);
  return I32(static_cast<int32_t>(4 + body.size() + 1)) + body + Bytes(1, '\0');
}

Bytes Message(int32_t opcode, const Bytes& body, int32_t length = -1) {
  const int32_t n = length >= 0 ? length : static_cast<int32_t>(16 + body.size());
  return I32(n) + I32(7) + I32(3) + I32(opcode) + body;
}

Bytes OpMsg(const Bytes& sections, int32_t flags = 0) {
  return Message(kOpMsg, I32(flags) + sections);
}

Bytes Kind0(const Bytes& doc) { return Bytes(1, '\0') + doc; }

Bytes Kind1(const Bytes& name, const Bytes& docs, int32_t size = -1) {
  const int32_t n = size >= 0 ? size : static_cast<int32_t>(4 + name.size() + 1 + docs.size());
  return Bytes(1, '\x01') + I32(n) + name + Bytes(1, '\0') + docs;
}

Bytes WithLength(Bytes doc, int32_t len) { return I32(len) + doc.substr(4); }

Bytes OpReply(int32_t returned, const Bytes& docs) {
  return Message(kOpReply, I32(0) + Bytes(8, '\0') + I32(0) + I32(returned) + docs);
}

struct Case {
  const char* name;
  Bytes msg;
  const char* refused;  // a part of the reason; nullptr: passes
};

std::vector<Case> Cases() {
  const Bytes d = Doc();
  Bytes unterminated = d;
  unterminated.back() = 'x';
  return {
      {"a document", OpMsg(Kind0(d)), nullptr},
      {"more to come", OpMsg(Kind0(d), 2), "moreToCome"},
      {"a document and a sequence", OpMsg(Kind0(d) + Kind1("docs", d + d)), nullptr},
      {"an empty sequence", OpMsg(Kind0(d) + Kind1("docs", "")), nullptr},
      {"kind-0 length 3", OpMsg(Kind0(WithLength(d, 3))), "length 3"},
      {"kind-0 length 0x7ffffff0", OpMsg(Kind0(WithLength(d, 0x7ffffff0))), "length 2147483632"},
      {"kind-0 length one past", OpMsg(Kind0(WithLength(d, static_cast<int32_t>(d.size() + 1)))),
       "is not within 5-"},
      {"kind-0 length negative", OpMsg(Kind0(WithLength(d, -1))), "length -1"},
      {"kind-0 short by one", OpMsg(Kind0(WithLength(d, static_cast<int32_t>(d.size() - 1)))),
       "not terminated"},
      {"kind-0 not terminated", OpMsg(Kind0(unterminated)), "not terminated"},
      {"kind-1 size 2", OpMsg(Kind0(d) + Kind1("docs", d, 2)), "size 2"},
      {"kind-1 size 0x7ffffff0", OpMsg(Kind0(d) + Kind1("docs", d, 0x7ffffff0)), "size 2147483632"},
      {"kind-1 document too long",
       OpMsg(Kind0(d) + Kind1("docs", WithLength(d, static_cast<int32_t>(d.size() + 9)))),
       "document of a kind-1 section"},
      {"kind-1 name not terminated", OpMsg(Kind0(d) + Bytes(1, '\x01') + I32(8) + "docs"),
       "name not terminated"},
      {"a second kind-1 section", OpMsg(Kind0(d) + Kind1("a", d) + Kind1("b", d)),
       "more than 2 sections"},
      {"a sequence first", OpMsg(Kind1("docs", d) + Kind0(d)), "kind 1 where the document"},
      {"two documents", OpMsg(Kind0(d) + Kind0(d)), "kind 0 is not allowed"},
      {"an unknown section kind", OpMsg(Kind0(d) + Bytes(1, '\x02') + d), "kind 2 is not allowed"},
      {"bytes after the sections", OpMsg(Kind0(d) + Bytes(1, '\x01')), "no size"},
      {"a checksum", OpMsg(Kind0(d) + I32(0), 1), "checksum"},
      {"an unknown required flag", OpMsg(Kind0(d), 4), "unknown required bits"},
      {"no section", OpMsg(""), "too short"},
      {"OP_REPLY of one document", OpReply(1, d), nullptr},
      {"OP_REPLY of none", OpReply(0, ""), nullptr},
      {"OP_REPLY with more than it says", OpReply(1, d + d), "holds more"},
      {"OP_REPLY with fewer than it says", OpReply(2, d), "holds 1"},
      {"OP_REPLY negative count", OpReply(-1, d), "returns -1"},
      {"OP_REPLY document too long", OpReply(1, WithLength(d, 0x7ffffff0)), "is not within 5-"},
      {"OP_REPLY too short", Message(kOpReply, Bytes(10, '\0')), "too short"},
      {"compressed", Message(kOpCompressed, I32(kOpMsg) + I32(30) + Bytes(1, '\0') + d),
       "no compressor"},
      {"OP_QUERY", Message(2004, d), "unknown opcode 2004"},
  };
}

TEST(ReplyCheck, LayoutsThatPassAndLiesThatDoNot) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    auto why = CheckReply(reinterpret_cast<const uint8_t*>(c.msg.data()), c.msg.size());
    if (c.refused == nullptr) {
      EXPECT_FALSE(why) << *why;
      continue;
    }
    ASSERT_TRUE(why);
    EXPECT_NE(why->find(c.refused), std::string::npos) << *why;
  }
}

// The bytes come to the framer as the driver reads them (4, then the rest) or in other pieces;
// the verdict is the same, and a good message after a good one is framed where it starts.
TEST(ReplyCheck, FramerGivesTheSameVerdictForAnyPieces) {
  const Bytes good = OpMsg(Kind0(Doc()));
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const Bytes stream = good + c.msg + good;
    for (size_t piece : {size_t{1}, size_t{3}, size_t{4}, size_t{64}, stream.size()}) {
      SCOPED_TRACE(piece);
      ReplyFramer f;
      // Every message here answers request 3: an OP_MSG, or an OP_QUERY for an OP_REPLY.
      const bool op_reply = c.msg.size() >= 16 && c.msg.substr(12, 4) == I32(kOpReply);
      f.Await(3, kOpMsg);
      f.Await(3, op_reply ? kOpQuery : kOpMsg);
      f.Await(3, kOpMsg);
      std::optional<std::string> why;
      for (size_t at = 0; at < stream.size() && !why; at += piece) {
        const size_t n = std::min(piece, stream.size() - at);
        why = f.Feed(reinterpret_cast<const uint8_t*>(stream.data()) + at, n);
      }
      EXPECT_EQ(why.has_value(), c.refused != nullptr) << why.value_or("");
    }
  }
}

// `msg` as the reply to request `response_to`.
Bytes Answering(int32_t response_to, Bytes msg) { return msg.replace(8, 4, I32(response_to)); }

// A request message with `id`; an OP_MSG with `flags`, else an OP_QUERY.
Bytes Request(int32_t id, int32_t opcode, int32_t flags = 0) {
  const Bytes body = opcode == kOpMsg
                         ? I32(flags) + Kind0(Doc())
                         : I32(4) + Bytes("admin.$cmd\0", 11) + I32(0) + I32(-1) + Doc();
  const Bytes m = I32(static_cast<int32_t>(16 + body.size())) + I32(id) + I32(0) + I32(opcode);
  return m + body;
}

// Feeds `bytes` to the framer in pieces of `piece`; the first refusal.
std::optional<std::string> FeedInPieces(ReplyFramer& f, const Bytes& bytes, size_t piece) {
  for (size_t at = 0; at < bytes.size(); at += piece) {
    const size_t n = std::min(piece, bytes.size() - at);
    if (auto why = f.Feed(reinterpret_cast<const uint8_t*>(bytes.data()) + at, n)) return why;
  }
  return std::nullopt;
}

// A reply is taken only for the oldest request still awaiting one, in the opcode that answers
// it: a reply sent twice, or one that answers another request, is refused, whatever the
// pieces its bytes come in.
TEST(ReplyCheck, RepliesMustAnswerTheRequestsInOrder) {
  const Bytes msg = OpMsg(Kind0(Doc()));
  const Bytes reply = OpReply(1, Doc());
  struct Step {
    int32_t await;   // the request written before the bytes; 0: none
    int32_t opcode;  // its opcode
    Bytes bytes;
  };
  struct Turn {
    const char* name;
    std::vector<Step> steps;
    const char* refused;  // a part of the reason; nullptr: passes
  };
  const Turn turns[] = {
      {"each reply answers its request",
       {{5, kOpMsg, Answering(5, msg)}, {6, kOpMsg, Answering(6, msg)}},
       nullptr},
      {"an OP_REPLY answers an OP_QUERY", {{9, kOpQuery, Answering(9, reply)}}, nullptr},
      {"two awaited, answered in order",
       {{5, kOpQuery, ""}, {6, kOpMsg, Answering(5, reply) + Answering(6, msg)}},
       nullptr},
      {"two awaited, answered out of order",
       {{5, kOpMsg, ""}, {6, kOpMsg, Answering(6, msg) + Answering(5, msg)}},
       "responseTo 6 but request 5 awaits its reply"},
      {"responseTo one past", {{5, kOpMsg, Answering(6, msg)}}, "responseTo 6 but request 5"},
      {"responseTo one before", {{5, kOpMsg, Answering(4, msg)}}, "responseTo 4 but request 5"},
      {"an OP_REPLY off by one",
       {{9, kOpQuery, Answering(8, reply)}},
       "responseTo 8 but request 9"},
      {"a reply sent twice, the copy read for the next request",
       {{5, kOpMsg, Answering(5, msg)}, {6, kOpMsg, Answering(5, msg)}},
       "responseTo 5 but request 6 awaits"},
      {"a reply sent twice, both read",
       {{5, kOpMsg, Answering(5, msg) + Answering(5, msg)}},
       "responseTo 5 but no request awaits a reply"},
      {"a reply before any request", {{0, 0, Answering(0, msg)}}, "no request awaits a reply"},
      {"an OP_REPLY to an OP_MSG",
       {{5, kOpMsg, Answering(5, reply)}},
       "OP_REPLY answers request 5, which awaits an OP_MSG"},
      {"an OP_MSG to an OP_QUERY",
       {{5, kOpQuery, Answering(5, msg)}},
       "OP_MSG answers request 5, which awaits an OP_REPLY"},
      // The driver numbers its handshake's requests and its commands apart: the first command
      // may have the requestID of the hello before it.
      {"the handshake's reply sent twice, the copy read for a command of the same requestID",
       {{1, kOpQuery, Answering(1, reply)}, {1, kOpMsg, Answering(1, reply)}},
       "OP_REPLY answers request 1"},
      {"more to come", {{5, kOpMsg, Answering(5, OpMsg(Kind0(Doc()), 2))}}, "moreToCome"},
  };
  for (const Turn& t : turns) {
    SCOPED_TRACE(t.name);
    for (size_t piece : {size_t{1}, size_t{4}, size_t{13}, size_t{1} << 20}) {
      SCOPED_TRACE(piece);
      ReplyFramer f;
      std::optional<std::string> why;
      for (const Step& s : t.steps) {
        if (s.await != 0) f.Await(s.await, s.opcode);
        if (!why) why = FeedInPieces(f, s.bytes, piece);
      }
      if (t.refused == nullptr) {
        EXPECT_FALSE(why) << *why;
        continue;
      }
      ASSERT_TRUE(why);
      EXPECT_NE(why->find(t.refused), std::string::npos) << *why;
    }
  }
}

TEST(ReplyCheck, TooManyRequestsAwaitingRepliesAreRefused) {
  ReplyFramer f;
  for (int32_t i = 1; i <= static_cast<int32_t>(ReplyFramer::kMaxAwaited); ++i) {
    f.Await(i, kOpMsg);
  }
  f.Await(99, kOpMsg);
  auto why = FeedInPieces(f, Answering(1, OpMsg(Kind0(Doc()))), 64);
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("more than 8 requests await"), std::string::npos) << *why;
}

// The requests are followed as the driver writes them, in pieces of any size: each one awaits
// its reply but an OP_MSG with moreToCome, which is answered by none.
TEST(RequestFramer, EveryRequestButMoreToComeAwaitsItsReply) {
  const Bytes written = Request(11, kOpQuery) + Request(12, kOpMsg) + Request(13, kOpMsg, 2) +
                        Request(14, kOpMsg, 1 << 16);
  const Bytes msg = OpMsg(Kind0(Doc()));
  for (size_t piece :
       {size_t{1}, size_t{3}, size_t{16}, size_t{17}, size_t{20}, size_t{64}, written.size()}) {
    SCOPED_TRACE(piece);
    ReplyFramer replies;
    RequestFramer requests;
    for (size_t at = 0; at < written.size(); at += piece) {
      const size_t n = std::min(piece, written.size() - at);
      requests.Feed(reinterpret_cast<const uint8_t*>(written.data()) + at, n, replies);
    }
    const Bytes answers =
        Answering(11, OpReply(1, Doc())) + Answering(12, msg) + Answering(14, msg);
    auto why = FeedInPieces(replies, answers, answers.size());
    EXPECT_FALSE(why) << *why;
    // Nothing else awaits a reply: not the moreToCome request.
    why = FeedInPieces(replies, Answering(13, msg), 64);
    ASSERT_TRUE(why);
    EXPECT_NE(why->find("no request awaits"), std::string::npos) << *why;
  }
}

TEST(ReplyCheck, MessageLengthsOutOfRangeAreRefusedAtOnce) {
  for (int32_t len : {0, 15, -1, 48000001, 0x7fffffff}) {
    SCOPED_TRACE(len);
    ReplyFramer f;
    const Bytes head = I32(len);
    auto why = f.Feed(reinterpret_cast<const uint8_t*>(head.data()), head.size());
    ASSERT_TRUE(why);
    EXPECT_NE(why->find("not within 16-48000000"), std::string::npos) << *why;
    // Refused for good: nothing later is taken for a message.
    const Bytes good = OpMsg(Kind0(Doc()));
    EXPECT_TRUE(f.Feed(reinterpret_cast<const uint8_t*>(good.data()), good.size()));
  }
}

}  // namespace
}  // namespace qx::mongoconnector::wire
