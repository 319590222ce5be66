#include "app/console/connection.h"

#include <boost/asio/ip/tcp.hpp>

namespace tessary::app::console {

asio::awaitable<void> console_connection(asio::ip::tcp::socket socket, std::shared_ptr<const ConsoleToken> token,
                                         std::shared_ptr<const ConsoleApp> app) {
  boost::system::error_code ignored;
  // Every frame leaves as soon as it is written.
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  ConsoleWsPtr ws = co_await console_handshake(std::move(socket), *token, app->handshake_limit);
  if (!ws) co_return;
  // In Host mode the console sees the connection close right after the upgrade, without a word.
  if (!app->controller_mode || !app->controller_mode()) co_return;
  if (app->run) co_await app->run(std::move(ws));
}

}  // namespace tessary::app::console
