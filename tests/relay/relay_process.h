#pragma once
// Starts tessary-relay on a free loopback port for one test and holds it by its pidfd.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "link/trust/trust.h"
#include "tests/fixtures/process.h"

namespace tessary::testing {

class RelayProcess {
 public:
  // `args` are further options of tessary-relay; `listen` defaults to any free loopback port.
  // The relay outlives the thread that starts it (a thread that entered a network namespace).
  // `binary`: another build of the relay (a benchmark comparing two).
  explicit RelayProcess(std::vector<std::string> args = {}, std::string listen = "127.0.0.1:0",
                        std::string binary = TESSARY_RELAY_BIN) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> all{std::move(binary), "--listen", listen, "--threads", "2"};
    all.insert(all.end(), args.begin(), args.end());
    relay_ = spawn(all, current_environment(), {.stdout_fd = out[1], .keep_stderr = true, .dies_with_thread = false});
    ::close(out[1]);
    if (!relay_) {
      ::close(out[0]);
      throw std::runtime_error("can't start tessary-relay");
    }
    // Its first lines: the certificate's fingerprint, then the address it listens on.
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (bool done = false; !done;) {
      auto nl = text.find('\n');
      if (nl == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{out[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[256];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      std::string s = text.substr(0, nl);
      text.erase(0, nl + 1);
      if (s.rfind("fingerprint ", 0) == 0) {
        auto fp = link::parse_fingerprint(s.substr(12));
        if (fp && *fp) fingerprint_ = **fp;
      } else if (s.rfind("listening ", 0) == 0) {
        address_ = s.substr(10);
        done = true;
      }
    }
    ::close(out[0]);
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
    if (!relay_) return;
    const pid_t pid = relay_.pid();
    if (relay_.stop(std::chrono::seconds(10)).signal == SIGKILL)
      std::fprintf(stderr, "tessary-relay %d didn't end 10 s after SIGTERM: killed\n", static_cast<int>(pid));
  }
  // The crash a fault test needs: SIGKILL, and reaped.
  void kill() {
    (void)relay_.signal(SIGKILL);
    (void)relay_.wait(std::chrono::seconds(10));
  }

  pid_t pid() const { return relay_.pid(); }
  const std::string& address() const { return address_; }  // "127.0.0.1:port"
  std::uint16_t port() const { return port_; }
  const link::Fingerprint& fingerprint() const { return fingerprint_; }

 private:
  Child relay_;
  std::string address_;
  std::uint16_t port_ = 0;
  link::Fingerprint fingerprint_{};
};

}  // namespace tessary::testing
