#pragma once
// How the process's allocator keeps memory.

namespace orvane::platform {

// Caps the allocator's arenas. glibc gives every thread that allocates an arena of its own, up to
// eight per core, and each keeps what was freed in it: the buffers of transfers that ran on many
// threads then stay resident once per thread. Call before any thread starts.
void limit_allocator_arenas(int arenas);

}  // namespace orvane::platform
