#pragma once
// The single-instance lock of the installed desktop application: an exclusive flock on a file
// in the private runtime directory, held for the life of the process (the descriptor is never
// closed and isn't inherited by children).

#include <filesystem>
#include <optional>

#include "base/error.h"

namespace tessary::app::os {

class InstanceLock {
 public:
  InstanceLock(InstanceLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&&) = delete;
  ~InstanceLock();
  int fd() const { return fd_; }

 private:
  friend Result<std::optional<InstanceLock>> take_instance_lock(const std::filesystem::path& file);
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

inline constexpr const char* kInstanceLockName = "single-instance.lock";

// The lock, or nullopt when another process holds it; an error when the file can't be opened.
Result<std::optional<InstanceLock>> take_instance_lock(const std::filesystem::path& file);

}  // namespace tessary::app::os
