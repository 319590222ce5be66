#pragma once
// The reference a Linux user would pick to watch a desktop in a browser: x11vnc on the host's
// display behind websockify, viewed with noVNC. Both are started and stopped by their pids.

#include <unistd.h>

#include <string>
#include <thread>

#include "tests/fixtures/process.h"

namespace tessary::bench {

class VncReference {
 public:
  explicit VncReference(const std::string& display) {
    vnc_port_ = 25900 + ::getpid() % 2000;
    const int vnc_port = vnc_port_, ws_port = vnc_port_ + 2000;
    vnc_ = tessary::testing::spawn({"x11vnc", "-display", display, "-rfbport", std::to_string(vnc_port), "-localhost",
                                    "-shared", "-forever", "-nopw", "-quiet"},
                                   {"PATH=/usr/bin:/bin"});
    ws_ = tessary::testing::spawn({"websockify", "--web", "/usr/share/novnc", std::to_string(ws_port),
                                   "127.0.0.1:" + std::to_string(vnc_port)},
                                  {"PATH=/usr/bin:/bin"});
    url_ = "http://127.0.0.1:" + std::to_string(ws_port) +
           "/vnc.html?autoconnect=true&resize=scale&host=127.0.0.1&port=" + std::to_string(ws_port);
    // Neither says when it listens; both are up well within this.
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  ~VncReference() {
    ws_.stop();
    vnc_.stop();
  }
  VncReference(const VncReference&) = delete;
  VncReference& operator=(const VncReference&) = delete;

  pid_t server_pid() const { return vnc_.pid(); }
  pid_t proxy_pid() const { return ws_.pid(); }
  // Where x11vnc listens on loopback, for a native viewer.
  int rfb_port() const { return vnc_port_; }
  // The noVNC page that connects on load.
  const std::string& viewer_url() const { return url_; }

 private:
  tessary::testing::Child vnc_, ws_;
  std::string url_;
  int vnc_port_ = 0;
};

}  // namespace tessary::bench
