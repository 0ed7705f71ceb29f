// Randomised comparison of List and Lru against simple reference models (vectors searched
// linearly), for both element types.
#include "agents/proto/utils/dllist/dllist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace qx::dllist {
namespace {

// The reference list: the order of node indexes from front to back, a map of values, and the
// free-index stack as described (positions Len() .. Cap()-1).
template <class T>
struct RefList {
  // The free stack starts as 0, 1, 2, ..., so a fresh model hands out indexes in the same order as
  // the list under test.
  explicit RefList(uint32_t cap) : cap(cap), freelist(cap) {
    for (uint32_t i = 0; i < cap; ++i) freelist[i] = i;
  }
  uint32_t cap;
  std::vector<uint32_t> freelist;
  std::vector<uint32_t> order;
  std::map<uint32_t, T> val;

  uint32_t len() const { return static_cast<uint32_t>(order.size()); }
  bool full() const { return len() == cap; }
  // Needs a model that is not full, since at full length the stack read would be past its end. The
  // slot is read before the order grows: the current length is the position of the next index to
  // hand out.
  uint32_t PushBack(const T& v) {
    uint32_t i = freelist[len()];
    order.push_back(i);
    val[i] = v;
    return i;
  }
  // Takes the index through PushBack, so both ends draw from the same free stack, then shifts it
  // from the end of the order to its start.
  uint32_t PushFront(const T& v) {
    uint32_t i = PushBack(v);
    order.pop_back();
    order.insert(order.begin(), i);
    return i;
  }
  // The index is erased from the order first, so len() is already the reduced length when the
  // index goes onto the stack, and the next push reads that same position. With capacity 3 and
  // order 0, 1, 2, removing 1 leaves length 2 and stores 1 at position 2, so the next push returns
  // 1.
  T Remove(uint32_t i) {
    order.erase(std::find(order.begin(), order.end(), i));
    freelist[len()] = i;
    T v = val[i];
    val.erase(i);
    return v;
  }
  void MoveToBack(uint32_t i) {
    order.erase(std::find(order.begin(), order.end(), i));
    order.push_back(i);
  }
  void MoveToFront(uint32_t i) {
    order.erase(std::find(order.begin(), order.end(), i));
    order.insert(order.begin(), i);
  }
};

// Declared without a body: only the two specialisations below exist, so another element type needs
// its own. Both draw from 0 to range inclusive, which is range + 1 distinct values.
template <class T>
T MakeValue(std::mt19937& rng, int range);
template <>
uint64_t MakeValue<uint64_t>(std::mt19937& rng, int range) {
  return std::uniform_int_distribution<uint64_t>(0, range)(rng);
}
template <>
std::string MakeValue<std::string>(std::mt19937& rng, int range) {
  // The prefix keeps a drawn text from equalling the empty one that stands for "nothing evicted".
  // The number twin can draw 0, so there the evicted index or the status has to tell the cases
  // apart.
  return "v" + std::to_string(std::uniform_int_distribution<int>(0, range)(rng));
}

// Compares every observable part of the list with the model: the counters, a walk in each
// direction and the doubled element dump. Walking both ways matters because a broken `prev` link
// would not show in a walk along `next`.
template <class T>
void CheckSame(const List<T>& l, const RefList<T>& ref) {
  ASSERT_EQ(l.Len(), ref.len());
  ASSERT_EQ(l.IsEmpty(), ref.order.empty());
  ASSERT_EQ(l.IsFull(), ref.full());
  ASSERT_EQ(l.SpaceLeft(), static_cast<int64_t>(ref.cap) - ref.len());
  std::vector<uint32_t> walk;
  for (uint32_t i = l.Front(); i != kNone; i = l.Next(i)) walk.push_back(i);
  ASSERT_EQ(walk, ref.order);
  std::vector<uint32_t> back;
  for (uint32_t i = l.Back(); i != kNone; i = l.Prev(i)) back.push_back(i);
  std::reverse(back.begin(), back.end());
  ASSERT_EQ(back, ref.order);
  std::vector<T> all;
  for (uint32_t i : ref.order) all.push_back(ref.val.at(i));
  // k runs from the size down to 1 and indexes k - 1, so the unsigned counter does not wrap below
  // zero, and an empty order adds nothing.
  for (size_t k = ref.order.size(); k > 0; --k) all.push_back(ref.val.at(ref.order[k - 1]));
  ASSERT_EQ(l.GetAllElements(), all);
}

// Capacities from `caps` in turn, else random ones from 1 to 9.
template <class T>
void RandomList(uint32_t seed, const std::vector<uint32_t>& caps = {}) {
  // The fixed seed makes a failing sequence of operations repeat on the next run.
  std::mt19937 rng(seed);
  for (int round = 0; round < 30; ++round) {
    uint32_t cap = caps.empty() ? 1 + rng() % 9 : caps[round % caps.size()];
    auto made = List<T>::New(cap);
    ASSERT_TRUE(made.ok());
    List<T>& l = *made;
    RefList<T> ref(cap);
    for (int step = 0; step < 300; ++step) {
      int op = static_cast<int>(rng() % 9);
      T v = MakeValue<T>(rng, 1000);
      // Needs a non-empty order, as the remainder by its size would otherwise divide by zero; each
      // case that calls it checks this first. It picks only indexes in use, so the list's panics
      // are not reached here.
      auto pick = [&] { return ref.order[rng() % ref.order.size()]; };
      switch (op) {
        case 0:
          // A push onto a full list panics, and the model would read past its stack, so the step
          // is skipped when full.
          if (!ref.full()) {
            ASSERT_EQ(l.PushBack(v), ref.PushBack(v));
          }
          break;
        case 1:
          if (!ref.full()) {
            ASSERT_EQ(l.PushFront(v), ref.PushFront(v));
          }
          break;
        case 2: {
          // The list acts first, while the model is still in its earlier state, so ref.full()
          // below tells whether an eviction was due. The model then removes before it pushes,
          // which makes the new node take the index just freed.
          auto f = l.ForceBack(v);
          uint32_t ev = kNone;
          T evv{};
          if (ref.full()) {
            ev = ref.order.front();
            evv = ref.Remove(ev);
          }
          ASSERT_EQ(f.evicted_idx, ev);
          ASSERT_EQ(f.evicted, evv);
          ASSERT_EQ(f.idx, ref.PushBack(v));
          break;
        }
        case 3: {
          // Mirror of the case above: the victim is the back, since the new value enters at the
          // front.
          auto f = l.ForceFront(v);
          uint32_t ev = kNone;
          T evv{};
          if (ref.full()) {
            ev = ref.order.back();
            evv = ref.Remove(ev);
          }
          ASSERT_EQ(f.evicted_idx, ev);
          ASSERT_EQ(f.evicted, evv);
          ASSERT_EQ(f.idx, ref.PushFront(v));
          break;
        }
        case 4:
          if (!ref.order.empty()) {
            uint32_t i = pick();
            ASSERT_EQ(l.Remove(i), ref.Remove(i));
          }
          break;
        case 5:
          if (!ref.order.empty()) {
            uint32_t i = pick();
            l.MoveToBack(i);
            ref.MoveToBack(i);
          }
          break;
        case 6:
          if (!ref.order.empty()) {
            uint32_t i = pick();
            l.MoveToFront(i);
            ref.MoveToFront(i);
          }
          break;
        case 7:
          if (!ref.order.empty()) {
            uint32_t i = pick();
            ASSERT_EQ(l.Get(i), ref.val.at(i));
          }
          break;
        case 8:
          // Only one in fifty of these draws resets the list; frequent resets would keep the
          // larger lists from filling up.
          if (rng() % 50 == 0) {
            l.Init();
            // A new model also restores the free stack to 0, 1, 2, ..., as Init does for the list.
            ref = RefList<T>(cap);
          }
          break;
      }
      CheckSame(l, ref);
      // A failed ASSERT in CheckSame leaves only that function, so without this test the loop
      // would carry on with lists that have already diverged.
      if (testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(DllistRandomTest, U64ListMatchesReference) { RandomList<uint64_t>(1); }
TEST(DllistRandomTest, StringListMatchesReference) { RandomList<std::string>(2); }

// The node array grows as nodes are first used: capacities either side of its growth steps
// (16, 32, 64) hand out the same indexes as a list made whole at creation.
TEST(DllistRandomTest, ListsGrownOnUseMatchReference) {
  // Room is requested for 16, 32, 64, ... nodes but never beyond the capacity. Capacity 17 goes
  // from 16 to 17, and 100 goes 16, 32, 64, 100.
  const std::vector<uint32_t> caps = {15, 16, 17, 31, 33, 64, 100};
  RandomList<uint64_t>(5, caps);
  RandomList<std::string>(6, caps);
}

// Models the set as a deque searched linearly, with the oldest value in front. Capacities run from
// 1 to 8 and values come from 2 to 17 distinct ones, so repeats are common. Some rounds have fewer
// values than slots and do not evict at all: capacity 8 with range 3 offers only four values.
template <class T>
void RandomLru(uint32_t seed) {
  std::mt19937 rng(seed);
  for (int round = 0; round < 40; ++round) {
    uint32_t cap = 1 + rng() % 8;
    int range = 1 + static_cast<int>(rng() % 16);
    auto made = Lru<T>::New(cap);
    ASSERT_TRUE(made.ok());
    Lru<T>& l = *made;
    std::deque<T> ref;  // front = oldest
    auto find = [&](const T& v) { return std::find(ref.begin(), ref.end(), v); };
    for (int step = 0; step < 500; ++step) {
      T v = MakeValue<T>(rng, range);
      switch (rng() % 5) {
        // Push owns two of the five draws, which helps the set fill against the evictions.
        case 0:
        case 1: {
          auto p = l.Push(v);
          auto it = find(v);
          if (it != ref.end()) {
            ref.erase(it);
            // A known value moves to the newest place without changing the length, so nothing is
            // evicted even when the set is full.
            ref.push_back(v);
            ASSERT_EQ(p.status, PushStatus::kKnown);
            ASSERT_EQ(p.evicted, T{});
          } else if (ref.size() == cap) {
            T old = ref.front();
            ref.pop_front();
            ref.push_back(v);
            ASSERT_EQ(p.status, PushStatus::kAddedEvicted);
            ASSERT_EQ(p.evicted, old);
          } else {
            ref.push_back(v);
            ASSERT_EQ(p.status, PushStatus::kAdded);
          }
          break;
        }
        case 2: {
          auto it = find(v);
          bool had = it != ref.end();
          if (had) ref.erase(it);
          ASSERT_EQ(l.Evict(v), had);
          break;
        }
        case 3: {
          auto it = find(v);
          bool had = it != ref.end();
          // Unlike Push, Refresh leaves the set as it is when the value is absent.
          if (had) {
            ref.erase(it);
            ref.push_back(v);
          }
          ASSERT_EQ(l.Refresh(v), had);
          break;
        }
        case 4:
          ASSERT_EQ(l.Exists(v), find(v) != ref.end());
          break;
      }
      ASSERT_EQ(l.Len(), ref.size());
      ASSERT_EQ(l.Cap(), cap);
      std::vector<T> all(ref.begin(), ref.end());
      for (size_t k = ref.size(); k > 0; --k) all.push_back(ref[k - 1]);
      // This compares the recency order too, not just membership. The assertion sits directly in
      // this function, so a failure ends the run without a separate check.
      ASSERT_EQ(l.list().GetAllElements(), all);
    }
  }
}

TEST(DllistRandomTest, U64LruMatchesReference) { RandomLru<uint64_t>(3); }
TEST(DllistRandomTest, StringLruMatchesReference) { RandomLru<std::string>(4); }

TEST(DllistRandomTest, U64LruStringIsNewestFirst) {
  auto l = Lru<uint64_t>::New(4);
  ASSERT_TRUE(l.ok());
  // The second 5 is already known and moves to the newest place, giving 6, 7, 5 from oldest to
  // newest, which is printed in reverse.
  for (uint64_t v : {5u, 6u, 7u, 5u}) l->Push(v);
  EXPECT_EQ(l->String(), "5 7 6");
}

}  // namespace
}  // namespace qx::dllist
