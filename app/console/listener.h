#pragma once
// The console's listening socket on 127.0.0.1: started by the first successful console_url,
// then kept with its address and token for the life of the process.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/console/check.h"
#include "base/rt/tasks.h"
#include "proto/problem.h"

namespace tessary::app::console {

// Runs one accepted connection (console_connection in the application).
using ConnectionHandler =
    std::function<asio::awaitable<void>(asio::ip::tcp::socket, std::shared_ptr<const ConsoleToken>)>;

struct ListenerOptions {
  // The port each attempt binds; the system's choice (0) unless a test forces a failure.
  std::function<std::uint16_t()> port = [] { return std::uint16_t{0}; };
};

class ConsoleListener {
 public:
  ConsoleListener(asio::any_io_executor ex, ConnectionHandler handler, ListenerOptions opts = {});
  // Stops the accept loop and every connection task (they end shortly after).
  ~ConsoleListener();
  ConsoleListener(const ConsoleListener&) = delete;
  ConsoleListener& operator=(const ConsoleListener&) = delete;

  // "ws://127.0.0.1:<port>/<token>". The first success is kept for good; a failure leaves
  // nothing behind, so the next call starts over with a new socket, port and token. Concurrent
  // callers wait for the attempt in progress. The attempt is a few system calls, so waiting
  // on a mutex costs a runtime thread next to nothing.
  std::expected<std::string, proto::Problem> console_url();

 private:
  struct Started {
    int fd;
    std::string address;
    std::shared_ptr<const ConsoleToken> token;
  };
  Result<Started> start();

  asio::any_io_executor ex_;
  ConnectionHandler handler_;
  ListenerOptions opts_;
  std::mutex mu_;
  std::optional<std::string> address_;
  // Shared with the accept loop, which spawns connections into it.
  std::shared_ptr<rt::TaskSet> tasks_;
};

}  // namespace tessary::app::console
