#include "platform/allocator.hpp"

#include <malloc.h>

namespace orvane::platform {

void limit_allocator_arenas(int arenas) { mallopt(M_ARENA_MAX, arenas); }

}  // namespace orvane::platform
