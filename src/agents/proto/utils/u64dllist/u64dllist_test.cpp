/*
 * Pins down the list's behaviour with small hand-traced cases, checking both the order of values
 * and the exact node indexes. Most tests build a list with Make, change it and compare the result
 * of Walk, which follows the links from the front. Misuse is checked through the PanicError that a
 * refused call throws, including its text in the removal test.
 */
#include "agents/proto/utils/u64dllist/u64dllist.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/runtime/task.h"

namespace qx::u64dllist {
namespace {

// Uses EXPECT because ASSERT needs a function returning void. A failure therefore does not stop
// the dereference below, so pass a capacity that New accepts.
List Make(uint32_t cap) {
  auto l = List::New(cap);
  EXPECT_TRUE(l.ok());
  return std::move(*l);
}

// Values from front to back, walking with Next.
std::vector<uint64_t> Walk(const List& l) {
  std::vector<uint64_t> out;
  for (uint32_t i = l.Front(); i != kNone; i = l.Next(i)) out.push_back(l.Get(i));
  return out;
}

TEST(U64DllistTest, CapacityZeroIsRefused) {
  auto l = List::New(0);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().message(), "invalid list capacity");
}

TEST(U64DllistTest, PushBackUsesIndexesInOrder) {
  List l = Make(3);
  EXPECT_TRUE(l.IsEmpty());
  EXPECT_EQ(l.Front(), kNone);
  EXPECT_EQ(l.Back(), kNone);
  EXPECT_EQ(l.PushBack(10), 0u);
  EXPECT_EQ(l.PushBack(20), 1u);
  EXPECT_EQ(l.PushBack(30), 2u);
  EXPECT_EQ(l.Front(), 0u);
  EXPECT_EQ(l.Back(), 2u);
  EXPECT_TRUE(l.IsFull());
  EXPECT_EQ(l.SpaceLeft(), 0);
  EXPECT_EQ(l.Len(), 3u);
  EXPECT_EQ(l.Cap(), 3u);
  EXPECT_THROW(l.PushBack(1), runtime::PanicError);
}

TEST(U64DllistTest, ForceBackOnFullEvictsTheFront) {
  List l = Make(3);
  l.PushBack(10);
  l.PushBack(20);
  l.PushBack(30);
  // The front at index 0 is removed first, so 40 reuses index 0 while index 1 becomes the front.
  auto f = l.ForceBack(40);
  EXPECT_EQ(f.idx, 0u);
  EXPECT_EQ(f.evicted_idx, 0u);
  EXPECT_EQ(f.evicted, 10u);
  EXPECT_EQ(l.Front(), 1u);
  EXPECT_EQ(Walk(l), (std::vector<uint64_t>{20, 30, 40}));
}

TEST(U64DllistTest, ForceBackWhenNotFullEvictsNothing) {
  List l = Make(2);
  auto f = l.ForceBack(7);
  EXPECT_EQ(f.idx, 0u);
  EXPECT_EQ(f.evicted_idx, kNone);
  EXPECT_EQ(f.evicted, 0u);
}

TEST(U64DllistTest, MoveToBackOfTheFrontTurnsTheRing) {
  List l = Make(3);
  l.PushBack(10);
  l.PushBack(20);
  l.PushBack(30);
  l.ForceBack(40);  // 20, 30, 40
  // Moving the front only advances the front to its successor; no link changes.
  l.MoveToBack(l.Front());
  EXPECT_EQ(Walk(l), (std::vector<uint64_t>{30, 40, 20}));
  l.MoveToBack(l.Back());
  EXPECT_EQ(Walk(l), (std::vector<uint64_t>{30, 40, 20})) << "moving the back does nothing";
  l.MoveToFront(l.Back());
  EXPECT_EQ(Walk(l), (std::vector<uint64_t>{20, 30, 40}));
  // 30 sits between the two ends, so this move really unlinks and relinks a node.
  uint32_t mid = l.Next(l.Front());
  l.MoveToBack(mid);
  EXPECT_EQ(Walk(l), (std::vector<uint64_t>{20, 40, 30}));
}

TEST(U64DllistTest, RemoveLastNodeThenRemoveAgainIsRefused) {
  List l = Make(2);
  uint32_t i = l.PushBack(5);
  EXPECT_EQ(l.Remove(i), 5u);
  EXPECT_EQ(l.Front(), kNone);
  EXPECT_EQ(l.Len(), 0u);
  try {
    l.Remove(i);
    FAIL() << "no refusal";
  } catch (const runtime::PanicError& e) {
    EXPECT_STREQ(e.what(), "Remove and item not present");
  }
  try {
    // The node still exists in the array, but its cleared `next` marks it as free, so reading it
    // is refused too.
    l.Get(i);
    FAIL() << "no refusal";
  } catch (const runtime::PanicError& e) {
    EXPECT_STREQ(e.what(), "Get with invalid idx");
  }
}

TEST(U64DllistTest, RemovedIndexIsReusedFirst) {
  List l = Make(4);
  l.PushBack(1);
  uint32_t b = l.PushBack(2);
  l.PushBack(3);
  // Two nodes remain and index 1 becomes the next to reuse; once it is taken, the following push
  // has to make node 3.
  l.Remove(b);
  EXPECT_EQ(l.PushBack(4), b);
  EXPECT_EQ(l.PushBack(5), 3u);
}

TEST(U64DllistTest, GetAllElementsForwardThenBackward) {
  List l = Make(3);
  l.PushBack(10);
  l.PushBack(20);
  EXPECT_EQ(l.GetAllElements(), (std::vector<uint64_t>{10, 20, 20, 10}));
  EXPECT_TRUE(Make(1).GetAllElements().empty());
}

TEST(U64DllistTest, PushFrontAndForceFront) {
  List l = Make(3);
  l.PushBack(1);
  // The value 0 gets index 1 although it stands in front: indexes follow the order of allocation,
  // not the position.
  l.PushFront(0);
  l.PushBack(2);
  EXPECT_EQ(Walk(l), (std::vector<uint64_t>{0, 1, 2}));
  auto f = l.ForceFront(9);  // evicts the back (2)
  EXPECT_EQ(f.evicted, 2u);
  EXPECT_EQ(f.evicted_idx, 2u);
  EXPECT_EQ(f.idx, 2u);
  EXPECT_EQ(Walk(l), (std::vector<uint64_t>{9, 0, 1}));
  EXPECT_EQ(l.Prev(l.Front()), kNone);
  EXPECT_EQ(l.Next(l.Back()), kNone);
  // kNone passes through as the end of a walk instead of raising a panic.
  EXPECT_EQ(l.Next(kNone), kNone);
  EXPECT_EQ(l.Prev(kNone), kNone);
}

TEST(U64DllistTest, InitEmptiesInPlace) {
  List l = Make(2);
  l.PushBack(1);
  l.PushBack(2);
  // Without the reset the list would be full and the push below would panic; afterwards numbering
  // starts at 0 again.
  l.Init();
  EXPECT_TRUE(l.IsEmpty());
  EXPECT_EQ(l.PushBack(3), 0u);
}

}  // namespace
}  // namespace qx::u64dllist
