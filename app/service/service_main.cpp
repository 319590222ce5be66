#include "app/service/service_main.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/config/settings.h"
#include "app/host/session.h"
#include "app/service/pipe_socket.h"
#include "app/service/xauth_copy.h"
#include "base/log.h"
#include "base/pidfd.h"

namespace tessary::app::service {

namespace {

// Whether the process behind `pidfd` ended within `ms`.
bool ended_within(int pidfd, int ms) {
  pollfd p{pidfd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

class ChildAgent final : public AgentProcess {
 public:
  ChildAgent(int pidfd, int stop, std::string xauth_copy) : pidfd_(pidfd), stop_(stop), xauth_copy_(std::move(xauth_copy)) {}
  ~ChildAgent() override {
    reap();
    ::close(pidfd_);
    ::close(stop_);
    if (!xauth_copy_.empty()) ::unlink(xauth_copy_.c_str());
  }
  bool exited() override { return ended_within(pidfd_, 0); }
  int wait_fd() const override { return pidfd_; }
  void stop() override {
    std::uint64_t one = 1;
    (void)::write(stop_, &one, sizeof one);
    if (!ended_within(pidfd_, 5000)) {
      TLOG_WARN(kServiceLog, "the host didn't exit in time, terminating it");
      (void)pidfd_send_signal(pidfd_, SIGKILL);
      (void)ended_within(pidfd_, 2000);
    }
  }

 private:
  void reap() {
    siginfo_t info{};
    (void)::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG);
  }
  int pidfd_;
  int stop_;
  std::string xauth_copy_;
};

// A descriptor moved out of the way of 3, 4 and 5, where the child wants its three.
int high(int fd) {
  if (fd < 0) return fd;
  int h = ::fcntl(fd, F_DUPFD_CLOEXEC, 64);
  ::close(fd);
  return h;
}

class ProcessLauncher final : public AgentLauncher {
 public:
  ProcessLauncher(std::string exe, std::string run_dir) : exe_(std::move(exe)), run_dir_(std::move(run_dir)) {}

  Result<std::unique_ptr<AgentProcess>> start(const ConsoleSession& s) override {
    std::filesystem::path exe(exe_);
    if (!exe.has_parent_path()) return fail("no parent directory");
    std::string dir = exe.parent_path().string();
    // The agent's X connections (capture, input, clipboard) open XAUTHORITY as root, again and
    // again: they get a copy of root's, read once here under the rules for the user's files.
    // A session without a file has a display that takes no cookie (a test's own X server).
    std::string cookies, xauth;
    if (!s.xauthority.empty()) {
      auto read = os::read_xauthority(s);
      if (!read) return fail(std::move(read.error()));
      cookies = std::move(*read);
      xauth = xauth_copy_path(run_dir_, s.id);
    }
    // The tray's socket, bound afresh for this session's user, and the host lock, opened
    // afresh so that an orphaned agent that still holds it keeps a new one out.
    auto listener = bind_pipe(run_dir_, s.id, s.uid);
    if (!listener) return std::unexpected(listener.error());
    if (auto written = xauth.empty() ? Status{} : write_xauth_copy(xauth, cookies); !written) {
      ::close(*listener);
      return std::unexpected(written.error());
    }
    int pipe_fd = high(*listener);
    std::string lock_path = run_dir_ + "/host.lock";
    int lock = high(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    int stop = high(::eventfd(0, EFD_CLOEXEC));
    int errpipe[2] = {-1, -1};
    if (::pipe2(errpipe, O_CLOEXEC) == 0) {
      errpipe[0] = high(errpipe[0]);
      errpipe[1] = high(errpipe[1]);
    }
    auto drop = [&] {
      for (int fd : {pipe_fd, lock, stop, errpipe[0], errpipe[1]})
        if (fd >= 0) ::close(fd);
      if (!xauth.empty()) ::unlink(xauth.c_str());
    };
    if (pipe_fd < 0 || lock < 0 || stop < 0 || errpipe[0] < 0 || errpipe[1] < 0) {
      int e = errno;
      drop();
      return fail(Error::os("open", e).context("the agent's descriptors"));
    }
    // Everything the child touches is made before the fork: a threaded parent's child must
    // not allocate. The agent finds its pipe and lock at 3 and 4, its stop event at 5.
    std::vector<std::string> args = {exe_, "--agent", "--stop-event", "5", "--parent", std::to_string(::getpid())};
    std::vector<std::string> env = {"DISPLAY=" + s.display,
                                    "XDG_RUNTIME_DIR=" + s.runtime_dir,
                                    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                    "LISTEN_FDS=2",
                                    "LISTEN_FDNAMES=pipe:host-lock",
                                    "LISTEN_PID=" + std::string(20, '\0')};
    if (!xauth.empty()) env.push_back("XAUTHORITY=" + xauth);
    if (const char* c = std::getenv("TESSARY_CONFIG")) env.push_back(std::string("TESSARY_CONFIG=") + c);
    // Settings that point the machine's files and manager elsewhere (tests) reach the agent too.
    for (const char* name : {"TESSARY_LOG", "TESSARY_ROOT", "TESSARY_KEY_DIR", "DBUS_SYSTEM_BUS_ADDRESS"})
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* listen_pid = env[5].data() + 11;

    pid_t pid = ::fork();
    if (pid < 0) {
      int e = errno;
      drop();
      return fail(Error::os("fork", e));
    }
    if (pid == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
      // LISTEN_PID is the child's own pid, written without allocating.
      char digits[20];
      int n = 0;
      for (pid_t p = ::getpid(); p > 0; p /= 10) digits[n++] = static_cast<char>('0' + p % 10);
      for (int i = 0; i < n; ++i) listen_pid[i] = digits[n - 1 - i];
      // Only the pipe, the lock and the stop event cross the exec.
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      if (::dup2(pipe_fd, 3) == 3 && ::dup2(lock, 4) == 4 && ::dup2(stop, 5) == 5 && ::chdir(dir.c_str()) == 0)
        ::execve(argv[0], argv.data(), envp.data());
      int e = errno;
      (void)::write(errpipe[1], &e, sizeof e);
      ::_exit(127);
    }
    ::close(errpipe[1]);
    errpipe[1] = -1;
    ::close(pipe_fd);
    pipe_fd = -1;
    ::close(lock);
    lock = -1;
    int pidfd = pidfd_open(pid);
    int child_errno = 0;
    ssize_t n;
    do {
      n = ::read(errpipe[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    if (n > 0 || pidfd < 0) {
      int e = n > 0 ? child_errno : errno;
      if (n <= 0) ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      if (pidfd >= 0) ::close(pidfd);
      drop();
      return fail(Error::os(n > 0 ? "exec" : "pidfd_open", e));
    }
    ::close(errpipe[0]);
    return std::unique_ptr<AgentProcess>(std::make_unique<ChildAgent>(pidfd, stop, xauth));
  }

 private:
  std::string exe_;
  std::string run_dir_;
};

}  // namespace

void service_main(os::ServiceControl& control, SessionSource& sessions, AgentLauncher& launcher,
                  const std::function<Status(bool)>& apply_autostart) {
  // Told before the manager counts the service as started, as the start-up's own steps are.
  TLOG_WARN("tessary_lib::winsvc", "Ctrl+Alt+Del won't be available: {}", "X11 has no secure attention sequence");
  control.running();
  TLOG_INFO(kServiceLog, "service started (version {})", host::kHostVersion);
  if (apply_autostart) {
    if (auto s = apply_autostart(config::load_config().autostart); !s)
      TLOG_WARN(kServiceLog, "can't apply the autostart setting: {}", s.error());
  }
  Supervisor sup(sessions, launcher, [] { return Supervisor::Clock::now(); });
  for (;;) {
    sup.pass();
    pollfd fds[3] = {{control.stop_fd(), POLLIN, 0}, {control.session_fd(), POLLIN, 0}, {-1, POLLIN, 0}};
    if (sup.agent()) fds[2].fd = sup.agent()->wait_fd();
    int r = ::poll(fds, 3, 1000);
    // A wait that fails counts as its time-out, paced as one.
    if (r < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::seconds(1));
    // The lowest ready index wins: a stop beats everything else pending.
    if (r > 0 && fds[0].revents) {
      sup.stop();
      return;
    }
    if (r > 0 && fds[1].revents) control.clear_session();
  }
}

std::unique_ptr<AgentLauncher> process_agent_launcher(std::string executable, std::string run_dir) {
  if (XauthSweep swept = sweep_stale_xauth_copies(run_dir); swept.tally.met_anything())
    TLOG_INFO(kServiceLog, "swept the copies of X cookies that an earlier service left: {} removed, {} left{}{}",
              swept.tally.removed_count(), swept.tally.left_count(), swept.tally.left_names(),
              swept.processes_seen ? "" : " (the running processes couldn't all be looked at: none was removed)");
  return std::make_unique<ProcessLauncher>(std::move(executable), std::move(run_dir));
}

}  // namespace tessary::app::service
