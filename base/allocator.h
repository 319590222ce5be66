#pragma once
// The process's allocator policy, set once at start before any other thread runs.

namespace tessary {

// Fixed trim and mapping thresholds instead of glibc's adaptive ones: a freed buffer below the
// mapping threshold stays in the heap for the next one rather than going back to the kernel
// and being faulted in again page by page. Media records of tens of KiB, allocated and freed
// at their rate, made that round trip at every record.
void set_allocator_policy();

}  // namespace tessary
