#include "app/shell/ephemeral.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <functional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/sweep_tally.h"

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

// True for a failure that a later try may pass: the tree still filling as it is emptied, a name
// gone meanwhile, something busy, the process short of descriptors or memory. Anything else (no
// permission, a read-only file system, a link where a directory was listed) stays as it is.
bool may_pass_later(int err) {
  switch (err) {
    case EWOULDBLOCK:
    case EINTR:
    case EBUSY:
    case ENOTEMPTY:
    case EEXIST:  // what some file systems say for a directory that isn't empty
    case ENOENT:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOLCK:
      return true;
    default:
      return false;
  }
}

// A removal that failed: why, and whether no later try can pass.
struct Refusal {
  Error why;
  bool lasting = false;
};
using Removal = std::expected<void, Refusal>;

std::unexpected<Refusal> refused(Error why, bool lasting) { return std::unexpected(Refusal{std::move(why), lasting}); }
std::unexpected<Refusal> refused_os(std::string_view call, int err) {
  return refused(Error::os(call, err), !may_pass_later(err));
}

// Removes the directory `name` of the directory open at `base` with what it holds, unless it
// isn't this user's or its owner's lock is held; a link or a file is refused, never followed.
// A lock held is worth waiting for, a link, a file or another user's directory never is.
Removal remove_unless_in_use(int base, const char* name) {
  OwnedFd fd(::openat(base, name, kOpenDir));
  if (fd.get() < 0) {
    if (errno == ENOTDIR || errno == ELOOP) return refused(Error("not a directory"), true);
    return refused_os("open", errno);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return refused_os("stat", errno);
  if (st.st_uid != ::geteuid()) return refused(Error("another user's directory"), true);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return refused(Error::os("in use", errno), false);
  // The name given to another directory meanwhile: the next try judges that one.
  if (!still_named(base, name, fd.get())) return refused(Error("replaced while it was removed"), false);
  if (Status s = empty_at(fd.get(), 0); !s) {
    const bool lasting = !may_pass_later(s.error().os_errno());
    return refused(std::move(s.error()), lasting);
  }
  if (::unlinkat(base, name, AT_REMOVEDIR) != 0) return refused_os("rmdir", errno);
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
  SweepTally tally;
  for (const auto& name : names) {
    const std::string path = (base / name).string();
    if (Removal r = remove_unless_in_use(dir.get(), name.c_str())) {
      tally.removed();
      TLOG_DEBUG(kEphemeralLog, "removed leftover directory {}", path);
    } else {
      tally.left(name);
      TLOG_DEBUG(kEphemeralLog, "can't remove leftover directory {}: {}", path, r.error().why);
    }
  }
  if (tally.met_anything())
    TLOG_INFO(kEphemeralLog, "swept the leftover directories in {}: {} removed, {} left{}", base.string(),
              tally.removed_count(), tally.left_count(), tally.left_names());
}

// Takes the lock of the directory just made or found at `path`, and checks that `path` still
// names it (a sweep may have taken the lock first and removed it).
Result<OwnedFd> lock_made_dir(const fs::path& path) {
  OwnedFd fd(::open(path.c_str(), kOpenDir));
  if (fd.get() < 0) return fail(Error::os("open", errno));
  // Checked before anything is changed: root's fchmod would pass on anybody's directory.
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::os("stat", errno));
  if (st.st_uid != ::geteuid()) return fail("another user's directory");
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
    Removal r;
    OwnedFd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st{};
    if (parent.get() < 0) {
      if (errno == ENOENT) return;
      r = refused_os("open", errno);
    } else if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
      return;
    } else if (r = remove_unless_in_use(parent.get(), name.c_str()); r) {
      return;
    }
    if (r.error().lasting || std::chrono::steady_clock::now() >= end) {
      TLOG_WARN(kEphemeralLog, "can't remove temporary directory {}: {}", dir.string(), r.error().why);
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
