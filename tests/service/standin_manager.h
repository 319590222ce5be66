#pragma once
// A private message bus with the stand-in service manager on it, for one test: the test process
// (and whatever it starts) reaches it as the system bus. Both processes are held by their pidfds;
// every wait is bounded.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/process.h"

namespace tessary::testing {

class StandInManager {
 public:
  // Units are the files in `unit_dir`; calls go to `dir`/calls; the bus listens at `dir`/`socket_name`.
  StandInManager(const std::filesystem::path& dir, const std::filesystem::path& unit_dir,
                 const std::string& socket_name = "bus")
      : calls_(dir / "calls") {
    std::string socket = (dir / socket_name).string();
    address_ = "unix:path=" + socket;
    bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_}, -1);
    for (int i = 0; i < 6000 && !std::filesystem::exists(socket); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!std::filesystem::exists(socket)) fail("the private bus didn't start");
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) fail("pipe");
    manager_ = spawn({"/usr/bin/python3", STANDIN_MANAGER_PY, address_, unit_dir.string(), calls_.string()}, out[1]);
    ::close(out[1]);
    pollfd p{out[0], POLLIN, 0};
    char buf[16] = {};
    ssize_t n = ::poll(&p, 1, 15000) == 1 ? ::read(out[0], buf, sizeof buf - 1) : -1;
    ::close(out[0]);
    if (n <= 0 || std::string(buf).rfind("ready", 0) != 0) fail("the stand-in manager didn't start");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  }

  ~StandInManager() { stop(); }
  StandInManager(const StandInManager&) = delete;
  StandInManager& operator=(const StandInManager&) = delete;

  const std::string& address() const { return address_; }
  // The calls the manager received, one a line.
  std::string calls() const {
    std::ifstream in(calls_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  static Child spawn(const std::vector<std::string>& args, int stdout_fd) {
    Child c = testing::spawn(args, current_environment(), {.stdout_fd = stdout_fd, .keep_stderr = true});
    if (!c) throw std::runtime_error("can't start " + args[0]);
    return c;
  }

  void stop() {
    manager_.stop();
    bus_.stop();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  [[noreturn]] void fail(const std::string& why) {
    stop();
    throw std::runtime_error(why);
  }

  std::filesystem::path calls_;
  std::string address_;
  Child bus_, manager_;
};

}  // namespace tessary::testing
