// systemd back end: a process started by the service manager as a notify-type unit finds the
// manager's socket in NOTIFY_SOCKET; anything else was started by hand.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/os/service_manager.h"

namespace tessary::app::os {
namespace {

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
    return {};
  }

  void send(std::string_view state) {
    if (fd_ >= 0) (void)::send(fd_, state.data(), state.size(), MSG_NOSIGNAL);
  }

 private:
  int fd_ = -1;
};

class SystemdDispatcher final : public ServiceDispatcher {
 public:
  Status run(std::string_view, std::function<void()> service_main) override {
    NotifySocket manager;
    if (auto s = manager.connect(); !s) return s;
    manager.send("READY=1");
    service_main();
    manager.send("STOPPING=1");
    return {};
  }
};

}  // namespace

std::unique_ptr<ServiceDispatcher> system_service_dispatcher() { return std::make_unique<SystemdDispatcher>(); }

}  // namespace tessary::app::os
