// The cursor's quick path (bsondoc::DecodeValidUtf8) against the check every document passes:
// it must never accept a document the check refuses, and what it accepts must decode as Decode
// decodes it. It may refuse more; the cursor then asks the check.
#include "agents/dbconnectors/mongo-connector/docfault.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/dbconnectors/mongo-connector/handles.h"
#include "agents/proto/mongo/bsondoc/bsondoc.h"

namespace qx::mongoconnector {
namespace {

using Bytes = std::string;

const char kBad[] =
    "a\xff"
    "b";  // not UTF-8

template <class Fill>
Bytes Build(const Fill& fill) {
  const UniqueBson b(bson_new());
  fill(b.get());
  return Bytes(reinterpret_cast<const char*>(bson_get_data(b.get())), b.get()->len);
}

Bytes Scope(const char* key, const char* value) {
  return Build([&](bson_t* s) { bson_append_utf8(s, key, -1, value, -1); });
}

// One document of every type, each text where `text` says, nested as the profiler's are.
Bytes Sample(const char* name, const char* text) {
  return Build([&](bson_t* b) {
    bson_append_utf8(b, name, -1, text, -1);
    bson_append_int32(b, "i", 1, 7);
    bson_append_double(b, "d", 1, 1.5);
    bson_t child, list, deep;
    bson_append_document_begin(b, "command", -1, &child);
    bson_append_utf8(&child, "find", -1, text, -1);
    bson_append_array_begin(&child, "list", -1, &list);
    bson_append_int64(&list, "0", 1, 1);
    bson_append_utf8(&list, "1", 1, text, -1);
    bson_append_document_begin(&list, "2", 1, &deep);
    bson_append_bool(&deep, "b", 1, true);
    bson_append_document_end(&list, &deep);
    bson_append_array_end(&child, &list);
    bson_append_document_end(b, &child);
    bson_append_code(b, "code", -1, text);
    bson_append_symbol(b, "sym", -1, text, -1);
    const UniqueBson scope(bson_new());
    bson_append_utf8(scope.get(), name, -1, "v", 1);
    bson_append_code_with_scope(b, "cws", -1, text, scope.get());
    bson_append_regex(b, "re", -1, "^a", "i");
    bson_oid_t oid;
    bson_oid_init_from_string(&oid, "0123456789abcdef01234567");
    bson_append_oid(b, "_id", -1, &oid);
    bson_append_dbpointer(b, "ptr", -1, "coll", &oid);
    bson_append_date_time(b, "ts", -1, 1700000000000);
    bson_append_timestamp(b, "t", -1, 5, 6);
    bson_append_binary(b, "bin", -1, BSON_SUBTYPE_BINARY, reinterpret_cast<const uint8_t*>("xy"),
                       2);
    bson_append_null(b, "n", -1);
    bson_append_minkey(b, "min", -1);
    bson_append_maxkey(b, "max", -1);
  });
}

Fault CheckOf(const Bytes& raw) {
  bson_t b;
  if (!bson_init_static(&b, reinterpret_cast<const uint8_t*>(raw.data()), raw.size())) {
    return Fault::kCorrupt;
  }
  size_t offset = 0;
  return Check(&b, &offset);
}

bool Quick(const Bytes& raw) {
  return bsondoc::DecodeValidUtf8(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()).ok();
}

TEST(DocFault, EachTextThatIsNotUtf8IsRefusedByBoth) {
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"a name", Build([](bson_t* b) { bson_append_int32(b, kBad, -1, 1); })},
      {"a string", Build([](bson_t* b) { bson_append_utf8(b, "s", 1, kBad, -1); })},
      {"a nested string", Sample("s", kBad)},
      {"a nested name", Build([](bson_t* b) {
         bson_t c;
         bson_append_document_begin(b, "c", 1, &c);
         bson_append_int32(&c, kBad, -1, 1);
         bson_append_document_end(b, &c);
       })},
      {"a code", Build([](bson_t* b) { bson_append_code(b, "c", 1, kBad); })},
      {"a symbol", Build([](bson_t* b) { bson_append_symbol(b, "s", 1, kBad, -1); })},
      {"a code with scope's code", Build([](bson_t* b) {
         const UniqueBson s(bson_new());
         bson_append_code_with_scope(b, "c", 1, kBad, s.get());
       })},
      {"a name in a scope", Build([](bson_t* b) {
         const UniqueBson s(bson_new());
         bson_append_int32(s.get(), kBad, -1, 1);
         bson_append_code_with_scope(b, "c", 1, "x", s.get());
       })},
  };
  for (const auto& [what, raw] : cases) {
    SCOPED_TRACE(what);
    EXPECT_NE(CheckOf(raw), Fault::kNone);
    EXPECT_FALSE(Quick(raw));
  }
  // Zero bytes in a text are allowed, by both.
  const Bytes zero = Build([](bson_t* b) { bson_append_utf8(b, "s", 1, "a\0b", 3); });
  EXPECT_EQ(CheckOf(zero), Fault::kNone);
  EXPECT_TRUE(Quick(zero));
}

// Every byte of sound documents changed in turn: whatever the quick path accepts, the check
// passes, and what both pass decodes alike.
TEST(DocFault, TheQuickPathAcceptsNothingTheCheckRefuses) {
  const std::vector<Bytes> docs = {Sample("name", "text"), Sample("n\xc3\xa9", "\xe2\x82\xac"),
                                   Scope("k", "v")};
  const uint8_t changes[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x07, 0x0d, 0x0f,
                             0x10, 0x12, 0x7f, 0x80, 0xc3, 0xe2, 0xfe, 0xff};
  // The quick path may refuse more (a name of a regular expression, a text in a code's scope):
  // the check then judges those.
  int quick_accepted = 0;
  for (const Bytes& doc : docs) {
    ASSERT_EQ(CheckOf(doc), Fault::kNone);
    ASSERT_TRUE(Quick(doc));
    for (size_t i = 0; i < doc.size(); ++i) {
      for (const uint8_t c : changes) {
        Bytes m = doc;
        m[i] = static_cast<char>(c);
        const bool quick = Quick(m);
        const Fault f = CheckOf(m);
        if (quick) {
          ++quick_accepted;
          ASSERT_EQ(f, Fault::kNone) << "byte " << i << " set to " << int{c};
          auto a = bsondoc::Decode(m);
          auto b = bsondoc::DecodeValidUtf8(reinterpret_cast<const uint8_t*>(m.data()), m.size());
          ASSERT_TRUE(a.ok());
          // Compared encoded: a changed double may be a NaN, unequal to itself.
          EXPECT_TRUE(bsondoc::Encode(*a).value() == bsondoc::Encode(*b).value())
              << "byte " << i << " set to " << int{c};
        }
      }
    }
  }
  EXPECT_GT(quick_accepted, 0);
}

}  // namespace
}  // namespace qx::mongoconnector
