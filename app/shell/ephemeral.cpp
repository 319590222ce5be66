#include "app/shell/ephemeral.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <thread>
#include <vector>

#include "base/log.h"

namespace tessary::app::shell {
namespace {

namespace fs = std::filesystem;
using webview::OwnedFd;

constexpr std::string_view kEphemeralLog = "tessary_lib::ephemeral";
// Deeper than any profile a browser writes; bounds the descriptors a removal holds open.
constexpr int kMaxDepth = 64;
constexpr int kOpenDir = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// True when `name` in the directory open at `base` (AT_FDCWD: a path) is still the directory
// open at `fd`: a name can be given to another directory meanwhile, and only the one locked may
// go.
bool still_named(int base, const char* name, int fd) {
  struct stat by_name{}, by_fd{};
  return ::fstatat(base, name, &by_name, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &by_fd) == 0 &&
         by_name.st_dev == by_fd.st_dev && by_name.st_ino == by_fd.st_ino;
}

// Removes everything below the directory open at `dir`, never following a link: each
// subdirectory is opened below its parent without following one, so nothing outside is reached
// whatever the tree holds.
Status empty_at(int dir, int depth) {
  if (depth > kMaxDepth) return fail("nested too deep");
  int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(Error::os("fcntl", errno));
  DIR* d = ::fdopendir(copy);
  if (!d) {
    int e = errno;
    ::close(copy);
    return fail(Error::os("fdopendir", e));
  }
  ::rewinddir(d);
  // Listed first, removed after: removing while reading may skip entries.
  std::vector<std::pair<std::string, bool>> entries;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      is_dir = ::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.emplace_back(std::string(n), is_dir);
  }
  ::closedir(d);
  Status result;
  for (const auto& [name, is_dir] : entries) {
    if (is_dir) {
      OwnedFd sub(::openat(dir, name.c_str(), kOpenDir));
      if (sub.get() < 0) {
        if (errno != ENOENT) result = fail(Error::os("open", errno).context(name));
        continue;
      }
      if (Status s = empty_at(sub.get(), depth + 1); !s) {
        result = std::move(s);
        continue;
      }
    }
    if (::unlinkat(dir, name.c_str(), is_dir ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
      result = fail(Error::os("unlink", errno).context(name));
  }
  return result;
}

// Removes the directory `name` of the directory open at `base` with what it holds, unless it
// isn't this user's or its owner's lock is held; a link or a file is refused, never followed.
Status remove_unless_in_use(int base, const char* name) {
  OwnedFd fd(::openat(base, name, kOpenDir));
  if (fd.get() < 0) {
    if (errno == ENOTDIR || errno == ELOOP) return fail("not a directory");
    return fail(Error::os("open", errno));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::os("stat", errno));
  if (st.st_uid != ::geteuid()) return fail("another user's directory");
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return fail(Error::os("in use", errno));
  if (!still_named(base, name, fd.get())) return fail("replaced while it was removed");
  if (Status s = empty_at(fd.get(), 0); !s) return s;
  if (::unlinkat(base, name, AT_REMOVEDIR) != 0) return fail(Error::os("rmdir", errno));
  return {};
}

// A name make_locked_dir gives: the prefix and mkdtemp's six letters or digits.
bool generated_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size()))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Removes once each entry of `base` that `matches`. Only names read from `base` itself are
// removed, each below `base`'s own descriptor: the sweep never leaves it.
void sweep(const fs::path& base, const std::function<bool(std::string_view)>& matches) {
  OwnedFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return;
  int copy = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
  DIR* d = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (!d) {
    if (copy >= 0) ::close(copy);
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d))
    if (matches(e->d_name)) names.emplace_back(e->d_name);
  ::closedir(d);
  for (const auto& name : names) {
    const std::string path = (base / name).string();
    if (Status s = remove_unless_in_use(dir.get(), name.c_str())) {
      TLOG_DEBUG(kEphemeralLog, "removed leftover directory {}", path);
    } else {
      TLOG_DEBUG(kEphemeralLog, "can't remove leftover directory {}: {}", path, s.error());
    }
  }
}

