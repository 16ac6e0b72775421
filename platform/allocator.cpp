#include "platform/allocator.hpp"

#include <malloc.h>

namespace orvane::platform {

void limit_allocator_arenas(int arenas) { mallopt(M_ARENA_MAX, arenas); }

void release_free_memory() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer's allocator holds the heap, so glibc's has nothing to give back. Worse, a trim
  // sets glibc's allocator up if nothing did yet, and two trims doing that at once on two threads
  // both take its main arena uncounted: the second thread to end then aborts the process.
#else
  malloc_trim(0);
#endif
}

}  // namespace orvane::platform
