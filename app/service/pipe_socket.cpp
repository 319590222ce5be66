#include "app/service/pipe_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tessary::app::service {

std::string pipe_path(const std::string& run_dir, std::uint32_t session_id) {
  return fmt::format("{}/tessary-host-{}", run_dir, session_id);
}

Status check_run_dir(const std::string& run_dir) {
  struct stat st {};
  if (::lstat(run_dir.c_str(), &st) != 0) return fail(Error::os(run_dir, errno));
  if (!S_ISDIR(st.st_mode)) return failf("{} isn't a directory", run_dir);
  if (st.st_uid != 0) return failf("{} isn't root's", run_dir);
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return failf("{} is writable by others", run_dir);
  return {};
}

Status ensure_run_dir(const std::string& run_dir) {
  // mkdir applies the umask: the mode is set again below, on the directory made here only.
  if (::mkdir(run_dir.c_str(), 0700) == 0) {
    if (::chmod(run_dir.c_str(), 0755) != 0) return fail(Error::os("chmod", errno).context(run_dir));
  } else if (errno != EEXIST) {
    return fail(Error::os(run_dir, errno));
  }
  return check_run_dir(run_dir);
}

Result<int> bind_pipe(const std::string& run_dir, std::uint32_t session_id, uid_t uid) {
  if (auto s = ensure_run_dir(run_dir); !s) return std::unexpected(s.error());
  std::string path = pipe_path(run_dir, session_id);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return failf("{} is too long for a socket", path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::os("socket", errno));
  auto bad = [&](std::string_view call) {
    int e = errno;
    ::close(fd);
    return fail(Error::os(call, e).context(fmt::format("can't create {}", path)));
  };
  // A socket left by an earlier agent (or anything else in root's own directory) goes.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return bad("unlink");
  // Linux creates the socket's file with the socket's own mode: made 0600 first, it is never
  // open to anyone but root and, after the chown, its user.
  if (::fchmod(fd, 0600) != 0) return bad("fchmod");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return bad("bind");
  if (::chown(path.c_str(), uid, static_cast<gid_t>(-1)) != 0) return bad("chown");
  if (::chmod(path.c_str(), 0600) != 0) return bad("chmod");
  if (::listen(fd, 16) != 0) return bad("listen");
  return fd;
}

Result<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return fail(Error::os("SO_PEERCRED", errno));
  return cred.uid;
}

}  // namespace tessary::app::service
