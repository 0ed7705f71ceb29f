#include "agents/metricagent/password/password.h"

#include <gtest/gtest.h>

#include <set>

namespace qx::password {
namespace {

TEST(Password, SymbolsOfTheAlphabetFreshEachTime) {
  std::set<std::string> seen;
  std::set<char> symbols;
  for (int i = 0; i < 200; ++i) {
    auto pw = Generate(16);
    ASSERT_TRUE(pw.ok());
    ASSERT_EQ(pw->size(), 16u);
    for (char c : *pw) {
      EXPECT_NE(kAlphabet.find(c), std::string_view::npos) << c;
      symbols.insert(c);
    }
    seen.insert(*pw);
  }
  EXPECT_EQ(seen.size(), 200u);
  // 3200 draws of 64 symbols: every symbol appears (a stuck bit would leave half of them out).
  EXPECT_EQ(symbols.size(), 64u);
  EXPECT_EQ(Generate(0).value(), "");
}

}  // namespace
}  // namespace qx::password
