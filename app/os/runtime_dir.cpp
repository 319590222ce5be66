/*
 * Derives a per-user path from the environment, creates that directory if needed, and accepts it
 * only after checking its owner and mode through an open descriptor. private_runtime_dir() chains
 * these steps and keeps their result.
 */
#include "app/os/runtime_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace tessary::app::os {

std::filesystem::path runtime_dir_path() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  // A relative value is ignored, as if the variable were unset.
  if (xdg && *xdg == '/') return std::filesystem::path(xdg) / "tessary";
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / fmt::format("tessary-{}", ::geteuid());
}

Result<std::filesystem::path> make_private_runtime_dir(const std::filesystem::path& dir) {
  // An existing entry isn't an error yet: the checks below decide.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(Error::os("mkdir " + dir.string(), errno));
  // Checked on the opened directory itself, so a link swapped in between can't pass.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, as building the message may overwrite errno.
    int e = errno;
    return fail(Error::os("open", e).context(fmt::format("the runtime directory {} isn't a directory of its own", dir.string())));
  }
  struct stat st{};
  int rc = ::fstat(fd, &st);
  ::close(fd);
  if (rc != 0) return std::unexpected(Error::os("fstat " + dir.string(), errno));
  // Mode 0750 & 077 leaves 050 and is refused; 0700 leaves 0.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return (fail(fmt::format(
        "the runtime directory {} must be a directory owned by user {} with mode 0700 (found owner {}, mode {:o})",
        dir.string(), ::geteuid(), st.st_uid, st.st_mode & 07777)));
  return dir;
}

Result<std::filesystem::path> private_runtime_dir() {
  static std::once_flag once;
  static Result<std::filesystem::path> dir = (fail("not made"));
  // A failure is kept too: later calls return it without retrying.
  std::call_once(once, [] { dir = make_private_runtime_dir(runtime_dir_path()); });
  return dir;
}

}  // namespace tessary::app::os
