// The allocator's free memory: given back to the system after a large reply, so that a reply
// of many megabytes does not stay resident once it is used. Builds without the profiling
// allocator (sanitizer and fuzz builds, the tests) bring their own, and every call is a no-op.
//
//   heap::ReleaseAfter(bytes_read);  // after the reply's documents are dropped
#pragma once

#include <cstddef>

namespace qx::heap {

// Replies at least this large are followed by a release.
inline constexpr size_t kLargeReply = size_t{1} << 20;
// Free pages the allocator may keep after a reply: more go back too, whoever freed them.
inline constexpr size_t kKeptFree = size_t{2} << 20;

// Whether the allocator that can give memory back is linked in.
bool CanRelease();

// Gives every free page of the allocator back to the system.
void ReleaseFreeMemory();

// Hands the calling thread's cache of free memory back to the allocator, then gives every
// free page back when `bytes`, the size of a reply just dropped, reach kLargeReply; otherwise
// those above kKeptFree.
void ReleaseAfter(size_t bytes);

// Bounds the memory that the allocator keeps for all threads' caches together.
void LimitThreadCaches(size_t bytes);

}  // namespace qx::heap