// Takes the lock of the directory just made or found at `path`, and checks that `path` still
// names it (a sweep may have taken the lock first and removed it).
Result<OwnedFd> lock_made_dir(const fs::path& path) {
  OwnedFd fd(::open(path.c_str(), kOpenDir));
  if (fd.get() < 0) return fail(Error::os("open", errno));
  if (::fchmod(fd.get(), 0700) != 0) return fail(Error::os("chmod", errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return fail(Error::os("flock", errno));
  if (!still_named(AT_FDCWD, path.c_str(), fd.get())) return fail("removed while it was locked");
  return fd;
}

}  // namespace

std::string new_webview_dir_name() {
  std::uint64_t r = 0;
  while (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
  }
  return fmt::format("{}{:016x}", kWebviewDirPrefix, r);
}

fs::path new_webview_data_dir(const fs::path& base) { return base / new_webview_dir_name(); }

Result<OwnedFd> lock_dir(const fs::path& dir) {
  // A sweep of another copy that took the lock of a directory just made removes it: made again.
  for (int attempt = 0;; ++attempt) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(fmt::format("can't make the web view's directory {}", dir.string()));
    auto fd = lock_made_dir(dir);
    if (fd) return fd;
    if (attempt == 2) return fail(fmt::format("can't lock the web view's directory {}", dir.string()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Result<LockedDir> make_locked_dir(const fs::path& base, std::string_view prefix) {
  for (int attempt = 0;; ++attempt) {
    std::string path = (base / (std::string(prefix) + "XXXXXX")).string();
    if (!::mkdtemp(path.data()))
      return fail(fmt::format("can't open a directory in {}: {}", base.string(), Error::os_code(errno).to_string()));
    auto fd = lock_made_dir(path);
    if (fd) return LockedDir{path, std::move(*fd)};
    if (attempt == 4) return fail(fmt::format("can't lock a directory in {}: {}", base.string(), fd.error()));
  }
}

void empty_locked_dir(const OwnedFd& lock) {
  if (lock.get() >= 0) (void)empty_at(lock.get(), 0);
}

void remove_locked_dir(LockedDir& dir) {
  if (dir.lock.get() < 0) return;
  (void)empty_at(dir.lock.get(), 0);
  // Only the directory locked, should its name have been given to another meanwhile.
  if (still_named(AT_FDCWD, dir.path.c_str(), dir.lock.get())) ::rmdir(dir.path.c_str());
  dir.lock.reset();
}

void remove_temp_dir(const fs::path& dir, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  const fs::path parent_path = dir.has_parent_path() ? dir.parent_path() : fs::path(".");
  const std::string name = dir.filename().string();
  for (;;) {
    Status s;
    OwnedFd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st{};
    if (parent.get() < 0) {
      if (errno == ENOENT) return;
      s = fail(Error::os("open", errno));
    } else if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
      return;
    } else if (s = remove_unless_in_use(parent.get(), name.c_str()); s) {
      return;
    }
    if (std::chrono::steady_clock::now() >= end) {
      TLOG_WARN(kEphemeralLog, "can't remove temporary directory {}: {}", dir.string(), s.error());
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
}

void remove_queued_dir(fs::path dir) { remove_temp_dir(dir, std::chrono::seconds(30)); }

void remove_leftover_webview_dirs(const fs::path& base) {
  sweep(base, [](std::string_view name) { return name.starts_with(kWebviewDirPrefix); });
}

void remove_leftover_browser_dirs(const fs::path& base) {
  sweep(base, [](std::string_view name) {
    return generated_name(name, kWebviewDirPrefix) || generated_name(name, kBrowserDirPrefix);
  });
}

}  // namespace tessary::app::shell
