#pragma once
// How much memory the allocator keeps after a burst of large allocations (decoded images, read
// bodies): glibc gives each thread that allocates under contention an arena of its own, and a
// freed block of a grown heap stays with the process. Bounding the arenas, and serving large
// blocks from their own mappings (returned to the system when freed), brings the process back
// near its idle size after the burst.
namespace korv::platform {

inline constexpr int MALLOC_ARENA_MAX = 4;
inline constexpr int MALLOC_MMAP_THRESHOLD_BYTES = 1 << 20;

// Call early, before the process starts its threads; calling again changes nothing.
void bound_allocator_growth();

// Hands the free pages of every arena back to the system (glibc's malloc_trim): after a burst of
// decoding, freed blocks below the mapping threshold stay resident otherwise.
void release_free_heap();

// The process's resident set size in bytes (VmRSS of /proc/self/status), 0 when unreadable.
long long resident_set_bytes();

}  // namespace korv::platform
