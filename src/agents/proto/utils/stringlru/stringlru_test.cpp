/*
 * Runs one text LRU set of capacity 2 through adding, repeating, evicting and emptying, in an
 * order that matters.
 */
#include "agents/proto/utils/stringlru/stringlru.h"

#include <gtest/gtest.h>

namespace qx::stringlru {
namespace {

TEST(StringLruTest, PushEvictInit) {
  auto r = Lru::New(2);
  ASSERT_TRUE(r.ok());
  Lru& l = *r;
  EXPECT_EQ(l.Push("10.0.0.1:5000").status, PushStatus::kAdded);
  EXPECT_EQ(l.Push("10.0.0.2:5000").status, PushStatus::kAdded);
  EXPECT_EQ(l.Push("10.0.0.1:5000").status, PushStatus::kKnown);
  // The repeated push made the first text the newest, so the second is now the oldest and has to
  // go.
  auto p = l.Push("10.0.0.3:5000");
  EXPECT_EQ(p.status, PushStatus::kAddedEvicted);
  EXPECT_EQ(p.evicted, "10.0.0.2:5000");
  EXPECT_TRUE(l.Evict("10.0.0.1:5000"));
  EXPECT_FALSE(l.Evict("10.0.0.1:5000"));
  EXPECT_EQ(l.Len(), 1u);
  EXPECT_EQ(l.Cap(), 2u);
  l.Init();
  EXPECT_EQ(l.Len(), 0u);
}

}  // namespace
}  // namespace qx::stringlru
