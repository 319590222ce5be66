#include "base/allocator.h"

#include <malloc.h>

namespace tessary {
namespace {

// Blocks from this size on get a mapping of their own, released when freed: larger than a
// session's biggest buffers.
constexpr int kMmapThreshold = 32 * 1024 * 1024;

}  // namespace

void set_allocator_policy(MemoryRole role) {
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, role == MemoryRole::Agent ? 128 * 1024 * 1024 : 32 * 1024 * 1024);
}

void release_free_memory() { ::malloc_trim(0); }

}  // namespace tessary
