#include "core/stats/sketch/set/set.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace qx::set {
namespace {

Sketch New(int64_t n) {
  auto s = NewSketch(n);
  EXPECT_TRUE(s.ok());
  return std::move(*s);
}

TEST(SetFingerprint, NeverZero) {
  EXPECT_EQ(Fingerprint(0), 0x89a50209u);
  EXPECT_EQ(Fingerprint(0x89a50209u), 0x89a50209u);
  EXPECT_EQ(Fingerprint(0x1234567800000000ull), 0x12345678u);
  EXPECT_EQ(Fingerprint(0x1111111100000042ull), 0x42u);
  EXPECT_EQ(Fingerprint(0x2222222200000042ull), 0x42u);
}

TEST(SetSketch, UpdateAndLookup) {
  Sketch s = New(120);
  EXPECT_EQ(s.capacity(), (7 * 173 + 9) / 10);
  EXPECT_EQ(s.Lookup(42), kNeverSeen);
  EXPECT_EQ(s.Update(42), kNeverSeen);
  EXPECT_EQ(s.Lookup(42), kDefinitelySeen);
  EXPECT_EQ(s.Update(42), kDefinitelySeen);
  EXPECT_EQ(s.usedLower(), 1u);
  EXPECT_EQ(s.usedUpper(), 1u);
  EXPECT_EQ(s.Lookup(43), kNeverSeen);
}

TEST(SetSketch, KeysWithOneFingerprintAndOneCellSetLookAlike) {
  // The rows of NewSketch(0) are 2, 3, ... 17, whose product is 510510: adding 510510 << 32
  // keeps every cell and the lower half, so the second key reads as already stored.
  Sketch s = New(0);
  const uint64_t a = 0x0000000100000007ull;
  const uint64_t b = a + (510510ull << 32);
  ASSERT_EQ(Fingerprint(a), Fingerprint(b));
  EXPECT_EQ(s.Update(a), kNeverSeen);
  EXPECT_EQ(s.Update(b), kDefinitelySeen);
}

TEST(SetSketch, FullCellsOfOtherKeysAreUndecided) {
  Sketch s = New(0);  // 58 cells: fill them all with fingerprints that are not 7's
  for (uint64_t k = 1000; k < 1000 + 510510 && s.Lookup(7) == kNeverSeen; ++k) (void)s.Update(k);
  ASSERT_NE(s.Lookup(7), kNeverSeen);
  EXPECT_EQ(s.Lookup(7), kPerhapsSeen);
  const uint32_t upper = s.usedUpper(), lower = s.usedLower();
  EXPECT_EQ(s.Update(7), kPerhapsSeen);
  EXPECT_EQ(s.usedUpper(), upper + 1);
  EXPECT_EQ(s.usedLower(), lower);
  EXPECT_EQ(s.Lookup(7), kDefinitelySeen);
}

// The anonymous memory of this process in kB.
int64_t RssAnonKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stoll(line.substr(8));
  }
  return -1;
}

// A sketch sized for the most keys the options allow costs memory by the keys stored, not by
// the pages their far-apart cells fall on (seven pages a key). Its answers stay the same.
TEST(SetSketch, ASketchForAMillionKeysHoldingAThousandStaysSmall) {
  const int64_t before = RssAnonKb();
  ASSERT_GT(before, 0) << "no RssAnon in /proc/self/status";
  Sketch s = New(1000000);
  for (uint64_t k = 1; k <= 1000; ++k) {
    ASSERT_EQ(s.Update(k * 0x9e3779b97f4a7c15ull), kNeverSeen) << k;
  }
  for (uint64_t k = 1; k <= 1000; ++k) {
    ASSERT_EQ(s.Lookup(k * 0x9e3779b97f4a7c15ull), kDefinitelySeen) << k;
  }
  EXPECT_EQ(s.Lookup(0x1234), kNeverSeen);
  const int64_t grown = RssAnonKb() - before;
  EXPECT_LT(grown, 8 * 1024) << "kB for 1,000 keys";
}

TEST(SetSketch, RefusedSize) {
  auto s = NewSketch(1048589);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "NewSketch unsupported size");
}

}  // namespace
}  // namespace qx::set
