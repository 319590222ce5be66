#include "base/allocator.h"

#include <malloc.h>

namespace tessary {
namespace {

// Free memory at the top of a heap is returned to the kernel only beyond this much: more than
// a console queue's worth of media records in flight.
constexpr int kTrimThreshold = 32 * 1024 * 1024;
// Blocks from this size on get a mapping of their own, released when freed.
constexpr int kMmapThreshold = 4 * 1024 * 1024;

}  // namespace

void set_allocator_policy() {
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

}  // namespace tessary
