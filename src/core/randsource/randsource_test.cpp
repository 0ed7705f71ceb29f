/*
 * Exercises the process-wide source through its public functions: repeatable seeding, swapping a
 * source in and out, and draws from several threads. The tests share that one source, so each
 * leaves its last one installed for whatever runs next in the process.
 */
#include "core/randsource/randsource.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/runtime/task.h"

namespace qx::randsource {
namespace {

class Fixed final : public Source {
 public:
  explicit Fixed(double v) : v_(v) {}
  double Float64() override { return v_; }

 private:
  double v_;
};

TEST(RandSource, SeededSequencesRepeatAndStayInRange) {
  Seed(12345);
  std::vector<double> first;
  for (int i = 0; i < 1000; ++i) first.push_back(Float64());
  Seed(12345);
  // Exact equality holds because the same seed replays the same engine outputs.
  for (double want : first) EXPECT_EQ(Float64(), want);
  for (double v : first) {
    EXPECT_GE(v, 0);
    EXPECT_LT(v, 1);
  }
  Seed(54321);
  EXPECT_NE(Float64(), first[0]);
}

TEST(RandSource, InjectedSourceAndBack) {
  auto old = SetForTesting(std::make_shared<Fixed>(0.25));
  EXPECT_EQ(Float64(), 0.25);
  // Putting `old` back returns the Fixed, which still answers 0.25 when called directly.
  auto fixed = SetForTesting(old);
  EXPECT_EQ(fixed->Float64(), 0.25);
  EXPECT_NE(Float64(), 0.25);
  (void)SetForTesting(nullptr);  // back to a default source
  const double v = Float64();
  EXPECT_TRUE(v >= 0 && v < 1);
}

// Many tasks draw from the one source at once (run under ThreadSanitizer).
TEST(RandSource, ConcurrentDraws) {
  Seed(7);
  std::vector<runtime::Thread> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back("draw", [] {
      for (int i = 0; i < 10000; ++i) {
        const double v = Float64();
        // A failed ASSERT returns from this lambda only; the other threads keep drawing.
        ASSERT_TRUE(v >= 0 && v < 1);
      }
    });
  }
  for (auto& t : tasks) t.Join();
}

}  // namespace
}  // namespace qx::randsource
