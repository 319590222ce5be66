#pragma once
// The agent's copy of its session's X cookies: root's own file `<run_dir>/xauthority-<session>`,
// made by the service for each agent it starts and removed when that agent is gone. A service
// that was killed removes nothing, so the next one sweeps what its predecessor left.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace tessary::app::service {

std::string xauth_copy_path(const std::string& run_dir, std::uint32_t session_id);

// Writes `cookies` as a new owner-only file at `path`: whatever was there is unlinked first, never
// written through. A failed write leaves no file.
Status write_xauth_copy(const std::string& path, const std::string& cookies);

// Removes the copies in `run_dir` that no running process uses: regular files named as above, owned
// by this process's user, and named by the XAUTHORITY of no process in this mount namespace (an
// agent of a killed service may still be on its way out). Links, other names and other owners'
// files stay. Does nothing when `run_dir` is missing or not root's alone. The number of files
// removed.
std::size_t sweep_stale_xauth_copies(const std::string& run_dir);

}  // namespace tessary::app::service
