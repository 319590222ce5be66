#pragma once
// A window's browser process, from its start to the removal of what it leaves: our child in a
// process group of its own (so its helpers end with it), killed with us, watched by a pidfd in
// GLib's loop, killed as a group when its window goes and reaped without the loop ever waiting
// for it (except while the program exits). Whatever is left of its group is killed when it has
// exited, before the reap: after it, the group's number may be a stranger's, so nothing is
// signalled then. Only once it has ended are its directories cleared and their locks let go, so the program's removal
// of a window's directory waits for the browser, never the reverse.

#include <glib.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/shell/ephemeral.h"
#include "app/shell/webview/owned_fd.h"
#include "base/error.h"

namespace tessary::app::shell::webview {

// The directories a browser writes into, each locked by the program for the browser's life.
struct BrowserDirs {
  LockedDir profile;         // its user-data-dir
  bool own_profile = false;  // made for it and removed with it; else the window's, only emptied
  LockedDir tmp;             // its TMPDIR, removed with it
  // Removes what the browser left, then lets go of the locks.
  void clear();
};

// How a wait status reads in the log: "exit status 1", "ended by signal 6".
std::string describe_exit(int wait_status);

class BrowserProcess {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;
  // Starts `argv` (`argv[0]` the program) with `env` replacing or adding variables of ours, its
  // standard streams on /dev/null and no descriptor of ours but its DevTools pipe (its fd 3 in,
  // fd 4 out). `dirs` are the process's from here, also when it can't be started.
  static Result<std::unique_ptr<BrowserProcess>> start(const std::vector<std::string>& argv, const Env& env,
                                                       BrowserDirs dirs);
  // Ends it here if end() hasn't: killed, waited for, its directories cleared.
  ~BrowserProcess();
  BrowserProcess(const BrowserProcess&) = delete;
  BrowserProcess& operator=(const BrowserProcess&) = delete;

  pid_t pid() const { return pid_; }
  const BrowserDirs& dirs() const { return dirs_; }
  // Our ends of its pipe, non-blocking; each taken once.
  OwnedFd take_to_browser() { return std::move(to_browser_); }
  OwnedFd take_from_browser() { return std::move(from_browser_); }
  // Its wait status, once it has been reaped.
  const std::optional<int>& exit_status() const { return status_; }
  // Told when it ends on its own (reaped while nobody ended it); may destroy this.
  void on_exit(std::function<void()> exited) { exited_ = std::move(exited); }
  // Kills its group if it still runs after `grace`: a browser that lives on without its pipe.
  void end_after(std::chrono::seconds grace);
  // Kills its group at once; once it has been reaped, its directories are cleared and `gone`
  // is called (at once when it was reaped already). `gone` may destroy this.
  void end(std::function<void()> gone);
  // Kills it and waits for it here, then clears its directories: the program is exiting.
  void end_now();

 private:
  BrowserProcess(pid_t pid, OwnedFd pidfd, BrowserDirs dirs, OwnedFd to, OwnedFd from);
  // Its group killed (only while it isn't reaped), then it is reaped here.
  void reap();
  void reaped();
  void kill_group();
  void finish();

  pid_t pid_;
  OwnedFd pidfd_;  // readable once it has exited
  BrowserDirs dirs_;
  OwnedFd to_browser_, from_browser_;
  guint watch_ = 0, timer_ = 0;
  std::optional<int> status_;
  std::function<void()> exited_, gone_;
  bool ending_ = false;  // killed by us, not reaped yet
  bool finished_ = false;  // its directories are cleared
};

}  // namespace tessary::app::shell::webview
