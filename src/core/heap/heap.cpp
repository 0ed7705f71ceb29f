#include "core/heap/heap.h"

// The profiling allocator is linked only where no sanitizer brings its own, so its entry
// points are weak: null without it.
extern "C" {
void MallocExtension_ReleaseFreeMemory(void) __attribute__((weak));
int MallocExtension_SetNumericProperty(const char* property, size_t value) __attribute__((weak));
int MallocExtension_GetNumericProperty(const char* property, size_t* value) __attribute__((weak));
void MallocExtension_ReleaseToSystem(size_t num_bytes) __attribute__((weak));
void MallocExtension_MarkThreadTemporarilyIdle(void) __attribute__((weak));
}

namespace qx::heap {

bool CanRelease() { return &MallocExtension_ReleaseFreeMemory != nullptr; }

void ReleaseFreeMemory() {
  if (CanRelease()) MallocExtension_ReleaseFreeMemory();
}

void ReleaseAfter(size_t bytes) {
  if (!CanRelease()) return;
  // The reply was freed into this thread's cache, which each task keeps to itself until it
  // allocates again: handed back first, its pages can go too.
  if (&MallocExtension_MarkThreadTemporarilyIdle != nullptr) {
    MallocExtension_MarkThreadTemporarilyIdle();
  }
  if (bytes >= kLargeReply) {
    MallocExtension_ReleaseFreeMemory();
    return;
  }
  // Only the pages above what is kept: those kept serve the next reply without a page fault.
  size_t free = 0;
  if (&MallocExtension_GetNumericProperty != nullptr &&
      &MallocExtension_ReleaseToSystem != nullptr &&
      MallocExtension_GetNumericProperty("tcmalloc.pageheap_free_bytes", &free) != 0 &&
      free > kKeptFree) {
    MallocExtension_ReleaseToSystem(free - kKeptFree);
  }
}

void LimitThreadCaches(size_t bytes) {
  if (&MallocExtension_SetNumericProperty != nullptr) {
    (void)MallocExtension_SetNumericProperty("tcmalloc.max_total_thread_cache_bytes", bytes);
  }
}

}  // namespace qx::heap
