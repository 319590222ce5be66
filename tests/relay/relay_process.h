#pragma once
// Starts tessary-relay on a free loopback port for one test and stops it by its pid.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "link/trust/trust.h"

extern char** environ;

namespace tessary::testing {

class RelayProcess {
 public:
  // `args` are further options of tessary-relay; `listen` defaults to any free loopback port.
  explicit RelayProcess(std::vector<std::string> args = {}, std::string listen = "127.0.0.1:0") {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> all{TESSARY_RELAY_BIN, "--listen", listen, "--threads", "2"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("can't start tessary-relay");
    }
    FILE* f = ::fdopen(out[0], "r");
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      std::string s(line);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      if (s.rfind("fingerprint ", 0) == 0) {
        auto fp = link::parse_fingerprint(s.substr(12));
        if (fp && *fp) fingerprint_ = **fp;
      } else if (s.rfind("listening ", 0) == 0) {
        address_ = s.substr(10);
        break;
      }
    }
    std::fclose(f);
    if (address_.empty()) {
      stop();
      throw std::runtime_error("tessary-relay didn't start");
    }
    port_ = static_cast<std::uint16_t>(std::stoi(address_.substr(address_.rfind(':') + 1)));
  }
  ~RelayProcess() { stop(); }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  // SIGTERM, and SIGKILL when the relay hasn't ended 10 s later: a test never waits unbounded.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      ::usleep(10000);
    }
    std::fprintf(stderr, "tessary-relay %d didn't end 10 s after SIGTERM: killed\n", static_cast<int>(pid_));
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  pid_t pid() const { return pid_; }
  const std::string& address() const { return address_; }  // "127.0.0.1:port"
  std::uint16_t port() const { return port_; }
  const link::Fingerprint& fingerprint() const { return fingerprint_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
  std::uint16_t port_ = 0;
  link::Fingerprint fingerprint_{};
};

}  // namespace tessary::testing
