/*
 * Runs a table of tag lists through cleanupTagNameValue and compares each result, flattened to one
 * string, with the expected text.
 */
#include "agents/tags/tags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qx::tags {
namespace {

using apiclient::Tag;

// Keeps the vector's order, so a comparison also checks key order and the number of tags. Cleaned
// tags read unambiguously, since cleaning turns any brace or equals sign into "_".
std::string Show(const std::vector<Tag>& tags) {
  std::string out;
  for (const Tag& t : tags) out += "{" + t.Key + "=" + t.Value + "}";
  return out;
}

TEST(CleanupTagNameValue, CleansAndKeepsTheGreatestValuePerKey) {
  struct Case {
    const char* name;
    std::vector<Tag> in;
    // Marks count characters, or bytes where the UTF-8 is invalid: the two bytes c3 a9 give one
    // "_", the surrogate ed a0 80 gives three.
    const char* want;
  } cases[] = {
      {"greater value wins, either order",
       {{"env", "prod"}, {"env", "qa"}, {"tier", "qa"}, {"tier", "prod"}},
       "{env=qa}{tier=qa}"},
      {"blank and slash", {{"my key", "a/b"}}, "{my_key=a_b}"},
      {"empty key dropped, blank key kept", {{"", "x"}, {" ", "y"}}, "{_=y}"},
      {"allowed characters stay",
       {{"a.b,c:d_e#f-g", "AZaz09.,:_#-"}},
       "{a.b,c:d_e#f-g=AZaz09.,:_#-}"},
      {"one mark per character",
       {{"caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac"}, {"smile", "\xf0\x9f\x98\x80!"}},
       "{caf_=__}{smile=__}"},
      {"one mark per invalid byte",
       {{"bad", "\xff\xfe"}, {"cut", "\xe6\x97"}, {"long", "\xc0\xaf"}, {"surr", "\xed\xa0\x80"}},
       "{bad=__}{cut=__}{long=__}{surr=___}"},
      {"keys that clean alike merge", {{"a b", "1"}, {"a_b", "2"}, {"a/b", "0"}}, "{a_b=2}"},
      {"values compared after cleaning", {{"k", "b"}, {"k", "a/"}}, "{k=b}"},
      {"duplicates collapse", {{"k", "v"}, {"k", "v"}}, "{k=v}"},
      {"nothing in, nothing out", {}, ""},
  };
  for (const auto& c : cases) {
    // A mismatch doesn't stop the loop; the name tells which row failed.
    EXPECT_EQ(Show(cleanupTagNameValue(c.in)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qx::tags
