/*
 * Opens the lock file and tries flock without waiting. The lock lasts as long as the descriptor,
 * which the returned InstanceLock owns and closes.
 */
#include "app/os/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace tessary::app::os {

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::optional<InstanceLock>> take_instance_lock(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(Error::os("open " + file.string(), errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved before close, which may overwrite errno; EWOULDBLOCK alone means another holder.
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return std::optional<InstanceLock>();
    return fail(Error::os("flock " + file.string(), e));
  }
  return std::optional<InstanceLock>(InstanceLock(fd));
}

}  // namespace tessary::app::os
