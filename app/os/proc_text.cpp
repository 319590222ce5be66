/*
 * Collects a file in 4 KiB chunks until read reports its end or fails.
 */
#include "app/os/proc_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tessary::app::os {

std::string read_proc_text(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A failure midway returns the bytes read so far, not an empty string.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace tessary::app::os
