#pragma once
// A two-port Ethernet bridge in user space for tests: frames read from one interface with
// AF_PACKET are written to the other after a per-direction delay, and a settable fraction
// of the IP packets is dropped. The kernel's traffic shaping isn't available on the test
// machines; this stands in.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"

namespace tessary::testing {

class Forwarder {
 public:
  // Both interfaces must be in the namespace of the calling thread.
  static Result<std::unique_ptr<Forwarder>> start(const std::string& a, const std::string& b);
  ~Forwarder();  // stops both directions and joins their threads
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Direction 0 carries a to b, 1 carries b to a. Changes apply to frames read from now on.
  void set_delay(int direction, std::chrono::microseconds d) { dir_[direction].delay_us = d.count(); }
  void set_delay(std::chrono::microseconds d) { set_delay(0, d), set_delay(1, d); }
  // The fraction of IP packets dropped: 0 passes everything, 1 drops everything. Address
  // resolution always passes, so a lossy link doesn't also lose its neighbours.
  void set_loss(int direction, double fraction) { dir_[direction].loss = fraction; }
  void set_loss(double fraction) { set_loss(0, fraction), set_loss(1, fraction); }
  // Only UDP to or from `port` passes (0: any port), both ways: cuts one of two paths that
  // share the link, such as a direct path beside a relay's.
  void pass_only_port(std::uint16_t port) { only_port_ = port; }

  struct Counts {
    std::uint64_t passed = 0, dropped = 0;
  };
  Counts counts(int direction) const { return {dir_[direction].passed, dir_[direction].dropped}; }

 private:
  struct Direction {
    int in = -1, out = -1;
    std::atomic<std::int64_t> delay_us{0};
    std::atomic<double> loss{0};
    std::atomic<std::uint64_t> passed{0}, dropped{0};
    std::thread thread;
  };
  Forwarder() = default;
  void run(Direction& d);

  std::atomic<std::uint16_t> only_port_{0};
  int fd_a_ = -1, fd_b_ = -1;
  int stop_ = -1;  // eventfd: wakes both threads to end
  Direction dir_[2];
};

}  // namespace tessary::testing
