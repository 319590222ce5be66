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
#include <vector>

#include <fmt/format.h>

#include "app/host/session.h"
#include "base/log.h"

namespace tessary::app::service {

namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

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
  ChildAgent(int pidfd, int stop) : pidfd_(pidfd), stop_(stop) {}
  ~ChildAgent() override {
    reap();
    ::close(pidfd_);
    ::close(stop_);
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
};

class ProcessLauncher final : public AgentLauncher {
 public:
  explicit ProcessLauncher(std::string exe) : exe_(std::move(exe)) {}

  Result<std::unique_ptr<AgentProcess>> start(const ConsoleSession& s) override {
    std::filesystem::path exe(exe_);
    if (!exe.has_parent_path()) return fail("no parent directory");
    std::string dir = exe.parent_path().string();
    // The only descriptor the agent inherits: its stop event.
    int stop = ::eventfd(0, 0);
    if (stop < 0) return fail(Error::os("eventfd", errno));
    int errpipe[2];
    if (::pipe2(errpipe, O_CLOEXEC) != 0) {
      int e = errno;
      ::close(stop);
      return fail(Error::os("pipe2", e));
    }
    // Everything the child touches is made before the fork: a threaded parent's child must
    // not allocate.
    std::vector<std::string> args = {exe_, "--agent", "--stop-event", std::to_string(stop), "--parent", std::to_string(::getpid())};
    std::vector<std::string> env = {"DISPLAY=" + s.display, "XAUTHORITY=" + s.xauthority, "XDG_RUNTIME_DIR=" + s.runtime_dir,
                                    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) {
      int e = errno;
      ::close(stop);
      ::close(errpipe[0]);
      ::close(errpipe[1]);
      return fail(Error::os("fork", e));
    }
    if (pid == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
      // Nothing of the service's but the stop event crosses the exec.
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      ::fcntl(stop, F_SETFD, 0);
      int e = 0;
      if (::chdir(dir.c_str()) == 0) {
        ::execve(argv[0], argv.data(), envp.data());
      }
      e = errno;
      (void)::write(errpipe[1], &e, sizeof e);
      ::_exit(127);
    }
    ::close(errpipe[1]);
    int pidfd = pidfd_open(pid);
    int child_errno = 0;
    ssize_t n;
    do {
      n = ::read(errpipe[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    ::close(errpipe[0]);
    if (n > 0) {
      ::waitpid(pid, nullptr, 0);
      if (pidfd >= 0) ::close(pidfd);
      ::close(stop);
      return fail(Error::os("exec", child_errno));
    }
    if (pidfd < 0) {
      int e = errno;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      ::close(stop);
      return fail(Error::os("pidfd_open", e));
    }
    return std::unique_ptr<AgentProcess>(std::make_unique<ChildAgent>(pidfd, stop));
  }

 private:
  std::string exe_;
};

}  // namespace

void service_main(os::ServiceControl& control, SessionSource& sessions, AgentLauncher& launcher) {
  control.running();
  TLOG_INFO(kServiceLog, "service started (version {})", host::kHostVersion);
  TLOG_WARN("tessary_lib::winsvc", "Ctrl+Alt+Del won't be available: {}", "X11 has no secure attention sequence");
  Supervisor sup(sessions, launcher, [] { return Supervisor::Clock::now(); });
  for (;;) {
    sup.pass();
    pollfd fds[3] = {{control.stop_fd(), POLLIN, 0}, {control.session_fd(), POLLIN, 0}, {-1, POLLIN, 0}};
    if (sup.agent()) fds[2].fd = sup.agent()->wait_fd();
    int r = ::poll(fds, 3, 1000);
    // The lowest ready index wins: a stop beats everything else pending.
    if (r > 0 && fds[0].revents) {
      sup.stop();
      return;
    }
    if (r > 0 && fds[1].revents) control.clear_session();
  }
}

std::unique_ptr<AgentLauncher> process_agent_launcher(std::string executable) {
  return std::make_unique<ProcessLauncher>(std::move(executable));
}

}  // namespace tessary::app::service
