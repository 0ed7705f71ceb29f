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
      {"more to come", OpMsg(Kind0(d), 2), nullptr},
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
      std::optional<std::string> why;
      for (size_t at = 0; at < stream.size() && !why; at += piece) {
        const size_t n = std::min(piece, stream.size() - at);
        why = f.Feed(reinterpret_cast<const uint8_t*>(stream.data()) + at, n);
      }
      EXPECT_EQ(why.has_value(), c.refused != nullptr) << why.value_or("");
    }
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
