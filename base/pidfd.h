#pragma once
// Process file descriptors, by system call: Debian 12's <sys/pidfd.h> declares the wrappers
// without C linkage.

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace tessary {

// A pidfd for `pid`, or -1 with errno set.
inline int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
// Sends `sig` to the process behind `pidfd`; false with errno set when it couldn't.
inline bool pidfd_send_signal(int pidfd, int sig) {
  return pidfd >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
}

}  // namespace tessary
