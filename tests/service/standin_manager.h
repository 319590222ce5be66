#pragma once
// A private message bus with the stand-in service manager on it, for one test: the test process
// (and whatever it starts) reaches it as the system bus. Both processes are stopped by their
// pids; every wait is bounded.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tessary::testing {

class StandInManager {
 public:
  // Units are the files in `unit_dir`; calls go to `dir`/calls.
  StandInManager(const std::filesystem::path& dir, const std::filesystem::path& unit_dir)
      : calls_(dir / "calls") {
    std::string socket = (dir / "bus").string();
    address_ = "unix:path=" + socket;
    bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_}, -1);
    for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!std::filesystem::exists(socket)) fail("the private bus didn't start");
    int out[2];
    if (::pipe(out) != 0) fail("pipe");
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
  static pid_t spawn(std::vector<std::string> args, int stdout_fd) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("can't start " + args[0]);
    return pid;
  }

  void stop() {
    for (pid_t* p : {&manager_, &bus_}) {
      if (*p <= 0) continue;
      ::kill(*p, SIGTERM);
      ::waitpid(*p, nullptr, 0);
      *p = -1;
    }
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  [[noreturn]] void fail(const std::string& why) {
    stop();
    throw std::runtime_error(why);
  }

  std::filesystem::path calls_;
  std::string address_;
  pid_t bus_ = -1, manager_ = -1;
};

}  // namespace tessary::testing
