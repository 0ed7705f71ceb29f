/*
 * Checks the LRU set through its printed order, newest first, and what adding, refreshing and
 * evicting do to it at capacities two and three.
 */
#include "agents/proto/utils/u64lru/u64lru.h"

#include <gtest/gtest.h>

namespace qx::u64lru {
namespace {

TEST(U64LruTest, PartExample) {
  auto r = Lru::New(2);
  ASSERT_TRUE(r.ok());
  Lru& l = *r;
  EXPECT_EQ(l.Push(1).status, PushStatus::kAdded);
  EXPECT_EQ(l.Push(2).status, PushStatus::kAdded);
  auto p = l.Push(1);
  EXPECT_EQ(p.status, PushStatus::kKnown);
  EXPECT_EQ(p.evicted, 0u);
  EXPECT_EQ(l.String(), "1 2") << "1 is the newest";
  // The set is full and the repeated push moved 1 ahead, so 2 is the oldest and has to go.
  p = l.Push(3);
  EXPECT_EQ(p.status, PushStatus::kAddedEvicted);
  EXPECT_EQ(p.evicted, 2u);
  EXPECT_EQ(l.String(), "3 1");
  EXPECT_EQ(static_cast<int>(PushStatus::kAddedEvicted), 2);
}

TEST(U64LruTest, EvictExistsRefresh) {
  auto r = Lru::New(3);
  ASSERT_TRUE(r.ok());
  Lru& l = *r;
  EXPECT_EQ(l.String(), "");
  EXPECT_FALSE(l.Evict(9)) << "absent: false, nothing changes";
  l.Push(1);
  l.Push(2);
  l.Push(3);
  // Looking up 2 must not move it, or the order below would be "1 2 3".
  EXPECT_TRUE(l.Exists(2));
  EXPECT_TRUE(l.Refresh(1));
  EXPECT_FALSE(l.Refresh(7));
  EXPECT_EQ(l.String(), "1 3 2");
  EXPECT_TRUE(l.Evict(3));
  EXPECT_FALSE(l.Exists(3));
  EXPECT_EQ(l.Len(), 2u);
  EXPECT_EQ(l.Cap(), 3u);
  EXPECT_EQ(l.String(), "1 2");
  l.Init();
  EXPECT_EQ(l.Len(), 0u);
  EXPECT_FALSE(l.Exists(1));
  EXPECT_FALSE(Lru::New(0).ok());
}

}  // namespace
}  // namespace qx::u64lru
