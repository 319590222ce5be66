#include "app/shell/webview/browser_process.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "base/pidfd.h"

extern char** environ;

namespace tessary::app::shell::webview {

void BrowserDirs::clear() {
  if (own_profile) {
    remove_locked_dir(profile);
  } else {
    // The window's directory is the program's: only what the browser left in it goes.
    empty_locked_dir(profile.lock);
    profile.lock.reset();
  }
  remove_locked_dir(tmp);
}

namespace {

// `pid` and its group: only while it is our child not yet reaped, whose pid and group's number
// nobody else can have.
void kill_group_of(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);  // should it have left its group
}

// Reaps our child `pid`; its wait status.
int reap_child(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return st;
}

}  // namespace

std::string describe_exit(int st) {
  if (WIFEXITED(st)) return fmt::format("exit status {}", WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return fmt::format("ended by signal {}", WTERMSIG(st));
  return "ended";
}

Result<std::unique_ptr<BrowserProcess>> BrowserProcess::start(const std::vector<std::string>& args, const Env& env,
                                                              BrowserDirs dirs) {
  // Everything the child needs is made before the fork: after it, only async-signal-safe calls.
  std::vector<std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string_view v(*e);
    bool replaced = std::any_of(env.begin(), env.end(), [&](const auto& kv) {
      return v.size() > kv.first.size() && v.starts_with(kv.first) && v[kv.first.size()] == '=';
    });
    if (!replaced) vars.emplace_back(v);
  }
  for (const auto& [k, val] : env) vars.push_back(k + "=" + val);
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  auto failed = [&dirs](Error e) {
    dirs.clear();
    return fail(std::move(e));
  };
  int down[2], up[2];
  if (::pipe2(down, O_CLOEXEC) != 0) return failed(Error::os("pipe2", errno).context("can't make the browser's pipe"));
  OwnedFd down_r(down[0]), down_w(down[1]);
  if (::pipe2(up, O_CLOEXEC) != 0) return failed(Error::os("pipe2", errno).context("can't make the browser's pipe"));
  OwnedFd up_r(up[0]), up_w(up[1]);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);  // the browser and its helpers, to be killed as one group
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    int r = ::fcntl(down[0], F_DUPFD_CLOEXEC, 10), wr = ::fcntl(up[1], F_DUPFD_CLOEXEC, 10);
    if (r < 0 || wr < 0 || ::dup2(r, 3) < 0 || ::dup2(wr, 4) < 0) ::_exit(127);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    // Only the pipe passes: whatever else the program holds without close-on-exec (the
    // console's sockets among them) must not live on in the browser.
    if (::close_range(5, ~0U, 0) != 0)
      for (int fd = 5; fd < 65536; ++fd) ::close(fd);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid < 0) return failed(Error::os("fork", errno).context("can't start the browser"));
  ::setpgid(pid, pid);
  // Watched by a pidfd, not reaped by GLib: its group must still be killed once it has exited,
  // and the group's number is ours only until the reap.
  OwnedFd pidfd(pidfd_open(pid));
  if (pidfd.get() < 0) {
    int e = errno;
    kill_group_of(pid);
    reap_child(pid);
    return failed(Error::os("pidfd_open", e).context("can't watch the browser"));
  }
  ::fcntl(up_r.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(down_w.get(), F_SETFL, O_NONBLOCK);
  std::unique_ptr<BrowserProcess> p(
      new BrowserProcess(pid, std::move(pidfd), std::move(dirs), std::move(down_w), std::move(up_r)));
  p->watch_ = g_unix_fd_add(
      p->pidfd_.get(), G_IO_IN,
      [](gint, GIOCondition, gpointer data) {
        auto* self = static_cast<BrowserProcess*>(data);
        self->watch_ = 0;
        self->reap();
        self->reaped();  // may destroy it
        return G_SOURCE_REMOVE;
      },
      p.get());
  return p;
}

BrowserProcess::BrowserProcess(pid_t pid, OwnedFd pidfd, BrowserDirs dirs, OwnedFd to, OwnedFd from)
    : pid_(pid),
      pidfd_(std::move(pidfd)),
      dirs_(std::move(dirs)),
      to_browser_(std::move(to)),
      from_browser_(std::move(from)) {}

BrowserProcess::~BrowserProcess() {
  end_now();
  if (timer_) g_source_remove(timer_);
}

void BrowserProcess::kill_group() {
  // Once reaped, its pid and its group's number are free and may be a stranger's already.
  if (!status_) kill_group_of(pid_);
}

void BrowserProcess::reap() {
  // Its helpers go with it, before what they may still write in is removed: the last moment
  // the group can be reached is while its leader is a zombie.
  kill_group();
  status_ = reap_child(pid_);
}

void BrowserProcess::finish() {
  dirs_.clear();
  finished_ = true;
}

void BrowserProcess::reaped() {
  if (timer_) g_source_remove(std::exchange(timer_, 0));
  if (ending_) {
    finish();
    auto gone = std::move(gone_);
    gone();  // may destroy this
    return;
  }
  if (exited_) {
    auto exited = exited_;
    exited();  // may destroy this
  }
}

void BrowserProcess::end_after(std::chrono::seconds grace) {
  if (status_ || timer_) return;
  timer_ = g_timeout_add_seconds(
      static_cast<guint>(grace.count()),
      [](gpointer data) {
        auto* p = static_cast<BrowserProcess*>(data);
        p->timer_ = 0;
        p->kill_group();
        return G_SOURCE_REMOVE;
      },
      this);
}

void BrowserProcess::end(std::function<void()> gone) {
  if (finished_) return gone();
  if (timer_) g_source_remove(std::exchange(timer_, 0));
  if (status_) {
    finish();
    return gone();  // may destroy this
  }
  kill_group();
  ending_ = true;
  gone_ = std::move(gone);
}

void BrowserProcess::end_now() {
  if (finished_) return;
  if (!status_) {
    if (watch_) g_source_remove(std::exchange(watch_, 0));
    reap();
  }
  finish();
}

}  // namespace tessary::app::shell::webview
