#include "agents/proto/mongo/digestlevel/digestlevel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qx::digestlevel {
namespace {

// One test, so that "before any call" holds: the levels are process-wide.
TEST(DigestLevelTest, DefaultsThenSetThenConcurrentReaders) {
  EXPECT_EQ(GetLevels(), (Levels{2, 2})) << "before any SetLevels";
  SetLevels(0, 1);
  EXPECT_EQ(GetLevels(), (Levels{0, 1}));

  // Readers always see a pair that some SetLevels stored together (sort = strip + 1).
  SetLevels(1, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        Levels l = GetLevels();
        if (l.sort != l.strip + 1) torn.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    SetLevels(static_cast<uint8_t>(1 + i % 3), static_cast<uint8_t>(i % 3));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  SetLevels(2, 2);
}

}  // namespace
}  // namespace qx::digestlevel
