#pragma once
// One accepted console connection: handshake, then the console's engine and pump.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/console/handshake.h"

namespace tessary::app::console {

// What a console connection reads of the application.
struct ConsoleApp {
  // Whether a console identity exists, i.e. the application is in Controller mode.
  std::function<bool()> controller_mode;
  // The engine and pump of an upgraded connection in Controller mode.
  std::function<asio::awaitable<void>(ConsoleWsPtr)> run;
  // Tests shorten it; the application keeps the default.
  std::chrono::steady_clock::duration handshake_limit = kHandshakeLimit;
};

asio::awaitable<void> console_connection(asio::ip::tcp::socket socket, std::shared_ptr<const ConsoleToken> token,
                                         std::shared_ptr<const ConsoleApp> app);

}  // namespace tessary::app::console
