/*
 * Feeds the logger one error per second on made-up times and records the seconds at which a line
 * came out. No real clock is involved.
 */
#include "agents/sys/explogger/explogger.h"

#include <gtest/gtest.h>

namespace qx::explogger {
namespace {

using namespace std::chrono_literals;

TEST(ExpLoggerTest, BacksOffExponentiallyAndResetsOnSuccess) {
  std::vector<int> written;
  const runtime::Time t0{std::chrono::seconds(1000)};
  int second = 0;
  ExpLogger l(
      10, [&](const std::string&, const std::string&) { written.push_back(second); }, "repl: ");
  for (second = 0; second <= 140; ++second)
    l.Error(t0 + std::chrono::seconds(second), runtime::Error("e"));
  // A window's last second is still quiet: the line at 0 silences up to and including 2, so the
  // next comes at 3, then 3+4+1 = 8 and 8+8+1 = 17.
  EXPECT_EQ(written, (std::vector<int>{0, 3, 8, 17, 34, 67, 132}));
  EXPECT_EQ(l.errors_seen(), 141);

  written.clear();
  EXPECT_TRUE(l.VerifyNoError(t0 + 141s, runtime::OkStatus()));
  second = 142;
  EXPECT_FALSE(l.VerifyNoError(t0 + 142s, runtime::Error("again")));
  EXPECT_EQ(written, (std::vector<int>{142})) << "written at once after a success";
}

TEST(ExpLoggerTest, GapStopsGrowingAtTheLargestExponent) {
  std::vector<int> written;
  int second = 0;
  ExpLogger l(
      2, [&](const std::string&, const std::string&) { written.push_back(second); }, "");
  for (second = 0; second <= 40; ++second) {
    l.Error(runtime::Time{std::chrono::seconds(second)}, runtime::Error("e"));
  }
  // From the second line on the window stays at 4 seconds, hence steps of 5.
  EXPECT_EQ(written, (std::vector<int>{0, 3, 8, 13, 18, 23, 28, 33, 38}));
}

}  // namespace
}  // namespace qx::explogger
