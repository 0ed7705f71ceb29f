/*
 * Checks the parser with a table of accepted and refused texts, comparing the joined addresses and
 * the namespace of the accepted ones.
 */
#include "agents/sys/ps/ps.h"

#include <gtest/gtest.h>

namespace qx::ps {
namespace {

TEST(BindingsTest, ParseBindings) {
  struct Case {
    std::string in;
    bool ok;
    std::string binds, ns;
  } cases[] = {
      {"127.0.0.1:27017,0:27018", true, "127.0.0.1:27017,[::]:27018", ""},
      {"10.0.0.1:27017,10.0.0.2:27018", true, "10.0.0.1:27017,10.0.0.2:27018", ""},
      {"::1:27017", true, "[::1]:27017", ""},
      {"prod@(127.0.0.1:27017)", true, "127.0.0.1:27017", "prod"},
      {"prod@127.0.0.1:27017", false, "", ""},
      {"@(127.0.0.1:27017)", false, "", ""},
      {"prod@(127.0.0.1:27017", false, "", ""},
      {"prod@()", false, "", ""},
      {"a@(1.2.3.4:1)@(5.6.7.8:2)", false, "", ""},
      {"localhost:27017", false, "", ""},
      {"127.0.0.1:27017,", false, "", ""},
  };
  for (const auto& c : cases) {
    // Resolving is off, so the outcome depends on no name service, and "localhost:27017" is
    // refused for not being a numeric address. The trailing comma case fails on the empty entry
    // after it.
    auto b = ParseBindings(c.in, false);
    ASSERT_EQ(b.has_value(), c.ok) << c.in;
    if (!b) continue;
    EXPECT_EQ(b->GetBinds(), c.binds) << c.in;
    EXPECT_EQ(b->GetNamespace(), c.ns) << c.in;
  }
}

}  // namespace
}  // namespace qx::ps
