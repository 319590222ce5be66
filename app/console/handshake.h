#pragma once
// The console WebSocket's server handshake. The WebSocket library stays inside websocket.cpp;
// callers hold the upgraded connection as an opaque ConsoleWs.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/console/check.h"
#include "base/rt/asio.h"

namespace tessary::link {
class ConsoleSocket;
}

namespace tessary::app::console {

struct ConsoleWs;
struct ConsoleWsDeleter {
  void operator()(ConsoleWs* ws) const noexcept;
};
using ConsoleWsPtr = std::unique_ptr<ConsoleWs, ConsoleWsDeleter>;

inline constexpr std::chrono::seconds kHandshakeLimit{10};
inline constexpr std::size_t kMaxConsoleMessage = 4 * 1024 * 1024;

// Reads the upgrade request, checks it and answers, all within `limit`. An allowed request is
// upgraded; a refused one gets the bare 403 status line and one warn line; anything else (a
// malformed or non-upgrade request, an I/O error, the limit passing) drops the socket quietly.
// Null unless upgraded.
asio::awaitable<ConsoleWsPtr> console_handshake(asio::ip::tcp::socket socket, const ConsoleToken& token,
                                                std::chrono::steady_clock::duration limit = kHandshakeLimit);

// The upgraded WebSocket as the session loop's socket.
std::unique_ptr<link::ConsoleSocket> console_socket(ConsoleWsPtr ws);

// What the handshake would do with these request bytes (request line and headers), for fuzzing
// the parser and the check together.
enum class UpgradeVerdict { Incomplete, Malformed, NotUpgrade, Refused, Accepted };
UpgradeVerdict judge_upgrade_bytes(std::string_view bytes, const ConsoleToken& token, std::uint16_t listener_port);

}  // namespace tessary::app::console
