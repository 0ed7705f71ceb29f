// Fixed-capacity doubly linked lists and LRU sets, written once for any element
// type; the packages u64dllist, u64lru, stringdllist and stringlru name the two twins
// in use (64-bit unsigned values and texts).
//
// `List<T>`: the nodes live in one array of at most `Cap()` entries, indexed 0, 1, 2, ...; the
// nodes in use form a ring through `prev` and `next`, from the front (oldest, unless moved) to
// the back. A removed node's index is the next one reused; a list that never had one removed
// hands out 0, 1, 2, ... `Lru<T>`: a set on a List that forgets its least recently pushed value
// when full.
//
//   auto l = List<uint64_t>::New(3);            // Result<List<uint64_t>>; 0 is refused
//   uint32_t i = l->PushBack(10);               // index 0
//   auto f = l->ForceBack(40);                  // when full: evicts the front
//
// Caller errors (a full list to PushBack, an index that is none, out of range or free where a
// node in use is required) raise runtime::Panic with a fixed text: they are bugs. Only a
// capacity of 0, which a user can configure, is an error value (`New`).
//
// No locks: every user guards its own set. Memory follows use, not capacity: the node array
// and its free list grow (never past the capacity) as nodes are first used, and the LRU set's
// map grows with its elements, so a large capacity costs little until it fills. Init gives the
// memory back.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/runtime/result.h"
#include "core/runtime/task.h"

namespace qx::dllist {

// "No node".
inline constexpr uint32_t kNone = 0xFFFFFFFFu;

template <class T>
class List {
 public:
  struct Node {
    T val{};
    uint32_t prev = kNone;
    uint32_t next = kNone;
  };

  // The result of ForceBack and ForceFront: the new node's index, and the evicted node's index
  // and value (kNone and a zero value when nothing was evicted).
  struct Forced {
    uint32_t idx;
    uint32_t evicted_idx;
    T evicted;
  };

  // A list of `capacity` nodes; 0 is refused with "invalid list capacity".
  static runtime::Result<List> New(uint32_t capacity) {
    if (capacity == 0 || capacity == kNone) return runtime::Error("invalid list capacity");
    return List(capacity);
  }

  // Empties the list in place: the next nodes handed out are 0, 1, 2, ...
  void Init() {
    node_ = std::vector<Node>();
    freelist_ = std::vector<uint32_t>();
    first_ = kNone;
    length_ = 0;
  }

  uint32_t Len() const { return length_; }
  uint32_t Cap() const { return capacity_; }
  int64_t SpaceLeft() const { return static_cast<int64_t>(capacity_) - length_; }
  bool IsEmpty() const { return length_ == 0; }
  bool IsFull() const { return length_ == capacity_; }

  uint32_t PushBack(T v) {
    if (IsFull()) runtime::Panic("PushBack on a full list");
    const uint32_t i = TakeFree();
    ++length_;
    node_[i].val = std::move(v);
    if (first_ == kNone) {
      node_[i].prev = i;
      node_[i].next = i;
      first_ = i;
    } else {
      LinkAsBack(i);
    }
    return i;
  }

  uint32_t PushFront(T v) {
    if (IsFull()) runtime::Panic("PushFront on a full list");
    uint32_t i = PushBack(std::move(v));
    first_ = i;
    return i;
  }

  Forced ForceBack(T v) {
    Forced r{kNone, kNone, T{}};
    if (IsFull()) {
      r.evicted_idx = first_;
      r.evicted = Remove(first_);
    }
    r.idx = PushBack(std::move(v));
    return r;
  }

  Forced ForceFront(T v) {
    Forced r{kNone, kNone, T{}};
    if (IsFull()) {
      r.evicted_idx = Back();
      r.evicted = Remove(r.evicted_idx);
    }
    r.idx = PushFront(std::move(v));
    return r;
  }

  void MoveToBack(uint32_t i) {
    CheckInUse(i, "MoveToBack with invalid idx");
    if (i == Back()) return;
    if (i == first_) {  // the ring turns: i becomes the back
      first_ = node_[i].next;
      return;
    }
    Unlink(i);
    LinkAsBack(i);
  }

  void MoveToFront(uint32_t i) {
    CheckInUse(i, "MoveToFront with invalid idx");
    if (i == first_) return;
    Unlink(i);
    LinkAsBack(i);
    first_ = i;
  }

  uint32_t Front() const { return first_; }
  uint32_t Back() const { return first_ == kNone ? kNone : node_[first_].prev; }

  // The next node towards the back; none after the back (the end of a walk from the front).
  uint32_t Next(uint32_t i) const {
    if (i == kNone) return kNone;
    CheckInUse(i, "Next with invalid idx");
    uint32_t n = node_[i].next;
    return n == first_ ? kNone : n;
  }

  // The previous node towards the front; none for the front.
  uint32_t Prev(uint32_t i) const {
    if (i == kNone || i == first_) return kNone;
    CheckInUse(i, "Prev with invalid idx");
    return node_[i].prev;
  }

  const T& Get(uint32_t i) const {
    CheckInUse(i, "Get with invalid idx");
    return node_[i].val;
  }

