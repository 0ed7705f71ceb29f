/*
 * Runs tables of allow and deny expressions through New and checks what CanSample answers for a
 * text, and the exact message when an expression does not compile. An empty expression leaves its
 * side without a filter.
 */
#include "agents/queryagent/pattern/pattern.h"

#include <gtest/gtest.h>

namespace qx::pattern {
namespace {

TEST(PatternFilter, AllowAndDeny) {
  struct Case {
    std::string allow, deny, text;
    bool can;
  };
  // The last row contrasts with the second: "orders" matches inside the text, while ^ ties the
  // expression to the start, so "x db.orders" is dropped.
  const Case cases[] = {
      {"", "", "anything", true},
      {"orders", "", "db.orders.find()", true},  // anywhere in the text
      {"orders", "", "db.users.find()", false},
      {"", "secret", "db.secret.find()", false},
      {"", "secret", "db.users.find()", true},
      {"find", "secret", "db.secret.find()", false},  // deny wins
      {"^db\\.orders", "", "x db.orders", false},
  };
  for (const Case& c : cases) {
    auto f = New(c.allow, c.deny);
    // Stops the test before *f is used, as a failed result holds no filter.
    ASSERT_TRUE(f.ok()) << f.error().message();
    EXPECT_EQ((*f)->CanSample(c.text), c.can) << c.allow << " / " << c.deny << " / " << c.text;
  }
}

TEST(PatternFilter, CompileErrorsInGoWords) {
  struct Case {
    std::string allow, deny, error;
  };
  const Case cases[] = {
      {"(a", "", "Invalid whitelist pattern: error parsing regexp: missing closing ): `(a`"},
      {"a", "[b", "Invalid blacklist pattern: error parsing regexp: missing closing ]: `[b`"},
      {"*", "[b",
       "Invalid whitelist pattern: error parsing regexp: missing argument to "
       "repetition operator: `*`"},  // the allow pattern first
  };
  for (const Case& c : cases) {
    auto f = New(c.allow, c.deny);
    ASSERT_FALSE(f.ok()) << c.allow;
    EXPECT_EQ(f.error().message(), c.error);
  }
}

}  // namespace
}  // namespace qx::pattern
