#include "app/service/xauth_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "app/service/pipe_socket.h"
#include "base/rt/oneshot.h"
#include "base/rt/thread.h"

namespace tessary::app::service {

namespace {

constexpr std::string_view kPrefix = "xauthority-";

// A copy's name: the prefix and a session id, decimal digits only.
bool copy_name(std::string_view name) {
  if (!name.starts_with(kPrefix)) return false;
  name.remove_prefix(kPrefix.size());
  return !name.empty() && name.size() <= 10 && name.find_first_not_of("0123456789") == std::string_view::npos;
}

// A process that ended between the listing and the look: it names nothing any more.
bool gone(int error) { return error == ENOENT || error == ESRCH; }

std::string mount_namespace_of(std::string_view pid, std::error_code& ec) {
  return std::filesystem::read_symlink(fmt::format("/proc/{}/ns/mnt", pid), ec).string();
}

}  // namespace

EnvironVar environ_var(const std::string& environ_path, std::string_view name, std::size_t max_bytes) {
  EnvironVar out;
  int fd = ::open(environ_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.unreadable = !gone(errno);
    return out;
  }
  // One byte past the bound tells a longer environment from one that just fills it.
  std::string env;
  char buf[4096];
  while (env.size() <= max_bytes) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, max_bytes + 1 - env.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) out.unreadable = !gone(errno);
    if (n <= 0) break;
    env.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  out.cut = env.size() > max_bytes;
  if (out.cut) env.resize(max_bytes);
  // Each entry ends in a NUL; an entry the bound cut off counts for nothing.
  for (std::size_t start = 0; start < env.size();) {
    std::size_t end = env.find('\0', start);
    if (end == std::string::npos && out.cut) break;
    if (end == std::string::npos) end = env.size();
    std::string_view var(env.data() + start, end - start);
    if (var.size() > name.size() && var.starts_with(name) && var[name.size()] == '=')
      out.values.emplace_back(var.substr(name.size() + 1));
    start = end + 1;
  }
  return out;
}

namespace {

// The XAUTHORITY paths (lexically normal) of the running processes of this mount namespace
// (elsewhere the same path names another file: a container's own /run). `finished` is false
// when the time ran out, or when a process's environment or namespace couldn't be read, or went
// past the bound before its XAUTHORITY: that process may name any copy.
struct XauthScan {
  std::set<std::string> paths;
  bool finished = true;
};

XauthScan scan_processes(const XauthScanBounds& bounds, std::chrono::steady_clock::time_point end) {
  XauthScan out;
  std::error_code ec;
  const std::string ours = mount_namespace_of("self", ec);
  DIR* proc = ::opendir("/proc");
  if (!proc) {
    out.finished = false;
    return out;
  }
  while (dirent* e = ::readdir(proc)) {
    if (std::chrono::steady_clock::now() >= end) {
      out.finished = false;
      break;
    }
    std::string_view pid(e->d_name);
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
    if (!ours.empty()) {
      const std::string ns = mount_namespace_of(pid, ec);
      if (ec && gone(ec.value())) continue;
      if (ec) {
        out.finished = false;
        break;
      }
      if (ns != ours) continue;
    }
    EnvironVar v = environ_var(fmt::format("/proc/{}/environ", pid), "XAUTHORITY", bounds.environ_bytes);
    // Xlib takes the first XAUTHORITY: once that is seen the rest doesn't matter. A process whose
    // variable may lie past the bound, or in what couldn't be read, might name any copy, and the
    // others can't change that.
    if (v.values.empty() && (v.cut || v.unreadable)) {
      out.finished = false;
      break;
    }
    for (auto& p : v.values) out.paths.insert(std::filesystem::path(p).lexically_normal().string());
  }
  ::closedir(proc);
  return out;
}

// A read of a process's environment can block for as long as its memory map is held (a thread of
// it stuck in a stalled file system's page fault): the look runs on a thread of its own, and the
// sweep stops waiting at the end of its time. That thread ends when its read does, seeing the
// time is up.
XauthScan xauthorities_in_use(const XauthScanBounds& bounds) {
  const auto end = std::chrono::steady_clock::now() + bounds.time;
  auto [sender, receiver] = rt::OneShot<XauthScan>();
  try {
    rt::spawn_thread("tessary-xauth", [bounds, end, sender = std::move(sender)]() mutable {
      sender.send(scan_processes(bounds, end));
    }).detach();
  } catch (const std::system_error&) {
    return {.finished = false};
  }
  std::optional<XauthScan> scan = receiver.recv_blocking(end - std::chrono::steady_clock::now());
  if (!scan) return {.finished = false};
  return std::move(*scan);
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

XauthSweep sweep_stale_xauth_copies(const std::string& run_dir, const XauthScanBounds& bounds) {
  XauthSweep out;
  // Only in a directory nobody but root can change, so that what is looked at below is still
  // the same file when it is unlinked.
  if (!check_run_dir(run_dir)) return out;
  int dir = ::open(run_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return out;
  DIR* d = ::fdopendir(dir);
  if (!d) {
    ::close(dir);
    return out;
  }
  std::vector<std::string> stale;
  const uid_t self = ::geteuid();
  while (dirent* e = ::readdir(d)) {
    if (!copy_name(e->d_name)) continue;
    struct stat st {};
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_uid == self) {
      stale.emplace_back(e->d_name);
    } else {
      out.tally.left(e->d_name);
    }
  }
  if (!stale.empty()) {
    XauthScan in_use = xauthorities_in_use(bounds);
    // A look at the processes cut short may have missed the one that uses a copy: all stay.
    out.processes_seen = in_use.finished;
    for (const auto& name : stale) {
      std::string path = (std::filesystem::path(run_dir) / name).lexically_normal().string();
      if (!in_use.finished || in_use.paths.contains(path) || ::unlinkat(dir, name.c_str(), 0) != 0) {
        out.tally.left(name);
      } else {
        out.tally.removed();
      }
    }
  }
  ::closedir(d);
  return out;
}

}  // namespace tessary::app::service
