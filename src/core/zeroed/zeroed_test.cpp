#include "core/zeroed/zeroed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace qx::zeroed {
namespace {

bool AllZero(const Array<uint64_t>& a) {
  return std::all_of(a.begin(), a.end(), [](uint64_t v) { return v == 0; });
}

// Both kinds of storage, and sizes either side of a page and of the mapping threshold.
TEST(Zeroed, StartsZeroAndResetZeroesAfterWrites) {
  const struct {
    size_t cells;
    bool mapped;
  } cases[] = {
      {1, false},
      {511, false},
      {kMapBytes / 8 - 1, false},
      {kMapBytes / 8, true},
      {kMapBytes / 8 + 513, true},  // ends inside a page
      {1 << 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cells);
    Array<uint64_t> a(c.cells);
    ASSERT_EQ(a.size(), c.cells);
    EXPECT_EQ(a.mapped(), c.mapped);
    EXPECT_TRUE(AllZero(a));
    for (size_t i = 0; i < c.cells; i += 97) a[i] = i + 1;
    a[c.cells - 1] = 0xFFFFFFFFFFFFFFFFull;
    a.Reset();
    EXPECT_TRUE(AllZero(a));
    // Still writable after its pages were given back.
    a[c.cells / 2] = 5;
    EXPECT_EQ(a[c.cells / 2], 5u);
    a.Reset();
    EXPECT_TRUE(AllZero(a));
  }
}

TEST(Zeroed, MoveHandsOverTheCells) {
  for (size_t n : {size_t{16}, size_t{1} << 16}) {
    Array<uint32_t> a(n);
    a[3] = 9;
    Array<uint32_t> b(std::move(a));
    EXPECT_EQ(a.size(), 0u);  // NOLINT(bugprone-use-after-move): left empty, not dangling
    EXPECT_EQ(b.size(), n);
    EXPECT_EQ(b[3], 9u);
    Array<uint32_t> c(8);
    c = std::move(b);         // c's own cells are released, b's taken
    EXPECT_EQ(b.size(), 0u);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(c.size(), n);
    EXPECT_EQ(c[3], 9u);
    c = Array<uint32_t>();
    EXPECT_EQ(c.size(), 0u);
    c.Reset();  // no cells: nothing to do
  }
}

TEST(Zeroed, RefusesASizeBeyondTheAddressSpace) {
  EXPECT_THROW(Array<uint64_t>(SIZE_MAX / 4), std::bad_alloc);
}

}  // namespace
}  // namespace qx::zeroed