  T Remove(uint32_t i) {
    if (length_ == 0 || i >= node_.size() || node_[i].next == kNone) {
      runtime::Panic("Remove and item not present");
    }
    --length_;
    freelist_[length_] = i;
    if (length_ > 0) {
      if (i == first_) first_ = node_[i].next;
      Unlink(i);
    } else {
      first_ = kNone;
    }
    node_[i].next = kNone;
    node_[i].prev = kNone;
    T v = std::move(node_[i].val);
    node_[i].val = T{};
    return v;
  }

  // The values from front to back, then from back to front (2 x Len() values).
  std::vector<T> GetAllElements() const {
    std::vector<T> out;
    out.reserve(2 * static_cast<size_t>(length_));
    uint32_t i = first_;
    for (uint32_t n = 0; n < length_; ++n) {
      const size_t used = node_.size();
      if (i >= used || node_[i].prev >= used || node_[i].next >= used) {
        runtime::Panic("GetAllElements with free idx");
      }
      out.push_back(node_[i].val);
      i = node_[i].next;
    }
    for (size_t k = length_; k > 0; --k) out.push_back(out[k - 1]);
    return out;
  }

 private:
  explicit List(uint32_t capacity) : first_(kNone), length_(0), capacity_(capacity) {}

  void CheckInUse(uint32_t i, const char* what) const {
    if (i >= node_.size() || node_[i].next == kNone) runtime::Panic(what);
  }

  // The index for a new node of a list that is not full. freelist_[length_..) holds the free
  // indexes of the nodes made so far, the next to reuse first; when none is left the next new
  // node is made. So a list hands out exactly what one made whole at creation, with the free
  // list 0, 1, 2, ..., would.
  uint32_t TakeFree() {
    if (length_ < freelist_.size()) return freelist_[length_];
    const auto i = static_cast<uint32_t>(node_.size());
    if (node_.size() == node_.capacity()) Grow();
    node_.emplace_back();
    freelist_.push_back(i);
    return i;
  }

  // Room for more nodes: twice as many, from 16, up to the capacity and never beyond.
  void Grow() {
    const size_t want = std::min<size_t>(capacity_, std::max<size_t>(16, 2 * node_.size()));
    node_.reserve(want);
    freelist_.reserve(want);
  }

  // i becomes the new back of a non-empty ring.
  void LinkAsBack(uint32_t i) {
    uint32_t f = first_;
    uint32_t b = node_[f].prev;
    node_[i].prev = b;
    node_[i].next = f;
    node_[b].next = i;
    node_[f].prev = i;
  }

  void Unlink(uint32_t i) {
    uint32_t p = node_[i].prev;
    uint32_t n = node_[i].next;
    node_[p].next = n;
    node_[n].prev = p;
  }

  std::vector<Node> node_;
  std::vector<uint32_t> freelist_;
  uint32_t first_;
  uint32_t length_;
  uint32_t capacity_;
};

// What Lru::Push did.
enum class PushStatus : uint8_t {
  kAdded = 0,
  kKnown = 1,
  kAddedEvicted = 2,  // added, and the oldest element was evicted
};

template <class T>
class Lru {
 public:
  struct Pushed {
    T evicted;  // the evicted element with kAddedEvicted, else a zero value
    PushStatus status;
  };

  static runtime::Result<Lru> New(uint32_t capacity) {
    auto l = List<T>::New(capacity);
    if (!l.ok()) return l.error();
    return Lru(std::move(*l));
  }

  void Init() {
    list_.Init();
    known_ = std::unordered_map<T, uint32_t>();
  }

  uint32_t Cap() const { return list_.Cap(); }
  uint32_t Len() const { return list_.Len(); }

  Pushed Push(const T& v) {
    auto it = known_.find(v);
    if (it != known_.end()) {
      list_.MoveToBack(it->second);
      return Pushed{T{}, PushStatus::kKnown};
    }
    auto f = list_.ForceBack(v);
    Pushed r{T{}, PushStatus::kAdded};
    if (f.evicted_idx != kNone) {
      known_.erase(f.evicted);
      r.evicted = std::move(f.evicted);
      r.status = PushStatus::kAddedEvicted;
    }
    known_.emplace(v, f.idx);
    return r;
  }

  bool Evict(const T& v) {
    auto it = known_.find(v);
    if (it == known_.end()) return false;
    uint32_t i = it->second;
    known_.erase(it);
    list_.Remove(i);
    return true;
  }

  bool Exists(const T& v) const { return known_.count(v) != 0; }

  bool Refresh(const T& v) {
    auto it = known_.find(v);
    if (it == known_.end()) return false;
    list_.MoveToBack(it->second);
    return true;
  }

  // The elements from the newest to the oldest, separated by single spaces (numbers in
  // decimal).
  std::string String() const {
    std::string out;
    bool first = true;
    for (uint32_t i = list_.Back(); i != kNone; i = list_.Prev(i)) {
      if (!first) out += ' ';
      first = false;
      if constexpr (std::is_arithmetic_v<T>) {
        out += std::to_string(list_.Get(i));
      } else {
        out += list_.Get(i);
      }
    }
    return out;
  }

  // The underlying list (front = oldest), for inspection.
  const List<T>& list() const { return list_; }

 private:
  explicit Lru(List<T> list) : list_(std::move(list)) {}

  List<T> list_;
  std::unordered_map<T, uint32_t> known_;
};

}  // namespace qx::dllist
