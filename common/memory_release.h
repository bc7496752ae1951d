#pragma once
// Handing memory the allocator keeps back to the system.
//
// glibc's malloc keeps freed memory in per-thread arenas: after a request
// that built many small objects on several threads, the process stays at its
// peak size for good. Call this once such a request's data are gone.

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quorvex {

// Returns free pages of every malloc arena to the system; nothing elsewhere.
inline void release_free_memory() noexcept {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace quorvex
