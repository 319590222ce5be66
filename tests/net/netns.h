#pragma once
// A test network of network namespaces, made and removed by the test (as root): host,
// controller and relay, each host and controller with a plain veth to the relay (which doesn't
// forward, so they meet only directly), and a direct link between host and controller through
// a middle namespace, where a forwarder of ours passes frames with a settable delay and loss.
//
//   host 10.77.1.2 ---- 10.77.1.1 relay 10.77.2.1 ---- 10.77.2.2 controller
//   host 10.77.3.2 ---- [middle: forwarder] ---- 10.77.3.3 controller
//
// Sockets are made in a namespace by a thread that entered it; everything that thread starts
// (runtime threads, child processes) stays there too.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "proto/socket_addr.h"

namespace tessary::testing {

class Forwarder;

class TestNet {
 public:
  enum class Ns { host, controller, relay, middle };

  // Why this machine can't make the network (for GTEST_SKIP), or nullopt when it can.
  static std::optional<std::string> unavailable();
  // Builds the network; names carry this process's id, and leftovers of ended processes are
  // removed first. `bridge`: the kernel's bridge in the middle in place of the forwarder.
  static Result<std::unique_ptr<TestNet>> create(bool bridge = false);
  ~TestNet();  // removes everything it made
  TestNet(const TestNet&) = delete;
  TestNet& operator=(const TestNet&) = delete;

  std::string name(Ns ns) const;
  // Runs `fn` on a thread inside `ns` and waits for it.
  void run_in(Ns ns, const std::function<void()>& fn) const;

  static proto::IpAddr host_relay_ip() { return proto::IpAddr::v4(10, 77, 1, 2); }
  static proto::IpAddr relay_host_ip() { return proto::IpAddr::v4(10, 77, 1, 1); }
  static proto::IpAddr relay_controller_ip() { return proto::IpAddr::v4(10, 77, 2, 1); }
  static proto::IpAddr controller_relay_ip() { return proto::IpAddr::v4(10, 77, 2, 2); }
  static proto::IpAddr host_direct_ip() { return proto::IpAddr::v4(10, 77, 3, 2); }
  static proto::IpAddr controller_direct_ip() { return proto::IpAddr::v4(10, 77, 3, 3); }

  // The forwarder of the direct link (null with the kernel bridge).
  Forwarder* forwarder() const { return forwarder_.get(); }
  // Cuts the direct link (nothing passes either way) or restores it, forwarder or bridge.
  Status cut_direct(bool cut) const;

 private:
  TestNet() = default;
  Status build(bool bridge);
  std::string prefix_;
  bool made_ = false;
  std::unique_ptr<Forwarder> forwarder_;
};

}  // namespace tessary::testing
