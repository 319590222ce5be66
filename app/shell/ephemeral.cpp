#include "app/shell/ephemeral.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <thread>

#include "base/error.h"
#include "base/log.h"

namespace tessary::app::shell {
namespace {

constexpr std::string_view kEphemeralLog = "tessary_lib::ephemeral";

// Removes `path` unless a live window holds its lock; the lock is ours while we remove.
Status remove_unless_in_use(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    return fail(Error::os("in use", e));
  }
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (fd >= 0) ::close(fd);
  if (ec) return fail(Error(ec.message()));
  return {};
}

}  // namespace

std::string new_webview_dir_name() {
  std::uint64_t r = 0;
  while (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
  }
  return fmt::format("{}{:016x}", kWebviewDirPrefix, r);
}

std::filesystem::path new_webview_data_dir(const std::filesystem::path& base) { return base / new_webview_dir_name(); }

void remove_temp_dir(const std::filesystem::path& dir, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) return;
    Status s = remove_unless_in_use(dir);
    if (s) return;
    if (std::chrono::steady_clock::now() >= end) {
      TLOG_WARN(kEphemeralLog, "can't remove temporary directory {}: {}", dir.string(), s.error());
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
}

void remove_queued_dir(std::filesystem::path dir) { remove_temp_dir(dir, std::chrono::seconds(30)); }

void remove_leftover_webview_dirs(const std::filesystem::path& base) {
  std::error_code ec;
  std::filesystem::directory_iterator it(base, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!name.starts_with(kWebviewDirPrefix)) continue;
    std::error_code tec;
    bool is_dir = it->is_directory(tec) && !it->is_symlink(tec);
    Status s = is_dir ? remove_unless_in_use(it->path()) : Status(fail("not a directory"));
    if (s) {
      TLOG_DEBUG(kEphemeralLog, "removed leftover directory {}", it->path().string());
    } else {
      TLOG_DEBUG(kEphemeralLog, "can't remove leftover directory {}: {}", it->path().string(), s.error());
    }
  }
}

}  // namespace tessary::app::shell
