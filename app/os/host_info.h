#pragma once
// What the system tells about this computer and its user: names, the operating system, the
// user's folders and the mounted file systems. Behind an interface so tests can give other
// answers.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::app::os {

class HostInfoSource {
 public:
  virtual ~HostInfoSource() = default;
  // An environment variable; nullopt when unset.
  virtual std::optional<std::string> env(std::string_view name) const = 0;
  // The kernel's host name; "" when unknown.
  virtual std::string hostname() const = 0;
  // A whole file (/etc/os-release, user-dirs.dirs, /proc/self/mounts); nullopt when unreadable.
  virtual std::optional<std::string> read_file(const std::filesystem::path& p) const = 0;
  // A file of a user's own below `base` (`base` / `rel`): nullopt unless it is a regular file
  // that `uid` owns, of at most `max_bytes`, reached below `base` without following any link.
  // Root reads a signed-in user's settings through this: nothing the user plants there makes
  // it open another file, nor open anything but that regular file at all.
  virtual std::optional<std::string> read_user_file(const std::filesystem::path& base, const std::filesystem::path& rel,
                                                    unsigned uid, std::size_t max_bytes) const = 0;
  // The effective user id and that user's home directory from the user database.
  virtual unsigned uid() const = 0;
  virtual std::optional<std::filesystem::path> passwd_home() const = 0;
  virtual std::filesystem::path temp_dir() const = 0;
};

// The running system.
std::shared_ptr<const HostInfoSource> system_host_info();

}  // namespace tessary::app::os
