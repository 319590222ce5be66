#include "link/host/files/posix.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessary::link {

FileFd& FileFd::operator=(FileFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

FileFd::~FileFd() {
  if (fd_ >= 0) ::close(fd_);
}

int FileFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Status check_path_text(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail(Error::os_code(EINVAL));
  return {};
}

Result<ReadableFile> open_readable_file(const std::string& path) {
  if (auto r = check_path_text(path); !r) return fail(std::move(r.error()));
  int fd = ::openat(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(Error::os_code(errno));
  FileFd f(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(Error::os_code(errno));
  if (S_ISDIR(st.st_mode)) return fail("it's a folder");
  if (!S_ISREG(st.st_mode)) return fail("it isn't a regular file");
  // The kernel's own files: /proc/self is whoever opened it (the root agent, not the user it
  // acts for), and neither file system holds anything a user means to fetch.
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return fail(Error::os_code(errno));
  if (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC) return fail("it isn't a regular file");
  return ReadableFile{std::move(f), static_cast<std::uint64_t>(st.st_size)};
}

Result<std::size_t> read_some(int fd, void* buf, std::size_t len) {
  for (;;) {
    ssize_t n = ::read(fd, buf, len);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(Error::os_code(errno));
  }
}

bool is_folder(const std::string& path) {
  struct stat st;
  return check_path_text(path) && ::fstatat(AT_FDCWD, path.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

Result<FolderReader> FolderReader::open(const std::string& path) {
  if (auto r = check_path_text(path); !r) return fail(std::move(r.error()));
  int fd = ::openat(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(Error::os_code(errno));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return fail(Error::os_code(err));
  }
  return FolderReader(d);
}

FolderReader::~FolderReader() {
  if (dir_) ::closedir(dir_);
}

std::optional<FolderReader::Entry> FolderReader::next() {
  while (dirent* e = ::readdir(dir_)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    return Entry{e->d_name, e->d_type};
  }
  return std::nullopt;
}

bool FolderReader::stat_entry(const char* name, struct stat& st) const {
  int dfd = ::dirfd(dir_);
  return ::fstatat(dfd, name, &st, 0) == 0 || ::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace tessary::link
