#pragma once
// The agent's copy of its session's X cookies: root's own file `<run_dir>/xauthority-<session>`,
// made by the service for each agent it starts and removed when that agent is gone. A service
// that was killed removes nothing, so the next one sweeps what its predecessor left.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sweep_tally.h"

namespace tessary::app::service {

std::string xauth_copy_path(const std::string& run_dir, std::uint32_t session_id);

// Writes `cookies` as a new owner-only file at `path`: whatever was there is unlinked first, never
// written through. A failed write leaves no file.
Status write_xauth_copy(const std::string& path, const std::string& cookies);

// One variable of a process's environment file, read no further than `max_bytes`: a process
// may carry megabytes of environment. `values` has each whole "NAME=value" entry's value that
// lies within the bound; `cut` says that the file went on past it; `unreadable` that it couldn't
// be opened or read through, for another reason than its process having ended.
struct EnvironVar {
  std::vector<std::string> values;
  bool cut = false;
  bool unreadable = false;
};
EnvironVar environ_var(const std::string& environ_path, std::string_view name, std::size_t max_bytes);

// How far the sweep looks at the running processes: bytes of each one's environment, and time
// for all of them, a read that blocks included (what is left is for the next start).
struct XauthScanBounds {
  std::size_t environ_bytes = 64 * 1024;
  std::chrono::milliseconds time{2000};
};

struct XauthSweep {
  SweepTally tally;             // copies removed, and entries with a copy's name left
  bool processes_seen = true;   // false: the look at the processes fell short, so none was removed
};
// Removes the copies in `run_dir` that no running process uses: regular files named as above, owned
// by this process's user, and named by the XAUTHORITY of no process in this mount namespace (an
// agent of a killed service may still be on its way out). Links, other names and other owners'
// files stay, and so does every copy when a process's environment can't be read. Does nothing
// when `run_dir` is missing or not root's alone.
XauthSweep sweep_stale_xauth_copies(const std::string& run_dir, const XauthScanBounds& bounds = {});

}  // namespace tessary::app::service
