#include "platform/allocator.hpp"

#include <malloc.h>

namespace orvane::platform {

void limit_allocator_arenas(int arenas) { mallopt(M_ARENA_MAX, arenas); }

void release_free_memory() { malloc_trim(0); }

}  // namespace orvane::platform
