// systemd back end: a process started by the service manager as a notify-type unit finds the
// manager's socket in NOTIFY_SOCKET; anything else was started by hand. The manager asks for a
// stop with SIGTERM, which the dispatcher thread reads through a signalfd; the console's
// session changes come from logind's monitor.

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <systemd/sd-login.h>

#include "app/os/service_manager.h"

namespace tessary::app::os {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

class NotifySocket {
 public:
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }

  Status connect() {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || *path == '\0') return fail(Error::os_code(ENOTCONN));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::size_t len = std::strlen(path);
    if (len >= sizeof addr.sun_path) return fail(Error::os_code(ENAMETOOLONG));
    std::memcpy(addr.sun_path, path, len);
    if (path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return fail(Error::os_code(errno));
    auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), size) != 0) return fail(Error::os_code(errno));
    // The agent and anything else the service starts must not talk to the manager for it.
    ::unsetenv("NOTIFY_SOCKET");
    return {};
  }

  void send(std::string_view state) {
    if (fd_ >= 0) (void)::send(fd_, state.data(), state.size(), MSG_NOSIGNAL);
  }

 private:
  int fd_ = -1;
};

void raise_event(int fd) {
  std::uint64_t one = 1;
  (void)::write(fd, &one, sizeof one);
}

class Control final : public ServiceControl {
 public:
  explicit Control(NotifySocket& m) : manager_(m) {}
  void running() override { manager_.send("READY=1"); }
  int stop_fd() const override { return stop_.get(); }
  int session_fd() const override { return session_.get(); }
  void clear_session() override {
    std::uint64_t n;
    (void)::read(session_.get(), &n, sizeof n);
  }
  bool ok() const { return stop_.get() >= 0 && session_.get() >= 0; }

 private:
  NotifySocket& manager_;
  Fd stop_{::eventfd(0, EFD_CLOEXEC)};
  Fd session_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

pthread_t g_dispatcher_thread;

class SystemdDispatcher final : public ServiceDispatcher {
 public:
  Status run(std::string_view, std::function<void(ServiceControl&)> service_main) override {
    NotifySocket manager;
    if (auto s = manager.connect(); !s) return s;
    Control control(manager);
    if (!control.ok()) return fail(Error::os("eventfd", errno));
    // SIGTERM is the manager's stop: blocked here before the body's thread exists (it inherits
    // the mask), so only the signalfd below sees it.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    if (int e = ::pthread_sigmask(SIG_BLOCK, &term, nullptr); e != 0) return fail(Error::os("pthread_sigmask", e));
    // Threads that libraries start before main (the web view's script engine) don't block it: a
    // SIGTERM they receive is handed on to this thread, where it waits for the signalfd.
    g_dispatcher_thread = ::pthread_self();
    struct sigaction forward{};
    forward.sa_handler = [](int) { ::pthread_kill(g_dispatcher_thread, SIGTERM); };
    sigemptyset(&forward.sa_mask);
    ::sigaction(SIGTERM, &forward, nullptr);
    Fd signals(::signalfd(-1, &term, SFD_CLOEXEC));
    if (signals.get() < 0) return fail(Error::os("signalfd", errno));
    Fd done(::eventfd(0, EFD_CLOEXEC));
    if (done.get() < 0) return fail(Error::os("eventfd", errno));
    // Without logind there is nothing to follow; the body's once-a-second look still works.
    sd_login_monitor* monitor = nullptr;
    if (::sd_login_monitor_new("session", &monitor) < 0) monitor = nullptr;

    std::thread body([&] {
      service_main(control);
      raise_event(done.get());
    });
    bool stopping = false;
    for (;;) {
      pollfd fds[3] = {{done.get(), POLLIN, 0}, {signals.get(), POLLIN, 0}, {-1, 0, 0}};
      if (monitor) fds[2] = {::sd_login_monitor_get_fd(monitor), static_cast<short>(::sd_login_monitor_get_events(monitor)), 0};
      if (::poll(fds, monitor ? 3 : 2, -1) < 0) {
        if (errno == EINTR) continue;
        // Nothing more can be heard from the manager: the body is stopped as the manager's stop
        // would, so that the join below returns.
        if (!stopping) {
          stopping = true;
          manager.send("STOPPING=1\nEXTEND_TIMEOUT_USEC=10000000");
          raise_event(control.stop_fd());
        }
        break;
      }
      if (fds[0].revents) break;
      if (fds[1].revents) {
        signalfd_siginfo info{};
        (void)::read(signals.get(), &info, sizeof info);
        if (!stopping) {
          stopping = true;
          // The agent gets 5 s to go and 2 s more once killed: ask for that and some margin.
          manager.send("STOPPING=1\nEXTEND_TIMEOUT_USEC=10000000");
          raise_event(control.stop_fd());
        }
      }
      if (monitor && fds[2].revents) {
        ::sd_login_monitor_flush(monitor);
        raise_event(control.session_fd());
      }
    }
    body.join();
    if (monitor) ::sd_login_monitor_unref(monitor);
    return {};
  }
};

}  // namespace

std::unique_ptr<ServiceDispatcher> system_service_dispatcher() { return std::make_unique<SystemdDispatcher>(); }

}  // namespace tessary::app::os
