#pragma once
// How the process's allocator keeps memory.

namespace orvane::platform {

// Caps the allocator's arenas. glibc gives every thread that allocates an arena of its own, up to
// eight per core, and each keeps what was freed in it: the buffers of transfers that ran on many
// threads then stay resident once per thread. Call before any thread starts.
void limit_allocator_arenas(int arenas);

// Gives the free pages inside the heap back to the system. The allocator returns only the free end
// of an arena by itself, so after a burst (the probes of thousands of adds) megabytes it no longer
// uses stay resident. Takes the arenas' locks while it walks them: call it from the blocking pool,
// after the burst.
void release_free_memory();

}  // namespace orvane::platform
