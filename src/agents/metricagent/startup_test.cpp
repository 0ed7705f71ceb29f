/*
 * Checks query id parsing and the reduction of object names to metric components by direct calls,
 * without running ConfigInit.
 */
#include "agents/metricagent/startup.h"

#include <gtest/gtest.h>

#include "agents/dbagent/options.h"

namespace qx::metricagent {
namespace {

TEST(StartupTest, ParseQueryID) {
  struct Case {
    std::string in;
    bool ok;
    uint64_t want;
  } cases[] = {
      {"0", true, 0},
      {"123", true, 123},
      {"abc", true, 2748},
      {"0123456789abcdef", true, 0x0123456789abcdefull},
      {"1234567890123456", true, 0x1234567890123456ull},  // 16 digits: hexadecimal
      {"123,0123456789abcdef", false, 0},
      {"", false, 0},
      {"xyz", false, 0},
  };
  for (const auto& c : cases) {
    auto r = parseQueryID(c.in);
    // The status is asserted first because a failed result, as for "xyz", has no value to compare.
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

TEST(StartupTest, ObjectNameToMetricComponent) {
  dbagent::MutableOpts().digest_metrics = true;
  EXPECT_EQ(ObjectNameToMetricComponent("  Orders2024 "), "orders?");
  EXPECT_EQ(ObjectNameToMetricComponent("..."), "_");
  EXPECT_EQ(ObjectNameToMetricComponent(""), "_");
  dbagent::MutableOpts().digest_metrics = false;
  EXPECT_EQ(ObjectNameToMetricComponent("shard12.rs3"), "shard12_rs3");
  // The option is process-wide, so it is switched back on for whatever runs next in this process.
  dbagent::MutableOpts().digest_metrics = true;
}

}  // namespace
}  // namespace qx::metricagent
