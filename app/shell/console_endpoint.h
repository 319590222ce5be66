#pragma once
// The console's loopback listener, started on the first demand for its address and kept for the
// life of the process, and what the console's connections are given of the shell.

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "app/state/host_shared.h"
#include "link/secure/secret.h"
#include "proto/problem.h"

namespace tessary::app::console {
class ConsoleListener;
}

namespace tessary::app::shell {

class ConsoleEndpoint {
 public:
  // `console_key` gives the console's secret key, present only in Controller mode.
  ConsoleEndpoint(asio::any_io_executor ex, state::HostShared status,
                  std::function<std::optional<link::Secret32>()> console_key);
  ~ConsoleEndpoint();
  ConsoleEndpoint(const ConsoleEndpoint&) = delete;

  // Blocking (settings are read, a socket is bound): the console's WebSocket address.
  std::expected<std::string, proto::Problem> url();
  // Stops the listener and its connections while the runtime still runs. The endpoint itself
  // stays until the runtime is gone: a call already handed to the runtime may still ask it.
  void stop();

 private:
  asio::any_io_executor ex_;
  state::HostShared status_;
  std::function<std::optional<link::Secret32>()> console_key_;
  std::mutex mu_;
  std::unique_ptr<console::ConsoleListener> listener_;
};

}  // namespace tessary::app::shell
