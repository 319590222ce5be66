#pragma once
// What each mode of the program keeps of the memory it frees: one decision, set once at the
// start of the mode, before it starts any thread. The modes that move no media (the service and
// the command-line ones) set nothing and keep glibc's own rules. docs/runtime.md gives the
// figures behind it.

#include <chrono>

namespace tessary {

enum class MemoryRole {
  // The desktop application: its console and, in a copy that isn't installed, its own host.
  Desktop,
  // The host agent the service keeps on the console's session: the host alone.
  Agent,
};

// Both roles use fixed thresholds instead of glibc's adaptive ones, and one heap for every
// thread:
// - A freed buffer below the mapping threshold stays in the heap for the next one rather than
//   going back to the kernel and being faulted in again page by page. The console's media
//   records (tens of KiB, at their rate) made that round trip at every record; a session's
//   encoder allocates and zeroes some tens of megabytes at its start (screen pictures of 8 MiB
//   at 1920x1080 among them), which the next session finds warm.
// - Each session's threads are new; with a heap per thread, the next session's encoder would
//   most often draw from a heap that hasn't what the last one freed, and each heap keeps its
//   own free memory.
// The agent keeps up to 128 MiB free at the heap's top while sessions come and go; the desktop
// application, which stays in the tray all day and mostly shows the console, 32 MiB. What a
// host keeps for its next session goes back once it has had none for `kHostIdleRelease`
// (release_free_memory).
void set_allocator_policy(MemoryRole role);

// How long a host with no session keeps what its last one freed.
inline constexpr std::chrono::seconds kHostIdleRelease{30};

// Hands every free page of the heap back to the system, wherever it lies in the heap.
void release_free_memory();

}  // namespace tessary
