/*
 * Table test of ScrubOriginTag over empty, bracketed, unterminated and plain origins, each with
 * its expected name.
 */
#include "agents/common/origin/origin.h"

#include <gtest/gtest.h>

namespace qx::common {
namespace {

TEST(OriginTest, ScrubOriginTag) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"[::1]:27017", "1"},
      {"[fe80::1%eth0]:1", "fe80_1_eth0"},
      {"[]:5", ""},
      {"[::1", "1"},
      {"10.0.0.7:51234", "10_0_0_7"},
      {"App-Host.example", "app_host_example"},
  };
  // The input is streamed so that a failure names its row.
  for (const auto& c : cases) EXPECT_EQ(ScrubOriginTag(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qx::common
