#include "app/service/xauth_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/os/proc_text.h"
#include "app/service/pipe_socket.h"

namespace tessary::app::service {

namespace {

constexpr std::string_view kPrefix = "xauthority-";

// A copy's name: the prefix and a session id, decimal digits only.
bool copy_name(std::string_view name) {
  if (!name.starts_with(kPrefix)) return false;
  name.remove_prefix(kPrefix.size());
  return !name.empty() && name.size() <= 10 && name.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string mount_namespace_of(std::string_view pid) {
  std::error_code ec;
  return std::filesystem::read_symlink(fmt::format("/proc/{}/ns/mnt", pid), ec).string();
}

// Every XAUTHORITY that a running process of this mount namespace was started with, as written
// there. Elsewhere the same path names another file (a container's own /run).
std::set<std::string> xauthorities_in_use() {
  std::set<std::string> out;
  const std::string ours = mount_namespace_of("self");
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    std::string_view pid(e->d_name);
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
    if (!ours.empty() && mount_namespace_of(pid) != ours) continue;
    std::string env = os::read_proc_text(fmt::format("/proc/{}/environ", pid));
    for (std::size_t start = 0; start < env.size();) {
      std::size_t end = env.find('\0', start);
      if (end == std::string::npos) end = env.size();
      std::string_view var(env.data() + start, end - start);
      if (var.starts_with("XAUTHORITY=")) out.emplace(var.substr(11));
      start = end + 1;
    }
  }
  ::closedir(proc);
  return out;
}

}  // namespace

std::string xauth_copy_path(const std::string& run_dir, std::uint32_t session_id) {
  return fmt::format("{}/{}{}", run_dir, kPrefix, session_id);
}

Status write_xauth_copy(const std::string& path, const std::string& cookies) {
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::os("open", errno).context(path));
  std::size_t done = 0;
  int e = EIO;  // a write that takes nothing sets no error of its own
  while (done < cookies.size()) {
    ssize_t n = ::write(fd, cookies.data() + done, cookies.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) e = errno;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (done == cookies.size()) return {};
  ::unlink(path.c_str());
  return fail(Error::os("write", e).context(path));
}

std::size_t sweep_stale_xauth_copies(const std::string& run_dir) {
  // Only in a directory nobody but root can change, so that what is looked at below is still
  // the same file when it is unlinked.
  if (!check_run_dir(run_dir)) return 0;
  int dir = ::open(run_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return 0;
  DIR* d = ::fdopendir(dir);
  if (!d) {
    ::close(dir);
    return 0;
  }
  std::vector<std::string> stale;
  const uid_t self = ::geteuid();
  while (dirent* e = ::readdir(d)) {
    if (!copy_name(e->d_name)) continue;
    struct stat st {};
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_uid == self) stale.emplace_back(e->d_name);
  }
  std::size_t removed = 0;
  if (!stale.empty()) {
    std::set<std::string> in_use;
    for (const auto& p : xauthorities_in_use()) in_use.insert(std::filesystem::path(p).lexically_normal().string());
    for (const auto& name : stale) {
      std::string path = (std::filesystem::path(run_dir) / name).lexically_normal().string();
      if (in_use.contains(path)) continue;
      if (::unlinkat(dir, name.c_str(), 0) == 0) ++removed;
    }
  }
  ::closedir(d);
  return removed;
}

}  // namespace tessary::app::service
