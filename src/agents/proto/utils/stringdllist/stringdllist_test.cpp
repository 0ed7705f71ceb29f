/*
 * Takes one two-node text list through filling, eviction, reordering and removal, each step
 * building on the last.
 */
#include "agents/proto/utils/stringdllist/stringdllist.h"

#include <gtest/gtest.h>

namespace qx::stringdllist {
namespace {

TEST(StringDllistTest, BehavesLikeTheU64Twin) {
  EXPECT_FALSE(List::New(0).ok());
  auto l = List::New(2);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->PushBack("a"), 0u);
  EXPECT_EQ(l->PushBack("b"), 1u);
  EXPECT_TRUE(l->IsFull());
  auto f = l->ForceBack("c");
  EXPECT_EQ(f.evicted, "a");
  EXPECT_EQ(f.idx, 0u);
  // Index 1 holds "b", the front since "a" was evicted, so the ring turns and "c" leads.
  l->MoveToBack(1);
  EXPECT_EQ(l->GetAllElements(), (std::vector<std::string>{"c", "b", "b", "c"}));
  EXPECT_EQ(l->Remove(0), "c");
  EXPECT_EQ(l->SpaceLeft(), 1);
  EXPECT_FALSE(l->IsEmpty());
}

}  // namespace
}  // namespace qx::stringdllist
