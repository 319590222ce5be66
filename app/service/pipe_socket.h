#pragma once
// Where the pipe lives on Linux: a Unix socket `<run_dir>/tessary-host-<session id>`. The
// directory must be root's and writable by nobody else, so nobody can plant a socket there; the
// service binds the socket for the console user (mode 0600) and hands the listener to the agent.

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tessary::app::service {

inline constexpr const char* kDefaultRunDir = "/run/tessary";

// The socket's path for a session.
std::string pipe_path(const std::string& run_dir, std::uint32_t session_id);

// A directory only root can change: owned by root, not a symbolic link, no group or other write.
Status check_run_dir(const std::string& run_dir);

// The run directory as check_run_dir wants it, made (root's, 0755) when it is missing: the
// service manager makes it for the unit, but root may start the service or an agent by hand.
// Its parent must exist; anything already there at the name is only checked, never changed.
Status ensure_run_dir(const std::string& run_dir);

// Binds and listens on the session's socket (replacing a stale one), owned by `uid` with mode
// 0600. The listening descriptor (close-on-exec) or an error.
Result<int> bind_pipe(const std::string& run_dir, std::uint32_t session_id, uid_t uid);

// The peer's uid of a connected Unix socket (SO_PEERCRED).
Result<uid_t> peer_uid(int fd);

}  // namespace tessary::app::service
